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
