// A controller of a mossgate host, as the phone or a browser is: it asks a relay for the
// host, runs the end-to-end handshake, authenticates with a Client auth record, and then
// speaks Terminal frames, one frame per sealed record.
//
//   const c = await Controller.connect({relayUrl, deviceId, hostKey});
//   const reply = await c.authenticate(await ownerRecord({ticket, wallet, deviceId, th: c.th}));
//   const sid = await c.open('main', 80, 24);
//   c.input(sid, 'echo hi\n');  await c.waitOutput(sid, /hi/);
//
// Flow control: every data frame is acknowledged at once with the output count consumed
// so far, so the host's output window never fills; input is sent as given (the caller
// keeps within the input window of 262144 bytes).

import crypto from 'node:crypto';
import fs from 'node:fs';
import WebSocket from 'ws';
import { authMessage, startHandshake } from './e2e.js';
import {
  CAPS_PING,
  F,
  T,
  decodeAckReply,
  decodeCloseNote,
  decodeError,
  decodeFlowAck,
  decodeList,
  encodeFrame,
  payloads,
  singleFrame,
} from './frames.js';
import { signPersonal } from './wallet.js';

const DEFAULT_TIMEOUT_MS = 15000;

// The Client auth record of an owner (version 1): the ticket, the client's minute and the
// wallet's EIP-191 signature of the connection's auth text. Optional read-only request.
export async function ownerRecord({ ticket, wallet, deviceId, th, minute, ro = false }) {
  const m = minute ?? Math.floor(Date.now() / 60000);
  const record = { v: 1, ticket, minute: m, sig: await signPersonal(wallet, authMessage(deviceId, m, th)) };
  if (ro) record.ro = true;
  return record;
}

// The Client auth record of a command-line key (version 2): a new P-256 key, the owner
// wallet's signed delegation of it (name, perms, valid for an hour) and the key's
// signature of the connection's auth text. ticketFor(cli) makes the owner ticket that
// carries the key's "cli" claim.
export async function cliRecord({ wallet, deviceId, th, ticketFor, name = 'laptop', perms = ['exec', 'shell'] }) {
  const now = Math.floor(Date.now() / 1000);
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const point = publicKey.export({ format: 'der', type: 'spki' }).subarray(-65);
  const delegId = crypto.randomBytes(16).toString('base64url');
  const keyText = point.toString('base64');
  const fp = crypto.createHash('sha256').update(point).digest('hex').slice(0, 32).match(/.{4}/g).join(' ');
  const rfc3339 = (secs) => new Date(secs * 1000).toISOString().replace('.000Z', 'Z');
  const deleg = [
    `mossgate-term-delegate:v1:${delegId}`,
    'Mossgate: allow a command-line key to open remote terminals on your PCs.',
    'Only sign this if you ran "mossgate login" yourself and the code and key below match your terminal.',
    `wallet: ${wallet.address.toLowerCase()}`, `key: ${keyText}`, `key-fingerprint: ${fp}`, `name: ${name}`,
    'devices: *', `perms: ${perms.join(',')}`, `issued: ${rfc3339(now - 60)}`, `expires: ${rfc3339(now + 3600)}`,
  ].join('\n');
  const cli = {
    deleg_id: delegId, deleg_hash: crypto.createHash('sha256').update(deleg, 'utf8').digest('base64'),
    key: keyText, perms,
  };
  const minute = Math.floor(now / 60);
  const msg = `mossgate-term-cli-auth:v1:${deviceId}:${minute}:${delegId}:${Buffer.from(th).toString('hex')}`;
  // A low-S signature, as the host requires.
  const n = BigInt('0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551');
  const raw = crypto.sign('sha256', Buffer.from(msg, 'utf8'), { key: privateKey, dsaEncoding: 'ieee-p1363' });
  let sv = BigInt('0x' + raw.subarray(32).toString('hex'));
  if (sv > n / 2n) sv = n - sv;
  const sig = Buffer.concat([raw.subarray(0, 32), Buffer.from(sv.toString(16).padStart(64, '0'), 'hex')]);
  return {
    v: 2, auth: 'cli', ticket: ticketFor(cli), minute, deleg, deleg_sig: await signPersonal(wallet, deleg),
    sig: sig.toString('base64url'),
  };
}

// A share invite as the owner signs it on the terminal page: its text (base64url) and
// the owner wallet's EIP-191 signature of the text, as the guest ticket's "share" claim.
// mode "ro" or "rw"; approve lets the guest answer the agent's requests (rw only).
export async function shareInvite({ owner, guest, deviceId, sid, created, mode = 'ro', approve = false,
  issued = Math.floor(Date.now() / 1000) - 10, expires = issued + 3600, id }) {
  const text = [
    'mossgate-term-share:v1', `device:${deviceId}`, `session:${sid}:${created}`, `guest:${guest.toLowerCase()}`,
    `mode:${mode}`, `grants:${approve ? 'approve' : ''}`, `issued:${issued}`, `expires:${expires}`, `id:${id}`,
  ].join('\n');
  return { owner: owner.address, invite: Buffer.from(text).toString('base64url'), sig: await signPersonal(owner, text) };
}

// The Client auth record of a guest: like the owner's, signed by the guest wallet; the
// ticket ("term-guest") carries the invite.
export async function guestRecord({ ticket, wallet, deviceId, th, minute }) {
  return ownerRecord({ ticket, wallet, deviceId, th, minute });
}

// A queue of values with waiting readers and a deadline per wait.
class Inbox {
  constructor() {
    this.items = [];
    this.waiters = [];
    this.closed = null;
  }
  push(v) {
    this.items.push(v);
    this.wake();
  }
  close(err) {
    this.closed = err ?? new Error('connection closed');
    this.wake();
  }
  wake() {
    const ws = this.waiters;
    this.waiters = [];
    for (const w of ws) w();
  }
  // The first item for which pred holds, removed from the queue.
  async take(pred, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const i = this.items.findIndex(pred);
      if (i >= 0) return this.items.splice(i, 1)[0];
      if (this.closed) throw this.closed;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }
}

export class Controller {
  constructor(ws) {
    this.ws = ws;
    this.raw = new Inbox(); // messages before the channel is up: {binary, data}
    this.frames = new Inbox(); // frames from the host after authentication
    this.channel = null;
    this.authed = false;
    this.seq = 0;
    this.output = new Map(); // session id -> Buffer of output so far (or its tail)
    this.outputCount = new Map(); // session id -> output bytes received in all
    this.keepOutput = true; // false: keep only the last 8 KiB of each session's output
    this.payloadBytes = 0; // payload bytes of every frame received after authentication
    this.framesIn = 0; // frames received after authentication
    this.arrivals = new Map(); // session id -> when its latest data frame was opened (hrtime)
    this.outputWaiters = new Inbox();
    this.closeCode = null;
    ws.on('message', (data, isBinary) => this.onMessage(Buffer.isBuffer(data) ? data : Buffer.concat(data), isBinary));
    ws.on('close', (code) => {
      this.closeCode = code;
      const err = new Error(`connection closed (${code})`);
      this.raw.close(err);
      this.frames.close(err);
      this.outputWaiters.close(err);
    });
    ws.on('error', () => {});
  }

  // Connects through the relay's "/connect" to the host with deviceId and runs the
  // handshake. hostKey: standard base64 of the host's 65-byte identity point.
  // With handshake false it returns once the relay has paired the connection, before
  // the client hello is sent.
  static async connect({ relayUrl, deviceId, hostKey, kind = '', ca = null, timeoutMs = DEFAULT_TIMEOUT_MS, handshake = true }) {
    const url = new URL(relayUrl.replace(/\/+$/, '') + '/connect');
    url.searchParams.set('device', deviceId);
    if (kind) url.searchParams.set('kind', kind);
    const opts = { handshakeTimeout: timeoutMs };
    if (ca) opts.ca = fs.readFileSync(ca);
    const ws = new WebSocket(url.toString(), opts);
    // The handlers go on before the connection opens: the relay's first message may
    // arrive in the same read as the handshake reply.
    const c = new Controller(ws);
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
      ws.once('close', (code) => reject(new Error(`relay closed the connection (${code})`)));
    });
    const paired = await c.raw.take(() => true, timeoutMs, 'the relay pairing');
    const msg = paired.binary ? null : JSON.parse(paired.data.toString('utf8'));
    if (msg?.t !== 'paired') throw new Error('relay did not pair the connection');
    if (!handshake) return c;
    const hs = await startHandshake();
    ws.send(hs.hello, { binary: true });
    const hostHello = await c.raw.take((m) => m.binary, timeoutMs, 'the host hello');
    c.channel = await hs.finish(hostHello.data, { deviceId, hostKey });
    c.th = c.channel.th;
    c.deviceId = deviceId;
    return c;
  }

  onMessage(data, binary) {
    if (!this.channel || !this.authed) {
      this.raw.push({ data, binary, at: process.hrtime.bigint() });
      return;
    }
    if (!binary) {
      this.frames.close(new Error('text message after pairing'));
      return;
    }
    const plain = this.channel.recv.open(data);
    const opened = process.hrtime.bigint();
    const frame = plain && singleFrame(plain);
    if (!frame) {
      this.frames.close(new Error('bad record from the host'));
      this.ws.close();
      return;
    }
    this.framesIn += 1;
    this.payloadBytes += frame.payload.length;
    if (frame.type === T.DATA) {
      this.arrivals.set(frame.session, opened);
      const count = (this.outputCount.get(frame.session) ?? 0) + frame.payload.length;
      this.outputCount.set(frame.session, count);
      const prev = this.output.get(frame.session) ?? Buffer.alloc(0);
      let all = Buffer.concat([prev, frame.payload]);
      if (!this.keepOutput && all.length > 8192) all = Buffer.from(all.subarray(all.length - 8192));
      this.output.set(frame.session, all);
      this.sendFrame(T.ACK, F.VALUE, frame.session, payloads.flowAck(count));
      this.outputWaiters.push(frame.session);
      if (frame.flags & F.GAP) this.frames.push(frame);
      return;
    }
    this.frames.push(frame);
  }

  // Sends a JSON auth record and resolves with the host's JSON reply; a reply with
  // "ok" true opens the frame stream.
  async authenticate(record, timeoutMs = DEFAULT_TIMEOUT_MS) {
    const text = typeof record === 'string' ? record : JSON.stringify(record);
    this.ws.send(this.channel.send.seal(Buffer.from(text)), { binary: true });
    const msg = await this.raw.take((m) => m.binary, timeoutMs, 'the auth reply');
    const plain = this.channel.recv.open(msg.data);
    if (!plain) throw new Error('auth reply did not open');
    const reply = JSON.parse(plain.toString('utf8'));
    if (reply.ok === true) {
      this.authed = true;
      // Records that arrived behind the reply.
      for (const m of this.raw.items.splice(0)) this.onMessage(m.data, m.binary);
    }
    return reply;
  }

  // Sends one message as it is (binary or text), outside the record layer.
  sendRaw(data, binary = true) {
    this.ws.send(data, { binary });
  }

  // Seals and sends any plaintext as one record.
  sendSealed(plain) {
    this.ws.send(this.channel.send.seal(Buffer.from(plain)), { binary: true });
  }

  // Encodes a frame with the next seq, without sending it.
  nextFrameBytes(type, flags, session, payload = Buffer.alloc(0)) {
    this.seq += 1;
    return encodeFrame(type, flags, session, this.seq, payload);
  }

  // Seals and sends one frame with the next seq; returns that seq.
  sendFrame(type, flags, session, payload = Buffer.alloc(0)) {
    this.seq += 1;
    const record = this.channel.send.seal(encodeFrame(type, flags, session, this.seq, payload));
    if (!record) throw new Error('record layer failed');
    this.ws.send(record, { binary: true });
    return this.seq;
  }

  // The next frame from the host that pred accepts (all frames when no pred).
  nextFrame(pred = () => true, timeoutMs = DEFAULT_TIMEOUT_MS) {
    return this.frames.take(pred, timeoutMs, 'a frame');
  }

  // The ack reply or error report answering the request with seq.
  async reply(seq, timeoutMs) {
    const f = await this.nextFrame(
      (fr) => (fr.type === T.ACK && fr.flags === 0 && decodeAckReply(fr.payload)?.requestSeq === seq) ||
        (fr.type === T.ERROR && decodeError(fr.payload)?.requestSeq === seq),
      timeoutMs,
    );
    if (f.type === T.ERROR) {
      const e = decodeError(f.payload);
      const err = new Error(`host error ${e.code}: ${e.text}`);
      err.code = e.code;
      err.text = e.text;
      throw err;
    }
    return { session: f.session, ...decodeAckReply(f.payload) };
  }

  // Opens (or creates) a session; resolves with its id and whether it was created.
  async open(name, cols = 80, rows = 24, mode = 0, timeoutMs = DEFAULT_TIMEOUT_MS) {
    const seq = this.sendFrame(T.OPEN, 0, 0, payloads.open(name, cols, rows, mode));
    const r = await this.reply(seq, timeoutMs);
    return { session: r.session, created: r.value === 1 };
  }

  async attach(name, timeoutMs = DEFAULT_TIMEOUT_MS) {
    const seq = this.sendFrame(T.ATTACH, 0, 0, payloads.attach(name));
    const r = await this.reply(seq, timeoutMs);
    return r.session;
  }

  input(session, data) {
    this.sendFrame(T.DATA, 0, session, Buffer.from(data));
  }

  // The next protocol error (error code 8) the host reported before closing: its text.
  async protocolError(timeoutMs = DEFAULT_TIMEOUT_MS) {
    const f = await this.nextFrame((fr) => fr.type === T.ERROR && decodeError(fr.payload)?.code === 8, timeoutMs);
    return decodeError(f.payload).text;
  }

  async resize(session, cols, rows, timeoutMs = DEFAULT_TIMEOUT_MS) {
    await this.reply(this.sendFrame(T.RESIZE, 0, session, payloads.size(cols, rows)), timeoutMs);
  }

  // Ends the session (or detaches from it).
  async closeSession(session, { detach = false } = {}, timeoutMs = DEFAULT_TIMEOUT_MS) {
    await this.reply(this.sendFrame(T.CLOSE, detach ? F.DETACH : 0, session), timeoutMs);
  }

  // The host's session list.
  async list(timeoutMs = DEFAULT_TIMEOUT_MS) {
    this.sendFrame(T.LIST, 0, 0);
    const parts = [];
    for (;;) {
      const f = await this.nextFrame((fr) => fr.type === T.LIST, timeoutMs);
      parts.push(f.payload);
      if (!(f.flags & F.MORE)) break;
    }
    return decodeList(Buffer.concat(parts));
  }

  // A ping; resolves with the pong payload.
  async ping(payload = CAPS_PING, timeoutMs = DEFAULT_TIMEOUT_MS) {
    this.sendFrame(T.PING, 0, 0, Buffer.from(payload));
    const f = await this.nextFrame((fr) => fr.type === T.PING && fr.flags & F.PONG, timeoutMs);
    return f.payload.toString('utf8');
  }

  // The close note of a session.
  async closeNote(session, timeoutMs = DEFAULT_TIMEOUT_MS) {
    const f = await this.nextFrame((fr) => fr.type === T.CLOSE && fr.session === session, timeoutMs);
    return decodeCloseNote(f.payload);
  }

  // When the latest output frame of a session was opened (process.hrtime.bigint()), or
  // null before any.
  lastArrival(session) {
    return this.arrivals.get(session) ?? null;
  }

  // The number of output bytes received for a session.
  outputBytes(session) {
    return this.outputCount.get(session) ?? 0;
  }

  // The output of a session so far (a Buffer; only its tail without keepOutput).
  outputOf(session) {
    return this.output.get(session) ?? Buffer.alloc(0);
  }

  // Waits until the session's output matches (a RegExp or a text it must contain); with
  // from (a count of output bytes), only the output after that many bytes is looked at.
  async waitOutput(session, match, timeoutMs = DEFAULT_TIMEOUT_MS, from = 0) {
    const test = () => {
      const tail = this.outputOf(session);
      const start = this.outputBytes(session) - tail.length;
      const text = tail.subarray(Math.max(0, Math.min(tail.length, from - start))).toString('utf8');
      return match instanceof RegExp ? match.test(text) : text.includes(match);
    };
    const deadline = Date.now() + timeoutMs;
    while (!test()) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for output ${match}`);
      await this.outputWaiters.take(() => true, left, 'output').catch((err) => {
        if (!test()) throw err;
      });
    }
    return this.outputOf(session).toString('utf8');
  }

  // Waits until at least count output bytes of the session have arrived.
  async waitOutputBytes(session, count, timeoutMs = DEFAULT_TIMEOUT_MS) {
    const deadline = Date.now() + timeoutMs;
    while (this.outputBytes(session) < count) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${count} output bytes`);
      await this.outputWaiters.take(() => true, left, 'output').catch((err) => {
        if (this.outputBytes(session) < count) throw err;
      });
    }
    return this.outputBytes(session);
  }

  // The host's flow ack of a session's input (the count), for tests of the input window.
  async inputAck(session, timeoutMs = DEFAULT_TIMEOUT_MS) {
    const f = await this.nextFrame((fr) => fr.type === T.ACK && fr.flags & F.VALUE && fr.session === session, timeoutMs);
    return decodeFlowAck(f.payload);
  }

  close(code = 1000) {
    this.ws.close(code);
  }

  closed() {
    if (this.closeCode !== null) return Promise.resolve(this.closeCode);
    return new Promise((resolve) => this.ws.once('close', (code) => resolve(code)));
  }
}
