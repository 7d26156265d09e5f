#!/usr/bin/env node
// The file page: the controller side of the direct file channel, a werift peer that
// offers one data channel and speaks the file frames (type 10) over a controller's
// terminal connection.
//
//   import { FilePeer, fileOps } from './file_page.js';
//
// FilePeer is one werift peer connection with its data channel: offer() (after ICE
// gathering), answer(sdp), then waitOpen, send, recv, close. fileOps(get) adds the
// page's requests to controller_cli.js --serve (get(req) is the controller):
//   {"op":"fileOffer","id","label"?,"v"?,"timeoutMs"?} -> {"answer"} or {"code","word"}:
//        sends sub-op 20 with the offer on channel id and waits for 21 or 8; an answer
//        is applied
//   {"op":"fileNext","id","timeoutMs"?} -> {"sub","code"?,"word"?,"json"?}: the next file
//        frame of channel id from the host
//   {"op":"fileNone","id","ms"} -> {}: fails when a file frame of id arrives within ms
//   {"op":"fileWaitOpen","id"}  {"op":"fileSend","id","text"?|"b64"?}
//   {"op":"fileRecv","id"} -> {"text"|"b64"}   {"op":"fileDrop","id"} (closes the peer)
//   {"op":"fileList","id","dir"?,"cursor"?} -> the host's list reply
//   {"op":"fileGet","id","path","to","slowMs"?} -> {"reply","end","bytes","sha256"}: gets
//        path into the local file to (the bytes and digest are what arrived), sleeping
//        slowMs after each chunk like a slow reader; "end" is the last reply
//   {"op":"filePut","id","from","dir"?,"name","replace"?,"size"?,"sha256"?,"extra"?} ->
//        {"reply","end"?}: puts the local file from; size and sha256 override what is
//        declared, extra bytes are sent after the file; put_end follows an ok reply
//
//   node file_page.js --serve
//
// drives bare peers for the WebRTC layer's tests instead (no terminal connection); one
// JSON request per line, named by "p" (default "a"):
//   {"op":"offer","label"?} -> {"sdp"}    {"op":"answer","sdp"}   {"op":"waitOpen"}
//   {"op":"send","text"?|"b64"?}   {"op":"recv"} -> {"text"|"b64"}
//   {"op":"recvBytes","count"} -> {"bytes"}: waits until count binary bytes arrived
//   {"op":"close"}   {"op":"closed"} -> {}: waits until the data channel closed
//   {"op":"pair","count"?,"size"?} -> {"ms"}: a werift-to-werift pair, offer to open
//   {"op":"list"|"get"|"put",...}: as fileList, fileGet and filePut above
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';
import { RTCPeerConnection } from 'werift';

const T_FILE = 10;
const DEFAULT_TIMEOUT_MS = 15000;
const CHUNK = 32768;
const HIGH_WATER = 1 << 20;
const sleepArray = new Int32Array(new SharedArrayBuffer(4));

class Queue {
  constructor() {
    this.items = [];
    this.waiters = [];
  }
  push(v) {
    this.items.push(v);
    const ws = this.waiters;
    this.waiters = [];
    for (const w of ws) w();
  }
  async take(timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (this.items.length) return this.items.shift();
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

async function until(pred, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

export class FilePeer {
  constructor() {
    this.pc = new RTCPeerConnection({ iceServers: [], iceUseIpv6: false, iceUseTcp: false });
    this.messages = new Queue();
    this.binaryBytes = 0;
    this.opened = false;
    this.closed = false;
    this.onBinary = null;  // takes binary messages instead of the queue while set
    this.nextId = 1;
  }

  // An offer with one data channel (label) once gathering completed: its SDP.
  async offer(label = 'mg-file', timeoutMs = DEFAULT_TIMEOUT_MS) {
    this.dc = this.pc.createDataChannel(label);
    this.dc.stateChanged.subscribe((s) => {
      if (s === 'open') this.opened = true;
      if (s === 'closed') this.closed = true;
    });
    this.dc.onMessage.subscribe((m) => {
      if (typeof m === 'string') this.messages.push({ text: m });
      else if (this.onBinary) this.onBinary(m);
      else {
        this.binaryBytes += m.length;
        this.messages.push({ b64: Buffer.from(m).toString('base64') });
      }
    });
    await this.pc.setLocalDescription(await this.pc.createOffer());
    await until(() => this.pc.iceGatheringState === 'complete', timeoutMs, 'ICE gathering');
    return this.pc.localDescription.sdp;
  }

  async answer(sdp) {
    await this.pc.setRemoteDescription({ type: 'answer', sdp });
  }

  waitOpen(timeoutMs = DEFAULT_TIMEOUT_MS) {
    return until(() => this.opened, timeoutMs, 'the data channel to open');
  }

  send(req) {
    this.dc.send(req.b64 !== undefined ? Buffer.from(req.b64, 'base64') : req.text);
  }

  recv(timeoutMs = DEFAULT_TIMEOUT_MS) {
    return this.messages.take(timeoutMs, 'a message');
  }

  async close() {
    await this.pc.close();
  }

  // One request of the file protocol and its first text reply (binary data in between
  // goes to onBinary when set, else fails the request).
  async request(obj, timeoutMs = DEFAULT_TIMEOUT_MS) {
    if (obj.id === undefined) obj.id = this.nextId++;
    this.dc.send(JSON.stringify(obj));
    return this.replyTo(timeoutMs);
  }

  async replyTo(timeoutMs = DEFAULT_TIMEOUT_MS) {
    const m = await this.recv(timeoutMs);
    if (m.text === undefined) throw new Error('binary data where a reply was due');
    return JSON.parse(m.text);
  }

  list(req) {
    return this.request({ op: 'list', dir: req.dir ?? '', cursor: req.cursor ?? 0 }, req.timeoutMs);
  }

  async get(req) {
    const timeoutMs = req.timeoutMs ?? 120000;
    const out = fs.openSync(req.to, 'w');
    const hash = crypto.createHash('sha256');
    let bytes = 0;
    this.onBinary = (m) => {
      fs.writeSync(out, m);
      hash.update(m);
      bytes += m.length;
      // A slow reader: the whole page stops, so the transport's window fills.
      if (req.slowMs) Atomics.wait(sleepArray, 0, 0, req.slowMs);
    };
    try {
      const reply = await this.request({ op: 'get', path: req.path }, timeoutMs);
      if (reply.err) return { reply };
      const end = await this.replyTo(timeoutMs);
      return { reply, end, bytes, sha256: hash.digest('hex') };
    } finally {
      this.onBinary = null;
      fs.closeSync(out);
    }
  }

  async put(req) {
    const timeoutMs = req.timeoutMs ?? 120000;
    const size = fs.statSync(req.from).size;
    const hash = crypto.createHash('sha256');
    for await (const b of fs.createReadStream(req.from)) hash.update(b);
    const id = this.nextId++;
    const reply = await this.request(
      {
        op: 'put',
        id,
        dir: req.dir ?? '',
        name: req.name,
        size: req.size ?? size,
        sha256: req.sha256 ?? hash.digest('hex'),
        replace: req.replace ?? false,
      },
      timeoutMs,
    );
    if (!reply.ok) return { reply };
    this.dc.bufferedAmountLowThreshold = HIGH_WATER / 4;
    const fd = fs.openSync(req.from, 'r');
    try {
      const buf = Buffer.alloc(CHUNK);
      for (;;) {
        const n = fs.readSync(fd, buf, 0, CHUNK, null);
        if (n === 0) break;
        while (this.dc.bufferedAmount > HIGH_WATER) {
          await new Promise((resolve) => {
            let sub = null;
            const done = () => {
              clearTimeout(t);
              sub?.unSubscribe();
              resolve();
            };
            const t = setTimeout(done, 50);
            sub = this.dc.bufferedAmountLow.subscribe(done);
          });
        }
        this.dc.send(Buffer.from(buf.subarray(0, n)));
      }
    } finally {
      fs.closeSync(fd);
    }
    if (req.extra) this.dc.send(Buffer.from(req.extra));
    // An abort ("size") may come before put_end is answered.
    const end = await this.request({ op: 'put_end', id }, timeoutMs);
    return { reply, end };
  }
}

// A werift-to-werift pair made and opened, count times: the mean milliseconds from the
// offer to the open channel.
async function pairOnce() {
  const a = new RTCPeerConnection({ iceServers: [], iceUseIpv6: false, iceUseTcp: false });
  const b = new RTCPeerConnection({ iceServers: [], iceUseIpv6: false, iceUseTcp: false });
  const t0 = process.hrtime.bigint();
  let opened = false;
  b.onDataChannel.subscribe(() => {
    opened = true;
  });
  a.createDataChannel('mg-file');
  await a.setLocalDescription(await a.createOffer());
  await until(() => a.iceGatheringState === 'complete', DEFAULT_TIMEOUT_MS, 'gathering');
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await until(() => b.iceGatheringState === 'complete', DEFAULT_TIMEOUT_MS, 'gathering');
  await a.setRemoteDescription(b.localDescription);
  await until(() => opened, DEFAULT_TIMEOUT_MS, 'the pair to open');
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  await a.close();
  await b.close();
  return ms;
}

function fileFrames(c) {
  // File frames from the host, by channel id, taken from the controller's frame inbox.
  if (!c.fileFrames) {
    c.fileFrames = new Map();
    c.fileQueue = (id) => {
      if (!c.fileFrames.has(id)) c.fileFrames.set(id, new Queue());
      return c.fileFrames.get(id);
    };
    const pump = async () => {
      for (;;) {
        let f;
        try {
          f = await c.nextFrame((fr) => fr.type === T_FILE, 3600 * 1000);
        } catch {
          return;
        }
        c.fileQueue(f.session).push(f);
      }
    };
    pump();
  }
  return c;
}

function decodeFileFrame(f) {
  const p = f.payload;
  const sub = p.length ? p[0] : -1;
  const out = { sub };
  if (sub === 8 && p.length >= 3) {
    out.code = p.readUInt16LE(1);
    out.word = p.subarray(3).toString();
  } else if (sub === 21) {
    out.raw = p.subarray(1).toString();
    out.json = JSON.parse(out.raw);
  }
  return out;
}

export function fileOps(get) {
  const peers = new Map();
  const peer = (req) => {
    const p = peers.get(`${req.c ?? 'a'}/${req.id}`);
    if (!p) throw new Error(`no file peer ${req.id}`);
    return p;
  };
  return {
    async fileOffer(req) {
      const c = fileFrames(get(req));
      const p = new FilePeer();
      peers.set(`${req.c ?? 'a'}/${req.id}`, p);
      const sdp = await p.offer(req.label ?? 'mg-file');
      const body = Buffer.from(JSON.stringify({ v: req.v ?? 1, sdp }));
      c.sendFrame(T_FILE, 0, req.id, Buffer.concat([Buffer.from([20]), body]));
      const f = decodeFileFrame(await c.fileQueue(req.id).take(req.timeoutMs ?? DEFAULT_TIMEOUT_MS, 'the answer'));
      if (f.sub === 8) return { code: f.code, word: f.word };
      if (f.sub !== 21) throw new Error(`unexpected file frame ${f.sub}`);
      await p.answer(f.json.sdp);
      return { answer: f.json, raw: f.raw };
    },
    async fileNext(req) {
      const c = fileFrames(get(req));
      return decodeFileFrame(await c.fileQueue(req.id).take(req.timeoutMs ?? DEFAULT_TIMEOUT_MS, 'a file frame'));
    },
    async fileNone(req) {
      const c = fileFrames(get(req));
      await new Promise((r) => setTimeout(r, req.ms));
      const q = c.fileQueue(req.id);
      if (q.items.length) throw new Error(`file frame ${JSON.stringify(decodeFileFrame(q.items[0]))} arrived`);
      return {};
    },
    async fileWaitOpen(req) {
      await peer(req).waitOpen(req.timeoutMs ?? DEFAULT_TIMEOUT_MS);
      return {};
    },
    async fileSend(req) {
      peer(req).send(req);
      return {};
    },
    async fileRecv(req) {
      return await peer(req).recv(req.timeoutMs ?? DEFAULT_TIMEOUT_MS);
    },
    async fileDrop(req) {
      await peer(req).close();
      return {};
    },
    async fileList(req) {
      return await peer(req).list(req);
    },
    async fileGet(req) {
      return await peer(req).get(req);
    },
    async filePut(req) {
      return await peer(req).put(req);
    },
  };
}

async function serve() {
  const peers = new Map();
  const get = (req) => {
    const name = req.p ?? 'a';
    if (!peers.has(name)) peers.set(name, new FilePeer());
    return peers.get(name);
  };
  const ops = {
    async offer(req) {
      return { sdp: await get(req).offer(req.label ?? 'mg-file') };
    },
    async answer(req) {
      await get(req).answer(req.sdp);
      return {};
    },
    async waitOpen(req) {
      await get(req).waitOpen(req.timeoutMs ?? DEFAULT_TIMEOUT_MS);
      return {};
    },
    async send(req) {
      get(req).send(req);
      return {};
    },
    async recv(req) {
      return await get(req).recv(req.timeoutMs ?? DEFAULT_TIMEOUT_MS);
    },
    async recvBytes(req) {
      const p = get(req);
      await until(() => p.binaryBytes >= req.count, req.timeoutMs ?? DEFAULT_TIMEOUT_MS, 'the bytes');
      return { bytes: p.binaryBytes };
    },
    async close(req) {
      await get(req).close();
      peers.delete(req.p ?? 'a');
      return {};
    },
    async closed(req) {
      const p = get(req);
      await until(() => p.closed, req.timeoutMs ?? DEFAULT_TIMEOUT_MS, 'the close');
      return {};
    },
    async list(req) {
      return await get(req).list(req);
    },
    async get(req) {
      return await get(req).get(req);
    },
    async put(req) {
      return await get(req).put(req);
    },
    async pair(req) {
      const ms = [];
      for (let i = 0; i < (req.count ?? 1); i++) ms.push(await pairOnce());
      return { ms };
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
  rl.on('close', () => queue.then(() => process.exit(0)));
}

if (process.argv[1] && process.argv[1].endsWith('file_page.js') && process.argv.includes('--serve')) {
  serve().catch((err) => {
    process.stderr.write(`file_page: ${err?.message ?? err}\n`);
    process.exit(1);
  });
}
