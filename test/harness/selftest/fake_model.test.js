// The fake model server in each wire format: a shell call when the shell tool is offered,
// a final text once its result comes back, a plain text without tools, and the usage-limit
// errors.
import assert from 'node:assert/strict';
import test from 'node:test';
import { startModel } from '../fake_model.js';

async function post(url, body) {
  const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return { status: r.status, headers: r.headers, text: await r.text() };
}

// The data lines of an SSE body, decoded.
const events = (text) =>
  text
    .split('\n')
    .filter((l) => l.startsWith('data: '))
    .map((l) => JSON.parse(l.slice(6)));

test('Anthropic Messages: tool call, final text, plain text, limit', async (t) => {
  const m = await startModel({ command: 'ls -l' });
  t.after(() => m.close());
  const url = `${m.url}/v1/messages?beta=true`;
  const tools = [{ name: 'Read' }, { name: 'Bash' }];
  const first = events((await post(url, { model: 'x', stream: true, tools, messages: [{ role: 'user', content: 'go' }] })).text);
  assert.deepEqual(first.map((e) => e.type), ['message_start', 'content_block_start', 'content_block_delta', 'content_block_stop', 'message_delta', 'message_stop']);
  assert.equal(first[1].content_block.name, 'Bash');
  assert.equal(JSON.parse(first[2].delta.partial_json).command, 'ls -l');
  assert.equal(first[4].delta.stop_reason, 'tool_use');

  const result = { role: 'user', content: [{ type: 'tool_result', tool_use_id: first[1].content_block.id, content: 'total 0' }] };
  const second = events((await post(url, { model: 'x', stream: true, tools, messages: [{ role: 'user', content: 'go' }, result] })).text);
  assert.equal(second[2].delta.text, 'All done.');

  const plain = JSON.parse((await post(url, { model: 'x', messages: [{ role: 'user', content: 'title?' }] })).text);
  assert.equal(plain.content[0].text, 'OK');

  assert.deepEqual(await m.command({ cmd: 'model.mode', mode: 'limit' }), { mode: 'limit', command: 'ls -l' });
  const limit = await post(url, { model: 'x', stream: true, tools, messages: [] });
  assert.equal(limit.status, 429);
  assert.match(JSON.parse(limit.text).error.message, /^Claude AI usage limit reached\|\d{10}$/);
  await assert.rejects(m.command({ cmd: 'model.mode', mode: 'slow' }), /unknown mode/);
});

test('OpenAI Responses: the shell tool Codex offers, its output, limit', async (t) => {
  const m = await startModel({ command: 'ls -l' });
  t.after(() => m.close());
  const url = `${m.url}/v1/responses`;
  const tools = [{ type: 'function', name: 'exec_command' }];
  const first = events((await post(url, { model: 'x', tools, input: [{ type: 'message', role: 'user', content: [] }] })).text);
  assert.equal(first.at(-1).type, 'response.completed');
  const call = first.find((e) => e.type === 'response.output_item.done').item;
  assert.equal(call.name, 'exec_command');
  assert.equal(JSON.parse(call.arguments).cmd, 'ls -l');
  const input = [call, { type: 'function_call_output', call_id: call.call_id, output: 'total 0' }];
  const second = events((await post(url, { model: 'x', tools, input })).text);
  assert.equal(second.find((e) => e.type === 'response.output_item.done').item.content[0].text, 'All done.');
  await m.command({ cmd: 'model.mode', mode: 'limit' });
  const limit = await post(url, { model: 'x', tools, input: [] });
  assert.equal(limit.status, 429);
  assert.equal(JSON.parse(limit.text).error.type, 'usage_limit_reached');
});

test('Gemini: run_shell_command, its response, countTokens, limit', async (t) => {
  const m = await startModel({ command: 'ls -l' });
  t.after(() => m.close());
  const url = `${m.url}/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse`;
  const tools = [{ functionDeclarations: [{ name: 'read_file' }, { name: 'run_shell_command' }] }];
  const [first] = events((await post(url, { contents: [{ role: 'user', parts: [{ text: 'go' }] }], tools })).text);
  assert.deepEqual(first.candidates[0].content.parts[0].functionCall.name, 'run_shell_command');
  const contents = [
    { role: 'user', parts: [{ text: 'go' }] },
    first.candidates[0].content,
    { role: 'user', parts: [{ functionResponse: { name: 'run_shell_command', response: { output: 'total 0' } } }] },
  ];
  const [second] = events((await post(url, { contents, tools })).text);
  assert.equal(second.candidates[0].content.parts[0].text, 'All done.');
  const count = JSON.parse((await post(`${m.url}/v1beta/models/x:countTokens`, { contents })).text);
  assert.equal(count.totalTokens, 12);
  await m.command({ cmd: 'model.mode', mode: 'limit' });
  const limit = await post(url, { contents, tools });
  assert.equal(limit.status, 429);
  assert.equal(JSON.parse(limit.text).error.status, 'RESOURCE_EXHAUSTED');
});

test('a body that is not JSON and an unknown path', async (t) => {
  const m = await startModel();
  t.after(() => m.close());
  const bad = await fetch(`${m.url}/v1/messages`, { method: 'POST', body: '{' });
  assert.equal(bad.status, 400);
  assert.equal((await post(`${m.url}/nowhere`, {})).status, 404);
});

// ---- Scripted mode ----------------------------------------------------------------------

test('scripted answers: queue order, status, headers, sizes, repeat, events, empty queue', async (t) => {
  const { onEvent } = await import('../lib/events.js');
  const seen = [];
  const off = onEvent((ev) => ev.ev === 'model.http' && seen.push(ev));
  const m = await startModel();
  t.after(() => {
    off();
    return m.close();
  });
  await m.command({
    cmd: 'model.script',
    path: '/v1/chat',
    answers: [
      { status: 302, location: 'http://127.0.0.1:1/elsewhere' },
      { status: 503, body: { error: { type: 'overloaded' } }, headers: { 'retry-after': '1' } },
      { bodyBytes: 1000, delayMs: 50 },
    ],
  });
  const r1 = await fetch(`${m.url}/v1/chat`, { method: 'POST', body: 'one', redirect: 'manual', headers: { 'x-api-key': 'k1' } });
  assert.equal(r1.status, 302);
  assert.equal(r1.headers.get('location'), 'http://127.0.0.1:1/elsewhere');
  const r2 = await post(`${m.url}/v1/chat`, { n: 2 });
  assert.equal(r2.status, 503);
  assert.equal(r2.headers.get('retry-after'), '1');
  assert.equal(JSON.parse(r2.text).error.type, 'overloaded');
  const r3 = await post(`${m.url}/v1/chat`, {});
  assert.equal(r3.text, 'x'.repeat(1000));
  assert.equal((await post(`${m.url}/v1/chat`, {})).status, 599);
  assert.deepEqual(seen.map((e) => [e.method, e.path, e.proto]), Array(4).fill(['POST', '/v1/chat', 'http/1.1']));
  assert.equal(seen[0].body, 'one');
  assert.equal(seen[0].headers['x-api-key'], 'k1');
  assert.equal(seen[1].bodyLength, 7);

  await m.command({ cmd: 'model.script', path: '/big', answers: [{ status: 200, body: 'ok' }], repeat: true });
  const big = Buffer.alloc(100 * 1024, 'y');
  for (let i = 0; i < 3; i++) assert.equal((await fetch(`${m.url}/big`, { method: 'POST', body: big }).then((r) => r.text())), 'ok');
  assert.equal(seen.at(-1).bodyLength, big.length);
  assert.equal(seen.at(-1).body, undefined); // too large for the event
  await m.command({ cmd: 'model.script', path: '/big', answers: [] });
  assert.equal((await post(`${m.url}/big`, {})).status, 404); // back to the model routes
});

test('scripted faults: a hanging answer and a connection closed mid-body', async (t) => {
  const m = await startModel();
  t.after(() => m.close());
  await m.command({ cmd: 'model.script', path: '/x', answers: [{ hang: true }, { bodyBytes: 100000, closeMidBody: true }] });
  await assert.rejects(fetch(`${m.url}/x`, { method: 'POST', body: '{}', signal: AbortSignal.timeout(300) }), /abort|timeout/i);
  const r = await fetch(`${m.url}/x`, { method: 'POST', body: '{}' });
  assert.equal(r.status, 200);
  await assert.rejects(r.arrayBuffer());
});

test('HTTPS and HTTP/2-only listeners serve the same scripts', async (t) => {
  const { execFileSync } = await import('node:child_process');
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const http2 = await import('node:http2');
  const https = await import('node:https');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-model-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', key,
    '-out', cert, '-days', '1', '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const m = await startModel({ tls: { cert, key } });
  t.after(() => m.close());
  await m.command({ cmd: 'model.script', path: '/s', answers: [{ status: 503, body: 'busy' }], repeat: true });
  const ca = fs.readFileSync(cert);

  const h1 = await new Promise((resolve, reject) => {
    const req = https.request(`${m.httpsUrl}/s`, { method: 'POST', ca }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text, version: res.httpVersion }));
    });
    req.on('error', reject);
    req.end('{}');
  });
  assert.deepEqual(h1, { status: 503, text: 'busy', version: '1.1' });

  const h2 = await new Promise((resolve, reject) => {
    const session = http2.connect(m.h2Url, { ca });
    session.on('connect', () => assert.equal(session.alpnProtocol, 'h2'));
    session.on('error', reject);
    const req = session.request({ ':method': 'POST', ':path': '/s' });
    let status = 0;
    let text = '';
    req.on('response', (h) => (status = h[':status']));
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      session.close();
      resolve({ status, text });
    });
    req.end('{}');
  });
  assert.deepEqual(h2, { status: 503, text: 'busy' });
});
