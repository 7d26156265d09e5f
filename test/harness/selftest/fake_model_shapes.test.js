// The scripted answers of the translating computer-use families, read by the official
// OpenAI and Google clients against the fake model server: what the daemon's adapters
// are tested with is what those clients parse (function calls, refusals, finish and
// block reasons, errors). Skipped when the clients are not installed.
import assert from 'node:assert/strict';
import test from 'node:test';
import { chatAnswers, geminiAnswers, responsesAnswers, startModel } from '../fake_model.js';

async function optional(name) {
  try {
    return await import(name);
  } catch {
    return null;
  }
}
const openaiMod = await optional('openai');
const genaiMod = await optional('@google/genai');

async function scripted(m, path, answers) {
  await m.command({ cmd: 'model.script', path, answers });
}

test('OpenAI Responses answers through responses.create', { skip: !openaiMod && 'openai is not installed' }, async (t) => {
  const m = await startModel();
  t.after(() => m.close());
  await scripted(m, '/r/responses', [responsesAnswers.call(), responsesAnswers.refusal(), responsesAnswers.incomplete(), responsesAnswers.error()]);
  const client = new openaiMod.default({ apiKey: 'sk-test', baseURL: `${m.url}/r`, maxRetries: 0 });
  const req = { model: 'gpt-test', input: 'go', store: false, include: ['reasoning.encrypted_content'], max_output_tokens: 8000 };

  const first = await client.responses.create(req);
  assert.deepEqual(first.output.map((o) => o.type), ['reasoning', 'message', 'function_call']);
  assert.equal(first.output_text, 'Opening the menu.');
  const call = first.output[2];
  assert.equal(call.call_id, 'call_1');
  assert.deepEqual(JSON.parse(call.arguments), { x: 10, y: 20 });

  const refusal = await client.responses.create(req);
  assert.equal(refusal.output[0].content[0].type, 'refusal');
  assert.equal(refusal.output[0].content[0].refusal, 'I cannot help with that.');

  const incomplete = await client.responses.create(req);
  assert.equal(incomplete.status, 'incomplete');
  assert.equal(incomplete.incomplete_details.reason, 'max_output_tokens');

  await assert.rejects(client.responses.create(req), (e) => e.status === 401 && e.code === 'invalid_api_key');
});

test('Chat Completions answers through chat.completions.create', { skip: !openaiMod && 'openai is not installed' }, async (t) => {
  const m = await startModel();
  t.after(() => m.close());
  await scripted(m, '/c/chat/completions', [chatAnswers.calls(), chatAnswers.refusal(), chatAnswers.finish('length'), chatAnswers.error()]);
  const client = new openaiMod.default({ apiKey: 'sk-test', baseURL: `${m.url}/c`, maxRetries: 0 });
  const req = { model: 'chat-test', messages: [{ role: 'user', content: 'go' }], max_tokens: 8000 };

  const calls = await client.chat.completions.create(req);
  const msg = calls.choices[0].message;
  assert.equal(calls.choices[0].finish_reason, 'tool_calls');
  assert.equal(msg.content, null);
  assert.deepEqual(msg.tool_calls.map((c) => [c.id, c.function.name]), [['', 'screenshot'], ['', 'click']]);

  const refusal = await client.chat.completions.create(req);
  assert.equal(refusal.choices[0].message.refusal, 'I cannot help with that.');

  const length = await client.chat.completions.create(req);
  assert.equal(length.choices[0].finish_reason, 'length');
  assert.equal(length.choices[0].message.content, 'Partial');

  await assert.rejects(client.chat.completions.create(req), (e) => e.status === 429 && e.code === 'rate_limit_exceeded');
});

test('Gemini answers through models.generateContent', { skip: !genaiMod && '@google/genai is not installed' }, async (t) => {
  const m = await startModel();
  t.after(() => m.close());
  await scripted(m, '/g/v1beta/models/gem:generateContent', [
    geminiAnswers.calls(), geminiAnswers.blocked(), geminiAnswers.finish('IMAGE_SAFETY'), geminiAnswers.error(),
  ]);
  const ai = new genaiMod.GoogleGenAI({ apiKey: 'k-test', httpOptions: { baseUrl: `${m.url}/g`, apiVersion: 'v1beta' } });
  const req = { model: 'gem', contents: [{ role: 'user', parts: [{ text: 'go' }] }], config: { maxOutputTokens: 8000 } };

  const calls = await ai.models.generateContent(req);
  assert.deepEqual(calls.functionCalls.map((c) => [c.id, c.name]), [[undefined, 'screenshot'], [undefined, 'click'], ['fc-9', 'wait']]);
  assert.equal(calls.candidates[0].content.parts[0].thought, true);
  assert.equal(calls.candidates[0].finishReason, 'STOP');

  const blocked = await ai.models.generateContent(req);
  assert.equal(blocked.candidates, undefined);
  assert.equal(blocked.promptFeedback.blockReason, 'SAFETY');

  const safety = await ai.models.generateContent(req);
  assert.equal(safety.candidates[0].finishReason, 'IMAGE_SAFETY');

  await assert.rejects(ai.models.generateContent(req), (e) => e.status === 400 || /400/.test(String(e.message)));
});

test('the scripted answers are plain JSON the fake serves unchanged', async (t) => {
  const m = await startModel();
  t.after(() => m.close());
  await scripted(m, '/x/responses', [responsesAnswers.call('c7')]);
  const r = await fetch(`${m.url}/x/responses`, { method: 'POST', body: '{}' });
  assert.equal(r.status, 200);
  const body = await r.json();
  assert.equal(body.output[2].call_id, 'c7');
  assert.deepEqual(body, responsesAnswers.call('c7').body);
});
