// Builds the text an owner signs to loosen the security baseline of a computer, from
// the values the host hands the phone, and signs it with the owner's wallet as an
// Ethereum personal message. Written from the text's format alone, apart from the
// host's code, so a test can compare the two.
//
// Usage: node base_sign.js '<json>'  ->  one JSON line {text, hash, sig, address}
// Request: {key, device, user, nonce, time, next, base}; next and base are settings
// objects ("security", "exec_approval", "exec_allow", "cli_inbox", "cli_gui",
// "mcp_mode", "code_term_ro"). A failure prints {"error": "..."}.

import crypto from 'node:crypto';
import { ethers } from 'ethers';

const LABEL = 'mossgate-change-computer-ruleset-v1 ';

function validUtf8(s) {
  // Strings from JSON are already text; undecodable input never reaches here.
  return !/[\ud800-\udfff]/.test(s.replace(/[\ud800-\udbff][\udc00-\udfff]/g, ''));
}

function byteCompare(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function normal(s) {
  s = s || {};
  let mode = s.mcp_mode ?? '';
  if (mode === '') mode = 'normal';
  else if (mode !== 'trust' && mode !== 'normal') mode = 'strict';
  const seen = new Set();
  const kept = [];
  for (const e of s.exec_allow ?? []) {
    const n = Buffer.byteLength(e, 'utf8');
    if (n < 1 || n > 512 || !validUtf8(e) || seen.has(e)) continue;
    seen.add(e);
    kept.push(e);
  }
  kept.sort(byteCompare);
  return {
    security: !!s.security,
    exec_approval: !!s.exec_approval,
    exec_allow: kept.slice(0, 256),
    cli_inbox: !!s.cli_inbox,
    cli_gui: !!s.cli_gui,
    mcp_mode: mode,
    code_term_ro: !!s.code_term_ro,
  };
}

const RANK = { strict: 0, normal: 1, trust: 2 };
const onOff = (b) => (b ? 'on' : 'off');

function changes(n, b) {
  const items = [];
  if (n.mcp_mode !== b.mcp_mode) items.push('mode ' + n.mcp_mode);
  if (n.cli_gui !== b.cli_gui) items.push('cli_gui ' + onOff(n.cli_gui));
  if (n.cli_inbox !== b.cli_inbox) items.push('cli_inbox ' + onOff(n.cli_inbox));
  if (n.security !== b.security) items.push('audit ' + onOff(n.security));
  if (n.exec_approval !== b.exec_approval) items.push('exec_approval ' + onOff(n.exec_approval));
  const added = n.exec_allow.filter((e) => !b.exec_allow.includes(e)).length;
  const removed = b.exec_allow.filter((e) => !n.exec_allow.includes(e)).length;
  if (added || removed) items.push(`allow +${added} -${removed}`);
  return items.length ? items.join(', ') : 'none';
}

function canonical(n) {
  const o = {};
  if (n.security) o.security = true;
  if (n.exec_approval) o.exec_approval = true;
  if (n.exec_allow.length) o.exec_allow = n.exec_allow;
  if (n.cli_inbox) o.cli_inbox = true;
  if (n.cli_gui) o.cli_gui = true;
  o.mcp_mode = n.mcp_mode;
  if (n.code_term_ro) o.code_term_ro = true;
  return JSON.stringify(o).replace(/[<>&\u2028\u2029]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

function quote(t) {
  let out = '"';
  for (let i = 0; i < t.length; i++) {
    const c = t.charCodeAt(i);  // UTF-16 units: a pair gives its two escapes
    if (c === 0x22 || c === 0x5c) out += '\\' + t[i];
    else if (c < 0x20 || c > 0x7e) out += '\\u' + c.toString(16).padStart(4, '0');
    else out += t[i];
  }
  return out + '"';
}

function signText(req) {
  const n = normal(req.next), b = normal(req.base);
  const lines = [];
  for (const e of n.exec_allow.filter((e) => !b.exec_allow.includes(e))) lines.push(['+', e]);
  for (const e of b.exec_allow.filter((e) => !n.exec_allow.includes(e))) lines.push(['-', e]);
  if (lines.length > 20 || lines.some(([, e]) => Buffer.byteLength(e, 'utf8') > 200)) return '';
  const hash = crypto.createHash('sha256').update(canonical(n), 'utf8').digest('hex');
  return [
    LABEL + req.device,
    'user ' + req.user,
    'changes ' + changes(n, b),
    ...lines.map(([s, e]) => `allow ${s} ${quote(e)}`),
    'nonce ' + req.nonce,
    'base sha256 ' + hash,
    'time ' + String(req.time),
  ].join('\n');
}

async function main() {
  const req = JSON.parse(process.argv[2]);
  const wallet = new ethers.Wallet(req.key);
  const text = signText(req);
  const sig = text === '' ? '' : await wallet.signMessage(text);
  const hash = crypto.createHash('sha256').update(canonical(normal(req.next)), 'utf8').digest('hex');
  process.stdout.write(JSON.stringify({ text, hash, sig, address: wallet.address }) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e && e.message ? e.message : e) }) + '\n');
});
