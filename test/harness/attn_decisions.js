// The phone's side of signed decisions: approver keys (P-256, node:crypto), decision
// blobs signed with them (well formed, or spoilt in a named way), the owner wallet's
// enrolment statement (ethers, EIP-191), and the opening of a sealed result with the
// report key. The formats are written here from their field values, independently of
// the host's code; the labels are the ones the phone application carries.
//
// One JSON request per input line, one JSON reply per line; bytes are lower-case hex.
// A failure replies {"error": "..."}.
//
//   {"op":"key","name":S}                  -> {pub, kid}      (a new key kept under name)
//   {"op":"kid","pub":HEX}                 -> {kid}
//   {"op":"detail_hash","tool":S,"detail":S} -> {hash}
//   {"op":"blob","key":S, "device":S, "sid":N, "attn":HEX, "choice":N, "nonce":HEX,
//    "issued":N, "exp":N, "tool":S, "detail":S, "kid"?:HEX, "detailHash"?:HEX,
//    "tamper"?:S}                          -> {blob, message, sig}
//      tamper: pad, extra_bits, long, sig_len0, trailing, version, short, magic, tag,
//      sep, device_len, flip_msg, other_key, p1363, der_padded
//   {"op":"seal_open","key":HEX,"device":S,"nonce":HEX,"sealed":S} -> {plain}
//   {"op":"enrol","walletKey":HEX,"device":S,"pub":HEX,"name":S,"platform":S,
//    "nonce":S,"issued":N, "signKey"?:HEX}  -> {statement, sig, wallet}
// The process ends when its input closes.

import crypto from 'node:crypto';
import { ethers } from 'ethers';
import { serveOps } from './lib/ops.js';

const KEY_ID_LABEL = 'mossgate-attn-appr-kid-v1';
const DETAIL_LABEL = 'mossgate-decision-detail-v1';
const RESULT_LABEL = 'mossgate-phone-result-v1';
const ENROL_LABEL = 'mossgate-attn-approver-v1';
const ENROL_NOTICE =
  'Mossgate: allow this phone to approve or deny AI agent requests on this PC from its notifications.';

const keys = new Map();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => Buffer.from(s ?? '', 'hex');
const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();

function kidOf(pub) {
  return sha256(Buffer.from(KEY_ID_LABEL, 'ascii'), pub).subarray(0, 8);
}

function detailHash(tool, detail) {
  return sha256(Buffer.from(DETAIL_LABEL + '\0', 'ascii'), Buffer.from(tool, 'utf8'), Buffer.from([0]),
    Buffer.from(detail, 'utf8'));
}

function newKey() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const pub = publicKey.export({ format: 'der', type: 'spki' }).subarray(-65);
  return { privateKey, pub };
}

function key(req) {
  const k = newKey();
  keys.set(req.name, k);
  return { pub: hex(k.pub), kid: hex(kidOf(k.pub)) };
}

function message(req, k, tamper) {
  const device = Buffer.from(req.device, 'ascii');
  const parts = [];
  let magic = Buffer.from('MGATTNAC', 'ascii');
  if (tamper === 'magic') magic = Buffer.from('MGATTNAD', 'ascii');
  parts.push(magic);
  parts.push(Buffer.from(tamper === 'tag' ? 'T2' : 'T1', 'ascii'));
  parts.push(Buffer.from([tamper === 'sep' ? 1 : 0]));
  parts.push(Buffer.from([device.length + (tamper === 'device_len' ? 1 : 0)]));
  parts.push(device);
  const sid = Buffer.alloc(4);
  sid.writeUInt32LE(req.sid >>> 0);
  parts.push(sid);
  parts.push(unhex(req.attn));
  parts.push(Buffer.from([req.choice]));
  parts.push(unhex(req.nonce));
  const times = Buffer.alloc(16);
  times.writeBigInt64LE(BigInt(req.issued), 0);
  times.writeBigInt64LE(BigInt(req.exp), 8);
  parts.push(times);
  parts.push(req.detailHash ? unhex(req.detailHash) : detailHash(req.tool ?? '', req.detail ?? ''));
  parts.push(req.kid ? unhex(req.kid) : kidOf(k.pub));
  return Buffer.concat(parts);
}

// DER of an INTEGER holding the unsigned big-endian bytes v: minimal, or with one
// superfluous leading zero byte when padded.
function derInt(v, padded) {
  let i = 0;
  while (i < v.length - 1 && v[i] === 0) i++;
  let body = v.subarray(i);
  if (body[0] & 0x80) body = Buffer.concat([Buffer.from([0]), body]);
  if (padded) body = Buffer.concat([Buffer.from([0]), body]);
  return Buffer.concat([Buffer.from([0x02, body.length]), body]);
}

function sign(privateKey, msg, tamper) {
  const raw = crypto.sign('sha256', msg, { key: privateKey, dsaEncoding: 'ieee-p1363' });
  if (tamper === 'p1363') return raw;
  const body = Buffer.concat([derInt(raw.subarray(0, 32), tamper === 'der_padded'), derInt(raw.subarray(32), false)]);
  return Buffer.concat([Buffer.from([0x30, body.length]), body]);
}

function b64url(buf) {
  return Buffer.from(buf).toString('base64url');
}

function blobBytes(req, k, tamper) {
  const msg = message(req, k, tamper);
  const signer = tamper === 'other_key' ? newKey().privateKey : k.privateKey;
  const sig = sign(signer, msg, tamper);
  const signed = Buffer.from(msg);
  if (tamper === 'flip_msg') signed[signed.length - 40] ^= 0x01;  // inside the detail hash
  const m = Buffer.alloc(2);
  m.writeUInt16LE(tamper === 'short' ? signed.length + 200 : signed.length);
  let bytes = Buffer.concat([
    Buffer.from([tamper === 'version' ? 2 : 1]),
    m,
    signed,
    Buffer.from([tamper === 'sig_len0' ? 0 : sig.length]),
    tamper === 'sig_len0' ? Buffer.alloc(0) : sig,
  ]);
  if (tamper === 'trailing') bytes = Buffer.concat([bytes, Buffer.from([0])]);
  return { bytes, signed, sig };
}

function blob(req) {
  const k = keys.get(req.key);
  if (!k) throw new Error(`no key ${req.key}`);
  const tamper = req.tamper ?? '';
  let made = blobBytes(req, k, tamper);
  // Padding and left-over bits need a partial last group: DER signatures vary in
  // length, so sign again until the blob has one.
  for (let i = 0; (tamper === 'pad' || tamper === 'extra_bits') && made.bytes.length % 3 === 0; i++) {
    if (i === 64) throw new Error('no partial group');
    made = blobBytes(req, k, tamper);
  }
  const { bytes, signed, sig } = made;
  let text = b64url(bytes);
  if (tamper === 'pad') text += text.length % 4 === 2 ? '==' : '=';
  if (tamper === 'extra_bits') {
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
    const last = alphabet.indexOf(text[text.length - 1]);
    text = text.slice(0, -1) + alphabet[last | 1];  // the lowest bit is never data
  }
  if (tamper === 'long') {
    // 684 characters of a decodable text: the blob extended with zero bytes.
    text = b64url(Buffer.concat([bytes, Buffer.alloc(513 - bytes.length)]));
  }
  return { blob: text, message: hex(signed), sig: hex(sig) };
}

function sealOpen(req) {
  const raw = Buffer.from(req.sealed, 'base64url');
  if (b64url(raw) !== req.sealed) throw new Error('sealed text is not unpadded base64url');
  if (raw[0] !== 1) throw new Error('sealed version');
  const iv = raw.subarray(1, 13);
  const tag = raw.subarray(raw.length - 16);
  const ct = raw.subarray(13, raw.length - 16);
  const aad = Buffer.concat([Buffer.from(RESULT_LABEL + '\0', 'ascii'), Buffer.from(req.device, 'utf8'),
    Buffer.from([0]), Buffer.from(req.nonce, 'ascii')]);
  const d = crypto.createDecipheriv('aes-256-gcm', unhex(req.key), iv);
  d.setAAD(aad);
  d.setAuthTag(tag);
  const plain = Buffer.concat([d.update(ct), d.final()]);
  return { plain: plain.toString('utf8') };
}

async function enrol(req) {
  const owner = new ethers.Wallet(req.walletKey);
  const signer = req.signKey ? new ethers.Wallet(req.signKey) : owner;
  const pub = unhex(req.pub);
  const statement = [
    `${ENROL_LABEL}:${req.device}:${hex(kidOf(pub))}`,
    ENROL_NOTICE,
    `PC: ${req.device}`,
    `Phone: ${req.name} (${req.platform})`,
    `Wallet: ${owner.address.toLowerCase()}`,
    `Nonce: ${req.nonce}`,
    `Issued: ${req.issued}`,
  ].join('\n');
  return { statement, sig: await signer.signMessage(statement), wallet: owner.address };
}

const OPS = {
  key,
  kid: (req) => ({ kid: hex(kidOf(unhex(req.pub))) }),
  detail_hash: (req) => ({ hash: hex(detailHash(req.tool, req.detail)) }),
  blob,
  seal_open: sealOpen,
  enrol,
};


await serveOps(OPS);
