// Terminal frames as a controller writes and reads them.
//
// A frame is an 18-byte little-endian header ("M" "T", version 1, type, flags, reserved
// 0, session u32, seq u32, length u32) and a payload of at most 65518 bytes.

export const HEADER_SIZE = 18;
export const MAX_PAYLOAD = 65518;
export const MAX_FRAME = HEADER_SIZE + MAX_PAYLOAD;
export const MAX_BACKLOG = 262144;

export const T = Object.freeze({
  OPEN: 1,
  ATTACH: 2,
  DATA: 3,
  RESIZE: 4,
  CLOSE: 5,
  LIST: 6,
  ACK: 7,
  ERROR: 8,
  PING: 9,
  FILE: 10,
  EXEC: 11,
  ATTN: 12,
});

export const F = Object.freeze({ MORE: 0x01, DETACH: 0x02, VALUE: 0x04, PONG: 0x08, GAP: 0x10 });

const ALLOWED_FLAGS = [0, 0, 0, 0x11, 0, 0x02, 0x01, 0x04, 0, 0x08, 0, 0, 0];

export const CLOSE_REASONS = ['exited', 'killed', 'taken_over', 'idle', 'detached', 'host_stopping'];
export const CAPS_PING = 'mossgate-caps:v1';

// One encoded frame (Buffer); throws on a bad type, flag or payload length.
export function encodeFrame(type, flags, session, seq, payload = Buffer.alloc(0)) {
  const p = Buffer.from(payload);
  if (!(type >= 1 && type <= 12)) throw new Error(`frame: bad type ${type}`);
  if (flags & ~ALLOWED_FLAGS[type]) throw new Error(`frame: flags ${flags} not allowed on type ${type}`);
  if (p.length > MAX_PAYLOAD) throw new Error('frame: payload too long');
  const h = Buffer.alloc(HEADER_SIZE);
  h[0] = 0x4d;
  h[1] = 0x54;
  h[2] = 1;
  h[3] = type;
  h[4] = flags;
  h[5] = 0;
  h.writeUInt32LE(session >>> 0, 6);
  h.writeUInt32LE(seq >>> 0, 10);
  h.writeUInt32LE(p.length, 14);
  return Buffer.concat([h, p]);
}

// Checks the header bytes held so far; returns an error word or ''.
function headerError(buf) {
  if (buf.length > 0 && buf[0] !== 0x4d) return 'magic';
  if (buf.length > 1 && buf[1] !== 0x54) return 'magic';
  if (buf.length > 2 && buf[2] !== 1) return 'version';
  if (buf.length > 3 && !(buf[3] >= 1 && buf[3] <= 12)) return 'type';
  if (buf.length > 4 && buf[4] & ~ALLOWED_FLAGS[buf[3]]) return 'flags';
  if (buf.length > 5 && buf[5] !== 0) return 'reserved';
  if (buf.length >= HEADER_SIZE && buf.readUInt32LE(14) > MAX_PAYLOAD) return 'length';
  return '';
}

// An incremental parser of a byte stream of frames. next() returns a frame, null when
// more bytes are needed, or throws a FrameError whose word is the protocol error word;
// an error is final.
export class FrameError extends Error {
  constructor(word) {
    super(`frame: ${word}`);
    this.word = word;
  }
}

export class FrameParser {
  constructor() {
    this.buf = Buffer.alloc(0);
    this.err = '';
  }

  feed(bytes) {
    if (this.err) return;
    if (this.buf.length + bytes.length > MAX_BACKLOG) {
      this.err = 'backlog';
      return;
    }
    this.buf = Buffer.concat([this.buf, Buffer.from(bytes)]);
  }

  next() {
    if (this.err) throw new FrameError(this.err);
    if (this.buf.length === 0) return null;
    const word = headerError(this.buf);
    if (word) {
      this.err = word;
      throw new FrameError(word);
    }
    if (this.buf.length < HEADER_SIZE) return null;
    const len = this.buf.readUInt32LE(14);
    if (this.buf.length < HEADER_SIZE + len) return null;
    const frame = {
      type: this.buf[3],
      flags: this.buf[4],
      session: this.buf.readUInt32LE(6),
      seq: this.buf.readUInt32LE(10),
      payload: Buffer.from(this.buf.subarray(HEADER_SIZE, HEADER_SIZE + len)),
    };
    this.buf = Buffer.from(this.buf.subarray(HEADER_SIZE + len));
    return frame;
  }
}

// Exactly one valid frame in a record, or null.
export function singleFrame(record) {
  const r = Buffer.from(record);
  if (r.length > MAX_FRAME || r.length < HEADER_SIZE) return null;
  if (headerError(r)) return null;
  if (r.readUInt32LE(14) !== r.length - HEADER_SIZE) return null;
  return {
    type: r[3],
    flags: r[4],
    session: r.readUInt32LE(6),
    seq: r.readUInt32LE(10),
    payload: Buffer.from(r.subarray(HEADER_SIZE)),
  };
}

// A little-endian reader over one payload with a sticky short flag.
export class Reader {
  constructor(buf) {
    this.buf = Buffer.from(buf);
    this.off = 0;
    this.short = false;
  }
  take(n) {
    if (this.short || this.off + n > this.buf.length) {
      this.short = true;
      return null;
    }
    const b = this.buf.subarray(this.off, this.off + n);
    this.off += n;
    return b;
  }
  u8() {
    const b = this.take(1);
    return b ? b[0] : 0;
  }
  u16() {
    const b = this.take(2);
    return b ? b.readUInt16LE(0) : 0;
  }
  u32() {
    const b = this.take(4);
    return b ? b.readUInt32LE(0) : 0;
  }
  u64() {
    const b = this.take(8);
    return b ? b.readBigUInt64LE(0) : 0n;
  }
  str8() {
    const b = this.take(this.u8());
    return b ? b.toString('utf8') : '';
  }
  rest() {
    const b = this.buf.subarray(this.off);
    this.off = this.buf.length;
    return b;
  }
  // True when every read succeeded and nothing is left.
  done() {
    return !this.short && this.off === this.buf.length;
  }
}

const u16 = (v) => {
  const b = Buffer.alloc(2);
  b.writeUInt16LE(v);
  return b;
};
const u32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v >>> 0);
  return b;
};
const u64 = (v) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(v));
  return b;
};
const str8 = (s) => {
  const b = Buffer.from(s, 'utf8');
  if (b.length > 255) throw new Error('str8 too long');
  return Buffer.concat([Buffer.from([b.length]), b]);
};

export const payloads = {
  open: (name, cols, rows, mode = 0) => Buffer.concat([u16(cols), u16(rows), Buffer.from([mode]), str8(name)]),
  attach: (name) => str8(name),
  size: (cols, rows) => Buffer.concat([u16(cols), u16(rows)]),
  flowAck: (count) => u64(count),
};

export function decodeAckReply(p) {
  const r = new Reader(p);
  const v = { requestSeq: r.u32(), value: r.u32() };
  return r.done() ? v : null;
}

export function decodeCloseNote(p) {
  const r = new Reader(p);
  const v = { reason: r.u8(), exitCode: r.u32() };
  if (!r.done() || v.reason > 5) return null;
  return { ...v, word: CLOSE_REASONS[v.reason] };
}

export function decodeError(p) {
  const r = new Reader(p);
  const requestSeq = r.u32();
  const code = r.u16();
  if (r.short) return null;
  return { requestSeq, code, text: r.rest().toString('utf8') };
}

export function decodeFlowAck(p) {
  const r = new Reader(p);
  const count = r.u64();
  return r.done() ? count : null;
}

export function decodeList(p) {
  const r = new Reader(p);
  const n = r.u16();
  const out = [];
  for (let i = 0; i < n && !r.short; i++) {
    out.push({
      id: r.u32(),
      name: r.str8(),
      exited: r.u8() === 1,
      attached: r.u8() === 1,
      cols: r.u16(),
      rows: r.u16(),
      createdMs: Number(r.u64()),
      bytesOut: Number(r.u64()),
    });
  }
  return r.done() ? out : null;
}
