#!/usr/bin/env node
// Client auth records made the way the controllers make them (owner, owner with a device
// key, guest, command-line key), each one a named case, sealed on a real end-to-end
// channel with the host under test. One JSON request per input line, one reply per line;
// binary values are standard base64.
//
//   {"op":"setup","device_id":S,"host_key":B64,"now":N}
//        -> {"ok":true,"ticket_key":B64,"owner":ADDR,"guest":ADDR}
//   {"op":"hello"}                              -> {"ok":true,"hello":B64}
//   {"op":"record","case":S,"host_hello":B64,"ticket_id"?:S}
//        -> {"ok":true,"record":B64} (ticket_id reuses the ticket minted under that id)
//   {"op":"open","record":B64}                  -> {"ok":true,"data":TEXT} | {"ok":false}
//   {"op":"seal","data":TEXT}                   -> {"ok":true,"record":B64}
// The process ends when its input closes.

import crypto from 'node:crypto';
import readline from 'node:readline';
import { ethers } from 'ethers';
import { authMessage, startHandshake } from './lib/e2e.js';
import { signTicket, ticketKey } from './lib/tickets.js';
import { newWallet, signPersonal } from './lib/wallet.js';

const b64 = (buf) => Buffer.from(buf).toString('base64');
const unb64 = (s) => Buffer.from(s ?? '', 'base64');

const key = ticketKey(Buffer.alloc(32, 7));
const otherKey = ticketKey(Buffer.alloc(32, 8));
const owner = newWallet('0x' + '11'.repeat(32));
const guest = newWallet('0x' + '22'.repeat(32));
const stranger = newWallet('0x' + '33'.repeat(32));
const P256_N = BigInt('0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551');

let cfg = null;
let pending = null;
let channel = null;
const tickets = new Map();

function claims(over = {}) {
  return {
    v: 1, typ: 'term', wallet: owner.address, device_id: cfg.deviceId, features: ['term'],
    host_key: cfg.hostKey, iat: cfg.now - 10, exp: cfg.now + 290,
    nonce: crypto.randomBytes(16).toString('hex'), relay_url: 'wss://relay.example/ws', ...over,
  };
}

function mint(id, over, k = key) {
  if (id && tickets.has(id)) return tickets.get(id);
  const t = signTicket(claims(over), k.privateKey);
  if (id) tickets.set(id, t);
  return t;
}

const rfc3339 = (secs) => new Date(secs * 1000).toISOString().replace('.000Z', 'Z');

function p256Sign(privateKey, message, highS = false) {
  const raw = crypto.sign('sha256', Buffer.from(message, 'utf8'), { key: privateKey, dsaEncoding: 'ieee-p1363' });
  let s = BigInt('0x' + raw.subarray(32).toString('hex'));
  if ((s <= P256_N / 2n) === highS) s = P256_N - s;
  return Buffer.concat([raw.subarray(0, 32), Buffer.from(s.toString(16).padStart(64, '0'), 'hex')]);
}

async function invite({ guestAddr = guest.address, device = cfg.deviceId, issued = cfg.now - 100,
  expires = cfg.now + 3600, signer = owner } = {}) {
  const text = [
    'mossgate-term-share:v1', `device:${device}`, 'session:7:1700000000000', `guest:${guestAddr.toLowerCase()}`,
    'mode:rw', 'grants:', `issued:${issued}`, `expires:${expires}`, `id:${'ab'.repeat(16)}`,
  ].join('\n');
  return { owner: owner.address, invite: Buffer.from(text).toString('base64url'), sig: await signPersonal(signer, text) };
}

async function ownerRecord(th, { ticket, minute = Math.floor(cfg.now / 60), signer = owner, ro, sigEdit }) {
  let sig = await signPersonal(signer, authMessage(cfg.deviceId, minute, th));
  if (sigEdit) sig = sigEdit(sig);
  const rec = { v: 1, ticket, minute, sig };
  if (ro !== undefined) rec.ro = ro;
  return rec;
}

const cliKeys = new Map();  // one key and delegation id per name, for repeated use

async function cliRecord(th, { ticketOver = {}, noClaim = false, highS = false, delegSigner = owner, v = 2, keyName }) {
  if (!keyName || !cliKeys.has(keyName)) {
    const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    const k = { privateKey, point: publicKey.export({ format: 'der', type: 'spki' }).subarray(-65),
      delegId: crypto.randomBytes(16).toString('base64url') };
    if (!keyName) return cliRecordWith(th, k, { ticketOver, noClaim, highS, delegSigner, v });
    cliKeys.set(keyName, k);
  }
  return cliRecordWith(th, cliKeys.get(keyName), { ticketOver, noClaim, highS, delegSigner, v });
}

async function cliRecordWith(th, { privateKey, point, delegId }, { ticketOver, noClaim, highS, delegSigner, v }) {
  const keyText = point.toString('base64');
  const fp = crypto.createHash('sha256').update(point).digest('hex').slice(0, 32).match(/.{4}/g).join(' ');
  const deleg = [
    `mossgate-term-delegate:v1:${delegId}`,
    'Mossgate: allow a command-line key to open remote terminals on your PCs.',
    'Only sign this if you ran "mossgate login" yourself and the code and key below match your terminal.',
    `wallet: ${owner.address.toLowerCase()}`, `key: ${keyText}`, `key-fingerprint: ${fp}`, 'name: laptop',
    'devices: *', 'perms: exec,shell', `issued: ${rfc3339(cfg.now - 60)}`, `expires: ${rfc3339(cfg.now + 3600)}`,
  ].join('\n');
  const cli = {
    deleg_id: delegId, deleg_hash: crypto.createHash('sha256').update(deleg, 'utf8').digest('base64'),
    key: keyText, perms: ['exec', 'shell'],
  };
  const ticket = mint(null, noClaim ? ticketOver : { features: ['term', 'cli'], cli, ...ticketOver });
  const minute = Math.floor(cfg.now / 60);
  const msg = `mossgate-term-cli-auth:v1:${cfg.deviceId}:${minute}:${delegId}:${Buffer.from(th).toString('hex')}`;
  return {
    v, auth: 'cli', ticket, minute, deleg, deleg_sig: await delegSigner.signMessage(deleg),
    sig: p256Sign(privateKey, msg, highS).toString('base64url'),
  };
}

async function deviceFields(th, minute, { badSig = false, shortKey = false } = {}) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const point = publicKey.export({ format: 'der', type: 'spki' }).subarray(-65);
  const text = `mossgate-term-devkey:v1:${cfg.deviceId}:${minute}:${Buffer.from(th).toString('hex')}`;
  const sig = p256Sign(privateKey, badSig ? text + 'x' : text);
  return { dk: b64(shortKey ? point.subarray(1) : point), dks: b64(sig), dn: 'phone' };
}

// Each case gives the record's JSON text.
async function build(name, th, ticketId) {
  const m = Math.floor(cfg.now / 60);
  const own = (over = {}, opts = {}) => ownerRecord(th, { ticket: mint(ticketId, over), ...opts });
  const json = async (p) => JSON.stringify(await p);
  switch (name) {
    case 'owner': return json(own());
    case 'owner_ro': return json(own({}, { ro: true }));
    case 'owner_ro_not_true': return json(own({}, { ro: 1 }));
    case 'owner_bad_sig': return json(own({}, { signer: stranger }));
    case 'owner_sig_no_prefix': return json(own({}, { sigEdit: (s) => s.slice(2) }));
    case 'owner_sig_capital_x': return json(own({}, { sigEdit: (s) => '0X' + s.slice(2) }));
    case 'owner_minute_plus_10': return json(own({}, { minute: m + 10 }));
    case 'owner_minute_minus_11': return json(own({}, { minute: m - 11 }));
    case 'owner_v_string': return (await json(own())).replace('"v":1', '"v":"1"');
    case 'owner_v_fraction': return (await json(own())).replace('"v":1', '"v":1.0');
    case 'owner_no_sig': { const r = await own(); delete r.sig; return JSON.stringify(r); }
    case 'owner_not_json': return 'hello';
    case 'owner_other_ticket_key': return json(ownerRecord(th, { ticket: mint(null, {}, otherKey) }));
    case 'owner_guest_kind_mismatch': return json(own({ typ: 'term-host', features: [] }));
    case 'owner_other_device': return json(own({ device_id: 'elsewhere' }));
    case 'owner_other_host_key': return json(own({ host_key: b64(crypto.createECDH('prime256v1').generateKeys()) }));
    case 'owner_not_owner': return json(ownerRecord(th, { ticket: mint(ticketId, { wallet: stranger.address }), signer: stranger }));
    case 'owner_wallet_case': return json(own({ wallet: owner.address.toLowerCase() }));
    case 'owner_device_key': return JSON.stringify({ ...(await own()), ...(await deviceFields(th, m)) });
    case 'owner_device_bad_sig': return JSON.stringify({ ...(await own()), ...(await deviceFields(th, m, { badSig: true })) });
    case 'owner_device_short_key': return JSON.stringify({ ...(await own()), ...(await deviceFields(th, m, { shortKey: true })) });
    case 'guest': case 'guest_ro': case 'guest_bad_sig': case 'guest_invite_owner':
    case 'guest_other_device': case 'guest_invite_expired': {
      const g = name === 'guest_invite_owner' ? owner : guest;
      const share = await invite({
        guestAddr: g.address,
        device: name === 'guest_other_device' ? '99999999' : cfg.deviceId,
        expires: name === 'guest_invite_expired' ? cfg.now : cfg.now + 3600,
      });
      const ticket = mint(ticketId, { typ: 'term-guest', wallet: g.address, features: ['term', 'share'], share });
      const rec = await ownerRecord(th, { ticket, signer: name === 'guest_bad_sig' ? stranger : g });
      if (name === 'guest_ro') rec.ro = true;
      return JSON.stringify(rec);
    }
    case 'cli_v1': {
      // A command-line ticket presented in an owner record.
      const r = await cliRecord(th, {});
      return json(ownerRecord(th, { ticket: r.ticket }));
    }
    case 'cli': return json(cliRecord(th, {}));
    case 'cli_high_s': return json(cliRecord(th, { highS: true }));
    case 'cli_same_key': return json(cliRecord(th, { keyName: 'same' }));
    case 'cli_same_key_high_s': return json(cliRecord(th, { keyName: 'same', highS: true }));
    case 'cli_deleg_other_signer': return json(cliRecord(th, { delegSigner: stranger }));
    case 'cli_no_claim': return json(cliRecord(th, { noClaim: true }));
    case 'cli_auth_with_v1': return json(cliRecord(th, { v: 1 }));
    case 'cli_other_device': return json(cliRecord(th, { ticketOver: { device_id: 'elsewhere' } }));
    case 'code': case 'code_ro': case 'code_minute_plus_10': case 'code_minute_minus_11':
    case 'code_other_device': case 'code_other_host_key': case 'code_cpace_short':
    case 'code_cpace_not_b64': case 'code_no_cpace': case 'code_v_fraction': case 'code_v_string': {
      const over = { typ: 'term-code', wallet: stranger.address, features: ['term', 'code'], who: '1234****56' };
      if (name === 'code_other_device') over.device_id = 'elsewhere';
      if (name === 'code_other_host_key') over.host_key = b64(crypto.createECDH('prime256v1').generateKeys());
      const rec = { v: 1, ticket: mint(ticketId, over), minute: m, cpace: b64(Buffer.alloc(32, 1)) };
      if (name === 'code_ro') rec.ro = true;
      if (name === 'code_minute_plus_10') rec.minute = m + 10;
      if (name === 'code_minute_minus_11') rec.minute = m - 11;
      if (name === 'code_cpace_short') rec.cpace = b64(Buffer.alloc(31, 1));
      if (name === 'code_cpace_not_b64') rec.cpace = '!!not base64!!';
      if (name === 'code_no_cpace') delete rec.cpace;
      const text = JSON.stringify(rec);
      if (name === 'code_v_fraction') return text.replace('"v":1', '"v":1.0');
      if (name === 'code_v_string') return text.replace('"v":1', '"v":"1"');
      return text;
    }
    case 'code_on_term_ticket': return JSON.stringify({ v: 1, ticket: mint(ticketId), minute: m, cpace: b64(Buffer.alloc(32, 1)) });
    default: throw new Error(`unknown case ${name}`);
  }
}

async function handle(req) {
  switch (req.op) {
    case 'setup':
      cfg = { deviceId: req.device_id, hostKey: req.host_key, now: req.now };
      tickets.clear();
      return { ok: true, ticket_key: key.publicKeyB64, owner: owner.address, guest: guest.address };
    case 'hello':
      pending = await startHandshake();
      channel = null;
      return { ok: true, hello: b64(pending.hello) };
    case 'record': {
      channel = await pending.finish(unb64(req.host_hello), { deviceId: cfg.deviceId, hostKey: unb64(cfg.hostKey) });
      const text = await build(req.case, channel.th, req.ticket_id);
      return { ok: true, record: b64(channel.send.seal(Buffer.from(text, 'utf8'))) };
    }
    case 'open': {
      const pt = channel?.recv.open(unb64(req.record));
      return pt ? { ok: true, data: Buffer.from(pt).toString('utf8') } : { ok: false };
    }
    case 'seal':
      return { ok: true, record: b64(channel.send.seal(Buffer.from(req.data ?? '', 'utf8'))) };
    default:
      return { ok: false, err: `unknown op ${req.op}` };
  }
}

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
let queue = Promise.resolve();
rl.on('line', (line) => {
  queue = queue.then(async () => {
    let reply;
    try {
      reply = await handle(JSON.parse(line));
    } catch (err) {
      reply = { ok: false, err: String(err?.message ?? err) };
    }
    process.stdout.write(`${JSON.stringify(reply)}\n`);
  });
});
rl.on('close', () => { queue.then(() => process.exit(0)); });
