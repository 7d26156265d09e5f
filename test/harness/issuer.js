// The local development ticket issuer: hands out signed host tickets to a development
// host over plain http on the loopback address.
//
//   POST /hostticket {wallet, device_id, host_key, minute, sig}
//        -> {"ticket": "..."} or {"error": "..."} (or {} when a signature is wanted)
//   POST /sign {who: "owner", message} -> {"sig": EIP-191 signature by the owner wallet}
//
// Modes (command "issuer.mode"):
//   "sign"    (default) a ticket only for a request whose "sig" is the owner's
//             signature of "mossgate-term-hostkey:v1:<device>:<host key>:<minute>"
//   "direct"  a ticket on the first request
//   "refuse"  never a ticket; {"error": <error>} when an error text is set, else {}
//   "huge"    a JSON object of more than 64 KiB
//   "null", "array", "text"   a reply body that is not a JSON object
//
// Events: issuer.hostticket {body}, issuer.sign {who, message}.

import crypto from 'node:crypto';
import { recoverPersonal, signPersonal } from './lib/wallet.js';
import { emit } from './lib/events.js';
import { listen } from './lib/server.js';

export const HOSTKEY_PREFIX = 'mossgate-term-hostkey:v1:';

function validHostKey(b64) {
  if (typeof b64 !== 'string') return false;
  const raw = Buffer.from(b64, 'base64');
  return raw.length === 65 && raw[0] === 4 && raw.toString('base64') === b64;
}

// owner: an ethers Wallet; signer: {sign(claims) -> ticket text}; relayUrl: put in tickets.
export async function startIssuer({ owner, signer, relayUrl, mode = 'sign', error = '' }) {
  const state = { mode, error, requests: 0 };

  const issue = (body) => {
    const now = Math.floor(Date.now() / 1000);
    return signer.sign({
      v: 1,
      typ: 'term-host',
      wallet: body.wallet,
      device_id: body.device_id,
      features: [],
      host_key: body.host_key,
      iat: now,
      exp: now + 300,
      nonce: crypto.randomBytes(16).toString('hex'),
      relay_url: state.relayUrl ?? relayUrl,
    });
  };

  const hostticket = async (body) => {
    state.requests++;
    emit({ ev: 'issuer.hostticket', body: body ?? null });
    switch (state.mode) {
      case 'huge':
        return { status: 200, raw: JSON.stringify({ ticket: 'a'.repeat(70000) }), contentType: 'application/json' };
      case 'null':
        return { status: 200, raw: 'null', contentType: 'application/json' };
      case 'array':
        return { status: 200, raw: '["ticket"]', contentType: 'application/json' };
      case 'text':
        return { status: 200, raw: 'no ticket today', contentType: 'text/plain' };
      case 'refuse':
        return { status: 403, json: state.error ? { error: state.error } : {} };
      default:
        break;
    }
    if (!body || typeof body !== 'object') return { status: 400, json: { error: 'bad_request' } };
    const { wallet, device_id: deviceId, host_key: hostKey, minute, sig } = body;
    if (typeof deviceId !== 'string' || !deviceId || !validHostKey(hostKey) || !Number.isInteger(minute)) {
      return { status: 400, json: { error: 'bad_request' } };
    }
    if (typeof wallet !== 'string' || wallet.toLowerCase() !== owner.address.toLowerCase()) {
      return { status: 403, json: { error: 'wrong_wallet' } };
    }
    if (Math.abs(Math.floor(Date.now() / 60000) - minute) > 10) return { status: 403, json: { error: 'clock_skew' } };
    if (state.mode === 'direct') return { status: 200, json: { ticket: issue(body) } };
    if (!sig) return { status: 200, json: {} };
    let signerAddr = '';
    try {
      signerAddr = recoverPersonal(`${HOSTKEY_PREFIX}${deviceId}:${hostKey}:${minute}`, sig);
    } catch {
      signerAddr = '';
    }
    if (signerAddr.toLowerCase() !== owner.address.toLowerCase()) return { status: 403, json: { error: 'bad_sig' } };
    return { status: 200, json: { ticket: issue(body) } };
  };

  const sign = async (body) => {
    emit({ ev: 'issuer.sign', who: body?.who ?? null, message: body?.message ?? null });
    if (state.mode === 'huge') return { status: 200, raw: JSON.stringify({ sig: 'b'.repeat(70000) }), contentType: 'application/json' };
    if (!body || body.who !== 'owner' || typeof body.message !== 'string') {
      return { status: 400, json: { error: 'bad_request' } };
    }
    return { status: 200, json: { sig: await signPersonal(owner, body.message) } };
  };

  const server = await listen({ routes: { 'POST /hostticket': hostticket, 'POST /sign': sign } });
  return {
    ...server,
    state,
    command(cmd) {
      if (cmd.cmd === 'issuer.mode') {
        state.mode = cmd.mode ?? 'sign';
        state.error = cmd.error ?? '';
        return true;
      }
      if (cmd.cmd === 'issuer.relay') {
        state.relayUrl = cmd.url;
        return true;
      }
      return false;
    },
  };
}
