import assert from 'node:assert/strict';
import test from 'node:test';
import { F, FrameError, FrameParser, T, decodeCloseNote, decodeList, encodeFrame, payloads, singleFrame } from '../lib/frames.js';

test('a frame arriving one byte at a time comes out whole at its last byte', () => {
  const f = encodeFrame(T.DATA, F.MORE | F.GAP, 7, 3, Buffer.from('hello'));
  const p = new FrameParser();
  for (let i = 0; i < f.length - 1; i++) {
    p.feed(f.subarray(i, i + 1));
    assert.equal(p.next(), null);
  }
  p.feed(f.subarray(f.length - 1));
  const got = p.next();
  assert.deepEqual({ ...got, payload: got.payload.toString() }, { type: 3, flags: 0x11, session: 7, seq: 3, payload: 'hello' });
  assert.equal(p.next(), null);
});

test('header errors are found as soon as their byte arrives and stay', () => {
  const cases = [
    [Buffer.from([0x4e]), 'magic'],
    [Buffer.from([0x4d, 0x54, 2]), 'version'],
    [Buffer.from([0x4d, 0x54, 1, 13]), 'type'],
    [Buffer.from([0x4d, 0x54, 1, 3, 0x02]), 'flags'],
    [Buffer.from([0x4d, 0x54, 1, 10, 0x01]), 'flags'],
    [Buffer.from([0x4d, 0x54, 1, 3, 0, 1]), 'reserved'],
  ];
  for (const [bytes, word] of cases) {
    const p = new FrameParser();
    p.feed(bytes);
    assert.throws(() => p.next(), (e) => e instanceof FrameError && e.word === word);
    assert.throws(() => p.next(), (e) => e.word === word);
  }
  const long = encodeFrame(T.DATA, 0, 1, 1, Buffer.alloc(0));
  long.writeUInt32LE(65519, 14);
  const p = new FrameParser();
  p.feed(long);
  assert.throws(() => p.next(), (e) => e.word === 'length');
});

test('limits of frames and records', () => {
  assert.equal(encodeFrame(T.DATA, 0, 1, 1, Buffer.alloc(65518)).length, 65536);
  assert.throws(() => encodeFrame(T.DATA, 0, 1, 1, Buffer.alloc(65519)));
  assert.throws(() => encodeFrame(T.OPEN, F.MORE, 0, 1));
  const one = encodeFrame(T.LIST, 0, 0, 1);
  assert.ok(singleFrame(one));
  assert.equal(singleFrame(Buffer.concat([one, Buffer.from([0])])), null);
  assert.equal(singleFrame(Buffer.concat([one, one])), null);
  const p = new FrameParser();
  p.feed(Buffer.alloc(262144, 0x4d));
  p.feed(Buffer.from([0x4d]));
  assert.throws(() => p.next(), (e) => e.word === 'backlog');
});

test('payload layouts', () => {
  assert.deepEqual([...payloads.open('ab', 80, 24)], [80, 0, 24, 0, 0, 2, 0x61, 0x62]);
  assert.deepEqual(decodeCloseNote(Buffer.from([2, 0, 0, 0, 0])), { reason: 2, exitCode: 0, word: 'taken_over' });
  assert.equal(decodeCloseNote(Buffer.from([6, 0, 0, 0, 0])), null);
  assert.deepEqual(decodeList(Buffer.from([0, 0])), []);
  assert.equal(decodeList(Buffer.from([1, 0])), null);
});
