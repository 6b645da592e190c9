// The one-time import of the catalogue that earlier versions kept as JSON:
//   catalogue.json     a snapshot { format, n, albums, photos }
//   catalogue.journal  one line { n, ops } per change made after that snapshot
// Whatever of them can be read is taken; a damaged record or line is left out (and counted)
// without losing the ones after it. The database is built beside the final name and moved
// into place whole; the old files are then renamed, never deleted.
import fs from 'node:fs';
import path from 'node:path';

const SNAPSHOT = 'catalogue.json';
const JOURNAL = 'catalogue.journal';
const FORMAT = 'vellumo-catalogue';
export const IMPORTED = '.imported';

export function hasJsonCatalogue(dir) {
  return [SNAPSHOT, JOURNAL].some((f) => fs.existsSync(path.join(dir, f)));
}

// Builds `file` from the JSON catalogue of `dir`, through `open(tmpFile)` which returns an empty
// Catalogue on that file. Returns the notices for the pages.
export function migrateJson(dir, file, open, newChange) {
  const tmp = `${file}.new`;
  fs.rmSync(tmp, { force: true });
  fs.rmSync(`${tmp}-journal`, { force: true });
  const snap = readSnapshot(path.join(dir, SNAPSHOT));
  const lines = readJournal(path.join(dir, JOURNAL));
  const cat = open(tmp);
  let skipped = 0;
  let albums = 0;
  let photos = 0;
  try {
    const one = cat.db.transaction((ops) => {
      const change = newChange();
      for (const op of ops) {
        if (!op || typeof op !== 'object' || Array.isArray(op)) throw new Error('not an operation');
        cat.apply(op, change);
      }
    });
    cat.db.transaction(() => {
      // Each record and each change is taken whole or not at all (a savepoint each).
      const take = (ops) => {
        try {
          one(ops);
          return true;
        } catch {
          skipped += 1;
          return false;
        }
      };
      for (const p of snap.photos) {
        const at = Number.isFinite(p?.added) ? p.added : Date.now();
        if (take([photoOp(p, { t: 'photo', ...p, at, an: p?.an ?? undefined })])) photos += 1;
      }
      for (const a of [...snap.albums].reverse()) {
        if (!a || typeof a !== 'object' || !Array.isArray(a.photos)) {
          skipped += 1;
          continue;
        }
        if (take([{ t: 'album', ...a, at: a.created }, { t: 'set', album: a.id, photos: a.photos, at: a.updated }])) albums += 1;
      }
      for (const entry of lines.entries) {
        if (!Number.isInteger(entry?.n) || !Array.isArray(entry.ops)) {
          skipped += 1;
          continue;
        }
        if (entry.n <= snap.n) continue; // already in the snapshot
        take(entry.ops.map((op) => (op?.t === 'photo' ? photoOp(op, op) : op)));
      }
    })();
    cat.close();
  } catch (err) {
    cat.close();
    fs.rmSync(tmp, { force: true });
    throw err;
  }
  fs.renameSync(tmp, file);
  syncDir(dir);
  for (const f of [SNAPSHOT, JOURNAL]) {
    const from = path.join(dir, f);
    if (fs.existsSync(from)) fs.renameSync(from, from + IMPORTED);
  }
  syncDir(dir);

  skipped += lines.bad;
  console.log(`catalogue: imported ${albums} albums and ${photos} photos of ${SNAPSHOT} and ${lines.entries.length} changes of ${JOURNAL}` +
    (skipped ? `; ${skipped} damaged records or lines left out` : ''));
  const notices = [];
  if (snap.error) {
    notices.push(`Il catalogo della versione precedente (${SNAPSHOT}) non si poteva leggere (${snap.error}): ` +
      `è conservato come «${SNAPSHOT}${IMPORTED}»; delle modifiche registrate dopo è stato ripreso quanto si poteva.`);
  }
  if (skipped) {
    notices.push(`Nel catalogo della versione precedente ${skipped === 1 ? 'una voce era rovinata ed è stata lasciata fuori'
      : `${skipped} voci erano rovinate e sono state lasciate fuori`}; i file originali sono conservati con il suffisso «${IMPORTED}».`);
  }
  return notices;
}

// Records of earlier versions have no device and inode. Where the file is still the one
// recorded (same size and time), they are taken from it now, so that the photo is served.
function photoOp(p, op) {
  if (!p || typeof p !== 'object' || (p.dev && p.ino) || typeof p.path !== 'string') return op;
  try {
    const st = fs.statSync(p.path, { bigint: true });
    if (st.isFile() && Number(st.size) === p.size && Number(st.mtimeMs) === p.mtime) {
      return { ...op, dev: String(st.dev), ino: String(st.ino) };
    }
  } catch { /* gone: it stays unserved until it is opened again */ }
  return op;
}

function readSnapshot(file) {
  const empty = { n: 0, albums: [], photos: [] };
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return empty;
    return { ...empty, error: err.code ?? err.message };
  }
  try {
    const snap = JSON.parse(text);
    if (snap?.format !== FORMAT || !Array.isArray(snap.albums) || !Array.isArray(snap.photos)) {
      return { ...empty, error: 'non è un catalogo' };
    }
    return { n: Number.isInteger(snap.n) ? snap.n : 0, albums: snap.albums, photos: snap.photos };
  } catch (err) {
    return { ...empty, error: err instanceof SyntaxError ? 'JSON non valido' : err.message };
  }
}

// Every line that parses; a torn last line (no newline: it was never answered) is not counted.
function readJournal(file) {
  let data;
  try {
    data = fs.readFileSync(file);
  } catch {
    return { entries: [], bad: 0 };
  }
  const entries = [];
  let bad = 0;
  let at = 0;
  while (at < data.length) {
    const nl = data.indexOf(0x0a, at);
    if (nl < 0) break;
    try {
      entries.push(JSON.parse(data.toString('utf8', at, nl)));
    } catch {
      bad += 1;
    }
    at = nl + 1;
  }
  return { entries, bad };
}

function syncDir(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}
