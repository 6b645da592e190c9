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

// The `limit` prints most similar to the one of a photo, best first, as [{ id, score }].
// The prints of the catalogue are packed row by row, one matrix per print length, so that a
// query is a single pass over contiguous memory. Rebuilt only when the prints have changed.
export class PrintIndex {
  constructor() {
    this.version = -1;
    this.groups = new Map(); // length -> { ids, rows: Float32Array, row: Map id -> index }
  }

  mostSimilar(vectors, version, id, limit) {
    if (version !== this.version) this.#rebuild(vectors, version);
    const q = vectors.get(id);
    const g = q && this.groups.get(q.length);
    if (!g) return [];
    const d = q.length;
    const self = g.row.get(id);
    const scores = new Float32Array(g.ids.length);
    const rows = g.rows;
    for (let r = 0, off = 0; r < g.ids.length; r++, off += d) {
      let s = 0;
      for (let k = 0; k < d; k++) s += q[k] * rows[off + k];
      scores[r] = s;
    }
    const best = [];
    for (let r = 0; r < scores.length; r++) {
      if (r === self) continue;
      const score = scores[r];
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

  #rebuild(vectors, version) {
    const byLength = new Map();
    for (const [id, v] of vectors) {
      if (!byLength.has(v.length)) byLength.set(v.length, []);
      byLength.get(v.length).push([id, v]);
    }
    this.groups = new Map();
    for (const [d, list] of byLength) {
      const rows = new Float32Array(list.length * d);
      const ids = [];
      const row = new Map();
      list.forEach(([id, v], r) => {
        rows.set(v, r * d);
        ids.push(id);
        row.set(id, r);
      });
      this.groups.set(d, { ids, rows, row });
    }
    this.version = version;
  }
}
