#!/usr/bin/env node
// A second browser-side peer for the WebRTC layer's tests: headless Chromium, driven over
// its DevTools protocol, offering one data channel from a blank page. It answers the
// same requests as `file_page.js --serve` (one JSON request per line, one reply each):
//   {"op":"offer","label"?} -> {"sdp"}    {"op":"answer","sdp"}   {"op":"waitOpen"}
//   {"op":"send","text"?|"b64"?}   {"op":"recv"} -> {"text"|"b64"}
//   {"op":"recvBytes","count"} -> {"bytes"}   {"op":"close"}   {"op":"closed"}
//
//   node chromium_peer.js --serve [--chromium /usr/bin/chromium]
//
// Chromium runs with a private profile folder, without its sandbox (the tests run it as
// an unprivileged user in a network namespace) and with mDNS host names off, so that its
// candidates carry addresses.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import WebSocket from 'ws';

const DEFAULT_TIMEOUT_MS = 15000;

const PAGE_JS = `
window.mg = { msgs: [], bytes: 0, opened: false, closed: false };
window.mgOffer = async (label) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  mg.pc = pc;
  const dc = pc.createDataChannel(label);
  dc.binaryType = 'arraybuffer';
  mg.dc = dc;
  dc.onopen = () => { mg.opened = true; };
  dc.onclose = () => { mg.closed = true; };
  dc.onmessage = (e) => {
    if (typeof e.data === 'string') { mg.msgs.push({ text: e.data }); return; }
    const u = new Uint8Array(e.data);
    mg.bytes += u.length;
    if (u.length <= 4096) { let s = ''; for (const b of u) s += String.fromCharCode(b); mg.msgs.push({ b64: btoa(s) }); }
  };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => {
    if (pc.iceGatheringState === 'complete') return r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
  });
  return pc.localDescription.sdp;
};
window.mgUntil = (f, ms) => new Promise((res, rej) => {
  const end = Date.now() + ms;
  const t = () => { const v = f(); if (v) return res(v); if (Date.now() > end) return rej(new Error('timed out')); setTimeout(t, 10); };
  t();
});
`;

async function until(pred, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

class Browser {
  static async start(bin) {
    const b = new Browser();
    b.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mg-chromium-'));
    b.proc = spawn(bin, [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
      '--disable-features=WebRtcHideLocalIpsWithMdns', '--disable-extensions', '--disable-background-networking',
      `--user-data-dir=${b.dir}`, '--remote-debugging-port=0', 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'ignore'], detached: true });  // its own process group
    b.exited = new Promise((r) => b.proc.once('exit', r));
    const portFile = path.join(b.dir, 'DevToolsActivePort');
    const text = await until(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8'), 60000, 'Chromium');
    const port = text.split('\n')[0];
    const list = await until(async () => {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/json/list`);
        const l = await r.json();
        return l.find((t) => t.type === 'page');
      } catch {
        return null;
      }
    }, 30000, 'the page');
    b.ws = new WebSocket(list.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((res, rej) => {
      b.ws.once('open', res);
      b.ws.once('error', rej);
    });
    b.next = 1;
    b.pending = new Map();
    b.ws.on('message', (m) => {
      const msg = JSON.parse(m.toString());
      const p = b.pending.get(msg.id);
      if (!p) return;
      b.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(msg.error.message));
      else p.resolve(msg.result);
    });
    await b.eval(PAGE_JS);
    return b;
  }

  send(method, params) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  }

  // Ends the browser with every process it started (they share its process group), and
  // waits for it before its profile folder is removed, so nothing writes there any more.
  async stop() {
    try {
      this.ws.close();
    } catch {}
    try {
      process.kill(-this.proc.pid, 'SIGKILL');
    } catch {
      this.proc.kill('SIGKILL');
    }
    await Promise.race([this.exited, new Promise((r) => setTimeout(r, 5000))]);
    try {
      fs.rmSync(this.dir, { recursive: true, force: true });
    } catch {}
  }
}

async function serve(bin) {
  const b = await Browser.start(bin);
  const q = JSON.stringify;
  const ops = {
    async offer(req) {
      return { sdp: await b.eval(`mgOffer(${q(req.label ?? 'mg-file')})`) };
    },
    async answer(req) {
      await b.eval(`mg.pc.setRemoteDescription({ type: 'answer', sdp: ${q(req.sdp)} })`);
      return {};
    },
    async waitOpen(req) {
      await b.eval(`mgUntil(() => mg.opened, ${req.timeoutMs ?? DEFAULT_TIMEOUT_MS})`);
      return {};
    },
    async send(req) {
      if (req.b64 !== undefined) await b.eval(`mg.dc.send(Uint8Array.from(atob(${q(req.b64)}), (c) => c.charCodeAt(0)))`);
      else await b.eval(`mg.dc.send(${q(req.text)})`);
      return {};
    },
    async recv(req) {
      return await b.eval(`mgUntil(() => mg.msgs.shift(), ${req.timeoutMs ?? DEFAULT_TIMEOUT_MS})`);
    },
    async recvBytes(req) {
      return { bytes: await b.eval(`mgUntil(() => mg.bytes >= ${req.count} && mg.bytes, ${req.timeoutMs ?? DEFAULT_TIMEOUT_MS})`) };
    },
    async close() {
      await b.eval('mg.pc.close(), true');
      return {};
    },
    async closed(req) {
      await b.eval(`mgUntil(() => mg.closed, ${req.timeoutMs ?? DEFAULT_TIMEOUT_MS})`);
      return {};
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
  rl.on('close', () => queue.then(async () => {
    await b.stop();
    process.exit(0);
  }));
}

const argv = process.argv.slice(2);
const at = argv.indexOf('--chromium');
serve(at >= 0 ? argv[at + 1] : '/usr/bin/chromium').catch((err) => {
  process.stderr.write(`chromium_peer: ${err?.message ?? err}\n`);
  process.exit(1);
});
