#!/usr/bin/env node
// Runs the harness for a test process.
//
//   node start.js [--fakes relay,ky,issuer,echo] [--tls-cert F --tls-key F]
//                 [--owner-key 0x..] [--ticket-seed HEX] [--issuer-mode MODE]
//
// Prints one JSON line {"ev":"ready","ports":{...},"urls":{...},"owner":..,
// "ticketPublicKey":..} on stdout, then one JSON line per event of the fakes. Reads
// commands as JSON lines on stdin ({"cmd":"...","id":N,...}) and answers each with
// {"ev":"ack","id":N,"ok":true,"result":...} or {"ev":"ack","id":N,"ok":false,"error":..}.
// The command "sync" only answers, after every event written before it.
// Exits by itself when stdin closes, so a test that dies leaves nothing behind.

import readline from 'node:readline';
import { onEvent } from './lib/events.js';
import { startHarness } from './harness.js';

function parseArgs(argv) {
  const opts = { fakes: ['relay', 'ky', 'issuer'], tls: null };
  let cert = null;
  let key = null;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--fakes') opts.fakes = next().split(',').filter(Boolean);
    else if (a === '--tls-cert') cert = next();
    else if (a === '--tls-key') key = next();
    else if (a === '--owner-key') opts.ownerKey = next();
    else if (a === '--ticket-seed') opts.ticketSeed = next();
    else if (a === '--issuer-mode') opts.issuerMode = next();
    else throw new Error(`unknown flag ${a}`);
  }
  if (cert || key) {
    if (!cert || !key) throw new Error('--tls-cert and --tls-key go together');
    opts.tls = { cert, key };
  }
  return opts;
}

const write = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const h = await startHarness(opts);
  onEvent(write);
  write({ ev: 'ready', ports: h.ports, urls: h.urls, owner: h.owner, ticketPublicKey: h.ticketPublicKey });

  let stopping = false;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    const timer = setTimeout(() => process.exit(code), 2000);
    timer.unref();
    await h.stop().catch(() => {});
    process.exit(code);
  };
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    if (!line.trim()) return;
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch {
      write({ ev: 'ack', id: null, ok: false, error: 'bad command line' });
      return;
    }
    try {
      // "sync" answers at once: every event written before it has been read once its
      // answer is.
      const result = cmd.cmd === 'sync' ? null : await h.command(cmd);
      write({ ev: 'ack', id: cmd.id ?? null, ok: true, result: result === true ? null : result });
    } catch (err) {
      write({ ev: 'ack', id: cmd.id ?? null, ok: false, error: String(err?.message ?? err) });
    }
  });
  rl.on('close', () => stop(0));
}

main().catch((err) => {
  process.stderr.write(`harness: ${err?.stack ?? err}\n`);
  process.exit(2);
});
