#!/usr/bin/env node
// The controller's side of the code terminal's key exchange as a line peer, for tests and
// the benchmark of the host side. One JSON request per input line, one reply per output
// line ({"ok":true,...} or {"ok":false,"error":TEXT}); byte fields are base64:
//   {"op":"start","code","ci","sid"}      -> {"msg"}: a new initiator's 32-byte message
//   {"op":"finish","hostMsg","hostTag"}   -> {"tag"}: checks the host's tag, then the
//        controller tag (an error for a bad message or a wrong host tag)
//   {"op":"time","n"}                     -> {"usPerExchange"}: the initiator's own work
//        of one exchange (generator, message, K, ISK, both tags), averaged over n runs
// The process ends when its input closes.
import readline from 'node:readline';
import { Initiator, isk, sharedK, tags } from './lib/cpace.js';

const b64 = (s) => Buffer.from(s ?? '', 'base64');
let current = null;

const ops = {
  start(req) {
    current = new Initiator(req.code ?? '', b64(req.ci), b64(req.sid));
    return { msg: current.start().toString('base64') };
  },
  finish(req) {
    if (!current) throw new Error('no exchange');
    const tag = current.finish(b64(req.hostMsg), b64(req.hostTag));
    current = null;
    return { tag: tag.toString('base64') };
  },
  time(req) {
    const n = Math.max(1, req.n ?? 100);
    const ci = Buffer.alloc(80, 3);
    const sid = Buffer.alloc(32, 5);
    const host = new Initiator('K7PQ2M9X', ci, sid);
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) {
      const a = new Initiator('K7PQ2M9X', ci, sid);
      const k = sharedK(a.y, host.msg);
      tags(isk(sid, k, a.msg, new Uint8Array(0), host.msg, new Uint8Array(0)), a.msg, host.msg);
    }
    return { usPerExchange: Number(process.hrtime.bigint() - t0) / 1e3 / n };
  },
};

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let reply;
  try {
    const req = JSON.parse(line);
    const fn = ops[req.op];
    if (!fn) throw new Error(`unknown op ${req.op}`);
    reply = { ok: true, ...fn(req) };
  } catch (e) {
    reply = { ok: false, error: e.message };
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
});
