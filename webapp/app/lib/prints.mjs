// Feature prints: Base64 text of little-endian binary16 words, L2-normalised, so the cosine
// similarity of two prints is their dot product.
import fs from 'node:fs';
import { promisify } from 'node:util';

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

export function halfToFloat(h) {
  const sign = h & 0x8000 ? -1 : 1;
  const exp = (h >> 10) & 0x1f;
  const frac = h & 0x3ff;
  if (exp === 0) return sign * frac * 2 ** -24;
  if (exp === 31) return frac ? NaN : sign * Infinity;
  return sign * (1 + frac / 1024) * 2 ** (exp - 15);
}

// Float32Array of the print, or null when the text is not a usable print.
export function decodePrint(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length % 4 !== 0 || !BASE64.test(text)) return null;
  const bytes = Buffer.from(text, 'base64');
  if (bytes.length < 2 || bytes.length % 2 !== 0) return null;
  const v = new Float32Array(bytes.length / 2);
  for (let i = 0; i < v.length; i++) {
    const x = halfToFloat(bytes.readUInt16LE(i * 2));
    if (!Number.isFinite(x)) return null;
    v[i] = x;
  }
  return v;
}

// The binary16 words of a print given as Base64 text, or null when it is not a usable print.
export function printBytes(text) {
  return decodePrint(text) ? Buffer.from(text, 'base64') : null;
}

// The dot product of a query with every row of a matrix of 8-bit values, in WebAssembly with
// 128-bit SIMD (several times faster than the same loop in JavaScript):
//   scores(query, rows, strideBytes, n, out)   addresses in bytes, rows padded to 16 values,
//                                              out[r] an i32: the sum of products
// Written out here as bytes; the text form, for reading:
//   (func (param $q $rows $stride $n $out i32) (local $r $k $row i32) (local $acc $a $b v128)
//     row = rows
//     loop while r < n:  acc = 0
//                        loop while k < stride:  a = load(q + k);  b = load(row + k)
//                          acc += i32x4.dot_i16x8_s(extend_low_s(a), extend_low_s(b))
//                               + i32x4.dot_i16x8_s(extend_high_s(a), extend_high_s(b));  k += 16
//                        out[r] = acc[0] + acc[1] + acc[2] + acc[3];  row += stride;  r += 1)
const DOT_WASM = (() => {
  const leb = (n) => {
    const out = [];
    do {
      let b = n & 0x7f;
      n >>>= 7;
      if (n) b |= 0x80;
      out.push(b);
    } while (n);
    return out;
  };
  const section = (id, bytes) => [id, ...leb(bytes.length), ...bytes];
  const name = (text) => [text.length, ...Buffer.from(text)];
  const get = (i) => [0x20, i];
  const set = (i) => [0x21, i];
  const SIMD = 0xfd;
  const lane = (i) => [...get(8), SIMD, 0x1b, i];
  const LOW = [SIMD, 0x87, 0x01]; // i16x8.extend_low_i8x16_s
  const HIGH = [SIMD, 0x88, 0x01]; // i16x8.extend_high_i8x16_s
  const DOT = [SIMD, 0xba, 0x01]; // i32x4.dot_i16x8_s
  const ADD = [SIMD, 0xae, 0x01]; // i32x4.add
  const body = [
    0x02, 0x03, 0x7f, 0x03, 0x7b, // locals 5..7 i32, 8..10 v128
    ...get(1), ...set(7),
    0x02, 0x40, 0x03, 0x40, // block, loop: the rows
    ...get(5), ...get(3), 0x4f, 0x0d, 1,
    0x41, 0, SIMD, 0x11, ...set(8),
    0x41, 0, ...set(6),
    0x02, 0x40, 0x03, 0x40, // block, loop: sixteen values at a time
    ...get(6), ...get(2), 0x4f, 0x0d, 1,
    ...get(0), ...get(6), 0x6a, SIMD, 0x00, 0, 0, ...set(9),
    ...get(7), ...get(6), 0x6a, SIMD, 0x00, 0, 0, ...set(10),
    ...get(8),
    ...get(9), ...LOW, ...get(10), ...LOW, ...DOT, ...ADD,
    ...get(9), ...HIGH, ...get(10), ...HIGH, ...DOT, ...ADD,
    ...set(8),
    ...get(6), 0x41, 16, 0x6a, ...set(6),
    0x0c, 0, 0x0b, 0x0b,
    ...get(4), ...get(5), 0x41, 2, 0x74, 0x6a,
    ...lane(0), ...lane(1), 0x6a, ...lane(2), 0x6a, ...lane(3), 0x6a,
    0x36, 2, 0,
    ...get(7), ...get(2), 0x6a, ...set(7),
    ...get(5), 0x41, 1, 0x6a, ...set(5),
    0x0c, 0, 0x0b, 0x0b,
    0x0b,
  ];
  return new WebAssembly.Module(Uint8Array.from([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
    ...section(1, [1, 0x60, 5, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0]),
    ...section(3, [1, 0]),
    ...section(5, [1, 0, 1]),
    ...section(7, [2, ...name('scores'), 0, 0, ...name('mem'), 2, 0]),
    ...section(10, [1, ...leb(body.length), ...body]),
  ]));
})();

const PAGE = 65536;
let floats = null;
function floatTable() {
  if (!floats) {
    floats = new Float32Array(65536);
    for (let h = 0; h < 65536; h++) floats[h] = halfToFloat(h);
  }
  return floats;
}

// The binary16 words of a stored print (little-endian, as this machine), or null when it is
// not one or a word is not a finite number.
function printWords(bytes) {
  if (!bytes || bytes.length < 2 || bytes.length % 2 !== 0) return null;
  const words = bytes.byteOffset % 2 === 0
    ? new Uint16Array(bytes.buffer, bytes.byteOffset, bytes.length / 2)
    : new Uint16Array(Uint8Array.from(bytes).buffer);
  for (let i = 0; i < words.length; i++) if ((words[i] & 0x7c00) === 0x7c00) return null;
  return words;
}

// A row holds a print as 8-bit steps of its own largest value (a scale per row): within half a
// step of the print, close enough that the order of similar photos is the same but for near
// ties, in a quarter of the memory of floats (a query reads a quarter of the bytes, too). A sum
// of products of two rows fits 32 bits for prints of up to 133,000 values.
const STEPS = 127;

// Writes print `v` (a Float32Array, or a Uint16Array of binary16 words) into `row` (zeroed,
// at least as long) as steps, and returns the row's scale: the value of one step.
function quantize(v, row) {
  if (v instanceof Uint16Array) {
    // Binary16 magnitudes are in the order of their bits: the largest is found without them.
    let topBits = 0;
    for (let k = 0; k < v.length; k++) topBits = Math.max(topBits, v[k] & 0x7fff);
    const table = floatTable();
    const top = table[topBits];
    if (top === 0) return 0;
    const per = STEPS / top;
    for (let k = 0; k < v.length; k++) row[k] = Math.round(table[v[k]] * per);
    return top / STEPS;
  }
  let top = 0;
  for (let k = 0; k < v.length; k++) top = Math.max(top, Math.abs(v[k]));
  if (top === 0) return 0;
  const per = STEPS / top;
  for (let k = 0; k < v.length; k++) row[k] = Math.round(v[k] * per);
  return top / STEPS;
}

const strideOf = (d) => Math.ceil(d / 16) * 16;
const CACHE_MAGIC = 'VLPRINT3';

// What a file that PrintIndex.writeTo made holds: { stamp, groups: [{ d, rows, idsAt,
// idsBytes, at }] }, read from its small header only (the ids of a large index take a while to
// read: readIndexRows does); null when it is not such a file.
export function readIndexHead(fd) {
  const top = Buffer.alloc(12);
  if (readAll(fd, top, 0) < 12 || top.toString('latin1', 0, 8) !== CACHE_MAGIC) return null;
  const head = Buffer.alloc(top.readUInt32LE(8));
  if (readAll(fd, head, 12) < head.length) return null;
  const { stamp, groups } = JSON.parse(head.toString('utf8'));
  let at = 12 + head.length;
  const out = [];
  for (const { d, rows, idsBytes } of groups) {
    if (![d, rows, idsBytes].every((n) => Number.isInteger(n) && n >= 0) || d < 1) return null;
    out.push({ d, rows, idsAt: at, idsBytes, at: at + idsBytes });
    at += idsBytes + rows * (strideOf(d) + 4);
  }
  if (fs.fstatSync(fd).size !== at) return null;
  return { stamp, groups: out };
}

// Reads the ids and rows of those groups a chunk at a time, without holding this thread: each
// chunk goes to emit(d, ids, rows, scales) as PrintPacker gives them (ids null for free rows).
export async function readIndexRows(fd, groups, chunkRows, emit) {
  const read = promisify(fs.read);
  const fill = async (buf, length, position) => {
    for (let got = 0; got < length;) {
      const { bytesRead } = await read(fd, buf, got, length - got, position + got);
      if (bytesRead === 0) throw new Error('the file ends early');
      got += bytesRead;
    }
  };
  for (const { d, rows, idsAt, idsBytes, at } of groups) {
    const text = Buffer.alloc(idsBytes);
    await fill(text, idsBytes, idsAt);
    // The ids of each chunk are cut from the text as it comes: all of a million at once would
    // hold this thread for a good part of a second.
    let pos = 0;
    const idsOf = (n, last) => {
      let end = pos;
      for (let k = 0; k < n - 1; k++) {
        end = text.indexOf(10, end) + 1;
        if (end === 0) throw new Error('the ids do not match the rows');
      }
      const nl = text.indexOf(10, end);
      if ((nl < 0) !== last) throw new Error('the ids do not match the rows');
      const ids = text.toString('latin1', pos, last ? text.length : nl).split('\n').map((id) => id || null);
      pos = nl + 1;
      return ids;
    };
    const stride = strideOf(d);
    const scalesAt = at + rows * stride;
    const chunk = Math.min(chunkRows, rows);
    const buf = Buffer.alloc(chunk * (stride + 4));
    const scaleBytes = buf.subarray(chunk * stride);
    for (let r = 0; r < rows; r += chunkRows) {
      const n = Math.min(chunkRows, rows - r);
      await fill(buf, n * stride, at + r * stride);
      await fill(scaleBytes, n * 4, scalesAt + r * 4);
      emit(d, idsOf(n, r + n === rows), new Int8Array(buf.buffer, buf.byteOffset, n * stride),
        new Float32Array(buf.buffer, buf.byteOffset + chunk * stride, n));
    }
  }
}

function writeAll(fd, bytes) {
  for (let off = 0; off < bytes.length;) off += fs.writeSync(fd, bytes, off, bytes.length - off);
}

// Bytes read into `into` from `position` on, until it is full or the file ends.
function readAll(fd, into, position) {
  let got = 0;
  while (got < into.length) {
    const n = fs.readSync(fd, into, got, into.length - got, position + got);
    if (n === 0) break;
    got += n;
  }
  return got;
}

// Bytes for a chunk of `chunkRows` packed rows of length d: the rows, then their scales.
export const chunkBytes = (chunkRows, d) => chunkRows * (strideOf(d) + 4);

// Turns stored prints into the index's rows (8-bit steps padded to a multiple of sixteen, and a
// scale each) in chunks of up to `chunkRows` rows of one length, handed to
// `emit(d, ids, rows, scales)`: rows an Int8Array of ids.length rows, scales a Float32Array, both
// views of one buffer. Done away from the index (in a worker thread), so that filling the index
// is a copy of memory. `alloc(bytes)` gives a zeroed ArrayBuffer for a chunk.
export class PrintPacker {
  constructor(chunkRows, emit, alloc = (n) => new ArrayBuffer(n)) {
    this.chunkRows = chunkRows;
    this.emit = emit;
    this.alloc = alloc;
    this.open = new Map(); // d -> { ids, rows, scales }
  }

  add(id, blob) {
    const words = printWords(blob);
    if (!words) return;
    const d = words.length;
    const stride = strideOf(d);
    let c = this.open.get(d);
    if (!c) {
      const buf = this.alloc(chunkBytes(this.chunkRows, d));
      c = { ids: [], rows: new Int8Array(buf, 0, this.chunkRows * stride), scales: new Float32Array(buf, this.chunkRows * stride, this.chunkRows) };
      this.open.set(d, c);
    }
    const r = c.ids.length;
    c.scales[r] = quantize(words, c.rows.subarray(r * stride, (r + 1) * stride));
    c.ids.push(id);
    if (c.ids.length === this.chunkRows) {
      this.open.delete(d);
      this.emit(d, c.ids, c.rows, c.scales);
    }
  }

  end() {
    for (const [d, c] of this.open) this.emit(d, c.ids, c.rows.subarray(0, c.ids.length * strideOf(d)), c.scales.subarray(0, c.ids.length));
    this.open.clear();
  }
}

// The prints of one length: a query slot, then the rows, then room for the sums of products,
// all in the memory of one WebAssembly instance, which grows as rows are added; the rows'
// scales beside it.
class Matrix {
  constructor(d) {
    this.d = d;
    this.stride = strideOf(d); // values (bytes) a row; the padding stays zero
    this.ids = []; // row -> id, null for a free row
    this.free = [];
    this.scale = new Float32Array(1024);
    const { exports } = new WebAssembly.Instance(DOT_WASM);
    this.scores = exports.scores;
    this.mem = exports.mem;
    this.i8 = new Int8Array(this.mem.buffer);
  }

  // Room for n rows: the query, the rows and their sums; and for their scales.
  #fit(n) {
    const bytes = (1 + n) * this.stride + n * 4;
    const pages = Math.ceil(bytes / PAGE);
    const have = this.mem.buffer.byteLength / PAGE;
    if (pages > have) {
      this.mem.grow(Math.max(pages - have, Math.ceil(have / 2))); // by half again, at least
      this.i8 = new Int8Array(this.mem.buffer);
    }
    if (n > this.scale.length) {
      const more = new Float32Array(Math.max(n, Math.ceil(this.scale.length * 1.5)));
      more.set(this.scale);
      this.scale = more;
    }
  }

  add(id, v, scale) {
    let r = this.free.pop();
    if (r === undefined) {
      r = this.ids.length;
      this.#fit(r + 1);
      this.ids.push(null);
    }
    this.ids[r] = id;
    this.write(r, v, scale);
    return r;
  }

  // Room for `more` rows beyond those there, made at once rather than by growing bit by bit.
  reserve(more) {
    this.#fit(this.ids.length + more);
  }

  // v: a Float32Array, a Uint16Array of binary16 words (a stored print), or an Int8Array
  // already in the row's own form with its `scale` (from a PrintPacker).
  write(r, v, scale) {
    const at = this.stride * (1 + r);
    const row = this.i8.subarray(at, at + this.stride);
    if (v instanceof Int8Array) {
      row.set(v);
      this.scale[r] = scale;
      return;
    }
    row.fill(0);
    this.scale[r] = quantize(v, row);
  }

  // Rows packed one after the other, for new ids, at the end: returns the first row.
  addRows(ids, rows, scales) {
    const first = this.ids.length;
    this.#fit(first + ids.length);
    this.i8.set(rows, this.stride * (1 + first));
    this.scale.set(scales, first);
    for (const id of ids) this.ids.push(id);
    return first;
  }

  // The bytes of the rows and of their scales, as they lie in memory (views).
  rowBytes() {
    return new Uint8Array(this.mem.buffer, this.stride, this.ids.length * this.stride);
  }

  scaleBytes() {
    return new Uint8Array(this.scale.buffer, 0, this.ids.length * 4);
  }

  remove(r) {
    this.ids[r] = null;
    this.i8.fill(0, this.stride * (1 + r), this.stride * (2 + r));
    this.scale[r] = 0;
    this.free.push(r);
  }

  // Sums of products (in steps) of every row with row `self`, as a view that the next query
  // overwrites.
  scoresOf(self) {
    const s = this.stride;
    const n = this.ids.length;
    this.i8.copyWithin(0, s * (1 + self), s * (2 + self));
    const out = (1 + n) * s;
    this.scores(0, s, s, n, out);
    return new Int32Array(this.mem.buffer, out, n);
  }
}

// The prints of the catalogue packed row by row, one matrix per print length, so that a query
// is a single pass over contiguous memory. Kept up to date one photo at a time: a print that
// goes leaves a free row that the next one takes.
export class PrintIndex {
  constructor() {
    this.groups = new Map(); // length -> Matrix
    this.where = new Map(); // id -> { g, r }
    this.version = 0; // bumped by every change, so that answers can be cached
  }

  get size() {
    return this.where.size;
  }

  // The index in a file, to be read back as it is: `fd` open for writing, `stamp` any JSON value
  // that says what it was made from. Layout: "VLPRINT3", the length of a JSON header (u32 LE),
  // the header { stamp, groups: [{ d, rows, idsBytes }] }, then for each group its ids (one a
  // line, an empty line for a free row; ids are letters and digits), its rows and their scales
  // (f32, as this machine).
  writeTo(fd, stamp) {
    const groups = [...this.groups.values()].map((g) => ({ g, ids: Buffer.from(g.ids.map((id) => id ?? '').join('\n'), 'latin1') }));
    const head = Buffer.from(JSON.stringify({
      stamp, groups: groups.map(({ g, ids }) => ({ d: g.d, rows: g.ids.length, idsBytes: ids.length })),
    }));
    const len = Buffer.alloc(4);
    len.writeUInt32LE(head.length);
    writeAll(fd, Buffer.concat([Buffer.from(CACHE_MAGIC), len, head]));
    for (const { g, ids } of groups) {
      writeAll(fd, ids);
      writeAll(fd, g.rowBytes());
      writeAll(fd, g.scaleBytes());
    }
  }

  // Bytes that writeTo writes for the rows.
  get bytes() {
    let n = 0;
    for (const g of this.groups.values()) n += g.ids.length * (g.stride + 4);
    return n;
  }

  #group(d) {
    let g = this.groups.get(d);
    if (!g) {
      g = new Matrix(d);
      this.groups.set(d, g);
    }
    return g;
  }

  // Sets the print of `id` (binary16 words, a Float32Array, or null to drop it).
  put(id, print) {
    const v = print instanceof Float32Array ? print : printWords(print);
    const d = v?.length;
    const old = this.where.get(id);
    if (!old && !v) return;
    this.version += 1;
    if (old) {
      if (v && d === old.g.d) {
        old.g.write(old.r, v);
        return;
      }
      old.g.remove(old.r);
      this.where.delete(id);
    }
    if (!v) return;
    const g = this.#group(d);
    this.where.set(id, { g, r: g.add(id, v) });
  }

  // Sets the prints of `ids` from rows packed by a PrintPacker for length `d` (`rows`, an
  // Int8Array of ids.length rows, with their `scales`), except those of the ids for which
  // `skip` is true.
  putPacked(d, ids, rows, scales, skip = () => false) {
    const stride = strideOf(d);
    const g = this.#group(d);
    g.reserve(ids.length);
    this.version += 1;
    // Usually none of them is there yet: the rows then go in with one copy.
    if (!ids.some((id) => skip(id) || this.where.has(id))) {
      const first = g.addRows(ids, rows, scales);
      for (let k = 0; k < ids.length; k++) this.where.set(ids[k], { g, r: first + k });
      return;
    }
    for (let k = 0; k < ids.length; k++) {
      const id = ids[k];
      if (skip(id)) continue;
      const row = rows.subarray(k * stride, (k + 1) * stride);
      const old = this.where.get(id);
      if (old && old.g === g) {
        g.write(old.r, row, scales[k]);
        continue;
      }
      if (old) old.g.remove(old.r);
      this.where.set(id, { g, r: g.add(id, row, scales[k]) });
    }
  }

  // The `limit` prints most similar to the one of `id`, best first, as [{ id, score }].
  mostSimilar(id, limit) {
    const at = this.where.get(id);
    if (!at) return [];
    const { g, r: self } = at;
    const sums = g.scoresOf(self);
    const scale = g.scale;
    const best = [];
    for (let r = 0; r < sums.length; r++) {
      const score = sums[r] * scale[r];
      if (best.length === limit && score <= best[limit - 1].score) continue;
      if (r === self || g.ids[r] === null) continue;
      let i = best.length < limit ? best.length : limit - 1;
      if (best.length < limit) best.push(null);
      while (i > 0 && best[i - 1].score < score) {
        best[i] = best[i - 1];
        i--;
      }
      best[i] = { r, score };
    }
    const own = scale[self];
    return best.map(({ r, score }) => ({ id: g.ids[r], score: score * own }));
  }
}

// How many more photos than asked for the index looks at, to put them in order by the prints
// themselves: its steps decide which photos come near, the stored prints their order.
export const rerankPool = (limit) => Math.max(limit * 4, limit + 32);

// `candidates` ([{ id, score }] from mostSimilar) in the order of their stored prints' own
// products with `own` (binary16 words, as stored), best first, the first `limit` of them;
// printOf(id) gives a candidate's stored print. Scores are those products.
export function rerank(own, candidates, printOf, limit) {
  const q = printWords(own);
  if (!q) return candidates.slice(0, limit);
  const table = floatTable();
  const query = Float64Array.from(q, (w) => table[w]);
  const out = [];
  for (const c of candidates) {
    const v = printWords(printOf(c.id));
    if (!v || v.length !== q.length) continue;
    let score = 0;
    for (let k = 0; k < v.length; k++) score += query[k] * table[v[k]];
    out.push({ id: c.id, score });
  }
  return out.sort((a, b) => b.score - a.score).slice(0, limit);
}
