// Type-checks the Messages request bodies that the fake model server dumped
// (FAKE_MODEL_DUMP: one {"path", "body"} line per request) against the SDK's
// MessageCreateParamsNonStreaming with tsc --noEmit.
//
// The members that the SDK's types do not know yet are on an allow-list and removed
// before the check: tools of type "computer_toolset_20260801", "toolset_name" on
// content blocks and the top-level "output_config". A member whose name starts with
// "x_" must never reach the provider and fails the check wherever it stands.
//
//   node anthropic_types.js DUMP
// The last line of standard output says how it went: "PASS ...", "FAIL ..." or "SKIP ..."
// (the SDK or TypeScript is not installed); the exit code is 0, 1 or 77 to match.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const tsc = path.join(here, 'node_modules', 'typescript', 'bin', 'tsc');
const sdk = path.join(here, 'node_modules', '@anthropic-ai', 'sdk', 'package.json');

const INVENTED_TOOLS = new Set(['computer_toolset_20260801']);

function findX(v, where, out) {
  if (Array.isArray(v)) v.forEach((e, i) => findX(e, `${where}[${i}]`, out));
  else if (v && typeof v === 'object') {
    for (const [k, e] of Object.entries(v)) {
      if (k.startsWith('x_')) out.push(`${where}.${k}`);
      findX(e, `${where}.${k}`, out);
    }
  }
  return out;
}

function stripBlocks(content) {
  if (!Array.isArray(content)) return content;
  return content.map((b) => {
    if (!b || typeof b !== 'object') return b;
    const { toolset_name: _t, ...rest } = b;
    if (Array.isArray(rest.content)) rest.content = stripBlocks(rest.content);
    return rest;
  });
}

export function allowListed(body) {
  const { output_config: _o, ...rest } = body;
  if (Array.isArray(rest.tools)) rest.tools = rest.tools.filter((t) => !INVENTED_TOOLS.has(t?.type));
  if (Array.isArray(rest.messages)) rest.messages = rest.messages.map((m) => ({ ...m, content: stripBlocks(m.content) }));
  return rest;
}

function main() {
  const dump = process.argv[2];
  if (!dump) {
    console.log('FAIL usage: node anthropic_types.js DUMP');
    return 1;
  }
  const bodies = fs
    .readFileSync(dump, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((r) => r.path.endsWith('/v1/messages'))
    .map((r) => r.body);
  if (bodies.length === 0) {
    console.log(`FAIL no Messages bodies in ${dump}`);
    return 1;
  }
  const xs = bodies.flatMap((b, i) => findX(b, `body[${i}]`, []));
  if (xs.length) {
    console.log(`FAIL members that must not reach the provider: ${xs.join(', ')}`);
    return 1;
  }
  if (!fs.existsSync(tsc) || !fs.existsSync(sdk)) {
    console.log('SKIP typescript or @anthropic-ai/sdk is not installed (npm ci in test/harness)');
    return 77;
  }
  // A folder of its own under the system's temporary folder (the harness may not be
  // writable by the test user), finding the harness's packages through a link.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mg-typecheck-'));
  try {
    fs.symlinkSync(path.join(here, 'node_modules'), path.join(dir, 'node_modules'), 'dir');
    const literal = JSON.stringify(bodies.map(allowListed), null, 1);
    fs.writeFileSync(
      path.join(dir, 'bodies.ts'),
      `import type { MessageCreateParamsNonStreaming } from '@anthropic-ai/sdk/resources/messages';\n` +
        `export const bodies: MessageCreateParamsNonStreaming[] = ${literal};\n`,
    );
    fs.writeFileSync(
      path.join(dir, 'tsconfig.json'),
      JSON.stringify({
        compilerOptions: { strict: true, noEmit: true, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext', skipLibCheck: true, types: [] },
        files: ['bodies.ts'],
      }),
    );
    const r = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join(dir, 'tsconfig.json')], { encoding: 'utf8' });
    if (r.status !== 0) {
      process.stdout.write(r.stdout + r.stderr);
      console.log('FAIL the bodies do not match MessageCreateParamsNonStreaming');
      return 1;
    }
    console.log(`PASS ${bodies.length} bodies match MessageCreateParamsNonStreaming`);
    return 0;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) process.exit(main());
