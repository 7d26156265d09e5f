// A terminal relay: hosts register on "/host" with a signed host ticket and prove
// their host key; controllers ask for a host on "/connect"; the relay announces each
// controller with an "open" on the host link, and pairs the host's "/accept"
// connection with the waiting controller, then passes every message both ways.
//
// Host link (text messages, one JSON object each):
//   host -> relay {"t":"register","ticket"}   relay -> host {"t":"challenge","c"}
//   host -> relay {"t":"prove","sig"}         relay -> host {"t":"registered"}
//   host -> relay {"t":"renew","ticket"}      relay -> host {"t":"renewed"}
//   relay -> host {"t":"open","sid","key","kind"?}
// Accept link: host -> relay {"t":"accept","sid","key"}, relay -> host {"t":"paired"}.
// Controller link "/connect?device=ID[&kind=cli|guest]": relay -> controller
// {"t":"paired"} once the host accepted; then binary messages pass unchanged.
//
// Commands: relay.mode {register: "ok"|"refuse"|"silent", renew: "ok"|"silent",
// accept: "ok"|"wrong"|"silent"}, relay.send {device, msg (object or raw text)},
// relay.closeHost {device, code}, relay.open {device, kind} (an "open" with no
// controller behind it; the result is {sid, key}), relay.hosts (registered device ids).
//
// Events: relay.host_open, relay.register {device, valid, why}, relay.registered
// {device}, relay.renew {device, valid}, relay.host_ping {device}, relay.host_message
// {device, msg}, relay.host_close {device, code}, relay.open {device, sid, kind},
// relay.accept {sid, ok}, relay.paired {sid}, relay.session_close {sid, side, code}.

import crypto from 'node:crypto';
import { emit } from './lib/events.js';
import { listen, messageText } from './lib/server.js';
import { TICKET_LABEL, splitTicket } from './lib/tickets.js';

const PROVE_PREFIX = 'mossgate-term-relay:v1:register:';
const PAIR_TIMEOUT_MS = 30000;

// Reads a ticket's claims, checking its signature when a ticket key is known.
export function readTicket(ticket, ticketPublicKey) {
  if (typeof ticket !== 'string' || ticket.length < 1 || ticket.length > 4096) return { why: 'malformed' };
  if (ticket.split('.').length !== 2) return { why: 'malformed' };
  const { claims: body, sig } = splitTicket(ticket);
  if (body.length < 1 || sig.length !== 64) return { why: 'malformed' };
  if (ticketPublicKey) {
    const spki = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(ticketPublicKey, 'base64')]);
    const key = crypto.createPublicKey({ key: spki, format: 'der', type: 'spki' });
    if (!crypto.verify(null, Buffer.concat([TICKET_LABEL, body]), key, sig)) return { why: 'bad_signature' };
  }
  let claims;
  try {
    claims = JSON.parse(body.toString('utf8'));
  } catch {
    return { why: 'malformed' };
  }
  if (!claims || typeof claims !== 'object') return { why: 'malformed' };
  const now = Math.floor(Date.now() / 1000);
  if (claims.typ !== 'term-host') return { why: 'wrong_kind', claims };
  if (!(claims.exp > now)) return { why: 'expired', claims };
  return { claims };
}

// Verifies a host's proof: ECDSA P-256 / SHA-256, 64 bytes r || s, base64.
export function verifyProof(hostKeyB64, deviceId, challenge, sigB64) {
  try {
    const point = Buffer.from(hostKeyB64, 'base64');
    if (point.length !== 65 || point[0] !== 4) return false;
    const key = crypto.createPublicKey({
      key: { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'), y: point.subarray(33).toString('base64url') },
      format: 'jwk',
    });
    const sig = Buffer.from(sigB64, 'base64');
    if (sig.length !== 64) return false;
    return crypto.verify('sha256', Buffer.from(PROVE_PREFIX + deviceId + ':' + challenge), { key, dsaEncoding: 'ieee-p1363' }, sig);
  } catch {
    return false;
  }
}

function sendJSON(ws, obj) {
  if (ws.readyState === ws.OPEN) ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
}

function parseObject(data, isBinary) {
  if (isBinary) return null;
  try {
    const v = JSON.parse(messageText(data));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// A close code the other side may be told (the reserved ones become 1000).
function relayableCode(code) {
  return (code >= 3000 && code <= 4999) || [1000, 1001, 1003, 1007, 1008, 1009, 1011].includes(code) ? code : 1000;
}

export async function startRelay({ tls = null, ticketPublicKey = '' } = {}) {
  const mode = { register: 'ok', renew: 'ok', accept: 'ok' };
  const hosts = new Map(); // device id -> host link
  const pending = new Map(); // sid -> {key, device, controller, queue, timer}

  const onHost = (ws) => {
    const link = { ws, device: '', registered: false, challenge: '' };
    emit({ ev: 'relay.host_open' });
    ws.on('ping', () => emit({ ev: 'relay.host_ping', device: link.device }));
    ws.on('message', (data, isBinary) => {
      const msg = parseObject(data, isBinary);
      emit({ ev: 'relay.host_message', device: link.device, msg: msg ?? messageText(data) });
      if (!msg) return;
      if (msg.t === 'register') {
        const { claims, why } = readTicket(msg.ticket, ticketPublicKey);
        link.device = claims?.device_id ?? '';
        emit({ ev: 'relay.register', device: link.device, valid: !why, why: why ?? '' });
        if (mode.register === 'silent') return;
        if (why || mode.register === 'refuse') {
          sendJSON(ws, { t: 'error', error: why ?? 'refused' });
          return;
        }
        link.hostKey = claims.host_key;
        link.challenge = crypto.randomBytes(32).toString('base64');
        sendJSON(ws, { t: 'challenge', c: link.challenge });
      } else if (msg.t === 'prove') {
        if (!link.challenge || !verifyProof(link.hostKey, link.device, link.challenge, msg.sig)) {
          sendJSON(ws, { t: 'error', error: 'bad_proof' });
          return;
        }
        link.challenge = '';
        link.registered = true;
        const old = hosts.get(link.device);
        if (old && old !== link) old.ws.close(4409);
        hosts.set(link.device, link);
        emit({ ev: 'relay.registered', device: link.device });
        sendJSON(ws, { t: 'registered' });
      } else if (msg.t === 'renew') {
        const { why } = readTicket(msg.ticket, ticketPublicKey);
        emit({ ev: 'relay.renew', device: link.device, valid: !why });
        if (mode.renew === 'ok' && !why) sendJSON(ws, { t: 'renewed' });
      }
    });
    ws.on('close', (code) => {
      if (hosts.get(link.device) === link) hosts.delete(link.device);
      emit({ ev: 'relay.host_close', device: link.device, code });
    });
    ws.on('error', () => {});
  };

  const announce = (device, kind, controller) => {
    const host = hosts.get(device);
    if (!host) return null;
    const sid = crypto.randomBytes(16).toString('hex');
    const key = crypto.randomBytes(24).toString('base64url');
    const entry = { key, device, controller, queue: [] };
    entry.timer = setTimeout(() => {
      pending.delete(sid);
      if (controller) controller.close(4408);
    }, PAIR_TIMEOUT_MS);
    pending.set(sid, entry);
    const open = { t: 'open', sid, key };
    if (kind) open.kind = kind;
    sendJSON(host.ws, open);
    emit({ ev: 'relay.open', device, sid, kind: kind ?? '' });
    return { sid, key, entry };
  };

  const onConnect = (ws, req) => {
    const q = new URL(req.url, 'http://127.0.0.1').searchParams;
    const device = q.get('device') ?? '';
    const kind = q.get('kind') || undefined;
    const opened = announce(device, kind, ws);
    if (!opened) {
      ws.close(4404, 'no_host');
      return;
    }
    const { sid, entry } = opened;
    ws.on('message', (data, isBinary) => {
      if (entry.accept) {
        if (entry.accept.readyState === entry.accept.OPEN) entry.accept.send(data, { binary: isBinary });
      } else {
        entry.queue.push([data, isBinary]);
      }
    });
    ws.on('close', (code) => {
      emit({ ev: 'relay.session_close', sid, side: 'controller', code });
      if (entry.accept) entry.accept.close(relayableCode(code));
      else {
        clearTimeout(entry.timer);
        pending.delete(sid);
      }
    });
    ws.on('error', () => {});
  };

  const onAccept = (ws) => {
    let entry = null;
    let sid = '';
    ws.on('message', (data, isBinary) => {
      if (entry) {
        if (entry.controller && entry.controller.readyState === entry.controller.OPEN) {
          entry.controller.send(data, { binary: isBinary });
        }
        return;
      }
      const msg = parseObject(data, isBinary);
      sid = typeof msg?.sid === 'string' ? msg.sid : '';
      const found = pending.get(sid);
      const ok = msg?.t === 'accept' && found && found.key === msg.key;
      emit({ ev: 'relay.accept', sid, ok: !!ok });
      if (!ok) {
        ws.close(4400, 'bad_accept');
        return;
      }
      if (mode.accept === 'silent') return;
      if (mode.accept === 'wrong') {
        sendJSON(ws, { t: 'nope' });
        return;
      }
      entry = found;
      pending.delete(sid);
      clearTimeout(entry.timer);
      entry.accept = ws;
      sendJSON(ws, { t: 'paired' });
      if (entry.controller) sendJSON(entry.controller, { t: 'paired' });
      emit({ ev: 'relay.paired', sid });
      for (const [d, b] of entry.queue) ws.send(d, { binary: b });
      entry.queue = [];
    });
    ws.on('close', (code) => {
      emit({ ev: 'relay.session_close', sid, side: 'host', code });
      if (entry?.controller) entry.controller.close(relayableCode(code));
    });
    ws.on('error', () => {});
  };

  const server = await listen({ tls, wsRoutes: { '/host': onHost, '/accept': onAccept, '/connect': onConnect } });
  return {
    ...server,
    command(cmd) {
      switch (cmd.cmd) {
        case 'relay.mode':
          for (const k of ['register', 'renew', 'accept']) if (cmd[k]) mode[k] = cmd[k];
          return true;
        case 'relay.send': {
          const host = hosts.get(cmd.device ?? '') ?? [...hosts.values()][0];
          if (!host) throw new Error('no host registered');
          sendJSON(host.ws, cmd.msg);
          return true;
        }
        case 'relay.closeHost': {
          const host = hosts.get(cmd.device ?? '') ?? [...hosts.values()][0];
          if (!host) throw new Error('no host registered');
          host.ws.close(cmd.code ?? 1000);
          return true;
        }
        case 'relay.open': {
          const opened = announce(cmd.device, cmd.kind, null);
          if (!opened) throw new Error('no host registered');
          return { sid: opened.sid, key: opened.key };
        }
        case 'relay.hosts':
          return [...hosts.keys()];
        default:
          return false;
      }
    },
  };
}
