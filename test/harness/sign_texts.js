// Signs the host's signed texts the way a controller does: delegation statements of
// command-line keys (signed by the owner wallet, EIP-191), the command-line key's
// signature over its auth message (ECDSA P-256, low s), and guest share invites.
//
// The texts are built here from their field values, independently of the host's code.
//
// Usage:
//   node sign_texts.js <op> '<json>'   one request, one JSON line on standard output
//   node sign_texts.js                 one JSON request per input line, one reply line each
// A request is {"op": ..., fields...}; a failure replies {"error": "..."}.
//
// Ops:
//   delegation {walletKey, delegId?, name, devices: "*" | [ids], perms: [..], issued,
//               expires, deviceId, minute, transcript (hex), highS?}
//     -> {wallet, key, fingerprint, deleg_id, deleg, deleg_sig, deleg_hash, cli_message, sig}
//   invite {ownerKey, guest, device, sid, created, mode, grants, issued, expires, id}
//     -> {owner, text, invite (base64url), sig}
//   personal {key, text} -> {address, sig}

import crypto from 'node:crypto';
import { ethers } from 'ethers';
import { runOp, serveOps } from './lib/ops.js';

const P256_N = BigInt('0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551');

const NOTICE_1 = 'Mossgate: allow a command-line key to open remote terminals on your PCs.';
const NOTICE_2 =
  'Only sign this if you ran "mossgate login" yourself and the code and key below match your terminal.';

function fingerprint(keyBytes) {
  const hex = crypto.createHash('sha256').update(keyBytes).digest('hex').slice(0, 32);
  return hex.match(/.{4}/g).join(' ');
}

function p256KeyPair() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const point = publicKey.export({ format: 'der', type: 'spki' }).subarray(-65);
  return { privateKey, point };
}

// ECDSA P-256 over SHA-256 as r || s, with s brought into the lower half (or, for tests
// of the refusal, into the upper half).
function p256Sign(privateKey, message, highS = false) {
  const raw = crypto.sign('sha256', Buffer.from(message, 'utf8'), { key: privateKey, dsaEncoding: 'ieee-p1363' });
  let s = BigInt('0x' + raw.subarray(32).toString('hex'));
  const low = s <= P256_N / 2n;
  if (low === highS) s = P256_N - s;
  const sHex = s.toString(16).padStart(64, '0');
  return Buffer.concat([raw.subarray(0, 32), Buffer.from(sHex, 'hex')]);
}

async function delegation(req) {
  const wallet = new ethers.Wallet(req.walletKey);
  const { privateKey, point } = p256KeyPair();
  const key = point.toString('base64');
  const delegId = req.delegId ?? crypto.randomBytes(16).toString('base64url');
  const devices = req.devices === '*' ? '*' : req.devices.join(',');
  const lines = [
    `mossgate-term-delegate:v1:${delegId}`,
    NOTICE_1,
    NOTICE_2,
    `wallet: ${wallet.address.toLowerCase()}`,
    `key: ${key}`,
    `key-fingerprint: ${fingerprint(point)}`,
    `name: ${req.name}`,
    `devices: ${devices}`,
    `perms: ${req.perms.join(',')}`,
    `issued: ${req.issued}`,
    `expires: ${req.expires}`,
  ];
  const deleg = lines.join('\n');
  const delegSig = await wallet.signMessage(deleg);
  const delegHash = crypto.createHash('sha256').update(deleg, 'utf8').digest('base64');
  const cliMessage = `mossgate-term-cli-auth:v1:${req.deviceId}:${req.minute}:${delegId}:${req.transcript.toLowerCase()}`;
  const sig = p256Sign(privateKey, cliMessage, !!req.highS).toString('base64url');
  return {
    wallet: wallet.address,
    key,
    fingerprint: fingerprint(point),
    deleg_id: delegId,
    deleg,
    deleg_sig: delegSig,
    deleg_hash: delegHash,
    cli_message: cliMessage,
    sig,
  };
}

async function invite(req) {
  const owner = new ethers.Wallet(req.ownerKey);
  const text = [
    'mossgate-term-share:v1',
    `device:${req.device}`,
    `session:${req.sid}:${req.created}`,
    `guest:${req.guest}`,
    `mode:${req.mode}`,
    `grants:${req.grants ?? ''}`,
    `issued:${req.issued}`,
    `expires:${req.expires}`,
    `id:${req.id}`,
  ].join('\n');
  const sig = await owner.signMessage(text);
  return { owner: owner.address, text, invite: Buffer.from(text, 'utf8').toString('base64url'), sig };
}

async function personal(req) {
  const w = new ethers.Wallet(req.key);
  return { address: w.address, sig: await w.signMessage(req.text) };
}

const OPS = { delegation, invite, personal };


if (process.argv.length > 2) {
  const req = { ...(process.argv[3] ? JSON.parse(process.argv[3]) : {}), op: process.argv[2] };
  process.stdout.write(JSON.stringify(await runOp(OPS, req)) + '\n');
} else {
  await serveOps(OPS);
}
