// What a search box query means: dates in Italian ("luglio 2024", "14 luglio 2024", "2024",
// "14/7/2024") and text, matched against album names, file names and tag names.
import { LABELS_IT } from '../public/labels-it.mjs';

const MONTHS = ['gennaio', 'febbraio', 'marzo', 'aprile', 'maggio', 'giugno', 'luglio', 'agosto', 'settembre',
  'ottobre', 'novembre', 'dicembre'];

// Lower case, without accents or repeated spaces: "Città " and "citta" are one query.
export function fold(text) {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase().replace(/\s+/g, ' ').trim();
}

function month(word) {
  if (word.length < 3) return 0;
  const i = MONTHS.findIndex((m) => m === word || (word.length >= 3 && m.startsWith(word)));
  return i + 1;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');
const validYear = (y) => y >= 1826 && y <= 2999;

// The times a query names, as bounds of the "YYYY-MM-DDTHH:MM:SS" form ({ from, to }, to
// excluded), or { month } for a month of any year; [] when the query is not a date.
export function parseDate(query) {
  const q = fold(query).replace(/\b(del|di|nel)\b/g, ' ').replace(/\s+/g, ' ').trim();
  let m;
  const day = (y, mo, d) => {
    const next = new Date(Date.UTC(y, mo - 1, d + 1));
    if (new Date(Date.UTC(y, mo - 1, d)).getUTCDate() !== d) return [];
    return [{ from: `${pad(y, 4)}-${pad(mo)}-${pad(d)}`,
      to: `${pad(next.getUTCFullYear(), 4)}-${pad(next.getUTCMonth() + 1)}-${pad(next.getUTCDate())}` }];
  };
  const monthOf = (y, mo) => [{ from: `${pad(y, 4)}-${pad(mo)}`, to: mo === 12 ? `${pad(y + 1, 4)}-01` : `${pad(y, 4)}-${pad(mo + 1)}` }];
  if ((m = /^(\d{4})$/.exec(q)) && validYear(+m[1])) return [{ from: m[1], to: pad(+m[1] + 1, 4) }];
  if ((m = /^(\p{L}+)$/u.exec(q)) && month(m[1])) return [{ month: pad(month(m[1])) }];
  if ((m = /^(\p{L}+) (\d{4})$/u.exec(q)) && month(m[1]) && validYear(+m[2])) return monthOf(+m[2], month(m[1]));
  if ((m = /^(\d{1,2}) (\p{L}+) (\d{4})$/u.exec(q)) && month(m[2]) && validYear(+m[3])) return day(+m[3], month(m[2]), +m[1]);
  if ((m = /^(\d{1,2})[/.-](\d{1,2})[/.-](\d{4})$/.exec(q)) && +m[2] >= 1 && +m[2] <= 12 && validYear(+m[3])) {
    return day(+m[3], +m[2], +m[1]);
  }
  if ((m = /^(\d{1,2})[/.-](\d{4})$/.exec(q)) && +m[1] >= 1 && +m[1] <= 12 && validYear(+m[2])) return monthOf(+m[2], +m[1]);
  if ((m = /^(\d{4})-(\d{2})(?:-(\d{2}))?$/.exec(q)) && validYear(+m[1]) && +m[2] >= 1 && +m[2] <= 12) {
    return m[3] ? day(+m[1], +m[2], +m[3]) : monthOf(+m[1], +m[2]);
  }
  return [];
}

// The tags of `index` ([{ label, count }]) whose Italian name or identifier holds the query.
export function matchTags(index, query) {
  const q = fold(query);
  if (q.length < 2) return [];
  return index.filter(({ label }) => {
    const it = Object.hasOwn(LABELS_IT, label) ? fold(LABELS_IT[label]) : '';
    return it.includes(q) || fold(label.replace(/_+/g, ' ')).includes(q);
  });
}
