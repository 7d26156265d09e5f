// The controller's side of the end-to-end channel with a mossgate host.
//
//   client hello  01 01 | client ephemeral P-256 point (65)                 67 bytes
//   host hello    02 01 | host ephemeral point (65) | challenge (32) | sig (64)   163 bytes
//   record        03 | AES-256-GCM ciphertext | tag (16)                     17..65553 bytes
//
// The host signs "mossgate-term-e2e:v1:host-sig:" + transcript hash with its identity key
// (ECDSA P-256, SHA-256, raw r||s). Both sides derive the directional keys with HKDF-SHA256
// (salt = transcript hash, info = "mossgate-term-e2e:v1 keys", 64 bytes: client-to-host
// then host-to-client). Record nonces are 4 zero bytes then the record counter as a
// 64-bit big-endian number; the associated data is 03 and the direction byte
// (1 client-to-host, 2 host-to-client).
//
// Usage:
//   const hs = await startHandshake();            // send hs.hello
//   const ch = await hs.finish(hostHello, { deviceId, hostKey });   // hostKey: base64 or bytes
//   ws.send(ch.send.seal(bytes)); const plain = ch.recv.open(record);
//
// Written against WebCrypto (ECDH, ECDSA, HKDF) and node:crypto (AES-GCM), the same
// primitives a browser controller uses.

import crypto from 'node:crypto';

const subtle = crypto.webcrypto.subtle;

export const CLIENT_HELLO_SIZE = 67;
export const HOST_HELLO_SIZE = 163;
export const MAX_PLAINTEXT = 65536;
export const MIN_RECORD = 17;
export const MAX_RECORD = MAX_PLAINTEXT + 17;
export const DIR_CLIENT_TO_HOST = 1;
export const DIR_HOST_TO_CLIENT = 2;

const LABEL = Buffer.from('mossgate-term-e2e:v1', 'ascii');
const HOST_SIG_LABEL = Buffer.from('mossgate-term-e2e:v1:host-sig:', 'ascii');
const KEYS_INFO = Buffer.from('mossgate-term-e2e:v1 keys', 'ascii');
const SEQ_LIMIT = 2n ** 32n;

function toBuf(x) {
  if (typeof x === 'string') return Buffer.from(x, 'base64');
  return Buffer.from(x.buffer ? Buffer.from(x.buffer, x.byteOffset, x.byteLength) : x);
}

// SHA-256 over the label, 00 01 01 02 01 L, device id, host identity point, client and
// host ephemeral points, challenge. Throws on inputs of the wrong size.
export function transcriptHash(deviceId, hostPoint, clientPoint, hostEphemeral, challenge) {
  const id = Buffer.from(deviceId, 'utf8');
  if (id.length < 1 || id.length > 64) throw new Error('transcript: device id must be 1..64 bytes');
  for (const [name, v, n] of [['host point', hostPoint, 65], ['client point', clientPoint, 65],
    ['host ephemeral', hostEphemeral, 65], ['challenge', challenge, 32]]) {
    if (toBuf(v).length !== n) throw new Error(`transcript: ${name} must be ${n} bytes`);
  }
  return crypto.createHash('sha256')
    .update(LABEL)
    .update(Buffer.from([0x00, 0x01, 0x01, 0x02, 0x01, id.length]))
    .update(id)
    .update(toBuf(hostPoint))
    .update(toBuf(clientPoint))
    .update(toBuf(hostEphemeral))
    .update(toBuf(challenge))
    .digest();
}

// HKDF-SHA256(secret, salt = transcript hash, info) -> {c2h, h2c}, 32 bytes each.
export async function deriveKeys(secret, th) {
  const ikm = await subtle.importKey('raw', toBuf(secret), 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: toBuf(th), info: KEYS_INFO }, ikm, 512);
  const okm = Buffer.from(bits);
  return { c2h: okm.subarray(0, 32), h2c: okm.subarray(32, 64) };
}

// The text a wallet signs to bind itself to this connection.
export function authMessage(deviceId, minute, th) {
  return `mossgate-term-auth:v1:${deviceId}:${BigInt(minute).toString()}:${toBuf(th).toString('hex')}`;
}

export function hostSignatureInput(th) {
  return Buffer.concat([HOST_SIG_LABEL, toBuf(th)]);
}

// Checks the host's raw r||s signature over the transcript with its 65-byte identity point.
export async function verifyHostSignature(hostKey, th, signature) {
  let key;
  try {
    key = await subtle.importKey('raw', toBuf(hostKey), { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
  } catch {
    return false;
  }
  return subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, toBuf(signature), hostSignatureInput(th));
}

// One direction of the record layer. The first failure makes it unusable for good.
export class RecordCipher {
  constructor(key, dir) {
    const k = toBuf(key);
    if (k.length !== 32) throw new Error('record: bad key');
    this.key = Buffer.from(k);
    this.dir = dir;
    this.seq = 0n;
    this.failed = false;
  }

  nonce() {
    const n = Buffer.alloc(12);
    n.writeBigUInt64BE(this.seq, 4);
    return n;
  }

  // Record bytes (Buffer) or null on failure.
  seal(plaintext) {
    const pt = toBuf(plaintext);
    if (this.failed || pt.length > MAX_PLAINTEXT || this.seq >= SEQ_LIMIT) {
      this.failed = true;
      return null;
    }
    const c = crypto.createCipheriv('aes-256-gcm', this.key, this.nonce(), { authTagLength: 16 });
    c.setAAD(Buffer.from([0x03, this.dir]));
    const body = Buffer.concat([c.update(pt), c.final()]);
    this.seq += 1n;
    return Buffer.concat([Buffer.from([0x03]), body, c.getAuthTag()]);
  }

  // Plaintext (Buffer) or null on failure.
  open(record) {
    const rec = toBuf(record);
    if (this.failed || rec.length < MIN_RECORD || rec.length > MAX_RECORD || rec[0] !== 0x03 || this.seq >= SEQ_LIMIT) {
      this.failed = true;
      return null;
    }
    try {
      const d = crypto.createDecipheriv('aes-256-gcm', this.key, this.nonce(), { authTagLength: 16 });
      d.setAAD(Buffer.from([0x03, this.dir]));
      d.setAuthTag(rec.subarray(rec.length - 16));
      const pt = Buffer.concat([d.update(rec.subarray(1, rec.length - 16)), d.final()]);
      this.seq += 1n;
      return pt;
    } catch {
      this.failed = true;
      return null;
    }
  }
}

// Begins a handshake: a fresh ephemeral ECDH key and the client hello to send.
// finish(hostHello, {deviceId, hostKey, checkSignature = true}) resolves with
// {th, challenge, hostEphemeral, send, recv} or throws with a short reason.
export async function startHandshake() {
  const pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const point = Buffer.from(await subtle.exportKey('raw', pair.publicKey));
  const hello = Buffer.concat([Buffer.from([0x01, 0x01]), point]);
  return {
    hello,
    point,
    async finish(hostHello, { deviceId, hostKey, checkSignature = true }) {
      const hh = toBuf(hostHello);
      if (hh.length !== HOST_HELLO_SIZE || hh[0] !== 0x02 || hh[1] !== 0x01) throw new Error('bad host hello');
      const hostEphemeral = hh.subarray(2, 67);
      const challenge = hh.subarray(67, 99);
      const signature = hh.subarray(99, 163);
      const th = transcriptHash(deviceId, toBuf(hostKey), point, hostEphemeral, challenge);
      if (checkSignature && !(await verifyHostSignature(hostKey, th, signature))) throw new Error('bad host signature');
      let peer;
      try {
        peer = await subtle.importKey('raw', hostEphemeral, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
      } catch {
        throw new Error('bad host key');
      }
      const secret = Buffer.from(await subtle.deriveBits({ name: 'ECDH', public: peer }, pair.privateKey, 256));
      const keys = await deriveKeys(secret, th);
      secret.fill(0);
      return {
        th,
        challenge: Buffer.from(challenge),
        hostEphemeral: Buffer.from(hostEphemeral),
        send: new RecordCipher(keys.c2h, DIR_CLIENT_TO_HOST),
        recv: new RecordCipher(keys.h2c, DIR_HOST_TO_CLIENT),
      };
    },
  };
}
