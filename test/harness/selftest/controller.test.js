// The controller library through the relay, against a small host written here with the
// same channel primitives.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import test from 'node:test';
import WebSocket from 'ws';
import { startHarness } from '../harness.js';
import { DIR_CLIENT_TO_HOST, DIR_HOST_TO_CLIENT, RecordCipher, authMessage, deriveKeys, hostSignatureInput, transcriptHash } from '../lib/e2e.js';
import { F, T, encodeFrame, singleFrame } from '../lib/frames.js';
import { Controller, ownerRecord } from '../lib/controller.js';
import { newWallet, recoverPersonal } from '../lib/wallet.js';

const subtle = crypto.webcrypto.subtle;

function nextMessage(ws) {
  return new Promise((resolve) => ws.once('message', (data, isBinary) => resolve({ data: Buffer.from(data), isBinary })));
}

// Registers a host at the relay and serves one controller: handshake, auth, one open.
async function fakeHost(h, deviceId, seen) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const jwk = publicKey.export({ format: 'jwk' });
  const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  const now = Math.floor(Date.now() / 1000);
  const ticket = h.signer.sign({ v: 1, typ: 'term-host', wallet: '0x' + '11'.repeat(20), device_id: deviceId, features: [],
    host_key: point.toString('base64'), iat: now, exp: now + 300, nonce: 'n1', relay_url: h.urls.relay });
  const link = new WebSocket(h.urls.relay + '/host');
  await new Promise((r) => link.once('open', r));
  link.send(JSON.stringify({ t: 'register', ticket }));
  const { c } = JSON.parse((await nextMessage(link)).data);
  link.send(JSON.stringify({ t: 'prove', sig: crypto.sign('sha256', Buffer.from(`mossgate-term-relay:v1:register:${deviceId}:${c}`), { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64') }));
  assert.equal(JSON.parse((await nextMessage(link)).data).t, 'registered');

  link.on('message', async (data) => {
    const open = JSON.parse(data);
    if (open.t !== 'open') return;
    const ws = new WebSocket(h.urls.relay + '/accept');
    await new Promise((r) => ws.once('open', r));
    const queue = [];
    let wake = null;
    ws.on('message', (d, isBinary) => {
      queue.push({ data: Buffer.from(d), isBinary });
      if (wake) wake();
    });
    const next = async () => {
      while (!queue.length) await new Promise((r) => { wake = r; });
      return queue.shift();
    };
    ws.send(JSON.stringify({ t: 'accept', sid: open.sid, key: open.key }));
    assert.equal(JSON.parse((await next()).data).t, 'paired');
    const hello = (await next()).data;
    const clientPoint = hello.subarray(2);
    const eph = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    const ephPoint = Buffer.from(await subtle.exportKey('raw', eph.publicKey));
    const challenge = crypto.randomBytes(32);
    const th = transcriptHash(deviceId, point, clientPoint, ephPoint, challenge);
    const sig = crypto.sign('sha256', hostSignatureInput(th), { key: privateKey, dsaEncoding: 'ieee-p1363' });
    ws.send(Buffer.concat([Buffer.from([2, 1]), ephPoint, challenge, sig]));
    const peer = await subtle.importKey('raw', clientPoint, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
    const keys = await deriveKeys(Buffer.from(await subtle.deriveBits({ name: 'ECDH', public: peer }, eph.privateKey, 256)), th);
    const rx = new RecordCipher(keys.c2h, DIR_CLIENT_TO_HOST);
    const tx = new RecordCipher(keys.h2c, DIR_HOST_TO_CLIENT);
    const auth = JSON.parse(rx.open((await next()).data).toString());
    seen.auth = auth;
    seen.signer = recoverPersonal(authMessage(deviceId, auth.minute, th), auth.sig);
    ws.send(tx.seal(Buffer.from('{"v":1,"ok":true}')));
    const openFrame = singleFrame(rx.open((await next()).data));
    seen.open = openFrame;
    ws.send(tx.seal(encodeFrame(T.ACK, 0, 5, 1, Buffer.from([openFrame.seq, 0, 0, 0, 1, 0, 0, 0]))));
    ws.send(tx.seal(encodeFrame(T.DATA, 0, 5, 2, Buffer.from('hello from host'))));
    const ack = singleFrame(rx.open((await next()).data));
    seen.ack = ack;
    ws.close(4403);
  });
  return { link, hostKey: point.toString('base64') };
}

test('a controller pairs, authenticates, opens a session and acknowledges output', async (t) => {
  const h = await startHarness({ fakes: ['relay'] });
  t.after(() => h.stop());
  const seen = {};
  const host = await fakeHost(h, '424242', seen);
  t.after(() => host.link.close());

  const owner = newWallet();
  const c = await Controller.connect({ relayUrl: h.urls.relay, deviceId: '424242', hostKey: host.hostKey });
  const reply = await c.authenticate(await ownerRecord({ ticket: 'T', wallet: owner, deviceId: '424242', th: c.th, ro: true }));
  assert.deepEqual(reply, { v: 1, ok: true });
  assert.equal(seen.auth.v, 1);
  assert.equal(seen.auth.ro, true);
  assert.equal(seen.signer, owner.address);

  const opened = await c.open('main', 100, 30);
  assert.deepEqual(opened, { session: 5, created: true });
  assert.equal(seen.open.type, T.OPEN);
  assert.equal(seen.open.seq, 1);
  assert.equal(await c.waitOutput(5, 'hello from host'), 'hello from host');
  assert.equal(await c.closed(), 4403);
  assert.equal(seen.ack.type, T.ACK);
  assert.equal(seen.ack.flags, F.VALUE);
  assert.equal(seen.ack.seq, 2);
  assert.equal(seen.ack.payload.readBigUInt64LE(0), 15n);
});

test('the command-line controller shows the output of the session it opened', async (t) => {
  const h = await startHarness({ fakes: ['relay'] });
  t.after(() => h.stop());
  const seen = {};
  const host = await fakeHost(h, '434343', seen);
  t.after(() => host.link.close());
  const owner = newWallet();
  const cli = spawn(process.execPath, [new URL('../controller_cli.js', import.meta.url).pathname,
    '--relay', h.urls.relay, '--device', '434343', '--host-key', host.hostKey, '--owner-key', owner.privateKey,
    '--ticket-seed', '11'.repeat(32), '--session', 'work'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  cli.stdout.on('data', (d) => { out += d; });
  cli.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => cli.on('exit', resolve));
  assert.equal(out, 'hello from host', err);
  assert.equal(code, 1); // the host went away without a close note
  assert.equal(seen.signer, owner.address);
  assert.equal(seen.open.payload.subarray(6).toString(), 'work');
  const claims = JSON.parse(Buffer.from(seen.auth.ticket.split('.')[0], 'base64url'));
  assert.equal(claims.typ, 'term');
  assert.equal(claims.device_id, '434343');
  assert.equal(claims.wallet, owner.address);
});
