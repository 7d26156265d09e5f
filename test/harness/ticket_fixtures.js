#!/usr/bin/env node
// Mints tickets, wallet signatures and desktop allows with node:crypto and ethers, the way
// the Ky service and a controller make them, and prints them as one JSON object:
//
//   {"now": N, "ticket_key": B64, "tickets": {name: {ticket, kind, now?, key?}},
//    "wallets": {name: {message (hex), sig, wallet}},
//    "desk": {name: {kind: "wallet"|"code", sig, device_id, nonce, wallet?, issued}},
//    "allow_key": B64, "keccak": [{data (hex), hash (hex)}], "eip55": [{lower, checksum}]}
//
// Each case is named; the verifier's tests hold what each one must give.

import crypto from 'node:crypto';
import { ethers } from 'ethers';
import { authMessage } from './lib/e2e.js';
import { signDeskAllow, signDeskCodeAllow, signTicket, ticketKey } from './lib/tickets.js';
import { newWallet, signPersonal, toHighS, withV } from './lib/wallet.js';

const NOW = 1_700_000_000;
const key = ticketKey(Buffer.alloc(32, 7));
const otherKey = ticketKey(Buffer.alloc(32, 8));
const allowKey = ticketKey(Buffer.alloc(32, 9));
const owner = newWallet('0x' + '11'.repeat(32));
const guest = newWallet('0x' + '22'.repeat(32));

const hostPoint = Buffer.from(crypto.createECDH('prime256v1').generateKeys());  // 65 bytes, 04 X Y
const hostKey = hostPoint.toString('base64');
const cliPoint = Buffer.from(crypto.createECDH('prime256v1').generateKeys());
const cliKey = cliPoint.toString('base64');

function claims(over = {}) {
  return {
    v: 1,
    typ: 'term',
    wallet: owner.address,
    device_id: '48213379',
    features: ['term'],
    host_key: hostKey,
    iat: NOW - 10,
    exp: NOW + 290,
    nonce: crypto.randomBytes(16).toString('hex'),
    relay_url: 'wss://relay.example/ws',
    ...over,
  };
}

const inviteText = [
  'mossgate-term-share:v1', 'device:48213379', 'session:7:1700000000000', `guest:${guest.address.toLowerCase()}`,
  'mode:rw', 'grants:', `issued:${NOW - 100}`, `expires:${NOW + 3600}`, `id:${'ab'.repeat(16)}`,
].join('\n');
const share = {
  owner: owner.address,
  invite: Buffer.from(inviteText).toString('base64url'),
  sig: await signPersonal(owner, inviteText),
};
const cli = {
  deleg_id: crypto.randomBytes(16).toString('base64url'),
  deleg_hash: crypto.createHash('sha256').update('statement').digest('base64'),
  key: cliKey,
  perms: ['exec', 'shell'],
};

const tickets = {};
const add = (name, ticket, kind = 'term', extra = {}) => { tickets[name] = { ticket, kind, ...extra }; };
const mint = (over) => signTicket(claims(over), key.privateKey);

add('term', mint());
add('term_host', mint({ typ: 'term-host', features: [] }), 'term-host');
add('guest', mint({ typ: 'term-guest', wallet: guest.address, features: ['term', 'share'], share }), 'term-guest');
add('code', mint({ typ: 'term-code', features: ['term', 'code'], who: '1234****56' }), 'term-code');
add('cli', mint({ features: ['term', 'cli'], cli }));
add('wrong_kind', mint(), 'term-guest');
add('wrong_key', signTicket(claims(), otherKey.privateKey));
add('expired', mint({ iat: NOW - 300, exp: NOW }));
add('expires_next_second', mint({ iat: NOW - 300, exp: NOW + 1 }));
add('future_60', mint({ iat: NOW + 60, exp: NOW + 600 }));
add('future_61', mint({ iat: NOW + 61, exp: NOW + 600 }));
add('lifetime_600', mint({ iat: NOW - 100, exp: NOW + 500 }));
add('lifetime_601', mint({ iat: NOW - 101, exp: NOW + 500 }));
add('lifetime_0', mint({ iat: NOW + 5, exp: NOW + 5 }));
add('version_2', mint({ v: 2 }));
add('version_string', mint({ v: '1' }));
add('iat_fraction', mint({ iat: NOW - 10.5 }));
add('unknown_kind', mint({ typ: 'term-admin' }), 'term-admin');
add('no_term_feature', mint({ features: ['cli'] }));
add('cli_without_feature', mint({ cli }));
add('cli_perms_reordered', mint({ features: ['term', 'cli'], cli: { ...cli, perms: ['shell', 'exec'] } }));
add('cli_key_unpadded', mint({ features: ['term', 'cli'], cli: { ...cli, key: cliKey.replace(/=+$/, '') } }));
add('guest_with_cli', mint({ typ: 'term-guest', features: ['term', 'share', 'cli'], share, cli }), 'term-guest');
add('guest_without_share_feature', mint({ typ: 'term-guest', features: ['term'], share }), 'term-guest');
add('share_on_term', mint({ features: ['term', 'share'], share }));
add('share_sig_capital_x', mint({ typ: 'term-guest', features: ['term', 'share'], share: { ...share, sig: '0X' + share.sig.slice(2) } }), 'term-guest');
add('who_on_term', mint({ who: '1234****56' }));
add('who_bad_mask', mint({ typ: 'term-code', features: ['term', 'code'], who: '1234***567' }), 'term-code');
add('code_feature_on_term', mint({ features: ['term', 'code'] }));
add('host_key_invalid', mint({ host_key: Buffer.alloc(65, 4).toString('base64') }));
add('empty_nonce', mint({ nonce: '' }));
add('unknown_keys_ignored', mint({ extra: { nested: [1, 2] }, Note: 'x' }));
add('keys_any_case', mint({ DEVICE_ID: '48213379', device_id: undefined }));
{
  // Exactly 4,097 characters, correctly signed.
  let pad = 3000;
  let t = mint({ relay_url: 'wss://relay.example/' + 'a'.repeat(pad) });
  pad += 4097 - t.length;
  const base = claims({ relay_url: 'x' });
  for (let i = 0; i < 8 && t.length !== 4097; i++) {
    t = signTicket({ ...base, relay_url: 'wss://relay.example/' + 'a'.repeat(pad) }, key.privateKey);
    pad += 4097 - t.length;
  }
  add('too_long', t);
}
{
  const good = mint();
  const [c, s] = good.split('.');
  add('two_dots', `${c}.${s}.x`);
  add('no_dot', c + s);
  add('short_signature', `${c}.${s.slice(0, 80)}`);
  {
    // Claims whose length is not a multiple of three, written with "=" padding.
    let body = JSON.stringify(claims());
    while (body.length % 3 === 0) body += ' ';
    const [, ps] = signTicket(body, key.privateKey).split('.');
    add('padded_claims', `${Buffer.from(body).toString('base64').replace(/\+/g, '-').replace(/\//g, '_')}.${ps}`);
  }
  add('empty_claims', `.${s}`);
  const other = signTicket(claims({ wallet: guest.address }), key.privateKey).split('.')[1];
  add('swapped_signature', `${c}.${other}`);
  add('not_json', signTicket('not json', key.privateKey));
  add('json_array', signTicket('[1,2]', key.privateKey));
  add('short_key', good, 'term', { key: key.publicKey.subarray(0, 31).toString('base64') });
}

// Wallet signatures of the auth text (a controller's proof) and of raw bytes.
const th = crypto.createHash('sha256').update('transcript').digest();
const text = authMessage('48213379', Math.floor(NOW / 60), th);
const sig = await signPersonal(owner, text);
const raw = ethers.getBytes(sig);
const wallets = {};
const addW = (name, message, signature, wallet = owner.address) => {
  wallets[name] = { message: Buffer.from(message).toString('hex'), sig: signature, wallet };
};
addW('ok', text, sig);
addW('v_0', text, withV(sig, raw[64] - 27));
addW('v_29', text, withV(sig, 29));
addW('v_2', text, withV(sig, 2));
addW('high_s', text, ethers.hexlify(toHighS(sig)));
addW('capital_x_signature', text, '0X' + sig.slice(2));
addW('no_prefix', text, sig.slice(2));
addW('upper_case_digits', text, '0x' + sig.slice(2).toUpperCase());
addW('wallet_capital_x', text, sig, '0X' + owner.address.slice(2).toLowerCase());
addW('wallet_upper_digits', text, sig, '0x' + owner.address.slice(2).toUpperCase());
addW('wallet_without_prefix', text, sig, owner.address.slice(2));
addW('other_wallet', text, sig, guest.address);
addW('other_message', text + 'x', sig);
addW('empty_message', '', await signPersonal(owner, new Uint8Array()));
addW('binary_message', Buffer.from([0xff, 0x00, 0x19, 0x80]), await signPersonal(owner, new Uint8Array([0xff, 0x00, 0x19, 0x80])));
addW('r_zero', text, '0x' + '00'.repeat(32) + sig.slice(66));
addW('short', text, sig.slice(0, -2));

// Desktop allows.
const desk = {};
const addD = (name, kind, fields, signature) => { desk[name] = { kind, ...fields, sig: signature }; };
const df = { deviceId: '48213379', nonce: 'ab'.repeat(16), wallet: owner.address, issued: NOW - 120 };
addD('allow_ok', 'wallet', df, signDeskAllow(allowKey.privateKey, df));
addD('allow_future_120', 'wallet', { ...df, issued: NOW + 120 }, signDeskAllow(allowKey.privateKey, { ...df, issued: NOW + 120 }));
addD('allow_121', 'wallet', { ...df, issued: NOW - 121 }, signDeskAllow(allowKey.privateKey, { ...df, issued: NOW - 121 }));
addD('allow_upper_wallet', 'wallet', { ...df, wallet: owner.address.toUpperCase().replace('0X', '0x') },
  signDeskAllow(allowKey.privateKey, df));
addD('allow_wrong_key', 'wallet', df, signDeskAllow(otherKey.privateKey, df));
addD('allow_newline', 'wallet', { ...df, nonce: 'a\nb' }, signDeskAllow(allowKey.privateKey, { ...df, nonce: 'a\nb' }));
const cf = { deviceId: '48213379', nonce: 'cd'.repeat(16), issued: NOW + 30 };
addD('code_ok', 'code', cf, signDeskCodeAllow(allowKey.privateKey, cf));
addD('code_short_device', 'code', { ...cf, deviceId: '12345' }, signDeskCodeAllow(allowKey.privateKey, { ...cf, deviceId: '12345' }));
addD('code_upper_nonce', 'code', { ...cf, nonce: 'CD'.repeat(16) }, signDeskCodeAllow(allowKey.privateKey, { ...cf, nonce: 'CD'.repeat(16) }));
addD('code_clock', 'code', { ...cf, issued: NOW + 121 }, signDeskCodeAllow(allowKey.privateKey, { ...cf, issued: NOW + 121 }));
addD('code_as_wallet_text', 'code', cf, signDeskAllow(allowKey.privateKey, { ...cf, wallet: '' }));

const keccak = [0, 1, 55, 135, 136, 137, 271, 272, 1000].map((n) => {
  const data = crypto.randomBytes(n);
  return { data: data.toString('hex'), hash: ethers.keccak256(data).slice(2) };
});
const eip55 = Array.from({ length: 16 }, () => {
  const lower = '0x' + crypto.randomBytes(20).toString('hex');
  return { lower, checksum: ethers.getAddress(lower) };
});

process.stdout.write(JSON.stringify({
  now: NOW,
  ticket_key: key.publicKeyB64,
  allow_key: allowKey.publicKeyB64,
  owner: owner.address,
  tickets,
  wallets,
  desk: Object.fromEntries(Object.entries(desk).map(([k, v]) => [k, {
    kind: v.kind, device_id: v.deviceId, nonce: v.nonce, wallet: v.wallet ?? '', issued: v.issued, sig: v.sig,
  }])),
  keccak,
  eip55,
}) + '\n');
