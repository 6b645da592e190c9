// Feature prints: Base64 text of little-endian binary16 words, L2-normalised, so the cosine
// similarity of two prints is their dot product.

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

// Float32Array of binary16 words (a stored print), or null when a word is not finite.
export function wordsToFloats(bytes) {
  if (!bytes || bytes.length < 2 || bytes.length % 2 !== 0) return null;
  const v = new Float32Array(bytes.length / 2);
  for (let i = 0; i < v.length; i++) {
    const x = halfToFloat(bytes[i * 2] | (bytes[i * 2 + 1] << 8));
    if (!Number.isFinite(x)) return null;
    v[i] = x;
  }
  return v;
}

// The prints of the catalogue packed row by row, one matrix per print length, so that a query
// is a single pass over contiguous memory. Kept up to date one photo at a time: a print that
// goes leaves a free row that the next one takes.
export class PrintIndex {
  constructor() {
    this.groups = new Map(); // length -> { ids: [id or null], rows: Float32Array, free: [row] }
    this.where = new Map(); // id -> { g, r }
    this.version = 0; // bumped by every change, so that answers can be cached
  }

  get size() {
    return this.where.size;
  }

  // Sets the print of `id` (binary16 words, a Float32Array, or null to drop it).
  put(id, print) {
    const v = print instanceof Float32Array ? print : wordsToFloats(print);
    const old = this.where.get(id);
    if (!old && !v) return;
    this.version += 1;
    if (old) {
      if (v && v.length === old.g.d) {
        old.g.rows.set(v, old.r * old.g.d);
        return;
      }
      old.g.ids[old.r] = null;
      old.g.free.push(old.r);
      this.where.delete(id);
    }
    if (!v) return;
    let g = this.groups.get(v.length);
    if (!g) {
      g = { d: v.length, ids: [], rows: new Float32Array(v.length * 64), free: [] };
      this.groups.set(v.length, g);
    }
    let r = g.free.pop();
    if (r === undefined) {
      r = g.ids.length;
      g.ids.push(null);
      if (g.ids.length * g.d > g.rows.length) {
        const grown = new Float32Array(g.rows.length * 2);
        grown.set(g.rows);
        g.rows = grown;
      }
    }
    g.ids[r] = id;
    g.rows.set(v, r * g.d);
    this.where.set(id, { g, r });
  }

  // The `limit` prints most similar to the one of `id`, best first, as [{ id, score }].
  mostSimilar(id, limit) {
    const at = this.where.get(id);
    if (!at) return [];
    const { g, r: self } = at;
    const d = g.d;
    const rows = g.rows;
    const q = rows.slice(self * d, self * d + d);
    const best = [];
    for (let r = 0, off = 0; r < g.ids.length; r++, off += d) {
      if (r === self || g.ids[r] === null) continue;
      let score = 0;
      for (let k = 0; k < d; k++) score += q[k] * rows[off + k];
      if (best.length === limit && score <= best[limit - 1].score) continue;
      let i = best.length < limit ? best.length : limit - 1;
      if (best.length < limit) best.push(null);
      while (i > 0 && best[i - 1].score < score) {
        best[i] = best[i - 1];
        i--;
      }
      best[i] = { r, score };
    }
    return best.map(({ r, score }) => ({ id: g.ids[r], score }));
  }
}
