// Importing a whole folder as one album: its images, in its subfolders too, in the order of
// their paths. The folder is read and the first photo stored before the answer, so that the
// album exists at once; the rest follows in the background, in slices, each slice stored (and
// shown by the pages) as soon as it is read.
import fs from 'node:fs/promises';
import path from 'node:path';
import { EventEmitter } from 'node:events';
import { inspectImage, ImageError } from './images.mjs';
import { ImportError, absolutePath, inspectAll } from './importer.mjs';

// Photos looked at and stored together; a kill loses at most the slice under way.
const SLICE = 64;
// A tree larger than this is cut off there (and the end says so) rather than read for ever.
export const MAX_FILES = 200_000;

const collator = new Intl.Collator('it', { numeric: true, sensitivity: 'base' });

export class FolderImports extends EventEmitter {
  constructor({ catalogue, importer, analyzer }) {
    super();
    this.catalogue = catalogue;
    this.importer = importer;
    this.analyzer = analyzer;
    this.jobs = new Map(); // folder -> job, while it runs
    this.nextJob = 1;
  }

  // What runs now, for a page that opens in the middle of it.
  running() {
    return [...this.jobs.values()].map(status);
  }

  // Starts importing the folder at `folder` (an absolute path); resolves to the job's status
  // once its album holds the first photo. Throws ImportError when there is nothing to import.
  async start(folder) {
    const abs = absolutePath(folder, 'folder');
    const under = this.jobs.get(abs);
    if (under) return status(under);
    let st;
    try {
      st = await fs.stat(abs);
    } catch (err) {
      throw folderError(err, abs);
    }
    if (!st.isDirectory()) throw new ImportError('not-a-folder', `«${abs}» non è una cartella.`);
    const title = path.basename(abs) || abs;
    const job = { job: this.nextJob++, folder: abs, title, album: null, state: 'scan', total: 0, done: 0, added: 0,
      notImages: 0, unreadable: 0, truncated: false, error: null };
    this.jobs.set(abs, job);
    try {
      const files = await listFiles(abs, job);
      job.total = files.length;
      // The album begins with the first image, so that an empty one is never made.
      let first = 0;
      let info = null;
      for (; first < files.length && !info; first++) {
        try {
          info = await inspectImage(files[first]);
        } catch (err) {
          if (!(err instanceof ImageError)) throw err;
          count(job, err);
        }
        job.done = first + 1;
      }
      if (!info) {
        throw new ImportError('no-photos', files.length
          ? `Nella cartella «${abs}» non c'è nessuna foto che Vellumo sappia mostrare (JPEG, PNG, GIF, WebP, BMP, AVIF).`
          : `La cartella «${abs}» è vuota.`);
      }
      job.album = await this.#store(abs, title, [{ path: files[first - 1], info }]);
      job.added = 1;
      job.state = 'running';
      this.emit('update', status(job));
      this.#rest(job, files, first);
      return status(job);
    } catch (err) {
      this.jobs.delete(abs);
      throw err;
    }
  }

  async #rest(job, files, from) {
    try {
      for (let at = from; at < files.length; at += SLICE) {
        const found = await inspectAll(files.slice(at, at + SLICE));
        const good = found.filter((f) => !f.error);
        for (const f of found) if (f.error) count(job, f.error);
        if (good.length) {
          if (!this.catalogue.album(job.album)) throw new ImportError('gone', 'L\'album è stato eliminato durante l\'importazione.');
          await this.#store(job.folder, job.title, good, job.album);
          job.added += good.length;
        }
        job.done = Math.min(files.length, at + SLICE);
        this.emit('update', status(job));
      }
      job.state = 'done';
    } catch (err) {
      job.state = 'failed';
      job.error = err instanceof ImportError || err.code === 'disk-full' || err.code === 'read-only'
        ? err.message : `Importazione interrotta: ${err.message}`;
      if (!(err instanceof ImportError)) console.error(`folder import of ${job.folder}: ${err.stack || err}`);
    }
    this.jobs.delete(job.folder);
    this.emit('update', status(job));
  }

  // Stores `photos` ({ path, info }) at the end of the folder's album (made on the first call).
  async #store(folder, title, photos, albumId = null) {
    const cat = this.catalogue;
    const { id, fresh } = await cat.commitSoon(() => {
      const key = `tree:${folder}`;
      const at = Date.now();
      const ops = [];
      let id = albumId ?? cat.albumIdByKey(key);
      if (!id) {
        id = cat.newId('albums');
        ops.push({ t: 'album', id, key, kind: 'folder', title, source: folder, at });
      }
      const ids = [];
      const taken = new Set();
      let fresh = false;
      for (const p of photos) {
        const r = this.importer.photoOps(p.path, p.info, at, taken);
        ids.push(r.id);
        ops.push(...r.ops);
        fresh ||= r.fresh;
      }
      ops.push({ t: 'add', album: id, photos: ids, at });
      return { ops, value: { id, fresh } };
    });
    if (fresh) this.analyzer.wake();
    return id;
  }
}

function status(job) {
  const { job: id, folder, title, album, state, total, done, added, notImages, unreadable, truncated, error } = job;
  return { job: id, folder, title, album, state, total, done, added, notImages, unreadable, truncated, error };
}

function count(job, err) {
  if (err.code === 'directory') return; // a link to a folder, not followed
  if (err.code === 'not-an-image') job.notImages += 1;
  else job.unreadable += 1;
}

// Every file under `dir`, depth first, each folder's entries in the order of their names.
// Hidden entries are left out, and links to folders are not followed (they may loop).
async function listFiles(dir, job) {
  const out = [];
  async function walk(d) {
    let entries;
    try {
      entries = await fs.readdir(d, { withFileTypes: true });
    } catch (err) {
      if (d === dir) throw folderError(err, dir);
      job.unreadable += 1;
      return;
    }
    entries.sort((a, b) => collator.compare(a.name, b.name));
    for (const e of entries) {
      if (out.length >= MAX_FILES) {
        job.truncated = true;
        return;
      }
      if (e.name.startsWith('.')) continue;
      const full = path.join(d, e.name);
      if (e.isDirectory()) await walk(full);
      else if (e.isFile() || e.isSymbolicLink()) out.push(full);
    }
  }
  await walk(dir);
  return out;
}

function folderError(err, dir) {
  switch (err.code) {
    case 'ENOENT':
      return new ImportError('missing', `La cartella «${dir}» non esiste.`);
    case 'ENOTDIR':
      return new ImportError('not-a-folder', `«${dir}» non è una cartella.`);
    case 'EACCES':
    case 'EPERM':
      return new ImportError('unreadable', `Non ho il permesso di leggere la cartella «${dir}».`);
    default:
      return new ImportError('unreadable', `Non riesco a leggere la cartella «${dir}» (${err.code || err.message}).`);
  }
}
