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

export function dot(a, b) {
  let s = 0;
  for (let i = 0; i < a.length; i++) s += a[i] * b[i];
  return s;
}

// The `limit` entries of `vectors` (a Map id -> Float32Array) most similar to the one of `id`,
// best first, as [{ id, score }]. Prints of another length are not comparable and are skipped.
export function mostSimilar(vectors, id, limit) {
  const q = vectors.get(id);
  if (!q) return [];
  const best = [];
  for (const [other, v] of vectors) {
    if (other === id || v.length !== q.length) continue;
    const score = dot(q, v);
    if (best.length < limit) {
      best.push({ id: other, score });
      if (best.length === limit) best.sort((x, y) => y.score - x.score);
    } else if (score > best[limit - 1].score) {
      let i = limit - 1;
      while (i > 0 && best[i - 1].score < score) i--;
      best.splice(i, 0, { id: other, score });
      best.pop();
    }
  }
  if (best.length < limit) best.sort((x, y) => y.score - x.score);
  return best;
}
