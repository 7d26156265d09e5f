// The request loop of the harness's helper scripts: one JSON request per line on
// standard input, {"op": name, ...}; one JSON reply per line on standard output. An
// unknown op, a failing op or a line that is not JSON answers {"error": text}.
import readline from 'node:readline';

export async function runOp(ops, req) {
  const fn = ops[req.op];
  if (!fn) return { error: `unknown op ${JSON.stringify(req.op)}` };
  try {
    return await fn(req);
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

export async function serveOps(ops) {
  const rl = readline.createInterface({ input: process.stdin, terminal: false });
  for await (const line of rl) {
    if (!line.trim()) continue;
    let reply;
    try {
      reply = await runOp(ops, JSON.parse(line));
    } catch (e) {
      reply = { error: `bad request: ${e.message}` };
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
  }
}
