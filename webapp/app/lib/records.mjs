// What is kept of an analysis result.
import { decodePrint } from './prints.mjs';

const finite = (x) => typeof x === 'number' && Number.isFinite(x);
const isBox = (b) => Array.isArray(b) && b.length === 4 && b.every(finite);

// Only the fields and shapes that the pages use, whatever else a line (or a stored record of
// an earlier version) carries.
export function cleanRecord(rec) {
  const an = { labels: {}, faces: [], at: finite(rec?.at) ? rec.at : Date.now() };
  if (!rec || typeof rec !== 'object') return an;
  if (rec.labels && typeof rec.labels === 'object' && !Array.isArray(rec.labels)) {
    for (const [label, score] of Object.entries(rec.labels)) {
      if (finite(score) && label.length > 0 && label.length <= 200) an.labels[label] = score;
    }
  }
  if (Array.isArray(rec.faces)) an.faces = rec.faces.filter(isBox);
  if (isBox(rec.subject)) an.subject = rec.subject;
  if (typeof rec.print === 'string' && decodePrint(rec.print)) an.print = rec.print;
  if (typeof rec.error === 'string') an.error = rec.error;
  return an;
}
