import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';
import { ERR_POINT, Initiator, generator, generatorString, isk, lvCat, message, sharedK, tags, termCI } from '../lib/cpace.js';
import { ristretto255 } from '@noble/curves/ed25519';

const v = JSON.parse(fs.readFileSync(new URL('../../../pkg/deskhost/codemode/testdata/cpace_ristretto255.json', import.meta.url)));
const h = (s) => Buffer.from(s, 'hex');
const c = v.cpace;

test('the CFRG ristretto255 vector is reproduced', () => {
  const [prs, ci, sid] = [h(c.PRS), h(c.CI), h(c.sid)];
  assert.equal(generatorString(prs, ci, sid).toString('hex'), c.generator_string);
  const g = generator(prs, ci, sid);
  assert.equal(Buffer.from(g.toBytes()).toString('hex'), c.g);
  const Ya = message(h(c.ya), g);
  const Yb = message(h(c.yb), g);
  assert.equal(Ya.toString('hex'), c.Ya);
  assert.equal(Yb.toString('hex'), c.Yb);
  assert.equal(sharedK(h(c.ya), Yb).toString('hex'), c.K);
  assert.equal(sharedK(h(c.yb), Ya).toString('hex'), c.K);
  assert.equal(isk(sid, h(c.K), Ya, h(c.ADa), Yb, h(c.ADb)).toString('hex'), c.ISK_IR);
});

test('the RFC 9496 one-way map', () => {
  for (const [inp, out] of v.one_way_map.vectors) {
    assert.equal(Buffer.from(ristretto255.Point.hashToCurve(h(inp)).toBytes()).toString('hex'), out);
  }
});

test('padding and length prefixes', () => {
  assert.equal(generatorString('ABCD2345', '', '').length, 18 + 9 + 101 + 2);
  assert.equal(generatorString('x'.repeat(108), '', '').length, 18 + 109 + 1 + 2);
  assert.deepEqual([...lvCat(Buffer.alloc(200)).subarray(0, 2)], [0xc8, 0x01]);
  assert.deepEqual([...lvCat(Buffer.alloc(17)).subarray(0, 1)], [17]);
});

test('bad peer messages are refused', () => {
  const Yb = h(c.Yb);
  for (const m of [Yb.subarray(0, 31), Buffer.concat([Yb, Buffer.alloc(1)]), h(c.invalid_Y), h(c.identity)]) {
    assert.throws(() => sharedK(h(c.ya), m), { message: ERR_POINT });
  }
});

test('two initiators agree only with the same code; the channel identifier binds its parts', () => {
  const ci = termCI('dev', Buffer.alloc(65, 4), 'nonce');
  const sid = Buffer.alloc(32, 9);
  const a = new Initiator('K7PQ2M9X', ci, sid);
  const b = new Initiator('K7PQ2M9X', ci, sid);
  const key = (self, peer) => isk(sid, sharedK(self.y, peer.msg), a.msg, new Uint8Array(0), b.msg, new Uint8Array(0));
  const t = tags(key(b, a), a.msg, b.msg);
  assert.deepEqual(a.finish(b.msg, t.host), t.controller);
  const wrong = new Initiator('K7PQ2M9Y', ci, sid);
  assert.throws(() => wrong.finish(b.msg, tags(key(b, wrong), wrong.msg, b.msg).host));
  const base = termCI('dev', Buffer.alloc(65, 4), 'nonce');
  for (const other of [termCI('dev2', Buffer.alloc(65, 4), 'nonce'), termCI('dev', Buffer.alloc(65, 5), 'nonce'), termCI('dev', Buffer.alloc(65, 4), 'nonce2')]) {
    assert.notDeepEqual(other, base);
  }
});
