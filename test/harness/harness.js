// Starts a chosen set of fakes on loopback ports chosen at run time.
//
// startHarness({fakes: ["relay", "ky", "issuer", "echo", "model"], tls: {cert, key} | null,
//               ownerKey, ticketSeed, issuerMode}) resolves with
// {ports, urls, owner, ticketPublicKey, command(cmd), stop()}. TLS applies to the relay,
// the Ky service and the echo peer, and adds the model fake's HTTPS and HTTP/2 listeners
// (urls model_https, model_h2); the issuer is always plain http.

import crypto from 'node:crypto';
import { signDeskAllow, signDeskCodeAllow, signTicket, ticketKey } from './lib/tickets.js';

// The ticket signer: an Ed25519 key (from a 32-byte seed, random when absent) that signs
// ticket claims and the desktop allow decisions.
export function makeTicketSigner(seedHex) {
  const seed = seedHex ? Buffer.from(seedHex, 'hex') : crypto.randomBytes(32);
  if (seed.length !== 32) throw new Error('ticket seed must be 32 bytes of hex');
  const key = ticketKey(seed);
  return {
    publicKeyB64: key.publicKeyB64,
    sign: (claims) => signTicket(claims, key.privateKey),
    signDeskAllow: (fields) => signDeskAllow(key.privateKey, fields),
    signDeskCodeAllow: (fields) => signDeskCodeAllow(key.privateKey, fields),
  };
}

export async function startHarness({ fakes = ['relay', 'ky', 'issuer'], tls = null, ownerKey, ticketSeed, issuerMode } = {}) {
  // The fakes load lazily: ethers alone takes a second or more to load.
  let owner = null;
  if (ownerKey || fakes.includes('issuer')) {
    const { newWallet } = await import('./lib/wallet.js');
    owner = newWallet(ownerKey);
  }
  const signer = makeTicketSigner(ticketSeed);
  const running = {};
  const ports = {};
  const urls = {};
  try {
    if (fakes.includes('echo')) running.echo = await (await import('./echo.js')).startEcho({ tls });
    if (fakes.includes('relay')) {
      running.relay = await (await import('./relay.js')).startRelay({ tls, ticketPublicKey: signer.publicKeyB64 });
    }
    const relayUrl = running.relay ? running.relay.wsUrl : 'wss://relay.invalid';
    if (fakes.includes('ky')) running.ky = await (await import('./ky.js')).startKy({ tls, signer, relayUrl });
    if (fakes.includes('model')) running.model = await (await import('./fake_model.js')).startModel({ tls });
    if (fakes.includes('issuer')) {
      running.issuer = await (await import('./issuer.js')).startIssuer({ owner, signer, relayUrl, mode: issuerMode });
    }
  } catch (err) {
    await Promise.all(Object.values(running).map((s) => s.close()));
    throw err;
  }
  for (const [name, s] of Object.entries(running)) {
    ports[name] = s.port;
    urls[name] = name === 'relay' || name === 'echo' ? s.wsUrl : s.url;
  }
  // With TLS the model fake also serves HTTPS and HTTP/2-only listeners.
  if (running.model?.httpsUrl) {
    urls.model_https = running.model.httpsUrl;
    urls.model_h2 = running.model.h2Url;
  }
  return {
    ports,
    urls,
    owner: owner ? owner.address : '',
    ownerWallet: owner,
    ticketPublicKey: signer.publicKeyB64,
    signer,
    fakes: running,
    // Passes a command to the fake that knows it; resolves with its result.
    async command(cmd) {
      for (const s of Object.values(running)) {
        if (typeof s.command !== 'function') continue;
        const r = await s.command(cmd);
        if (r !== false && r !== undefined) return r;
      }
      throw new Error(`unknown command ${cmd?.cmd}`);
    },
    async stop() {
      await Promise.all(Object.values(running).map((s) => s.close()));
    },
  };
}
