// Owner tokens as a desktop controller makes them: the wallet signs (EIP-191, ethers)
// the peer nonce "mossgate-p2p-auth:v2:<device>:<minute>:<random>", and the token
// carries the wallet, the nonce and the signature in the JSON or the dotted form. Also
// signs the Ky service's desktop allow for tests that play the service themselves, and
// times ethers' own check of an owner signature for the benchmarks.
//
// Usage: node owner_token.js   one JSON request per input line, one reply line each
// A request is {"op": ..., fields...}; a failure replies {"error": "..."}.
//
// Ops:
//   token {key, device, minute?, random?, timeout?}
//     -> {wallet, nonce, signature, json, dot}   (minute: now's when absent)
//   allow {seed (64 hex digits), device, nonce, wallet, issued}
//     -> {sig, key}   (key: the allow key, standard base64 of 32 bytes)
//   verify_bench {key, device, count} -> {ns_per_op, address}
//     ethers.verifyMessage of one signed nonce, count times in a row.

import crypto from 'node:crypto';
import { ethers } from 'ethers';
import { serveOps } from './lib/ops.js';
import { signDeskAllow, ticketKey } from './lib/tickets.js';

function nonceFor(device, minute, random) {
  const m = minute ?? Math.floor(Date.now() / 60000);
  const r = random ?? crypto.randomBytes(12).toString('hex');
  return `mossgate-p2p-auth:v2:${device}:${m}:${r}`;
}

async function token(req) {
  const w = new ethers.Wallet(req.key);
  const wallet = w.address;
  const nonce = nonceFor(req.device, req.minute, req.random);
  const signature = await w.signMessage(nonce);
  const json = JSON.stringify({ wallet, nonce, signature, wallet_type: 'evm', wallet_role: 1 });
  let dot = ['evm', 'owner', wallet, nonce, signature].join('.');
  if (req.timeout !== undefined) dot += `.${req.timeout}`;
  return { wallet, nonce, signature, json, dot };
}

function allow(req) {
  const key = ticketKey(Buffer.from(req.seed, 'hex'));
  const sig = signDeskAllow(key.privateKey, { deviceId: req.device, nonce: req.nonce, wallet: req.wallet, issued: req.issued });
  return { sig, key: key.publicKeyB64 };
}

async function verifyBench(req) {
  const t = await token(req);
  const count = Math.max(1, Number(req.count ?? 1000));
  let address = '';
  for (let i = 0; i < Math.min(count, 50); i++) address = ethers.verifyMessage(t.nonce, t.signature); // warm-up
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) address = ethers.verifyMessage(t.nonce, t.signature);
  const ns = Number(process.hrtime.bigint() - start) / count;
  if (address !== t.wallet) throw new Error('verifyMessage recovered another address');
  return { ns_per_op: ns, address };
}

const OPS = { token, allow, verify_bench: verifyBench };


await serveOps(OPS);
