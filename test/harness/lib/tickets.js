// Signed tickets and the desktop allow texts, as the Ky service issues them.
//
// A ticket is claims "." signature, both base64url without padding; the signature is
// Ed25519 (pure, no context) over "mossgate-term-ticket:v1\n" followed by the claims JSON
// bytes. The desktop allows are Ed25519 signatures (standard base64) over fixed texts.
//
//   const key = ticketKey(seed32?);                // {privateKey, publicKey (32 bytes), publicKeyB64}
//   const text = signTicket({v: 1, typ: 'term', ...}, key.privateKey);
//   const sig = signDeskAllow(key.privateKey, {deviceId, nonce, wallet, issued});

import crypto from 'node:crypto';

export const TICKET_LABEL = Buffer.from('mossgate-term-ticket:v1\n', 'ascii');
const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

function privateKeyOf(key) {
  if (key instanceof crypto.KeyObject) return key;
  const seed = Buffer.from(key);
  if (seed.length !== 32) throw new Error('ticket key: a 32-byte seed or a KeyObject');
  return crypto.createPrivateKey({ key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]), format: 'der', type: 'pkcs8' });
}

// An Ed25519 ticket key from a 32-byte seed (random when absent).
export function ticketKey(seed) {
  const privateKey = privateKeyOf(seed ?? crypto.randomBytes(32));
  const publicKey = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(-32);
  return { privateKey, publicKey: Buffer.from(publicKey), publicKeyB64: publicKey.toString('base64') };
}

// Signs the claims (an object, serialised as JSON, or the exact claims text or bytes).
export function signTicket(claims, key) {
  const body = typeof claims === 'string' || Buffer.isBuffer(claims) || claims instanceof Uint8Array
    ? Buffer.from(claims)
    : Buffer.from(JSON.stringify(claims), 'utf8');
  const sig = crypto.sign(null, Buffer.concat([TICKET_LABEL, body]), privateKeyOf(key));
  return `${body.toString('base64url')}.${sig.toString('base64url')}`;
}

// Splits a ticket into its claims bytes and signature bytes (no checks).
export function splitTicket(text) {
  const [claims, sig] = text.split('.');
  return { claims: Buffer.from(claims, 'base64url'), sig: Buffer.from(sig ?? '', 'base64url') };
}

export function deskAllowMessage({ deviceId, nonce, wallet, issued }) {
  return `mossgate-desk-allow:v1\n${deviceId}\n${nonce}\n${String(wallet).toLowerCase()}\n${issued}`;
}

export function deskCodeAllowMessage({ deviceId, nonce, issued }) {
  return `mossgate-desk-code-allow:v1\n${deviceId}\n${nonce}\n${issued}`;
}

export function signDeskAllow(key, fields) {
  return crypto.sign(null, Buffer.from(deskAllowMessage(fields), 'utf8'), privateKeyOf(key)).toString('base64');
}

export function signDeskCodeAllow(key, fields) {
  return crypto.sign(null, Buffer.from(deskCodeAllowMessage(fields), 'utf8'), privateKeyOf(key)).toString('base64');
}
