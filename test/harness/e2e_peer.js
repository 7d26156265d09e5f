#!/usr/bin/env node
// A controller end of the end-to-end channel driven over standard input and output, for
// tests of the host in another language. One JSON request per input line, one JSON reply
// per output line; binary values are standard base64, hashes lower-case hex.
//
//   {"op":"hello"}                                      -> {"ok":true,"hello":B64}
//   {"op":"finish","host_hello":B64,"device_id":S,"host_key":B64}
//                                                       -> {"ok":true,"th":HEX} | {"ok":false,"err":S}
//   {"op":"seal","data":B64}                            -> {"ok":true,"record":B64} | {"ok":false}
//   {"op":"open","record":B64}                          -> {"ok":true,"data":B64} | {"ok":false}
//   {"op":"auth_message","device_id":S,"minute":N}      -> {"ok":true,"text":S}
//   {"op":"transcript","device_id":S,"host_point":B64,"client_point":B64,"host_ephemeral":B64,
//    "challenge":B64}                                   -> {"ok":true,"th":HEX} | {"ok":false,"err":S}
//   {"op":"derive","secret":B64,"th":B64}               -> {"ok":true,"c2h":HEX,"h2c":HEX}
//   {"op":"record","key":B64,"dir":N,"seq":N,"data":B64}-> {"ok":true,"record":B64}
//        (a record sealed with a fresh cipher advanced to seq, for nonce checks)
// The process ends when its input closes.

import readline from 'node:readline';
import { RecordCipher, authMessage, deriveKeys, startHandshake, transcriptHash } from './lib/e2e.js';

const b64 = (buf) => Buffer.from(buf).toString('base64');
const unb64 = (s) => Buffer.from(s ?? '', 'base64');

let pending = null;  // handshake in progress
let channel = null;  // {send, recv} after finish

async function handle(req) {
  switch (req.op) {
    case 'hello':
      pending = await startHandshake();
      channel = null;
      return { ok: true, hello: b64(pending.hello) };
    case 'finish': {
      if (!pending) return { ok: false, err: 'no hello' };
      try {
        channel = await pending.finish(unb64(req.host_hello), { deviceId: req.device_id, hostKey: unb64(req.host_key) });
      } catch (err) {
        return { ok: false, err: err.message };
      }
      return { ok: true, th: channel.th.toString('hex') };
    }
    case 'seal': {
      const rec = channel?.send.seal(unb64(req.data));
      return rec ? { ok: true, record: b64(rec) } : { ok: false };
    }
    case 'open': {
      const pt = channel?.recv.open(unb64(req.record));
      return pt ? { ok: true, data: b64(pt) } : { ok: false };
    }
    case 'auth_message':
      return { ok: true, text: authMessage(req.device_id, req.minute, unb64(req.th)) };
    case 'transcript':
      try {
        const th = transcriptHash(req.device_id, unb64(req.host_point), unb64(req.client_point),
          unb64(req.host_ephemeral), unb64(req.challenge));
        return { ok: true, th: th.toString('hex') };
      } catch (err) {
        return { ok: false, err: err.message };
      }
    case 'derive': {
      const keys = await deriveKeys(unb64(req.secret), unb64(req.th));
      return { ok: true, c2h: keys.c2h.toString('hex'), h2c: keys.h2c.toString('hex') };
    }
    case 'record': {
      const c = new RecordCipher(unb64(req.key), req.dir);
      c.seq = BigInt(req.seq ?? 0);
      const rec = c.seal(unb64(req.data));
      return rec ? { ok: true, record: b64(rec) } : { ok: false };
    }
    default:
      return { ok: false, err: `unknown op ${req.op}` };
  }
}

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
// Requests are answered strictly in order.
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
