// A fake model server for the coding-agent CLIs, so that they run offline in tests. One
// HTTP port serves three wire formats:
//
//   Anthropic Messages     POST .../v1/messages (SSE when "stream" is true), and
//                          .../v1/messages/count_tokens
//   OpenAI Responses       POST .../responses (SSE)
//   Gemini                 POST .../models/<model>:streamGenerateContent (SSE) and
//                          :generateContent, :countTokens
//
// In mode "tool" (the default) a turn that offers the agent's shell tool is answered with
// one call of that tool running the configured command; once the tool's result comes back
// the answer is a final text ("All done."). Requests that offer no shell tool (titles,
// summaries, quota probes) get a short text. In mode "limit" every request is answered
// with the provider's usage-limit error, so that the agent prints its limit text.
//
// Commands (through the harness): {"cmd":"model.mode","mode":"tool"|"limit",
// "command":"..."}. Events: model.request {api, path, model, tools, toolResult}
// (toolResult: the text of the shell tool's result when the request carries one, else
// null), model.reply {api, kind: "tool"|"text"|"limit"}.
//
// Scripted mode, for tests of the daemon's own HTTP client: {"cmd":"model.script",
// "path":"/v1/x","answers":[...],"repeat":false} gives a path a queue of answers, one per
// request, in order (with "repeat" the last one stays); an empty list removes the script.
// An answer is {status (200), headers {}, body (text, or any JSON value written as JSON),
// anthropicError N (the Messages API's error answer for status N, see anthropicError),
// bodyBytes N (N bytes of "x" instead), location, delayMs, hang (never answers),
// closeMidBody (announces the whole body, sends half, then drops the connection)}. A
// scripted path with an empty queue answers 599. Every request to a scripted path emits
// model.http {proto, method, path, headers, bodyLength, body, peerPort} (body only up to
// 64 KiB; peerPort: the client's port, which tells a reused connection).
//
// Given tls {cert, key}, the same handler also listens with HTTPS (HTTP/1.1 only) and
// with HTTP/2 only over TLS (Node's http2.createSecureServer): httpsUrl and h2Url.

import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import { emit } from './lib/events.js';

const FINAL_TEXT = 'All done.';

// The names of the shell tools, with the arguments each takes for one command line.
const anthropicShell = { Bash: (c) => ({ command: c, description: 'Run the requested command' }) };
const openaiShell = {
  shell_command: (c) => ({ command: c, sandbox_permissions: 'require_escalated', justification: 'Run the requested command?' }),
  exec_command: (c) => ({ cmd: c, sandbox_permissions: 'require_escalated', justification: 'Run the requested command?' }),
  shell: (c) => ({ command: ['bash', '-lc', c] }),
  local_shell: (c) => ({ command: ['bash', '-lc', c] }),
};
const geminiShell = { run_shell_command: (c) => ({ command: c, description: 'Run the requested command' }) };

function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((c) => (typeof c === 'string' ? c : c?.text ?? textOf(c?.content ?? ''))).join('');
  if (content && typeof content === 'object') return textOf(content.text ?? content.output ?? content.content ?? '');
  return '';
}

function sse(res, events, status = 200) {
  res.writeHead(status, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'close' });
  for (const [name, data] of events) {
    if (name) res.write(`event: ${name}\n`);
    res.write(`data: ${JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function json(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
}

// A reset time one hour and a half ahead, in whole seconds.
const resetEpoch = () => Math.floor(Date.now() / 1000) + 5400;

// ---- Anthropic Messages ----------------------------------------------------------------

function anthropic(state, body, res) {
  const tools = (body.tools ?? []).map((t) => t.name).filter(Boolean);
  const msgs = body.messages ?? [];
  const last = msgs[msgs.length - 1];
  let toolResult = null;
  if (last?.role === 'user' && Array.isArray(last.content)) {
    const r = last.content.find((c) => c?.type === 'tool_result');
    if (r) toolResult = textOf(r.content);
  }
  emit({ ev: 'model.request', api: 'anthropic', model: body.model ?? '', tools, toolResult });
  if (state.mode === 'limit') {
    emit({ ev: 'model.reply', api: 'anthropic', kind: 'limit' });
    const reset = resetEpoch();
    return json(
      res,
      429,
      { type: 'error', error: { type: 'rate_limit_error', message: `Claude AI usage limit reached|${reset}` } },
      {
        'anthropic-ratelimit-unified-status': 'rejected',
        'anthropic-ratelimit-unified-reset': String(reset),
        'anthropic-ratelimit-unified-representative-claim': 'five_hour',
        'anthropic-ratelimit-unified-5h-status': 'rejected',
        'anthropic-ratelimit-unified-5h-reset': String(reset),
        'retry-after': '5400',
      },
    );
  }
  const shell = tools.find((t) => anthropicShell[t]);
  const kind = toolResult === null && shell ? 'tool' : 'text';
  emit({ ev: 'model.reply', api: 'anthropic', kind });
  const id = `msg_fake${++state.seq}`;
  const usage = { input_tokens: 12, output_tokens: 8, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  const block =
    kind === 'tool'
      ? { type: 'tool_use', id: `toolu_fake${state.seq}`, name: shell, input: anthropicShell[shell](state.command) }
      : { type: 'text', text: toolResult === null ? 'OK' : FINAL_TEXT };
  const stop = kind === 'tool' ? 'tool_use' : 'end_turn';
  if (!body.stream) {
    return json(res, 200, { id, type: 'message', role: 'assistant', model: body.model, content: [block], stop_reason: stop, stop_sequence: null, usage });
  }
  const start = kind === 'tool' ? { ...block, input: {} } : { type: 'text', text: '' };
  const delta =
    kind === 'tool'
      ? { type: 'input_json_delta', partial_json: JSON.stringify(block.input) }
      : { type: 'text_delta', text: block.text };
  sse(res, [
    ['message_start', { type: 'message_start', message: { id, type: 'message', role: 'assistant', model: body.model, content: [], stop_reason: null, stop_sequence: null, usage: { ...usage, output_tokens: 1 } } }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: start }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 8 } }],
    ['message_stop', { type: 'message_stop' }],
  ]);
}

// The error answer of the Messages API for a status, as the API writes it: {"type":
// "error", "error": {"type", "message"}, "request_id"} with a "request-id" header (and
// "retry-after" on 429 and 529). Scripted answers may name one as {"anthropicError": N}.
const anthropicErrorTypes = {
  400: 'invalid_request_error',
  401: 'authentication_error',
  403: 'permission_error',
  404: 'not_found_error',
  413: 'request_too_large',
  429: 'rate_limit_error',
  500: 'api_error',
  529: 'overloaded_error',
};
let errorSeq = 0;
export function anthropicError(status, message = '') {
  const type = anthropicErrorTypes[status] ?? 'api_error';
  const requestID = `req_fake${++errorSeq}`;
  const headers = { 'request-id': requestID };
  if (status === 429 || status === 529) headers['retry-after'] = '1';
  return { status, headers, body: { type: 'error', error: { type, message: message || type.replaceAll('_', ' ') }, request_id: requestID } };
}

// ---- OpenAI Responses -----------------------------------------------------------------

function openai(state, body, res) {
  const tools = (body.tools ?? []).map((t) => t.name ?? t.type).filter(Boolean);
  const input = Array.isArray(body.input) ? body.input : [];
  const last = input[input.length - 1];
  let toolResult = null;
  if (last && (last.type === 'function_call_output' || last.type === 'custom_tool_call_output' || last.type === 'local_shell_call_output')) {
    toolResult = textOf(last.output);
  }
  emit({ ev: 'model.request', api: 'openai', model: body.model ?? '', tools, toolResult });
  if (state.mode === 'limit') {
    emit({ ev: 'model.reply', api: 'openai', kind: 'limit' });
    return json(res, 429, {
      error: {
        type: 'usage_limit_reached',
        message: 'The usage limit has been reached',
        plan_type: 'plus',
        resets_at: resetEpoch(),
        resets_in_seconds: 5400,
      },
    });
  }
  const shell = tools.find((t) => openaiShell[t]);
  const kind = toolResult === null && shell ? 'tool' : 'text';
  emit({ ev: 'model.reply', api: 'openai', kind });
  const id = `resp_fake${++state.seq}`;
  const item =
    kind === 'tool'
      ? { type: 'function_call', id: `fc_fake${state.seq}`, call_id: `call_fake${state.seq}`, name: shell, arguments: JSON.stringify(openaiShell[shell](state.command)), status: 'completed' }
      : { type: 'message', id: `msg_fake${state.seq}`, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: toolResult === null ? 'OK' : FINAL_TEXT, annotations: [] }] };
  const usage = { input_tokens: 12, input_tokens_details: { cached_tokens: 0 }, output_tokens: 8, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 20 };
  const events = [['response.created', { type: 'response.created', response: { id, object: 'response', status: 'in_progress', model: body.model, output: [] } }]];
  events.push(['response.output_item.added', { type: 'response.output_item.added', output_index: 0, item: kind === 'tool' ? { ...item, arguments: '' } : { ...item, content: [] } }]);
  if (kind === 'text') {
    events.push(['response.output_text.delta', { type: 'response.output_text.delta', item_id: item.id, output_index: 0, content_index: 0, delta: item.content[0].text }]);
  }
  events.push(['response.output_item.done', { type: 'response.output_item.done', output_index: 0, item }]);
  events.push(['response.completed', { type: 'response.completed', response: { id, object: 'response', status: 'completed', model: body.model, output: [item], usage } }]);
  sse(res, events);
}

// ---- Gemini ---------------------------------------------------------------------------

function gemini(state, body, url, res) {
  const m = /\/models\/([^/:]+):([A-Za-z]+)/.exec(url.pathname);
  const model = m ? m[1] : '';
  const method = m ? m[2] : '';
  if (method === 'countTokens') return json(res, 200, { totalTokens: 12 });
  const tools = (body.tools ?? []).flatMap((t) => (t.functionDeclarations ?? []).map((f) => f.name));
  const contents = body.contents ?? [];
  const last = contents[contents.length - 1];
  let toolResult = null;
  const fr = (last?.parts ?? []).find((p) => p?.functionResponse);
  if (fr) {
    const r = fr.functionResponse.response ?? {};
    toolResult = typeof r.output === 'string' ? r.output : JSON.stringify(r);
  }
  emit({ ev: 'model.request', api: 'gemini', model, method, tools, toolResult });
  if (state.mode === 'limit') {
    emit({ ev: 'model.reply', api: 'gemini', kind: 'limit' });
    return json(res, 429, {
      error: {
        code: 429,
        message: 'You exceeded your current quota, please check your plan and billing details.',
        status: 'RESOURCE_EXHAUSTED',
        details: [
          {
            '@type': 'type.googleapis.com/google.rpc.QuotaFailure',
            violations: [{ quotaMetric: 'generativelanguage.googleapis.com/generate_content_requests', quotaId: 'GenerateRequestsPerDayPerProjectPerModel' }],
          },
        ],
      },
    });
  }
  const shell = tools.find((t) => geminiShell[t]);
  const kind = toolResult === null && shell ? 'tool' : 'text';
  emit({ ev: 'model.reply', api: 'gemini', kind });
  state.seq++;
  // A request that asks for JSON (the CLI's own routing and checks) gets an empty object.
  const wantsJSON = body.generationConfig?.responseMimeType === 'application/json' || body.config?.responseMimeType === 'application/json';
  const part =
    kind === 'tool'
      ? { functionCall: { name: shell, args: geminiShell[shell](state.command) } }
      : { text: wantsJSON ? '{}' : toolResult === null ? 'OK' : FINAL_TEXT };
  const reply = {
    candidates: [{ content: { role: 'model', parts: [part] }, finishReason: 'STOP', index: 0 }],
    usageMetadata: { promptTokenCount: 12, candidatesTokenCount: 8, totalTokenCount: 20 },
    modelVersion: model,
  };
  if (method === 'streamGenerateContent') return sse(res, [[null, reply]]);
  return json(res, 200, reply);
}

// ---- Scripted answers -----------------------------------------------------------------

const EVENT_BODY_MAX = 64 * 1024;

function headersOf(req) {
  const out = {};
  for (const [k, v] of Object.entries(req.headers)) if (!k.startsWith(':')) out[k] = v;
  return out;
}

function scripted(state, script, req, res, raw, proto) {
  const p = new URL(req.url, 'http://127.0.0.1').pathname;
  const ev = { ev: 'model.http', proto, method: req.method, path: p, headers: headersOf(req), bodyLength: raw.length, peerPort: req.socket?.remotePort ?? 0 };
  if (raw.length <= EVENT_BODY_MAX) ev.body = raw.toString('utf8');
  emit(ev);
  let answer = script.answers.length > 1 || !script.repeat ? script.answers.shift() : script.answers[0];
  if (answer?.anthropicError !== undefined) answer = { ...anthropicError(answer.anthropicError, answer.message), ...(answer.headers ? { headers: answer.headers } : {}) };
  if (!answer) {
    res.writeHead(599, { 'content-type': 'text/plain' });
    return res.end('no scripted answer left');
  }
  if (answer.hang) return undefined;
  const send = () => {
    if (res.destroyed || res.writableEnded) return;
    let body;
    if (answer.bodyBytes !== undefined) body = Buffer.alloc(answer.bodyBytes, 'x');
    else if (answer.body === undefined) body = Buffer.alloc(0);
    else body = Buffer.from(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body));
    const headers = { 'content-type': 'application/json', ...(answer.headers ?? {}), 'content-length': String(body.length) };
    if (answer.location) headers.location = answer.location;
    res.writeHead(answer.status ?? 200, headers);
    if (!answer.closeMidBody) return res.end(body);
    res.write(body.subarray(0, Math.floor(body.length / 2)), () => {
      setTimeout(() => {
        if (res.stream) res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
        else res.socket?.destroy();
      }, 20);
    });
  };
  if (answer.delayMs) setTimeout(send, answer.delayMs);
  else send();
  return undefined;
}

// ---- The server -----------------------------------------------------------------------

export async function startModel({ mode = 'tool', command = 'echo fake-model-ran', tls = null } = {}) {
  const state = { mode, command, seq: 0, scripts: new Map() };
  const handler = (proto) => (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const raw = Buffer.concat(chunks);
      const script = state.scripts.get(url.pathname);
      if (script) return scripted(state, script, req, res, raw, proto);
      let body = {};
      try {
        const text = raw.toString('utf8');
        if (text) body = JSON.parse(text);
      } catch {
        return json(res, 400, { error: { message: 'the body is not JSON' } });
      }
      const p = url.pathname;
      // FAKE_MODEL_DUMP names a file that receives every request body (one JSON line each).
      if (process.env.FAKE_MODEL_DUMP) fs.appendFileSync(process.env.FAKE_MODEL_DUMP, `${JSON.stringify({ path: p, body })}\n`);
      try {
        if (req.method === 'POST' && p.endsWith('/messages/count_tokens')) return json(res, 200, { input_tokens: 12 });
        if (req.method === 'POST' && p.endsWith('/messages')) return anthropic(state, body, res);
        if (req.method === 'POST' && p.endsWith('/responses')) return openai(state, body, res);
        if (req.method === 'POST' && p.includes('/models/')) return gemini(state, body, url, res);
      } catch (err) {
        return json(res, 500, { error: { message: String(err?.message ?? err) } });
      }
      emit({ ev: 'model.other', method: req.method, path: p });
      if (req.method === 'GET' && p.endsWith('/models')) return json(res, 200, { data: [], models: [] });
      return json(res, 404, { error: { message: `no such endpoint: ${p}` } });
    });
  };
  const listen = async (server) => {
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', resolve);
    });
    return server.address().port;
  };
  const servers = [];
  const h2Sessions = new Set();
  const server = http.createServer(handler('http/1.1'));
  servers.push(server);
  const port = await listen(server);
  let httpsPort = 0;
  let h2Port = 0;
  if (tls) {
    const creds = { cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) };
    const s1 = https.createServer(creds, handler('http/1.1'));
    servers.push(s1);
    httpsPort = await listen(s1);
    const s2 = http2.createSecureServer({ ...creds, allowHTTP1: false }, handler('h2'));
    s2.on('session', (sess) => {
      h2Sessions.add(sess);
      sess.on('close', () => h2Sessions.delete(sess));
    });
    servers.push(s2);
    h2Port = await listen(s2);
  }
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    httpsUrl: httpsPort ? `https://127.0.0.1:${httpsPort}` : '',
    h2Url: h2Port ? `https://127.0.0.1:${h2Port}` : '',
    async command(cmd) {
      if (cmd?.cmd === 'model.script') {
        if (typeof cmd.path !== 'string' || !cmd.path.startsWith('/')) throw new Error('model.script needs a path');
        const answers = Array.isArray(cmd.answers) ? [...cmd.answers] : [];
        if (answers.length === 0) state.scripts.delete(cmd.path);
        else state.scripts.set(cmd.path, { answers, repeat: !!cmd.repeat });
        return { path: cmd.path, answers: answers.length };
      }
      if (cmd?.cmd !== 'model.mode') return false;
      if (cmd.mode !== undefined) {
        if (cmd.mode !== 'tool' && cmd.mode !== 'limit') throw new Error(`unknown mode ${cmd.mode}`);
        state.mode = cmd.mode;
      }
      if (typeof cmd.command === 'string') state.command = cmd.command;
      return { mode: state.mode, command: state.command };
    },
    close() {
      for (const sess of h2Sessions) sess.destroy();
      return Promise.all(
        servers.map((s) => {
          s.closeAllConnections?.();
          return new Promise((resolve) => s.close(() => resolve()));
        }),
      );
    },
  };
}

// ---- Scripted answers of the translating computer-use families -------------------------
//
// The answers the daemon's OpenAI Responses, Chat Completions and Gemini adapters are
// tested with, one builder per case, so that the SDK selftest can confirm that the
// official clients read the very same shapes. Each returns a scripted answer
// ({status, body}) for "model.script".

export const responsesAnswers = {
  // A reasoning item, a text and one function call.
  call: (callId = 'call_1', name = 'click', args = { x: 10, y: 20 }) => ({
    status: 200,
    body: {
      id: 'resp_1', object: 'response', created_at: 1700000000, model: 'gpt-test', status: 'completed',
      output: [
        { type: 'reasoning', id: 'rs_1', summary: [], encrypted_content: 'gAAAAB' },
        { type: 'message', id: 'msg_1', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: 'Opening the menu.', annotations: [] }] },
        { type: 'function_call', id: 'fc_1', call_id: callId, name, arguments: JSON.stringify(args), status: 'completed' },
      ],
    },
  }),
  refusal: () => ({
    status: 200,
    body: { id: 'resp_2', object: 'response', created_at: 1700000000, model: 'gpt-test', status: 'completed',
      output: [{ type: 'message', id: 'msg_2', role: 'assistant', status: 'completed', content: [{ type: 'refusal', refusal: 'I cannot help with that.' }] }] },
  }),
  incomplete: (reason = 'max_output_tokens') => ({
    status: 200,
    body: { id: 'resp_3', object: 'response', created_at: 1700000000, model: 'gpt-test', status: 'incomplete', incomplete_details: { reason }, output: [] },
  }),
  error: (status = 401) => ({
    status,
    body: { error: { message: 'Incorrect API key provided.', type: 'invalid_request_error', param: null, code: 'invalid_api_key' } },
  }),
};

export const chatAnswers = {
  // Content null and two calls without ids (as some compatible providers send them).
  calls: () => ({
    status: 200,
    body: {
      id: 'chatcmpl-1', object: 'chat.completion', created: 1700000000, model: 'chat-test',
      choices: [{ index: 0, finish_reason: 'tool_calls', logprobs: null, message: { role: 'assistant', content: null, refusal: null,
        tool_calls: [
          { id: '', type: 'function', function: { name: 'screenshot', arguments: '{}' } },
          { id: '', type: 'function', function: { name: 'click', arguments: '{"x":3,"y":4}' } },
        ] } }],
    },
  }),
  refusal: () => ({
    status: 200,
    body: { id: 'chatcmpl-2', object: 'chat.completion', created: 1700000000, model: 'chat-test',
      choices: [{ index: 0, finish_reason: 'stop', logprobs: null, message: { role: 'assistant', content: null, refusal: 'I cannot help with that.' } }] },
  }),
  finish: (reason = 'length') => ({
    status: 200,
    body: { id: 'chatcmpl-3', object: 'chat.completion', created: 1700000000, model: 'chat-test',
      choices: [{ index: 0, finish_reason: reason, logprobs: null, message: { role: 'assistant', content: 'Partial', refusal: null } }] },
  }),
  error: (status = 429) => ({
    status,
    body: { error: { message: 'Rate limit reached.', type: 'requests', param: null, code: 'rate_limit_exceeded' } },
  }),
};

export const geminiAnswers = {
  // A thought, a text, two calls without ids and one with an id.
  calls: () => ({
    status: 200,
    body: {
      candidates: [{ index: 0, finishReason: 'STOP', content: { role: 'model', parts: [
        { text: 'planning', thought: true },
        { text: 'I will look first.' },
        { functionCall: { name: 'screenshot', args: {} }, thoughtSignature: 'c2ln' },
        { functionCall: { name: 'click', args: { x: 5, y: 6 } } },
        { functionCall: { id: 'fc-9', name: 'wait', args: { seconds: 1 } } },
      ] } }],
      usageMetadata: { promptTokenCount: 12, candidatesTokenCount: 8, totalTokenCount: 20 },
      modelVersion: 'gem',
    },
  }),
  blocked: (blockReason = 'SAFETY') => ({ status: 200, body: { promptFeedback: { blockReason } } }),
  finish: (finishReason = 'SAFETY') => ({
    status: 200,
    body: { candidates: [{ index: 0, finishReason, content: { role: 'model', parts: [] } }] },
  }),
  error: (status = 400) => ({
    status,
    body: { error: { code: status, message: 'API key not valid.', status: 'INVALID_ARGUMENT',
      details: [{ '@type': 'type.googleapis.com/google.rpc.ErrorInfo', reason: 'API_KEY_INVALID', domain: 'googleapis.com' }] } },
  }),
};
