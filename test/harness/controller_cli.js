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
// ticket key. --attach attaches to an existing session instead of opening it. --list
// prints the host's sessions as JSON and exits. The exit status is the shell's exit code
// when the session ends, 0 on a detach (end of input), 1 on errors.

import crypto from 'node:crypto';
import { Controller, ownerRecord } from './lib/controller.js';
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

function ownerTicket(o, wallet) {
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
  process.stdin.on('data', (d) => c.input(session, d));

  const ended = c.closeNote(session, 24 * 3600 * 1000).then((note) => note?.exitCode ?? 0, () => 1);
  const detached = new Promise((resolve) => {
    process.stdin.on('end', async () => {
      await c.closeSession(session, { detach: true }).catch(() => {});
      resolve(0);
    });
  });
  const lost = c.closed().then(() => 1);
  const code = await Promise.race([ended, detached, lost]);
  flush();
  if (tty) process.stdin.setRawMode(false);
  c.close();
  return code;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    process.stderr.write(`controller: ${err?.message ?? err}\n`);
    process.exit(1);
  },
);
