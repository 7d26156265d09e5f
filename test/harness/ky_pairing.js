// Test controls for the Ky service's pairing API ("/termhost/register",
// "/termhost/pairCode", "/termhost/token"): scripted replies, the lifetime of pairing
// codes, and one event per call that tells which device secret was used without
// showing it.
//
// mountPairing(routes) wraps the pairing routes of ky.js in place and returns
// command(cmd), which answers the commands below and false for any other:
//   ky.httpReply {path, status?, json?, raw?, pad?, times?}
//       answer the next `times` calls of path (all of them when times is 0 or absent)
//       with status (200) and json, or with raw text; pad N grows the JSON body to N
//       bytes with a "pad" member
//   ky.httpReset {path?}       drop the scripted replies (of one path or of all)
//   ky.pairLifetime {seconds}  pairing codes expire this many seconds after issue
//                              (null: the service's default)
//
// Events: ky.pair_call {path, device_id, secret_fp, desk, status, ok, error}, where
// secret_fp is the first 16 hex digits of SHA-256 of the device secret sent ("" when
// none), and status/ok/error describe the reply.

import crypto from 'node:crypto';
import { emit } from './lib/events.js';

const PATHS = ['/termhost/register', '/termhost/pairCode', '/termhost/token'];

export function secretFingerprint(secret) {
  if (typeof secret !== 'string' || !secret) return '';
  return crypto.createHash('sha256').update(secret).digest('hex').slice(0, 16);
}

function rfc3339(secondsFromNow) {
  return new Date(Date.now() + secondsFromNow * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function padded(json, size) {
  const base = { ...json, pad: '' };
  const len = Buffer.byteLength(JSON.stringify(base));
  base.pad = 'x'.repeat(Math.max(0, size - len));
  return JSON.stringify(base);
}

export function mountPairing(routes) {
  const scripted = new Map(); // path -> [{status, json, raw, pad, times}]
  let pairLifetime = null;

  for (const path of PATHS) {
    const key = `POST ${path}`;
    const original = routes[key];
    routes[key] = async (body, req) => {
      let reply;
      const script = scripted.get(path);
      if (script) {
        if (script.times > 0 && --script.times === 0) scripted.delete(path);
        if (script.raw !== undefined) reply = { status: script.status, raw: script.raw, contentType: 'application/json' };
        else if (script.pad) reply = { status: script.status, raw: padded(script.json, script.pad), contentType: 'application/json' };
        else reply = { status: script.status, json: script.json };
      } else {
        reply = await original(body, req);
        if (path === '/termhost/pairCode' && pairLifetime !== null && reply?.json?.ok === true) {
          reply.json.expires_at = rfc3339(pairLifetime);
        }
      }
      const json = reply.json ?? {};
      emit({
        ev: 'ky.pair_call',
        path,
        device_id: typeof body?.device_id === 'string' ? body.device_id : '',
        secret_fp: secretFingerprint(body?.device_secret),
        desk: body?.desk === true,
        status: reply.status ?? 200,
        ok: json.ok === true,
        error: typeof json.error === 'string' ? json.error : '',
      });
      return reply;
    };
  }

  return function command(cmd) {
    switch (cmd.cmd) {
      case 'ky.httpReply':
        if (!PATHS.includes(cmd.path)) throw new Error(`not a pairing path: ${cmd.path}`);
        scripted.set(cmd.path, {
          status: cmd.status ?? 200,
          json: cmd.json ?? {},
          raw: cmd.raw,
          pad: cmd.pad ?? 0,
          times: cmd.times ?? 0,
        });
        return true;
      case 'ky.httpReset':
        if (cmd.path) scripted.delete(cmd.path);
        else scripted.clear();
        return true;
      case 'ky.pairLifetime':
        pairLifetime = cmd.seconds ?? null;
        return true;
      default:
        return false;
    }
  };
}
