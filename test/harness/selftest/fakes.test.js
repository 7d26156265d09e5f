// The relay, the Ky service and the issuer as a host and a controller meet them.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import test from 'node:test';
import WebSocket from 'ws';
import { startHarness } from '../harness.js';
import { waitEvent } from '../lib/events.js';
import { readTicket } from '../relay.js';

function open(url) {
  const ws = new WebSocket(url);
  const inbox = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    inbox.push({ data: Buffer.from(data), isBinary });
    waiters.splice(0).forEach((w) => w());
  });
  ws.on('error', () => {});
  ws.next = async () => {
    while (!inbox.length) await new Promise((r) => waiters.push(r));
    return inbox.shift();
  };
  ws.json = async () => JSON.parse((await ws.next()).data.toString());
  ws.closedWith = new Promise((r) => ws.on('close', (code) => r(code)));
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

async function post(base, path, body) {
  const r = await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}

// A host identity: P-256 key and its 65-byte point in standard base64.
function hostIdentity() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const jwk = publicKey.export({ format: 'jwk' });
  const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  return { privateKey, b64: point.toString('base64') };
}

test('pairing, the Ky link and a relay registration with the ticket it hands out', async (t) => {
  const h = await startHarness({ fakes: ['relay', 'ky'] });
  t.after(() => h.stop());
  const id = hostIdentity();

  const reg = await post(h.urls.ky, '/termhost/register', { host_version: '0.3.45', host_key: id.b64, hostname: 'h', os: 'linux', arch: 'amd64' });
  assert.equal(reg.ok, true);
  assert.match(reg.device_id, /^[0-9]{6,12}$/);
  assert.equal(reg.device_secret.length, 43);
  assert.equal(reg.ticket_public_key, h.ticketPublicKey);
  const creds = { device_id: reg.device_id, device_secret: reg.device_secret };

  const code = await post(h.urls.ky, '/termhost/pairCode', { ...creds, host_key: id.b64 });
  assert.equal(code.ok, true);
  assert.equal(code.host_key_fingerprint.length, 39);
  assert.equal((await post(h.urls.ky, '/termhost/token', creds)).status, 'pending');
  const refused = await post(h.urls.ky, '/termhost/token', { device_id: '999', device_secret: 'x' });
  assert.deepEqual(refused, { ok: false, error: 'unauthorized', detail: 'unknown_device' });

  const wallet = '0x' + 'ab'.repeat(20);
  await h.command({ cmd: 'ky.pair', code: code.pairing_code, wallet });
  const tok = await post(h.urls.ky, '/termhost/token', creds);
  assert.equal(tok.status, 'paired');
  assert.equal(tok.wallet, wallet);
  assert.ok(tok.token);

  const link = await open(h.urls.ky.replace(/^http/, 'ws') + '/websocket');
  link.send('ping');
  assert.equal((await link.next()).data.toString(), 'pong');
  link.send(JSON.stringify({ id: 1, method: 'imOnline', token: tok.token, params: { device_id: reg.device_id } }));
  const online = await link.json();
  assert.equal(online.id, 1);
  assert.equal(online.code, 0);
  assert.equal(online.result.term.enabled, true);
  link.send(JSON.stringify({ id: 2, method: 'termHostTicket', token: tok.token, params: { host_key: id.b64, code_term: false } }));
  const th = await link.json();
  assert.equal(th.code, 0);
  const { claims, why } = readTicket(th.result.ticket, h.ticketPublicKey);
  assert.equal(why, undefined);
  assert.equal(claims.device_id, reg.device_id);
  assert.equal(claims.relay_url, h.urls.relay);
  const pushed = await h.command({ cmd: 'ky.push', method: 'termPolicy', result: { enabled: false } });
  assert.equal(pushed.sent, 1);
  assert.deepEqual(await link.json(), { method: 'termPolicy', result: { enabled: false } });
  link.close();

  // Register at the relay named in the ticket and prove the host key.
  const host = await open(claims.relay_url + '/host');
  host.send(JSON.stringify({ t: 'register', ticket: th.result.ticket }));
  const challenge = await host.json();
  assert.equal(challenge.t, 'challenge');
  assert.equal(Buffer.from(challenge.c, 'base64').length, 32);
  const sig = crypto.sign('sha256', Buffer.from(`mossgate-term-relay:v1:register:${reg.device_id}:${challenge.c}`),
    { key: id.privateKey, dsaEncoding: 'ieee-p1363' });
  host.send(JSON.stringify({ t: 'prove', sig: sig.toString('base64') }));
  assert.equal((await host.json()).t, 'registered');
  host.send(JSON.stringify({ t: 'renew', ticket: th.result.ticket }));
  assert.equal((await host.json()).t, 'renewed');

  // A controller asks for the host; the host accepts and both ends are paired.
  const ctrl = await open(`${h.urls.relay}/connect?device=${reg.device_id}&kind=cli`);
  const openMsg = await host.json();
  assert.equal(openMsg.t, 'open');
  assert.equal(openMsg.kind, 'cli');
  const bad = await open(h.urls.relay + '/accept');
  bad.send(JSON.stringify({ t: 'accept', sid: openMsg.sid, key: 'wrong' }));
  assert.equal(await bad.closedWith, 4400);
  const accept = await open(h.urls.relay + '/accept');
  accept.send(JSON.stringify({ t: 'accept', sid: openMsg.sid, key: openMsg.key }));
  assert.equal((await accept.json()).t, 'paired');
  assert.equal((await ctrl.json()).t, 'paired');
  ctrl.send(Buffer.from([1, 2, 3]));
  const got = await accept.next();
  assert.equal(got.isBinary, true);
  assert.deepEqual([...got.data], [1, 2, 3]);
  accept.close(4403);
  assert.equal(await ctrl.closedWith, 4403);

  // No registered host for that device: the controller is turned away.
  const nobody = await open(`${h.urls.relay}/connect?device=1`);
  assert.equal(await nobody.closedWith, 4404);
  host.close();
  await waitEvent((e) => e.ev === 'relay.host_close');
});

test('a registration with a proof by another key is refused', async (t) => {
  const h = await startHarness({ fakes: ['relay'] });
  t.after(() => h.stop());
  const id = hostIdentity();
  const other = hostIdentity();
  const now = Math.floor(Date.now() / 1000);
  const ticket = h.signer.sign({ v: 1, typ: 'term-host', wallet: '0x' + '11'.repeat(20), device_id: '123456', features: [],
    host_key: id.b64, iat: now, exp: now + 300, nonce: 'n', relay_url: h.urls.relay });
  const host = await open(h.urls.relay + '/host');
  host.send(JSON.stringify({ t: 'register', ticket }));
  const { c } = await host.json();
  const sig = crypto.sign('sha256', Buffer.from(`mossgate-term-relay:v1:register:123456:${c}`), { key: other.privateKey, dsaEncoding: 'ieee-p1363' });
  host.send(JSON.stringify({ t: 'prove', sig: sig.toString('base64') }));
  assert.deepEqual(await host.json(), { t: 'error', error: 'bad_proof' });
  assert.deepEqual(await h.command({ cmd: 'relay.hosts' }), []);
  host.close();
});
