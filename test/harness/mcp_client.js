// The official MCP SDK client drives `mossgate-host mcp`: node mcp_client.js BIN DIR.
// Prints one JSON line with what it saw: the negotiated protocol versions (newest, and
// an older client's), the server info, the tool list and whether its input schema
// compiles and validates, a call that the owner's phone answers (window "answer-me"),
// the fifth of five concurrent calls (windows "hold"), the first of them cancelled from
// the client (its room then takes a call the phone answers), and the server's exit code after the client closed its input.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Ajv from 'ajv';

const [bin, dir] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function connectable(version) {
  const transport = new StdioClientTransport({ command: bin, args: ['mcp', '--dir', dir], stderr: 'inherit' });
  const seen = {};
  transport.setProtocolVersion = (v) => { seen.version = v; };
  if (version) {
    // An older client: ask for that version in "initialize".
    const send = transport.send.bind(transport);
    transport.send = (m) => {
      if (m.method === 'initialize') m = { ...m, params: { ...m.params, protocolVersion: version } };
      return send(m);
    };
  }
  const client = new Client({ name: 'mossgate-test', version: '1.0.0' });
  return { transport, client, seen };
}

const out = {};
try {
  const old = connectable('2024-11-05');
  await old.client.connect(old.transport);
  out.oldVersion = old.seen.version;
  await old.client.close();

  const { transport, client, seen } = connectable();
  await client.connect(transport);
  out.version = seen.version;
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  await client.ping();

  const tools = await client.listTools();
  out.tools = tools.tools.map((t) => t.name);
  const ajv = new Ajv({ strict: true });
  const validate = ajv.compile(tools.tools[0].inputSchema);
  out.schema = {
    good: validate({ reason: 'captcha', window: 'x', pid: 1, url: 'https://a', note: 'n', timeout_s: 60 }),
    noReason: validate({ window: 'x' }),
    badReason: validate({ reason: 'phishing' }),
    extra: validate({ reason: 'sso', other: 1 }),
  };

  const answered = await client.callTool({ name: 'request_human', arguments: { reason: 'captcha', window: 'answer-me' } });
  out.answered = { isError: answered.isError, structured: answered.structuredContent, text: answered.content[0].text };

  // Four calls that the phone leaves waiting fill the server's room: a fifth is refused.
  const ac = new AbortController();
  const settled = [];
  const held = [];
  for (let i = 0; i < 4; i++) {
    const opts = i === 0 ? { signal: ac.signal } : undefined;
    held.push(client.callTool({ name: 'request_human', arguments: { reason: 'other', window: 'hold' } }, undefined, opts)
      .then(() => 'resolved', () => 'rejected').finally(() => settled.push(i)));
  }
  await sleep(1000);
  try {
    await client.callTool({ name: 'request_human', arguments: { reason: 'other', window: 'fifth' } }, undefined, { timeout: 10000 });
    out.fifth = 'accepted';
  } catch (e) {
    out.fifth = { code: e.code, message: e.message };
  }
  out.settledBeforeCancel = settled.length;

  // Cancelling the first of them from the client.
  ac.abort('owner unavailable');
  out.cancelled = await held[0];
  await sleep(500);
  const after = await client.callTool({ name: 'request_human', arguments: { reason: 'captcha', window: 'answer-me' } },
    undefined, { timeout: 10000 });
  out.afterCancel = after.structuredContent;

  const proc = transport._process;
  await client.close();
  if (proc && proc.exitCode === null) await new Promise((r) => proc.once('close', r));
  out.exitCode = proc ? proc.exitCode : null;
  await Promise.all(held);
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out) + '\n');
process.exit(0);
