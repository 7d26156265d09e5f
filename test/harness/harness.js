// Starts a chosen set of fakes on loopback ports chosen at run time.
//
// startHarness({fakes: ["relay", "ky", "issuer", "echo"], tls: {cert, key} | null,
//               ownerKey, ticketSeed, issuerMode}) resolves with
// {ports, urls, owner, ticketPublicKey, command(cmd), stop()}. TLS applies to the relay,
// the Ky service and the echo peer; the issuer is always plain http.

import crypto from 'node:crypto';

const TICKET_CONTEXT = Buffer.from('mossgate-term-ticket:v1\n');

// The ticket signer: an Ed25519 key that signs ticket claims (claims "." signature, both
// base64url without padding). lib/tickets.js takes over when it offers signTicket.
export async function makeTicketSigner(seedHex) {
  const seed = seedHex ? Buffer.from(seedHex, 'hex') : crypto.randomBytes(32);
  if (seed.length !== 32) throw new Error('ticket seed must be 32 bytes of hex');
  let lib = null;
  try {
    lib = await import('./lib/tickets.js');
  } catch {
    lib = null;
  }
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  const privateKey = crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' });
  const publicRaw = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(-32);
  return {
    seed,
    publicKeyB64: publicRaw.toString('base64'),
    sign(claims) {
      if (lib && typeof lib.signTicket === 'function') return lib.signTicket(claims, seed);
      const body = Buffer.from(JSON.stringify(claims));
      const sig = crypto.sign(null, Buffer.concat([TICKET_CONTEXT, body]), privateKey);
      return `${body.toString('base64url')}.${sig.toString('base64url')}`;
    },
  };
}

export async function startHarness({ fakes = ['relay', 'ky', 'issuer'], tls = null, ownerKey, ticketSeed, issuerMode } = {}) {
  // The fakes load lazily: ethers alone takes a second or more to load.
  let owner = null;
  if (ownerKey || fakes.includes('issuer')) {
    const { ethers } = await import('ethers');
    owner = ownerKey ? new ethers.Wallet(ownerKey) : ethers.Wallet.createRandom();
  }
  const signer = await makeTicketSigner(ticketSeed);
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
