// Owner and guest wallets: EIP-191 personal-message signatures made with ethers, plus the
// variants a test needs (high s, other recovery bytes, other prefixes).
//
//   const w = newWallet(privateKeyHex?);
//   const sig = await signPersonal(w, 'text or bytes');   // "0x" + 130 hex digits, v = 27/28

import { ethers } from 'ethers';
import { secp256k1 } from '@noble/curves/secp256k1';

const N = secp256k1.CURVE.n;

export function newWallet(privateKeyHex) {
  return privateKeyHex ? new ethers.Wallet(privateKeyHex) : ethers.Wallet.createRandom();
}

// EIP-191 personal signature: Keccak-256 of "\x19Ethereum Signed Message:\n" + length +
// message, signed with the wallet's secp256k1 key; r || s || v with v = 27 or 28.
export async function signPersonal(wallet, message) {
  return wallet.signMessage(typeof message === 'string' ? message : ethers.getBytes(message));
}

// The same signature with s replaced by n - s and the recovery bit flipped: it recovers
// the same address but has a high s.
export function toHighS(sig) {
  const raw = ethers.getBytes(sig);
  const s = BigInt(ethers.hexlify(raw.slice(32, 64)));
  const hs = ethers.toBeHex(N - s, 32);
  const v = raw[64] === 27 ? 28 : raw[64] === 28 ? 27 : raw[64] ^ 1;
  return ethers.concat([raw.slice(0, 32), hs, new Uint8Array([v])]);
}

// The signature with its last byte (v) replaced.
export function withV(sig, v) {
  const raw = ethers.getBytes(sig);
  raw[64] = v;
  return ethers.hexlify(raw);
}

export function recoverPersonal(message, sig) {
  return ethers.verifyMessage(typeof message === 'string' ? message : ethers.getBytes(message), sig);
}

export const checksumAddress = (addr) => ethers.getAddress(addr);
export const keccak256 = (bytes) => ethers.keccak256(bytes);
