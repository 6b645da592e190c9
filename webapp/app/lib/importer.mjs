// Turning paths into albums: a photo joins the album of its folder; a sequence file becomes an
// album of its own, in the file's order.
import path from 'node:path';
import { inspectImage, ImageError } from './images.mjs';
import { readSeq, SeqError } from './vlseq.mjs';

// How many photos of a sequence are looked at together.
const INSPECT_PARALLEL = 16;

export class ImportError extends Error {
  constructor(code, message, extra = {}) {
    super(message);
    this.code = code;
    Object.assign(this, extra);
  }
}

export class Importer {
  constructor({ catalogue, analyzer }) {
    this.catalogue = catalogue;
    this.analyzer = analyzer;
  }

  // Adds the image at `file` to the album of its folder; returns the album id.
  async openFile(file) {
    const abs = absolutePath(file, 'file');
    let info;
    try {
      info = await inspectImage(abs);
    } catch (err) {
      throw asImportError(err);
    }
    // The ops are made when the commit takes them, so two imports of one new folder cannot
    // both create its album.
    const cat = this.catalogue;
    const { albumId, fresh } = await cat.commitSoon(() => {
      const dir = path.dirname(abs);
      const key = `folder:${dir}`;
      const at = Date.now();
      const ops = [];
      let id = cat.albumIdByKey(key);
      if (!id) {
        id = cat.newId('albums');
        ops.push({ t: 'album', id, key, kind: 'folder', title: path.basename(dir) || dir, source: dir, at });
      }
      const photo = this.photoOps(abs, info, at);
      ops.push(...photo.ops, { t: 'add', album: id, photos: [photo.id], at });
      return { ops, value: { albumId: id, fresh: photo.fresh } };
    });
    if (fresh) this.analyzer.wake();
    return albumId;
  }

  // Makes the album of the sequence file at `file` hold its photos, in order. Photos that cannot
  // be opened are left out and reported; when none can, nothing changes.
  async importSeq(file) {
    const abs = absolutePath(file, 'file');
    let seq;
    try {
      seq = await readSeq(abs);
    } catch (err) {
      throw asImportError(err);
    }
    const found = await inspectAll(seq.photos);
    const skipped = found.filter((f) => f.error).map((f) => ({ file: f.path, code: f.error.code, error: f.error.message }));
    const good = found.filter((f) => !f.error);
    if (good.length === 0) {
      throw new ImportError('no-photos',
        `Nessuna foto della sequenza «${path.basename(abs)}» si può aprire: ${skipped[0].error}`, { skipped });
    }
    const cat = this.catalogue;
    const { albumId, ids, fresh } = await cat.commitSoon(() => {
      const key = `seq:${abs}`;
      const at = Date.now();
      const ops = [];
      const id = cat.albumIdByKey(key) ?? cat.newId('albums');
      ops.push({ t: 'album', id, key, kind: 'seq', title: seq.title, source: abs, at });
      const photoIds = [];
      const added = [];
      const newIds = new Set();
      for (const f of good) {
        const r = this.photoOps(f.path, f.info, at, newIds);
        photoIds.push(r.id);
        ops.push(...r.ops);
        if (r.fresh) added.push(r.id);
      }
      ops.push({ t: 'set', album: id, photos: photoIds, at });
      return { ops, value: { albumId: id, ids: photoIds, fresh: added } };
    });
    if (fresh.length) this.analyzer.wake();
    return { id: albumId, title: seq.title, count: ids.length, skipped };
  }

  // The operations that record the photo at `abs`: a new record, or fresh metadata when the
  // file has changed since it was seen (its old analysis then no longer holds).
  photoOps(abs, info, at, alsoTaken = new Set()) {
    const cat = this.catalogue;
    const meta = { path: abs, type: info.type, width: info.width, height: info.height, size: info.size, mtime: info.mtimeMs,
      dev: info.dev, ino: info.ino };
    if (info.thumb) meta.thumb = info.thumb;
    meta.taken = info.taken ?? null; // the EXIF time; the catalogue takes the file's without it
    const known = cat.photoIdByPath(abs);
    if (known) {
      const p = cat.photo(known);
      if (p.size === meta.size && p.mtime === meta.mtime && p.type === meta.type && p.dev === meta.dev && p.ino === meta.ino) {
        // Catalogued before the time taken was read: it is filled in, the analysis kept.
        if ((p.taken_exif ? p.taken : null) !== meta.taken) return { id: known, ops: [{ t: 'photo', id: known, ...meta, at: p.added }], fresh: false };
        return { id: known, ops: [], fresh: false };
      }
      return { id: known, ops: [{ t: 'photo', id: known, ...meta, at, an: null }], fresh: true };
    }
    const id = cat.newId('photos', alsoTaken);
    alsoTaken.add(id);
    return { id, ops: [{ t: 'photo', id, ...meta, at }], fresh: true };
  }
}

export function absolutePath(value, name) {
  if (typeof value !== 'string' || value.length === 0) {
    throw new ImportError('bad-request', `Manca il percorso "${name}".`);
  }
  if (value.includes('\0')) throw new ImportError('bad-request', 'Il percorso contiene un carattere non valido.');
  if (!path.isAbsolute(value)) {
    throw new ImportError('not-absolute', `Il percorso «${value}» non è assoluto.`);
  }
  return path.resolve(value);
}

function asImportError(err) {
  if (err instanceof ImageError || err instanceof SeqError) return new ImportError(err.code, err.message);
  return err;
}

export async function inspectAll(paths) {
  const out = new Array(paths.length);
  let next = 0;
  async function worker() {
    while (next < paths.length) {
      const i = next++;
      try {
        out[i] = { path: paths[i], info: await inspectImage(paths[i]) };
      } catch (err) {
        if (!(err instanceof ImageError)) throw err;
        out[i] = { path: paths[i], error: err };
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(INSPECT_PARALLEL, paths.length) }, worker));
  return out;
}
