// A scripted screen agent for tests of the daemon's agent socket: it dials the socket,
// and on command says hello, sends messages, raw bytes, access units and snapshots,
// answers requests, stops reading or closes. Written from the socket protocol alone.
//
//   node agent_peer.js <socket path>
//
// Frames: a 4-byte big-endian length N (type byte plus payload), the type (1 JSON,
// 2 access unit, 3 snapshot) and N-1 payload bytes.
//
// Output, one JSON line each:
//   {"ev":"connected"} / {"ev":"error","err":".."}   the dial's outcome
//   {"ev":"msg","msg":{..}}                          a JSON frame from the daemon
//   {"ev":"frame","type":T,"size":N}                 any other frame (never expected)
//   {"ev":"closed"}                                  the daemon closed the socket
//   {"ev":"ack","n":N}                               command N was written (in order)
//
// Commands on stdin, one JSON object per line (the process ends when stdin closes):
//   {"cmd":"hello","caps":{..}}      hello v 1 with agent, screen_recording, accessibility,
//                                    displays and the capability flags, overridden by caps
//   {"cmd":"send","msg":{..}}        one JSON message as given
//   {"cmd":"answer","id":"..","msg":{..}}  a reply: msg with "id" set
//   {"cmd":"raw","hex":".."}         bytes as they are
//   {"cmd":"au","key":true,"dur_us":N,"size":N}    an access unit of size bytes
//   {"cmd":"snap","id":"..","w":N,"h":N,"pw":N,"ph":N,"size":N}  a snapshot frame
//   {"cmd":"pause"} / {"cmd":"resume"}             stop / start reading the socket
//   {"cmd":"close"}                                 end the connection
import net from 'node:net';
import readline from 'node:readline';

const path = process.argv[2];
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

function frame(type, payload) {
  const head = Buffer.alloc(5);
  head.writeUInt32BE(payload.length + 1, 0);
  head[4] = type;
  return Buffer.concat([head, payload]);
}
const jsonFrame = (obj) => frame(1, Buffer.from(JSON.stringify(obj), 'utf8'));

function auPayload(key, durUs, size) {
  const p = Buffer.alloc(5 + size);
  p[0] = key ? 1 : 0;
  p.writeUInt32BE(durUs >>> 0, 1);
  // Annex B start code, then filler.
  if (size >= 4) p.set([0, 0, 0, 1], 5);
  for (let i = 9; i < p.length; i++) p[i] = i & 0xff;
  return p;
}

function snapPayload({ id, w, h, pw, ph, size }) {
  const idb = Buffer.from(id, 'utf8');
  const p = Buffer.alloc(1 + idb.length + 8 + size);
  p[0] = idb.length;
  idb.copy(p, 1);
  let o = 1 + idb.length;
  for (const v of [w, h, pw, ph]) {
    p.writeUInt16BE(v, o);
    o += 2;
  }
  p.fill(0xd8, o);
  return p;
}

const sock = net.createConnection({ path });
let pending = Buffer.alloc(0);
let closed = false;
sock.on('connect', () => out({ ev: 'connected' }));
sock.on('error', (e) => out({ ev: 'error', err: e.code || String(e) }));
sock.on('close', () => {
  if (!closed) out({ ev: 'closed' });
  closed = true;
});
sock.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= 5) {
    const n = pending.readUInt32BE(0);
    if (pending.length < 4 + n) break;
    const type = pending[4];
    const payload = pending.subarray(5, 4 + n);
    pending = pending.subarray(4 + n);
    if (type === 1) {
      let msg;
      try {
        msg = JSON.parse(payload.toString('utf8'));
      } catch {
        msg = { unparsed: payload.toString('utf8') };
      }
      out({ ev: 'msg', msg });
    } else {
      out({ ev: 'frame', type, size: payload.length });
    }
  }
});

function bytesFor(c) {
  switch (c.cmd) {
    case 'hello':
      return jsonFrame({
        t: 'hello', v: 1, agent: 'mossgate-desk-agent/0.1.0', screen_recording: true,
        accessibility: true, displays: 1, aicu: 1, axq: 1, axdef: 1, connq: 1, termq: 1,
        ...(c.caps || {}),
      });
    case 'send':
      return jsonFrame(c.msg);
    case 'answer':
      return jsonFrame({ ...c.msg, id: c.id });
    case 'raw':
      return Buffer.from(c.hex, 'hex');
    case 'au':
      return frame(2, auPayload(!!c.key, c.dur_us || 0, c.size || 1));
    case 'snap':
      return frame(3, snapPayload(c));
    default:
      return null;
  }
}

let n = 0;
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const c = JSON.parse(line);
  const id = ++n;
  const ack = () => out({ ev: 'ack', n: id });
  if (c.cmd === 'pause') {
    sock.pause();
    ack();
  } else if (c.cmd === 'resume') {
    sock.resume();
    ack();
  } else if (c.cmd === 'close') {
    sock.end();
    ack();
  } else {
    const b = bytesFor(c);
    if (!b) {
      out({ ev: 'ack', n: id, err: 'unknown command' });
    } else if (closed || sock.destroyed) {
      out({ ev: 'ack', n: id, err: 'closed' });
    } else {
      sock.write(b, () => ack());
    }
  }
});
rl.on('close', () => {
  sock.destroy();
  process.exit(0);
});
