#!/usr/bin/env node
// A small command-line controller: attaches this terminal (or standard input and output)
// to a session on a remote host, through a relay.
//
//   node controller_cli.js --relay wss://127.0.0.1:PORT --device ID --host-key B64
//        --owner-key 0x.. (--ticket TEXT | --ticket-seed HEX)
//        [--session main] [--attach] [--ro] [--ca ca.pem] [--cols 80 --rows 24]
//        [--list]
//
// With --ticket-seed the owner ticket ("term", valid five minutes) is made here with that
// ticket key. --attach attaches to an existing session instead of opening it. On a
// terminal, Ctrl-] detaches. --list
// prints the host's sessions as JSON and exits. The exit status is the shell's exit code
// when the session ends, 0 on a detach (end of input), 1 on errors.
//
//   node controller_cli.js --serve
//
// drives controllers for a test or a benchmark instead: one JSON request per input line,
// one reply per output line ({"ok":true,...} or {"ok":false,"error":TEXT}); requests
// name their controller with "c" (default "a"):
//   {"op":"connect","relay","device","hostKey","kind"?,"handshake"?:true}
//   {"op":"auth","ownerKey","ticketSeed","minute"?,"ro"?}      -> {"reply"}
//   {"op":"cliAuth","ownerKey","ticketSeed","name"?,"perms"?}  -> {"reply","deleg"}: a command-line key
//   {"op":"codeAuth","ticketSeed","wallet"?,"who"?,"code"?,"cpace"?,"tag"?,"ro"?} -> {"exchange","reply"}:
//        with "code" the real key exchange, and "hostTagOK" tells whether the host's tag
//        matched (the controller tag is sent either way); without it the fixed or given
//        "cpace" message and "tag"
//   {"op":"open","name","cols"?,"rows"?}                       -> {"session","created"}
//   {"op":"attach","name"}                                     -> {"session"}
//   {"op":"input","session","data"}
//   {"op":"waitOutput","session","match","timeoutMs"?,"from"?}  -> {"output"}: from, a
//        count of output bytes: only the output after that many bytes is matched
//   {"op":"waitBytes","session","count","timeoutMs"?}           -> {"bytes","ms"}
//   {"op":"run","session","command","count","timeoutMs"?}       -> {"ms"}: types the
//        command and waits until count more output bytes have arrived
//   {"op":"runMarker","session","command","marker","timeoutMs"?} -> {"ms","bytes"}: types
//        the command and waits until the marker appears at the end of the output
//   {"op":"echo","session","keys","timeoutMs"?}                 -> {"us":[...]}: types one
//        key at a time and times the arrival of more output: from just before the key's
//        frame is sealed to the moment its echo's record was opened, before the flow ack
//        and the bookkeeping of this program
//   {"op":"detach","session"}   {"op":"closeNote","session"}  -> {"reason","exitCode"}
//   {"op":"keepOutput","on"}    {"op":"stats"} -> {"payloadBytes","frames"}
//   {"op":"ping","payload"?,"timeoutMs"?} -> {"pong"}: a ping frame (by default the
//        capability ping) and the payload of its pong
//   {"op":"raw","text"?|"b64"?}  (outside the record layer)
//   {"op":"rawEcho","count","size"?,"timeoutMs"?} -> {"us":[...]}: on a connection made
//        without the handshake, sends count binary messages of size bytes (default 36),
//        one at a time, each timed until a binary message comes back
//   {"op":"sealed","b64"}        (any plaintext as one record)
//   {"op":"frames","count"}      (that many ping frames in one record)
//   {"op":"close","code"?}      {"op":"closed","timeoutMs"?} -> {"code"}
//   {"op":"attnSub","unsub"?}  {"op":"attnVis","sid"}  {"op":"attnFrame","b64"|"hex","session"?}
//   {"op":"attnNext","marker"?,"timeoutMs"?} -> {"marker","json"|"b64"} or {"error","code"}
//   {"op":"attnWaitItem","sid"?,"answerable"?,"kind"?,"notAttn"?,"timeoutMs"?} -> {"item","doc"}:
//        the first inbox document with an item that matches (notAttn: ids to pass over)
//   {"op":"attnAnswer","sid","attn","choice","text"?,"rv"?,"ack_cut"?,...} -> {"result"}
//   {"op":"guestAuth","ownerKey","guestKey","ticketSeed","sid","created","mode"?,"approve"?,
//        "invite","expiresIn"?} -> {"reply"}: a guest ticket ("term-guest") with the
//        owner's signed invite for session sid, and the guest's record
//   {"op":"frame","type","flags"?,"session"?,"b64"?|"text"?} -> {"seq"}
//   {"op":"reply","seq","timeoutMs"?} -> {"session","value"} or {"code","text"}
//   {"op":"protoError","timeoutMs"?} -> {"text"}   {"op":"inputAck","session"} -> {"count"}
//   {"op":"fileOffer",...} and the other requests of the file page (file_page.js)
//   {"op":"exec","id","argv","flags"?,"timeoutMs"?} -> {"pid","stdout","stderr","reason","code"}:
//        runs an argument vector on the exec channel (flags: more start-record flags,
//        such as 0x40 for a background job), acknowledging its output, until its exit
//        record (or an abort: {"abort","text"})

import crypto from 'node:crypto';
import readline from 'node:readline';
import { Initiator, termCI } from './lib/cpace.js';
import { fileOps } from './file_page.js';
import { Controller, cliRecord, guestRecord, ownerRecord, shareInvite } from './lib/controller.js';
import { T } from './lib/frames.js';
import { decodeError as decodeAttnError } from './lib/frames.js';
import { signTicket, ticketKey } from './lib/tickets.js';
import { newWallet } from './lib/wallet.js';

function parseArgs(argv) {
  const o = { session: 'main', cols: 0, rows: 0, attach: false, ro: false, list: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--relay': o.relay = next(); break;
      case '--device': o.device = next(); break;
      case '--host-key': o.hostKey = next(); break;
      case '--owner-key': o.ownerKey = next(); break;
      case '--ticket': o.ticket = next(); break;
      case '--ticket-seed': o.ticketSeed = next(); break;
      case '--session': o.session = next(); break;
      case '--ca': o.ca = next(); break;
      case '--cols': o.cols = Number(next()); break;
      case '--rows': o.rows = Number(next()); break;
      case '--attach': o.attach = true; break;
      case '--ro': o.ro = true; break;
      case '--list': o.list = true; break;
      default: throw new Error(`unknown flag ${a}`);
    }
  }
  for (const k of ['relay', 'device', 'hostKey', 'ownerKey']) if (!o[k]) throw new Error(`--${k.replace(/K/, '-k')} is required`);
  if (!o.ticket && !o.ticketSeed) throw new Error('--ticket or --ticket-seed is required');
  return o;
}

function ownerTicket(o, wallet, extra = {}) {
  if (o.ticket) return o.ticket;
  const now = Math.floor(Date.now() / 1000);
  return signTicket(
    {
      v: 1,
      typ: 'term',
      wallet: wallet.address,
      device_id: o.device,
      features: ['term'],
      host_key: o.hostKey,
      iat: now,
      exp: now + 300,
      nonce: crypto.randomBytes(16).toString('hex'),
      relay_url: o.relay,
      ...extra,
    },
    ticketKey(Buffer.from(o.ticketSeed, 'hex')).privateKey,
  );
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const wallet = newWallet(o.ownerKey);
  const c = await Controller.connect({ relayUrl: o.relay, deviceId: o.device, hostKey: o.hostKey, ca: o.ca });
  const reply = await c.authenticate(
    await ownerRecord({ ticket: ownerTicket(o, wallet), wallet, deviceId: o.device, th: c.th, ro: o.ro }),
  );
  if (reply.ok !== true) throw new Error(`refused: ${reply.err ?? 'unknown'}`);

  if (o.list) {
    process.stdout.write(`${JSON.stringify(await c.list())}\n`);
    c.close();
    return 0;
  }

  const tty = process.stdin.isTTY && process.stdout.isTTY;
  const cols = o.cols || (tty ? process.stdout.columns : 80);
  const rows = o.rows || (tty ? process.stdout.rows : 24);
  const session = o.attach ? await c.attach(o.session) : (await c.open(o.session, cols, rows)).session;

  let written = 0;
  const flush = () => {
    const out = c.outputOf(session);
    if (out.length > written) {
      process.stdout.write(out.subarray(written));
      written = out.length;
    }
  };
  c.ws.on('message', () => setImmediate(flush));
  flush();

  if (tty) {
    process.stdin.setRawMode(true);
    process.stdout.on('resize', () => c.resize(session, process.stdout.columns, process.stdout.rows).catch(() => {}));
  }
  // On a terminal, Ctrl-] (0x1d) detaches, as the end of input does otherwise.
  let detach;
  const detachKey = new Promise((resolve) => {
    detach = resolve;
  });
  process.stdin.on('data', (d) => {
    const at = tty ? d.indexOf(0x1d) : -1;
    if (at < 0) return c.input(session, d);
    if (at > 0) c.input(session, d.subarray(0, at));
    detach();
  });

  const ended = c.closeNote(session, 24 * 3600 * 1000).then((note) => note?.exitCode ?? 0, () => 1);
  const inputEnd = new Promise((resolve) => process.stdin.on('end', resolve));
  const detached = Promise.race([inputEnd, detachKey]).then(async () => {
    await c.closeSession(session, { detach: true }).catch(() => {});
    return 0;
  });
  const lost = c.closed().then(() => 1);
  const code = await Promise.race([ended, detached, lost]);
  flush();
  if (tty) process.stdin.setRawMode(false);
  c.close();
  return code;
}

async function serve() {
  const controllers = new Map();
  const get = (req) => {
    const c = controllers.get(req.c ?? 'a');
    if (!c) throw new Error(`no controller ${req.c ?? 'a'}`);
    return c;
  };
  const ops = {
    async connect(req) {
      const c = await Controller.connect({
        relayUrl: req.relay, deviceId: req.device, hostKey: req.hostKey, kind: req.kind ?? '',
        handshake: req.handshake !== false, timeoutMs: req.timeoutMs ?? 15000,
      });
      c.opts = req;
      controllers.set(req.c ?? 'a', c);
      return {};
    },
    async auth(req) {
      const c = get(req);
      const wallet = newWallet(req.ownerKey);
      const o = { relay: c.opts.relay, device: c.opts.device, hostKey: c.opts.hostKey, ticketSeed: req.ticketSeed };
      const record = await ownerRecord({ ticket: ownerTicket(o, wallet), wallet, deviceId: c.deviceId, th: c.th, minute: req.minute, ro: !!req.ro });
      return { reply: await c.authenticate(record) };
    },
    // A command-line key of the owner: a new key delegated by the owner's wallet (name and
    // perms as given), with a "term" ticket carrying its "cli" claim.
    async cliAuth(req) {
      const c = get(req);
      const wallet = newWallet(req.ownerKey);
      const o = { relay: c.opts.relay, device: c.opts.device, hostKey: c.opts.hostKey, ticketSeed: req.ticketSeed };
      const record = await cliRecord({
        wallet, deviceId: c.deviceId, th: c.th, name: req.name, perms: req.perms,
        ticketFor: (cli) => ownerTicket(o, wallet, { features: ['term', 'cli'], cli }),
      });
      // The delegation's id ends its first line.
      const deleg = record.deleg.split('\n')[0].split(':').pop();
      return { reply: await c.authenticate(record), deleg };
    },
    // A one-time-code client: a "term-code" ticket made here with ticketSeed, the code
    // record with a 32-byte CPace message, then the confirmation with a 64-byte tag.
    async codeAuth(req) {
      const c = get(req);
      const now = Math.floor(Date.now() / 1000);
      const nonce = crypto.randomBytes(16).toString('hex');
      const ticket = signTicket(
        {
          v: 1, typ: 'term-code', wallet: req.wallet ?? '0x' + 'ab'.repeat(20), device_id: c.opts.device,
          features: ['term', 'code'], host_key: c.opts.hostKey, iat: now, exp: now + 300,
          nonce, relay_url: c.opts.relay, who: req.who ?? '5550****12',
        },
        ticketKey(Buffer.from(req.ticketSeed, 'hex')).privateKey,
      );
      const init = req.code === undefined ? null
        : new Initiator(req.code, termCI(c.opts.device, Buffer.from(c.opts.hostKey, 'base64'), nonce), c.th);
      const cpace = init ? init.start().toString('base64') : (req.cpace ?? Buffer.alloc(32, 1).toString('base64'));
      const record = { v: 1, ticket, minute: Math.floor(now / 60), cpace };
      if (req.ro) record.ro = true;
      c.sendSealed(JSON.stringify(record));
      const msg = await c.raw.take((m) => m.binary, req.timeoutMs ?? 15000, 'the code exchange');
      const plain = c.channel.recv.open(msg.data);
      if (!plain) throw new Error('code exchange did not open');
      const exchange = JSON.parse(plain.toString('utf8'));
      if (exchange.ok === false) return { reply: exchange };
      let tag = req.tag ?? Buffer.alloc(64, 0x42).toString('base64');
      let hostTagOK;
      if (init) {
        // The controller tag is sent even when the host's tag does not match, so that
        // tests see the host's own answer to a wrong code.
        const x = exchange.cpace ?? {};
        const t = init.tags(Buffer.from(x.yb ?? '', 'base64'));
        const given = Buffer.from(x.tag ?? '', 'base64');
        hostTagOK = given.length === t.host.length && crypto.timingSafeEqual(given, t.host);
        tag = t.controller.toString('base64');
      }
      const reply = await c.authenticate({ v: 1, tag });
      return hostTagOK === undefined ? { exchange, reply } : { exchange, reply, hostTagOK };
    },
    async open(req) {
      return get(req).open(req.name, req.cols ?? 80, req.rows ?? 24);
    },
    async attach(req) {
      return { session: await get(req).attach(req.name) };
    },
    async input(req) {
      get(req).input(req.session, req.data);
      return {};
    },
    async waitOutput(req) {
      return { output: await get(req).waitOutput(req.session, req.match, req.timeoutMs ?? 15000, req.from ?? 0) };
    },
    async waitBytes(req) {
      const t0 = Date.now();
      const bytes = await get(req).waitOutputBytes(req.session, req.count, req.timeoutMs ?? 15000);
      return { bytes, ms: Date.now() - t0 };
    },
    async run(req) {
      const c = get(req);
      const target = c.outputBytes(req.session) + req.count;
      const t0 = process.hrtime.bigint();
      c.input(req.session, req.command);
      await c.waitOutputBytes(req.session, target, req.timeoutMs ?? 120000);
      return { ms: Number(process.hrtime.bigint() - t0) / 1e6 };
    },
    async runMarker(req) {
      const c = get(req);
      const start = c.outputBytes(req.session);
      const seen = () => c.outputOf(req.session).subarray(-4096).toString('latin1').includes(req.marker);
      const deadline = Date.now() + (req.timeoutMs ?? 120000);
      const t0 = process.hrtime.bigint();
      c.input(req.session, req.command);
      while (!seen()) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`timed out waiting for ${req.marker}`);
        await c.outputWaiters.take(() => true, left, 'output');
      }
      return { ms: Number(process.hrtime.bigint() - t0) / 1e6, bytes: c.outputBytes(req.session) - start };
    },
    async echo(req) {
      const c = get(req);
      const us = [];
      for (let i = 0; i < req.keys; i++) {
        const before = c.outputBytes(req.session);
        const t0 = process.hrtime.bigint();
        c.input(req.session, 'x');
        await c.waitOutputBytes(req.session, before + 1, req.timeoutMs ?? 15000);
        us.push(Number(c.lastArrival(req.session) - t0) / 1e3);
      }
      return { us };
    },
    async rawEcho(req) {
      const c = get(req);
      const msg = Buffer.alloc(req.size ?? 36, 0x78);
      const us = [];
      for (let i = 0; i < req.count; i++) {
        const t0 = process.hrtime.bigint();
        c.sendRaw(msg);
        const back = await c.raw.take((m) => m.binary, req.timeoutMs ?? 15000, 'the message back');
        us.push(Number(back.at - t0) / 1e3);
      }
      return { us };
    },
    async detach(req) {
      await get(req).closeSession(req.session, { detach: true });
      return {};
    },
    async closeNote(req) {
      const n = await get(req).closeNote(req.session, req.timeoutMs ?? 15000);
      return { reason: n?.reason ?? null, exitCode: n?.exitCode ?? null };
    },
    async keepOutput(req) {
      get(req).keepOutput = !!req.on;
      return {};
    },
    async ping(req) {
      return { pong: await get(req).ping(req.payload, req.timeoutMs ?? 15000) };
    },
    async stats(req) {
      const c = get(req);
      return { payloadBytes: c.payloadBytes, frames: c.framesIn };
    },
    async raw(req) {
      const c = get(req);
      if (req.text !== undefined) c.sendRaw(req.text, false);
      else c.sendRaw(Buffer.from(req.b64 ?? '', 'base64'), true);
      return {};
    },
    async sealed(req) {
      get(req).sendSealed(Buffer.from(req.b64 ?? '', 'base64'));
      return {};
    },
    async frames(req) {
      const c = get(req);
      const parts = [];
      for (let i = 0; i < (req.count ?? 2); i++) parts.push(c.nextFrameBytes(9, 0, 0, Buffer.from('x')));
      c.sendSealed(Buffer.concat(parts));
      return {};
    },
    async close(req) {
      get(req).close(req.code ?? 1000);
      return {};
    },
    async exec(req) {
      const c = get(req);
      const id = req.id >>> 0;
      const str16 = (t) => {
        const b = Buffer.from(t);
        const n = Buffer.alloc(2);
        n.writeUInt16LE(b.length);
        return Buffer.concat([n, b]);
      };
      const head = Buffer.alloc(20);
      head[0] = 0x02 | (req.flags ?? 0); // argument vector, and any flags asked for
      const args = Buffer.alloc(2);
      args.writeUInt16LE(req.argv.length);
      const start = Buffer.concat([Buffer.from([1]), head, Buffer.from([0, 0]), args,
        ...req.argv.map(str16), Buffer.from([0])]);
      c.sendFrame(T.EXEC, 0, id, start);
      const out = { 1: [], 2: [] };
      const seen = { 1: 0, 2: 0 };
      let pid = 0;
      for (;;) {
        const f = await c.nextFrame((fr) => fr.type === T.EXEC && fr.session === id, req.timeoutMs ?? 15000);
        const p = f.payload;
        if (p[0] === 2) pid = p.readUInt32LE(1);
        if (p[0] === 5) {
          out[p[1]].push(p.subarray(2));
          seen[p[1]] += p.length - 2;
          const w = Buffer.alloc(10);
          w[0] = 6;
          w[1] = p[1];
          w.writeBigUInt64LE(BigInt(seen[p[1]]), 2);
          c.sendFrame(T.EXEC, 0, id, w);
        }
        if (p[0] === 9) return { abort: p.readUInt16LE(1), text: p.subarray(3).toString() };
        if (p[0] === 8) {
          return { pid, stdout: Buffer.concat(out[1]).toString(), stderr: Buffer.concat(out[2]).toString(),
            reason: p[1], code: p.readInt32LE(2) };
        }
      }
    },
    async guestAuth(req) {
      const c = get(req);
      const owner = newWallet(req.ownerKey);
      const guest = newWallet(req.guestKey);
      const now = Math.floor(Date.now() / 1000);
      const share = await shareInvite({
        owner, guest: guest.address, deviceId: c.opts.device, sid: req.sid, created: req.created,
        mode: req.mode ?? 'ro', approve: !!req.approve, issued: now - 10, expires: now + (req.expiresIn ?? 3600),
        id: req.invite,
      });
      const ticket = signTicket(
        {
          v: 1, typ: 'term-guest', wallet: guest.address, device_id: c.opts.device, features: ['term', 'share'],
          host_key: c.opts.hostKey, iat: now, exp: now + 300, nonce: crypto.randomBytes(16).toString('hex'),
          relay_url: c.opts.relay, share,
        },
        ticketKey(Buffer.from(req.ticketSeed, 'hex')).privateKey,
      );
      return { reply: await c.authenticate(await guestRecord({ ticket, wallet: guest, deviceId: c.deviceId, th: c.th })) };
    },
    async frame(req) {
      const p = req.b64 !== undefined ? Buffer.from(req.b64, 'base64') : Buffer.from(req.text ?? '');
      return { seq: get(req).sendFrame(req.type, req.flags ?? 0, req.session ?? 0, p) };
    },
    async reply(req) {
      try {
        const r = await get(req).reply(req.seq, req.timeoutMs ?? 15000);
        return { session: r.session, value: r.value };
      } catch (err) {
        if (err.code === undefined) throw err;
        return { code: err.code, text: err.text };
      }
    },
    async protoError(req) {
      return { text: await get(req).protocolError(req.timeoutMs ?? 15000) };
    },
    async inputAck(req) {
      return { count: Number(await get(req).inputAck(req.session, req.timeoutMs ?? 15000)) };
    },
    // The attention frame (type 12, session 0) as a phone speaks it.
    async attnFrame(req) {
      const c = get(req);
      const p = req.b64 !== undefined ? Buffer.from(req.b64, 'base64') : Buffer.from(req.hex ?? '', 'hex');
      return { seq: c.sendFrame(T.ATTN, 0, req.session ?? 0, p) };
    },
    async attnSub(req) {
      return { seq: get(req).sendFrame(T.ATTN, 0, 0, Buffer.from([req.unsub ? 0x02 : 0x01])) };
    },
    async attnVis(req) {
      const p = Buffer.alloc(5);
      p[0] = 0x03;
      p.writeUInt32LE(req.sid >>> 0, 1);
      return { seq: get(req).sendFrame(T.ATTN, 0, 0, p) };
    },
    // The next attention frame with marker (or the next error report): its body as JSON
    // when it parses, else base64.
    async attnNext(req) {
      const c = get(req);
      const f = await c.nextFrame(
        (fr) => fr.type === T.ERROR || (fr.type === T.ATTN && fr.payload.length > 0 &&
          (req.marker === undefined || fr.payload[0] === req.marker)),
        req.timeoutMs ?? 15000,
      );
      if (f.type === T.ERROR) {
        const e = decodeAttnError(f.payload);
        return { error: e?.text ?? '', code: e?.code ?? 0 };
      }
      const body = f.payload.subarray(1);
      try {
        return { marker: f.payload[0], json: JSON.parse(body.toString()) };
      } catch {
        return { marker: f.payload[0], b64: body.toString('base64') };
      }
    },
    // The next inbox document (0x81) with an item that answerable (when asked) and named
    // by sid (when given): that item and the document.
    async attnWaitItem(req) {
      const c = get(req);
      let item = null;
      let doc = null;
      await c.nextFrame((fr) => {
        if (fr.type !== T.ATTN || fr.payload[0] !== 0x81) return false;
        try {
          doc = JSON.parse(fr.payload.subarray(1).toString());
        } catch {
          return false;
        }
        item = (doc.items ?? []).find((it) =>
          (req.sid === undefined || it.sid === req.sid) && (!req.answerable || it.answerable) &&
          (req.kind === undefined || it.kind === req.kind) && !(req.notAttn ?? []).includes(it.attn)) ?? null;
        return item !== null;
      }, req.timeoutMs ?? 15000);
      return { item, doc };
    },
    // Answers an item (0x04) and returns the result (0x84).
    async attnAnswer(req) {
      const c = get(req);
      const a = { sid: req.sid, attn: req.attn ?? '', choice: req.choice };
      for (const k of ['text', 'key', 'ctl', 'ag', 'ack_cut', 'rv']) if (req[k] !== undefined) a[k] = req[k];
      c.sendFrame(T.ATTN, 0, 0, Buffer.concat([Buffer.from([0x04]), Buffer.from(JSON.stringify(a))]));
      const f = await c.nextFrame((fr) => fr.type === T.ATTN && fr.payload[0] === 0x84, req.timeoutMs ?? 15000);
      return { result: JSON.parse(f.payload.subarray(1).toString()) };
    },
    // The file page's requests (file_page.js).
    ...fileOps(get),
    async closed(req) {
      const c = get(req);
      const code = await Promise.race([
        c.closed(),
        new Promise((_, reject) => setTimeout(() => reject(new Error('still open')), req.timeoutMs ?? 15000).unref()),
      ]);
      return { code };
    },
  };
  const rl = readline.createInterface({ input: process.stdin });
  let queue = Promise.resolve();
  rl.on('line', (line) => {
    queue = queue.then(async () => {
      let out;
      try {
        const req = JSON.parse(line);
        const op = ops[req.op];
        if (!op) throw new Error(`unknown op ${req.op}`);
        out = { ok: true, ...(await op(req)) };
      } catch (err) {
        out = { ok: false, error: String(err?.message ?? err) };
      }
      process.stdout.write(`${JSON.stringify(out)}\n`);
    });
  });
  rl.on('close', () => {
    queue.then(() => {
      for (const c of controllers.values()) c.close();
      process.exit(0);
    });
  });
}

if (process.argv.includes('--serve')) {
  serve().catch((err) => {
    process.stderr.write(`controller: ${err?.message ?? err}\n`);
    process.exit(1);
  });
} else main().then(
  (code) => process.exit(code),
  (err) => {
    process.stderr.write(`controller: ${err?.message ?? err}\n`);
    process.exit(1);
  },
);
