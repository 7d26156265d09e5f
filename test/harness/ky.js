// The Ky service as a host meets it: the pairing API over HTTP(S) and the Ky link, a
// WebSocket of JSON calls and pushes at "/websocket".
//
// Pairing API (POST, JSON object in and out, "ok": true on success, else "ok": false
// with "error" and maybe "detail"):
//   /termhost/register {host_version, host_key, hostname, os, arch}
//       -> {device_id, device_secret, ticket_public_key}
//   /termhost/pairCode {device_id, device_secret, host_key}
//       -> {pairing_code, expires_at, host_key_fingerprint}
//   /termhost/token {device_id, device_secret, desk?}
//       -> {status: "paired"|"pending"|"unpaired", token, wallet, token_expires_at,
//           device_secret, desk_token, desk_token_expires_at}
// Ky link: requests {id, method, token, params} answered {id, code, result}; the text
// "ping" answered "pong"; pushes {method, result} sent by the command ky.push. Calls
// with a token the service does not know are answered code 401 {reason: "unauthorized"}.
//   imOnline        -> {term: {enabled, attn, attn_act, boot, seats, code}}
//   termHostTicket  -> {ticket} (a "term-host" ticket naming the relay)
//   termAttnReport, termAttnActionResult, termBootHint, termSeatReport -> code 0
//   deskHostAuth, deskHostRegister, deskHostCodeAuth -> code 0, {} (or as ky.deskAllow says)
//
// Commands: ky.pair {device | code, wallet}, ky.unpair {device}, ky.forget {device},
// ky.rotate {device} (the next token reply carries a new secret), ky.switches {term},
// ky.reply {method, code, result, times, omitCode} (answer the next `times` calls of
// method so; times 0 or absent: always; omitCode: the reply has no "code" member),
// ky.silent {method} (never answer it), ky.unscript {method?} (drop ky.reply,
// ky.silent and ky.deskAllow scripts, of one method or all),
// ky.deskAllow {method, allow, wallet, reason, err_code, issuedOffset} (answer every
// "deskHostAuth" (the default) or "deskHostCodeAuth" call of a known device: with allow
// true, code 0 and {allow: true, wallet, sig, issued}, the allow signed with the ticket
// key over the device, the call's own nonce and (deskHostAuth) the wallet, which is the
// call's "wallet" unless given, issued now + issuedOffset seconds; with allow false,
// code 1 and {reason, err_code} as given), ky.push {method, result, device?},
// ky.send {text | hex | size, binary?} (send a raw message on every open link: the text
// as it is, the bytes written in hex (a text message unless binary, whether or not the
// bytes are UTF-8), or a JSON object padded to `size` bytes), ky.closeLinks {code}, ky.links (the
// number of open links), ky.devices.
//
// Scripted pairing replies and pairing-code lifetimes: ky_pairing.js (ky.httpReply,
// ky.httpReset, ky.pairLifetime; event ky.pair_call).
//
// Events: ky.http {path, body (secrets left out)}, ky.link_open {headers},
// ky.call {id, method, params, token}, ky.ping (a text "ping" arrived), ky.link_close
// {code}.

import crypto from 'node:crypto';
import { emit } from './lib/events.js';
import { listen, messageText } from './lib/server.js';
import { mountPairing } from './ky_pairing.js';

const TOKEN_LIFETIME_S = 3600;
const PAIR_CODE_LIFETIME_S = 600;

function fingerprint(keyB64) {
  const raw = Buffer.from(keyB64 ?? '', 'base64');
  if (!raw.length) return '';
  const hex = crypto.createHash('sha256').update(raw).digest('hex').slice(0, 32);
  return hex.match(/.{4}/g).join(' ');
}

function rfc3339(secondsFromNow) {
  return new Date(Date.now() + secondsFromNow * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function redact(body) {
  if (!body || typeof body !== 'object') return body ?? null;
  const copy = { ...body };
  if ('device_secret' in copy) copy.device_secret = '(secret)';
  return copy;
}

export async function startKy({ tls = null, signer, relayUrl }) {
  const devices = new Map(); // device id -> device record
  const tokens = new Map(); // host or desk token -> device id
  const overrides = new Map(); // method -> {code, result, times, silent}
  const deskAllows = new Map(); // method -> ky.deskAllow command
  const links = new Set();
  let switches = { enabled: true, attn: true, attn_act: true, boot: true, seats: true, code: true };

  const newSecret = () => crypto.randomBytes(32).toString('base64url');
  const newToken = (prefix) => `${prefix}_${crypto.randomBytes(24).toString('base64url')}`;
  const refuse = (error, detail) => ({ status: 401, json: detail ? { ok: false, error, detail } : { ok: false, error } });

  const authDevice = (body) => {
    const d = devices.get(body?.device_id);
    if (!d) return { err: refuse('unauthorized', 'unknown_device') };
    if (d.secret !== body.device_secret) return { err: refuse('unauthorized', 'bad_secret') };
    if (d.revoked) return { err: refuse('revoked') };
    return { d };
  };

  const routes = {
    'POST /termhost/register': (body) => {
      emit({ ev: 'ky.http', path: '/termhost/register', body: redact(body) });
      if (!body || typeof body.host_key !== 'string' || !body.host_key) return { status: 400, json: { ok: false, error: 'bad_request' } };
      let id;
      do id = String(crypto.randomInt(10000000, 99999999)); while (devices.has(id));
      const d = { id, secret: newSecret(), hostKey: body.host_key, hostname: body.hostname ?? '', wallet: '', pairCode: '', token: '', rotate: false };
      devices.set(id, d);
      return { status: 200, json: { ok: true, device_id: id, device_secret: d.secret, ticket_public_key: signer.publicKeyB64 } };
    },
    'POST /termhost/pairCode': (body) => {
      emit({ ev: 'ky.http', path: '/termhost/pairCode', body: redact(body) });
      const { d, err } = authDevice(body);
      if (err) return err;
      d.pairCode = String(crypto.randomInt(100000, 999999));
      d.pairUntil = rfc3339(PAIR_CODE_LIFETIME_S);
      return { status: 200, json: { ok: true, pairing_code: d.pairCode, expires_at: d.pairUntil, host_key_fingerprint: fingerprint(d.hostKey) } };
    },
    'POST /termhost/token': (body) => {
      emit({ ev: 'ky.http', path: '/termhost/token', body: redact(body) });
      const { d, err } = authDevice(body);
      if (err) return err;
      const reply = { ok: true, status: d.wallet ? 'paired' : d.pairCode ? 'pending' : 'unpaired', token: '', wallet: '', token_expires_at: '', device_secret: '' };
      if (d.rotate) {
        d.rotate = false;
        d.secret = newSecret();
        reply.device_secret = d.secret;
      }
      if (d.wallet) {
        if (d.token) tokens.delete(d.token);
        d.token = newToken('ht');
        tokens.set(d.token, d.id);
        reply.token = d.token;
        reply.wallet = d.wallet;
        reply.token_expires_at = rfc3339(TOKEN_LIFETIME_S);
      } else if (body.desk === true) {
        d.deskToken = newToken('dt');
        tokens.set(d.deskToken, d.id);
        reply.desk_token = d.deskToken;
        reply.desk_token_expires_at = rfc3339(TOKEN_LIFETIME_S);
      }
      return { status: 200, json: reply };
    },
  };

  const answer = (ws, id, code, result, omitCode = false) => {
    if (ws.readyState !== ws.OPEN) return;
    ws.send(JSON.stringify(omitCode ? { id, result } : { id, code, result }));
  };

  const handleCall = (link, msg) => {
    const { id, method, token, params } = msg;
    emit({ ev: 'ky.call', id: id ?? null, method, params: params ?? null, token: typeof token === 'string' ? token : '' });
    const o = overrides.get(method);
    if (o) {
      if (o.silent) return;
      if (o.times > 0 && --o.times === 0) overrides.delete(method);
      answer(link.ws, id, o.code ?? 0, o.result ?? {}, o.omitCode === true);
      return;
    }
    const deviceId = tokens.get(token);
    const d = deviceId ? devices.get(deviceId) : null;
    if (!d) {
      answer(link.ws, id, 401, { reason: 'unauthorized' });
      return;
    }
    const da = deskAllows.get(method);
    if (da) {
      answer(link.ws, id, da.allow ? 0 : 1, deskAllowResult(d, method, params ?? {}, da));
      return;
    }
    switch (method) {
      case 'imOnline':
        link.device = d.id;
        answer(link.ws, id, 0, { term: { ...switches } });
        return;
      case 'termHostTicket': {
        if (!d.wallet || !relayUrl) {
          answer(link.ws, id, 403, { reason: 'not_paired' });
          return;
        }
        const now = Math.floor(Date.now() / 1000);
        const ticket = signer.sign({
          v: 1,
          typ: 'term-host',
          wallet: d.wallet,
          device_id: d.id,
          features: [],
          host_key: params?.host_key ?? d.hostKey,
          iat: now,
          exp: now + 300,
          nonce: crypto.randomBytes(16).toString('hex'),
          relay_url: relayUrl,
        });
        answer(link.ws, id, 0, { ticket });
        return;
      }
      default:
        answer(link.ws, id, 0, {});
    }
  };

  // The answer of a scripted desktop call: a signed allow or a refusal.
  const deskAllowResult = (d, method, params, da) => {
    if (!da.allow) {
      const out = {};
      if (da.reason !== undefined) out.reason = da.reason;
      if (da.err_code !== undefined) out.err_code = da.err_code;
      return out;
    }
    const issued = Math.floor(Date.now() / 1000) + Number(da.issuedOffset ?? 0);
    const nonce = String(params.nonce ?? '');
    if (method === 'deskHostCodeAuth') {
      return { allow: true, sig: signer.signDeskCodeAllow({ deviceId: d.id, nonce, issued }), issued };
    }
    const wallet = String(da.wallet ?? params.wallet ?? '');
    return { allow: true, wallet, sig: signer.signDeskAllow({ deviceId: d.id, nonce, wallet, issued }), issued };
  };

  const onLink = (ws, req) => {
    const link = { ws, device: '' };
    links.add(link);
    emit({ ev: 'ky.link_open', headers: req.headers });
    ws.on('message', (data) => {
      const text = messageText(data);
      if (text === 'ping') {
        emit({ ev: 'ky.ping' });
        ws.send('pong');
        return;
      }
      let msg;
      try {
        msg = JSON.parse(text);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object' && typeof msg.method === 'string') handleCall(link, msg);
    });
    ws.on('close', (code) => {
      links.delete(link);
      emit({ ev: 'ky.link_close', code });
    });
    ws.on('error', () => {});
  };

  const pairingCommand = mountPairing(routes);
  const server = await listen({ tls, routes, wsRoutes: { '/websocket': onLink } });
  const deviceOf = (cmd) => {
    const d = cmd.device ? devices.get(String(cmd.device)) : [...devices.values()].find((x) => x.pairCode && x.pairCode === cmd.code);
    if (!d) throw new Error('unknown device');
    return d;
  };
  return {
    ...server,
    command(cmd) {
      const handled = pairingCommand(cmd);
      if (handled !== false) return handled;
      switch (cmd.cmd) {
        case 'ky.pair': {
          const d = deviceOf(cmd);
          d.wallet = String(cmd.wallet ?? '').toLowerCase();
          return { device: d.id };
        }
        case 'ky.unpair': {
          const d = deviceOf(cmd);
          d.wallet = '';
          d.pairCode = '';
          if (d.token) tokens.delete(d.token);
          d.token = '';
          return true;
        }
        case 'ky.forget': {
          const d = deviceOf(cmd);
          devices.delete(d.id);
          if (d.token) tokens.delete(d.token);
          return true;
        }
        case 'ky.rotate':
          deviceOf(cmd).rotate = true;
          return true;
        case 'ky.switches':
          switches = { ...switches, ...(cmd.term ?? {}) };
          return true;
        case 'ky.reply':
          overrides.set(cmd.method, { code: cmd.code ?? 0, result: cmd.result ?? {}, times: cmd.times ?? 0, omitCode: cmd.omitCode === true });
          return true;
        case 'ky.silent':
          overrides.set(cmd.method, { silent: true });
          return true;
        case 'ky.unscript':
          if (cmd.method) {
            overrides.delete(cmd.method);
            deskAllows.delete(cmd.method);
          } else {
            overrides.clear();
            deskAllows.clear();
          }
          return true;
        case 'ky.deskAllow': {
          const method = cmd.method ?? 'deskHostAuth';
          if (method !== 'deskHostAuth' && method !== 'deskHostCodeAuth') throw new Error('ky.deskAllow: deskHostAuth or deskHostCodeAuth');
          deskAllows.set(method, { ...cmd, allow: cmd.allow !== false });
          return true;
        }
        case 'ky.send': {
          let data = cmd.text;
          if (typeof cmd.hex === 'string') {
            data = Buffer.from(cmd.hex, 'hex');
          } else if (typeof data !== 'string') {
            const size = Number(cmd.size ?? 0);
            const base = JSON.stringify({ method: 'padding', result: { pad: '' } });
            data = JSON.stringify({ method: 'padding', result: { pad: 'x'.repeat(Math.max(0, size - base.length)) } });
          }
          let n = 0;
          for (const l of links) {
            if (l.ws.readyState !== l.ws.OPEN) continue;
            l.ws.send(cmd.binary && typeof data === 'string' ? Buffer.from(data) : data, { binary: cmd.binary === true });
            n++;
          }
          return { sent: n };
        }
        case 'ky.links':
          return [...links].filter((l) => l.ws.readyState === l.ws.OPEN).length;
        case 'ky.push': {
          let n = 0;
          for (const l of links) {
            if (cmd.device && l.device !== String(cmd.device)) continue;
            if (l.ws.readyState === l.ws.OPEN) {
              l.ws.send(JSON.stringify({ method: cmd.method, result: cmd.result ?? {} }));
              n++;
            }
          }
          return { sent: n };
        }
        case 'ky.closeLinks':
          for (const l of links) l.ws.close(cmd.code ?? 1000);
          return true;
        case 'ky.devices':
          return [...devices.values()].map((d) => ({ id: d.id, wallet: d.wallet, hostname: d.hostname, pairCode: d.pairCode }));
        default:
          return false;
      }
    },
  };
}
