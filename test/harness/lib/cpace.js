// The controller's side of the code terminal's key exchange: CPace on ristretto255 with
// SHA-512, the access code as password, the controller as initiator, followed by the two
// HMAC-SHA-512 confirmation tags. Written from the exchange's description alone, so
// that tests meet the host with an independent implementation.
import crypto from 'node:crypto';
import { ristretto255 } from '@noble/curves/ed25519';
import { hmac } from '@noble/hashes/hmac';
import { sha256, sha512 } from '@noble/hashes/sha2';

const Point = ristretto255.Point;
const enc = new TextEncoder();

export const DSI = enc.encode('CPaceRistretto255');
export const DSI_ISK = enc.encode('CPaceRistretto255_ISK');
export const LABEL_CI = enc.encode('mossgate-term-code-cpace:v1');
export const LABEL_HOST = enc.encode('mossgate-term-code-confirm:host');
export const LABEL_CONTROLLER = enc.encode('mossgate-term-code-confirm:controller');
export const ERR_POINT = 'cpace: invalid or identity point';

const bytes = (x) => (typeof x === 'string' ? enc.encode(x) : Uint8Array.from(x));

// The length as unsigned LEB128.
export function leb128(n) {
  const out = [];
  do {
    let b = n & 0x7f;
    n = Math.floor(n / 128);
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return Uint8Array.from(out);
}

export function lvCat(...items) {
  const parts = [];
  for (const it of items) {
    const b = bytes(it);
    parts.push(leb128(b.length), b);
  }
  return Buffer.concat(parts);
}

// The channel identifier: the label, the device id, SHA-256 of the host key, the nonce.
export function termCI(deviceId, hostKey, nonce) {
  return lvCat(LABEL_CI, deviceId, sha256(bytes(hostKey)), nonce);
}

export function generatorString(password, ci, sid) {
  const prs = bytes(password);
  const n = leb128(prs.length).length + prs.length;
  return lvCat(DSI, prs, new Uint8Array(Math.max(0, 109 - n)), ci, sid);
}

export function generator(password, ci, sid) {
  return Point.hashToCurve(sha512(generatorString(password, ci, sid)));
}

function scalarOf(y) {
  const b = Uint8Array.from(y);
  if (b.length !== 32) throw new Error('cpace: scalar length');
  b[31] &= 0x0f;
  const s = BigInt('0x' + Buffer.from(b).reverse().toString('hex'));
  if (s === 0n) throw new Error('cpace: zero scalar');
  return s;
}

export function sampleScalar() {
  for (;;) {
    const y = crypto.randomBytes(32);
    y[31] &= 0x0f;
    if (y.some((b) => b !== 0)) return y;
  }
}

export function message(y, g) {
  return Buffer.from(g.multiply(scalarOf(y)).toBytes());
}

// scalar times the peer's message; throws ERR_POINT on a bad encoding or the identity.
export function sharedK(y, peerMsg) {
  const m = bytes(peerMsg);
  let p;
  try {
    if (m.length !== 32) throw new Error();
    p = Point.fromHex(m);
  } catch {
    throw new Error(ERR_POINT);
  }
  const k = p.multiply(scalarOf(y));
  if (k.equals(Point.ZERO)) throw new Error(ERR_POINT);
  return Buffer.from(k.toBytes());
}

export function isk(sid, k, initMsg, initAD, respMsg, respAD) {
  return Buffer.from(sha512(Buffer.concat([lvCat(DSI_ISK, sid, k), lvCat(initMsg, initAD), lvCat(respMsg, respAD)])));
}

export function tags(iskBytes, controllerMsg, hostMsg) {
  const t = lvCat(controllerMsg, hostMsg);
  return {
    host: Buffer.from(hmac(sha512, iskBytes, Buffer.concat([LABEL_HOST, t]))),
    controller: Buffer.from(hmac(sha512, iskBytes, Buffer.concat([LABEL_CONTROLLER, t]))),
  };
}

// One initiator: start() gives the 32-byte message; finish(hostMsg, hostTag) checks the
// host's tag and gives the controller tag (throws on a bad message or a wrong host tag).
export class Initiator {
  constructor(code, ci, sid, y = sampleScalar()) {
    this.sid = bytes(sid);
    this.y = y;
    this.msg = message(y, generator(code, ci, sid));
  }
  start() {
    return this.msg;
  }
  // Both tags for the host's message (throws ERR_POINT on a bad message).
  tags(hostMsg) {
    const k = sharedK(this.y, hostMsg);
    const key = isk(this.sid, k, this.msg, new Uint8Array(0), hostMsg, new Uint8Array(0));
    return tags(key, this.msg, hostMsg);
  }
  finish(hostMsg, hostTag) {
    const t = this.tags(hostMsg);
    const given = Buffer.from(bytes(hostTag));
    if (given.length !== t.host.length || !crypto.timingSafeEqual(given, t.host)) throw new Error('cpace: host tag');
    return t.controller;
  }
}
