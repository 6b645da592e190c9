// The catalogue of albums and photos, kept in memory and made durable in the data folder as
//   catalogue.json     a snapshot, only ever replaced whole (write, fsync, rename, fsync folder)
//   catalogue.journal  the changes since that snapshot, one JSON line per commit, fsynced
// A commit is one line, so a kill at any moment leaves either the whole commit or none of it:
// a torn last line is cut off when the catalogue is next opened.
import fs from 'node:fs';
import path from 'node:path';
import { randomInt } from 'node:crypto';
import { decodePrint } from './prints.mjs';

const SNAPSHOT = 'catalogue.json';
const JOURNAL = 'catalogue.journal';
const FORMAT = 'vellumo-catalogue';
// Past this much journal the next commit folds it into a new snapshot, to keep start-up short.
const COMPACT_BYTES = 8 * 1024 * 1024;

const ID_CHARS = 'abcdefghijklmnopqrstuvwxyz0123456789';
const ID_LENGTH = 10;
export const ID_PATTERN = /^[a-z0-9]{1,32}$/;

export class Catalogue {
  constructor(dir) {
    this.dir = dir;
    this.albums = new Map(); // id -> { id, key, kind, title, source, created, updated, photos: [ids] }
    this.photos = new Map(); // id -> { id, path, type, width, height, size, mtime, added, an, thumb? }
    this.byPath = new Map(); // photo path -> photo id
    this.byKey = new Map(); // album key ("folder:<dir>" or "seq:<file>") -> album id
    this.order = []; // album ids, the most recently changed first
    this.members = new Map(); // album id -> Set of photo ids
    this.photoAlbums = new Map(); // photo id -> [album ids]
    this.vectors = new Map(); // photo id -> Float32Array feature print
    this.tags = new Map(); // label -> Set of photo ids
    this.n = 0; // number of the last commit applied
    this.version = 0; // bumped by every commit; lets callers cache what they derive
    this.printsVersion = 0; // bumped whenever a feature print comes or goes
    this.fd = null;
    this.journalBytes = 0;
  }

  static open(dir) {
    const cat = new Catalogue(dir);
    fs.mkdirSync(dir, { recursive: true });
    cat.#loadSnapshot();
    cat.#replayJournal();
    if (cat.journalBytes > 0) cat.compact();
    return cat;
  }

  newId(taken) {
    for (;;) {
      let id = '';
      for (let i = 0; i < ID_LENGTH; i++) id += ID_CHARS[randomInt(ID_CHARS.length)];
      if (!taken.has(id)) return id;
    }
  }

  // Makes `ops` durable, then applies them. Throws (and changes nothing) when the write fails.
  commit(ops) {
    if (ops.length === 0) return;
    if (this.fd === null) throw new Error('the catalogue is closed');
    const line = JSON.stringify({ n: this.n + 1, ops }) + '\n';
    const bytes = Buffer.from(line, 'utf8');
    try {
      let off = 0;
      while (off < bytes.length) off += fs.writeSync(this.fd, bytes, off, bytes.length - off, this.journalBytes + off);
      fs.fsyncSync(this.fd);
    } catch (err) {
      // A partly written line would hide every later commit from the replay.
      try { fs.ftruncateSync(this.fd, this.journalBytes); } catch { /* the replay cuts it off */ }
      throw err;
    }
    this.journalBytes += bytes.length;
    this.n += 1;
    for (const op of ops) this.#apply(op);
    this.version += 1;
    if (this.journalBytes > COMPACT_BYTES) this.compact();
  }

  // Writes the whole state as a new snapshot and empties the journal.
  compact() {
    const snap = {
      format: FORMAT,
      version: 1,
      n: this.n,
      albums: this.order.map((id) => this.albums.get(id)),
      photos: [...this.photos.values()],
    };
    const file = path.join(this.dir, SNAPSHOT);
    const tmp = file + '.tmp';
    const fd = fs.openSync(tmp, 'w', 0o600);
    try {
      fs.writeSync(fd, JSON.stringify(snap));
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
    syncDir(this.dir);
    // Commits up to n are in the snapshot now; a crash before this truncation only replays
    // lines that the snapshot's n makes the replay skip.
    fs.ftruncateSync(this.fd, 0);
    fs.fsyncSync(this.fd);
    this.journalBytes = 0;
  }

  close() {
    if (this.fd !== null) {
      fs.closeSync(this.fd);
      this.fd = null;
    }
  }

  #loadSnapshot() {
    const file = path.join(this.dir, SNAPSHOT);
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return;
      throw err;
    }
    let snap;
    try {
      snap = JSON.parse(text);
      if (snap?.format !== FORMAT || !Array.isArray(snap.albums) || !Array.isArray(snap.photos)) {
        throw new Error('not a catalogue');
      }
    } catch (err) {
      // Only an outside hand can damage the snapshot (it is replaced whole). Keep it for the user
      // to recover and start from an empty catalogue rather than not at all.
      const aside = `${file}.unreadable-${Date.now()}`;
      fs.renameSync(file, aside);
      console.error(`catalogue: ${file} is unreadable (${err.message}); kept as ${aside}`);
      return;
    }
    for (const p of snap.photos) this.#apply({ t: 'photo', ...p, at: p.added, an: p.an });
    for (const a of [...snap.albums].reverse()) {
      this.#apply({ t: 'album', ...a, at: a.created });
      this.#apply({ t: 'set', album: a.id, photos: a.photos, at: a.updated });
    }
    this.n = Number.isInteger(snap.n) ? snap.n : 0;
  }

  #replayJournal() {
    const file = path.join(this.dir, JOURNAL);
    this.fd = fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_CREAT, 0o600);
    const data = fs.readFileSync(this.fd);
    let good = 0;
    while (good < data.length) {
      const nl = data.indexOf(0x0a, good);
      if (nl < 0) break; // a torn last line
      let entry;
      try {
        entry = JSON.parse(data.toString('utf8', good, nl));
      } catch {
        break;
      }
      if (!Number.isInteger(entry?.n) || !Array.isArray(entry.ops)) break;
      if (entry.n > this.n) {
        for (const op of entry.ops) this.#apply(op);
        this.n = entry.n;
      }
      good = nl + 1;
    }
    if (good < data.length) {
      console.error(`catalogue: dropping an incomplete last change (${data.length - good} bytes) from ${file}`);
      fs.ftruncateSync(this.fd, good);
      fs.fsyncSync(this.fd);
    }
    this.journalBytes = good;
    this.version += 1;
  }

  #apply(op) {
    switch (op.t) {
      case 'album': {
        let a = this.albums.get(op.id);
        if (!a) {
          a = { id: op.id, key: op.key, kind: op.kind, title: op.title, source: op.source,
            created: op.at, updated: op.at, photos: [] };
          this.albums.set(a.id, a);
          this.members.set(a.id, new Set());
          this.byKey.set(a.key, a.id);
        } else {
          a.title = op.title;
          a.updated = op.at;
        }
        this.#toFront(a.id);
        break;
      }
      case 'photo': {
        const old = this.photos.get(op.id);
        const p = { id: op.id, path: op.path, type: op.type, width: op.width ?? null, height: op.height ?? null,
          size: op.size, mtime: op.mtime, dev: op.dev ?? null, ino: op.ino ?? null, added: old?.added ?? op.at, an: old?.an ?? null };
        if (op.thumb) p.thumb = op.thumb;
        this.photos.set(p.id, p);
        this.byPath.set(p.path, p.id);
        if (!this.photoAlbums.has(p.id)) this.photoAlbums.set(p.id, []);
        if (op.an !== undefined) this.#setAnalysis(p, op.an);
        break;
      }
      case 'add': {
        const a = this.albums.get(op.album);
        const set = this.members.get(op.album);
        if (!a) break;
        for (const id of op.photos) {
          if (set.has(id) || !this.photos.has(id)) continue;
          set.add(id);
          a.photos.push(id);
          this.#join(id, a.id);
        }
        a.updated = op.at;
        this.#toFront(a.id);
        break;
      }
      case 'set': {
        const a = this.albums.get(op.album);
        if (!a) break;
        for (const id of a.photos) this.#leave(id, a.id);
        const set = new Set();
        a.photos = [];
        for (const id of op.photos) {
          if (set.has(id) || !this.photos.has(id)) continue;
          set.add(id);
          a.photos.push(id);
          this.#join(id, a.id);
        }
        this.members.set(a.id, set);
        a.updated = op.at;
        this.#toFront(a.id);
        break;
      }
      case 'analysis': {
        const p = this.photos.get(op.photo);
        if (p) this.#setAnalysis(p, op.an);
        break;
      }
      default:
        // A change of a later version of this program: skip it rather than refuse the catalogue.
        break;
    }
  }

  // Tags and prints cover the photos that are in some album: one that a sequence no longer
  // lists, and that no other album holds, drops out of the tag pages and similar lists.
  #join(id, albumId) {
    const list = this.photoAlbums.get(id);
    list.push(albumId);
    if (list.length === 1) this.#index(this.photos.get(id), true);
  }

  #leave(id, albumId) {
    const list = this.photoAlbums.get(id);
    list.splice(list.indexOf(albumId), 1);
    if (list.length === 0) this.#index(this.photos.get(id), false);
  }

  #setAnalysis(p, an) {
    this.#index(p, false);
    p.an = an ?? null;
    if (this.photoAlbums.get(p.id)?.length) this.#index(p, true);
  }

  #index(p, on) {
    if (!on) {
      for (const label of Object.keys(p.an?.labels ?? {})) {
        const set = this.tags.get(label);
        set?.delete(p.id);
        if (set?.size === 0) this.tags.delete(label);
      }
      if (this.vectors.delete(p.id)) this.printsVersion += 1;
      return;
    }
    if (!p.an) return;
    for (const label of Object.keys(p.an.labels ?? {})) {
      if (!this.tags.has(label)) this.tags.set(label, new Set());
      this.tags.get(label).add(p.id);
    }
    const v = p.an.print ? decodePrint(p.an.print) : null;
    if (v) {
      this.vectors.set(p.id, v);
      this.printsVersion += 1;
    }
  }

  #toFront(id) {
    const i = this.order.indexOf(id);
    if (i === 0) return;
    if (i > 0) this.order.splice(i, 1);
    this.order.unshift(id);
  }
}

function syncDir(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}
