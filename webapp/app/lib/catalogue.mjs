// The catalogue of albums and photos: one SQLite database in the data folder, catalogue.db
// (WAL, one transaction per change, synchronous commits). Nothing of it is held in memory but
// what a request asks for, so opening it takes the same time at any size.
//
// Changes come as lists of operations (the shape the earlier JSON journal stored), applied in
// one transaction: a change is all there or not at all, and the caller is answered after it
// is on disk.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { EventEmitter } from 'node:events';
import { randomInt } from 'node:crypto';
import { createRequire } from 'node:module';
import { PrintIndex, PrintPacker, printBytes, readIndexHead, readIndexRows, rerank, rerankPool } from './prints.mjs';
import { cleanRecord } from './records.mjs';
import { localTime } from './images.mjs';
import { migrateJson, hasJsonCatalogue } from './migrate.mjs';
import native from './native.mjs';

const Database = createRequire(import.meta.url)('better-sqlite3');

export const DB_FILE = 'catalogue.db';
// The similarity index as the last clean close left it, with what catalogue.db was then: read
// (once) at the next open when the database is still exactly that, instead of the prints.
export const PRINTS_CACHE = 'prints.cache';
const ID_CHARS = 'abcdefghijklmnopqrstuvwxyz0123456789';
const ID_LENGTH = 10;
export const ID_PATTERN = /^[a-z0-9]{1,32}$/;

// Each entry takes the schema from the version before it to its own number (user_version).
const MIGRATIONS = [
  `CREATE TABLE albums (
     id TEXT PRIMARY KEY, key TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, title TEXT NOT NULL,
     source TEXT NOT NULL, created INTEGER NOT NULL, updated INTEGER NOT NULL,
     count INTEGER NOT NULL DEFAULT 0,
     seq INTEGER NOT NULL   -- the album list shows the most recently changed first
   );
   CREATE INDEX albums_seq ON albums(seq);
   CREATE TABLE photos (
     id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, type TEXT NOT NULL, width INTEGER, height INTEGER,
     size INTEGER NOT NULL, mtime INTEGER NOT NULL, dev TEXT, ino TEXT, added INTEGER NOT NULL,
     thumb TEXT,   -- JSON: where the EXIF preview lies in the file
     albums INTEGER NOT NULL DEFAULT 0   -- how many albums hold it
   );
   CREATE TABLE members (
     album TEXT NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
     pos INTEGER NOT NULL,   -- 0, 1, 2 ... in the album's order, without gaps
     photo TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
     PRIMARY KEY (album, pos), UNIQUE (album, photo)
   ) WITHOUT ROWID;
   CREATE INDEX members_photo ON members(photo);
   CREATE TABLE analysis (
     photo TEXT PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
     result TEXT NOT NULL,   -- JSON: labels, faces, subject, error, at
     print BLOB              -- the feature print, binary16 words as vudazuva gives them
   );
   -- Tags cover the photos that some album holds (live): a tag page counts and reads its rows
   -- from the index alone.
   CREATE TABLE tags (
     label TEXT NOT NULL, photo TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE, score REAL NOT NULL,
     live INTEGER NOT NULL,
     PRIMARY KEY (label, photo)
   );
   CREATE INDEX tags_label ON tags(label, live);  -- its rows in rowid order: the order of tagging
   CREATE INDEX tags_photo ON tags(photo);`,
  // When the photo was taken ("YYYY-MM-DDTHH:MM:SS"): its EXIF DateTimeOriginal (the camera's
  // clock; taken_exif 1) or else the file's modification time on this machine's clock.
  `ALTER TABLE photos ADD COLUMN taken TEXT;
   ALTER TABLE photos ADD COLUMN taken_exif INTEGER NOT NULL DEFAULT 0;
   UPDATE photos SET taken = strftime('%Y-%m-%dT%H:%M:%S', mtime / 1000, 'unixepoch', 'localtime');
   CREATE INDEX photos_taken ON photos(taken);`,
];
export const SCHEMA_VERSION = MIGRATIONS.length;
// The time taken as the orders and date searches read it (indexed).
const TAKEN_SQL = 'p.taken';
// The file name of a photo's path (what follows the last "/").
const NAME_SQL = "substr(p.path, length(rtrim(p.path, replace(p.path, '/', ''))) + 1)";
// The orders an album can be shown in; 'pos' is the album's own.
export const SORTS = {
  pos: 'm.pos',
  taken: `${TAKEN_SQL}, m.pos`,
  name: `${NAME_SQL} COLLATE NOCASE, m.pos`,
  added: 'p.added, m.pos',
};
// Most photos a search lists.
const SEARCH_LIMIT = 200;
// The prints of the photos some album holds: what the similarity index is filled with.
const PRINTS_SQL = `SELECT a.photo, a.print FROM analysis a JOIN photos p ON p.id = a.photo
                    WHERE a.print IS NOT NULL AND p.albums > 0`;
// Rows of the index handed over at a time by the threads that read them (0.5 MB at 480 values).
const PRINTS_CHUNK = 1024;
// Rows read at a time from the kept index (2 MB at 480 values): a read, then a copy that holds
// this thread a few milliseconds.
const CACHE_CHUNK = 4096;
// Threads that read the prints, each a range of the analysis table: the reading and packing is
// work for the processor, and a large catalogue is filled in a fraction of the time. A small
// catalogue is read here, at once: under 500 rows, which hold this thread some 15 ms (a
// thousand rows hold it 30–50 ms, long enough to delay the first page). Each thread costs some
// 20 MB while it runs: there is one for every 30,000 rows.
const PRINTS_THREADS = Math.min(4, Math.max(1, Math.floor(os.availableParallelism() / 4)));
const PRINTS_ROWS_IN_THREAD = 500;
const PRINTS_ROWS_A_THREAD = 30_000;
// Longest the index's filling holds this thread at a time.
const TAKE_SLICE_MS = 4;
const TRIM_AFTER_MS = 2000;

// A change that could not be made because the disk is full; nothing of it was stored.
export class CatalogueFullError extends Error {
  constructor() {
    super('Il disco è pieno: la modifica non è stata salvata. Libera un po\' di spazio e riprova.');
    this.code = 'disk-full';
  }
}

export class CatalogueReadOnlyError extends Error {
  constructor(why) {
    super(`Il catalogo è aperto in sola lettura (${why}): la modifica non è stata salvata.`);
    this.code = 'read-only';
  }
}

// Less room than this in the data folder's file system counts as a full disk: a change needs
// a few pages of WAL and index.
const LOW_SPACE_BYTES = 256 * 1024;
const FULL_NOTICE = 'Il disco è pieno: il catalogo si può consultare ma non cambiare. Libera un po\' di spazio per aggiungere foto.';

function diskFull(dir) {
  try {
    const st = fs.statfsSync(dir);
    return st.bavail * st.bsize < LOW_SPACE_BYTES;
  } catch {
    return false;
  }
}

const isFull = (err) => err?.code === 'SQLITE_FULL' || err?.code === 'ENOSPC' || err?.code === 'SQLITE_IOERR_WRITE';
const isDamaged = (err) => err?.code === 'SQLITE_NOTADB' || err?.code?.startsWith?.('SQLITE_CORRUPT');

// What a change touched: album and photo ids, photos whose analysis changed, and how many
// photos and results it added (newPhotos, newResults).
export function newChange() {
  return { albums: new Set(), photos: new Set(), analysed: new Set(), dropped: new Set(), newPhotos: 0, newResults: 0 };
}

// True when the first open of `dir` will import a JSON catalogue of an earlier version.
export function needsImport(dir) {
  return !fs.existsSync(path.join(dir, DB_FILE)) && hasJsonCatalogue(dir);
}

export class Catalogue extends EventEmitter {
  constructor(db, { readOnly = null, notices = [] } = {}) {
    super();
    this.db = db;
    this.readOnly = readOnly; // why changes cannot be stored, or null
    this.notices = notices; // what the pages should tell about how the catalogue was opened
    this.prints = null; // the packed prints, made at the first similarity search
    this.printsReady = null; // resolves once the index holds every print
    this.printsDirty = null; // while it is filled: ids changed since, whose rows read are old
    this.printsWorkers = null;
    this.printsRowsInThread = PRINTS_ROWS_IN_THREAD;
    this.cached = null; // { fd, groups } of the index the last close kept, while it is good
    this.similarCache = new Map(); // "id limit" -> { version, list }
    this.pending = []; // changes waiting for the next group commit
    this.counts = null; // { photos, analysed }, once asked for
    this.#prepare();
  }

  // Opens (or creates) the catalogue of the data folder `dir`. A first open next to a JSON
  // catalogue of an earlier version imports it once.
  static open(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, DB_FILE);
    const notices = [];
    if (needsImport(dir)) {
      try {
        notices.push(...migrateJson(dir, file, (tmp) => {
          const db = new Database(tmp);
          db.pragma('synchronous = FULL');
          Catalogue.#create(db);
          return new Catalogue(db);
        }, newChange));
      } catch (err) {
        if (!isFull(err)) throw err;
        // Nothing was moved; the next start with room tries again.
        return Catalogue.#memory([`Il disco è pieno: il catalogo della versione precedente non si può ancora convertire. ${
          'Libera un po\' di spazio e riavvia Vellumo.'}`], 'disco pieno');
      }
    }
    const cached = notices.length ? null : takeCache(dir, file);
    let db;
    try {
      db = Catalogue.#openFile(file);
    } catch (err) {
      if (isDamaged(err)) {
        const aside = keepAside(file);
        notices.push(`Il catalogo non si poteva leggere: è stato messo da parte come «${path.basename(aside)}» ` +
          'e ne è iniziato uno nuovo.');
        console.error(`catalogue: ${file} is unreadable (${err.message}); kept as ${aside}`);
        db = Catalogue.#openFile(file);
      } else if (isFull(err) || err.code === 'SQLITE_CANTOPEN' || err.code === 'SQLITE_READONLY') {
        return Catalogue.#readOnly(file, err, notices);
      } else {
        throw err;
      }
    }
    const cat = new Catalogue(db, { notices });
    cat.dir = dir;
    cat.cached = cached;
    if (diskFull(dir)) cat.#setFull(true);
    return cat;
  }

  // On a full disk the catalogue is only read, and the pages say so, until there is room again.
  #setFull(full) {
    const text = FULL_NOTICE;
    this.notices = this.notices.filter((n) => n !== text);
    if (full) this.notices.push(text);
    this.readOnly = full ? 'disco pieno' : null;
  }

  static #openFile(file) {
    const db = new Database(file);
    try {
      db.pragma('journal_mode = WAL');
      db.pragma('synchronous = FULL');
      db.pragma('foreign_keys = ON');
      db.pragma('cache_size = -16000'); // 16 MB: the indexes of a large catalogue stay in memory
      Catalogue.#create(db);
      return db;
    } catch (err) {
      db.close();
      throw err;
    }
  }

  // Brings the schema up to date; a database of a later version is only read.
  static #create(db) {
    const have = db.pragma('user_version', { simple: true });
    if (have > SCHEMA_VERSION) {
      const err = new Error(`the catalogue is of a later version (${have})`);
      err.code = 'SQLITE_READONLY';
      throw err;
    }
    for (let v = have; v < SCHEMA_VERSION; v++) {
      db.transaction(() => {
        db.exec(MIGRATIONS[v]);
        db.pragma(`user_version = ${v + 1}`);
      })();
    }
  }

  // The disk is full (or the file is not writable): show what is there, change nothing.
  static #readOnly(file, why, notices) {
    let db;
    try {
      db = new Database(file, { readonly: true, fileMustExist: true });
      db.pragma('schema_version');
    } catch {
      db?.close();
      try {
        // Without room for the WAL's index a WAL database opens only as immutable.
        db = new Database(`file:${encodeURI(file)}?immutable=1`, { readonly: true, fileMustExist: true });
        db.pragma('schema_version');
      } catch {
        db?.close();
        return Catalogue.#memory([...notices, `Non riesco ad aprire il catalogo (${why.code}).`], why.code);
      }
    }
    const full = isFull(why) || why.code === 'SQLITE_CANTOPEN';
    const reason = full ? 'disco pieno' : 'file non scrivibile';
    const text = full ? FULL_NOTICE : `Il catalogo è aperto in sola lettura (${why.message}).`;
    console.error(`catalogue: opened read-only: ${why.message}`);
    if (db.pragma('user_version', { simple: true }) < SCHEMA_VERSION) {
      db.close();
      return Catalogue.#memory([...notices, text], reason);
    }
    return new Catalogue(db, { readOnly: reason, notices: [...notices, text] });
  }

  // An empty catalogue that stores nothing, so that the server still answers and the page can
  // say what is wrong.
  static #memory(notices, reason) {
    const db = new Database(':memory:');
    Catalogue.#create(db);
    return new Catalogue(db, { readOnly: reason, notices });
  }

  #prepare() {
    const q = (sql) => this.db.prepare(sql);
    this.q = {
      album: q('SELECT * FROM albums WHERE id = ?'),
      albumByKey: q('SELECT id FROM albums WHERE key = ?'),
      photo: q('SELECT * FROM photos WHERE id = ?'),
      photoByPath: q('SELECT id FROM photos WHERE path = ?'),
      analysis: q('SELECT result, print IS NOT NULL AS hasPrint FROM analysis WHERE photo = ?'),
      printOf: q('SELECT print FROM analysis WHERE photo = ?').pluck(),
      albumCount: q('SELECT count(*) FROM albums').pluck(),
      photoCount: q('SELECT count(*) FROM photos').pluck(),
      albums: q('SELECT * FROM albums ORDER BY seq DESC LIMIT ? OFFSET ?'),
      slice: q('SELECT photo FROM members WHERE album = ? AND pos >= ? AND pos < ? ORDER BY pos').pluck(),
      covers: q(`SELECT p.id, p.path, p.dev, p.ino, p.size, p.mtime FROM members m JOIN photos p ON p.id = m.photo
                 WHERE m.album = ? ORDER BY m.pos LIMIT ?`),
      position: q('SELECT pos FROM members WHERE album = ? AND photo = ?').pluck(),
      albumsOf: q('SELECT a.id, a.title FROM members m JOIN albums a ON a.id = m.album WHERE m.photo = ? ORDER BY a.created, a.id'),
      inAlbum: q('SELECT albums > 0 FROM photos WHERE id = ?').pluck(),
      tagPhotos: q('SELECT photo FROM tags WHERE label = ? AND live = 1 ORDER BY rowid LIMIT ? OFFSET ?').pluck(),
      tagTotal: q('SELECT count(*) FROM tags WHERE label = ? AND live = 1').pluck(),
      countAlbums: q('UPDATE photos SET albums = albums + ? WHERE id = ? RETURNING albums').pluck(),
      setLive: q('UPDATE tags SET live = ? WHERE photo = ?'),
      unanalysed: q('SELECT p.id FROM photos p WHERE NOT EXISTS (SELECT 1 FROM analysis a WHERE a.photo = p.id) ORDER BY p.rowid LIMIT ?').pluck(),
      analysedCount: q('SELECT count(*) FROM analysis').pluck(),
      hasAnalysis: q('SELECT 1 FROM analysis WHERE photo = ?').pluck(),
      prints: q(PRINTS_SQL).raw(),
      analysisRowids: q('SELECT coalesce(min(rowid), 0) AS lo, coalesce(max(rowid), 0) AS hi FROM analysis'),
      printOf: q('SELECT print FROM analysis WHERE photo = ?').pluck(),
      maxSeq: q('SELECT coalesce(max(seq), 0) FROM albums').pluck(),
      insertAlbum: q(`INSERT INTO albums (id, key, kind, title, source, created, updated, seq)
                      VALUES (@id, @key, @kind, @title, @source, @at, @at, @seq)`),
      updateAlbum: q('UPDATE albums SET title = coalesce(@title, title), updated = @at, seq = @seq WHERE id = @id'),
      setCount: q('UPDATE albums SET count = ? WHERE id = ?'),
      upsertPhoto: q(`INSERT INTO photos (id, path, type, width, height, size, mtime, dev, ino, added, thumb, taken, taken_exif)
                      VALUES (@id, @path, @type, @width, @height, @size, @mtime, @dev, @ino, @at, @thumb, @taken, @takenExif)
                      ON CONFLICT(id) DO UPDATE SET path = excluded.path, type = excluded.type, width = excluded.width,
                        height = excluded.height, size = excluded.size, mtime = excluded.mtime, dev = excluded.dev,
                        ino = excluded.ino, thumb = excluded.thumb, taken = excluded.taken, taken_exif = excluded.taken_exif`),
      renameAlbum: q('UPDATE albums SET title = ?, updated = ?, seq = ? WHERE id = ?'),
      dropAlbum: q('DELETE FROM albums WHERE id = ?'),
      removeMember: q('DELETE FROM members WHERE album = ? AND photo = ? RETURNING pos').pluck(),
      // Places move in two steps, through negative numbers, so that no two rows meet on one.
      shiftOut: q('UPDATE members SET pos = -pos - 1 WHERE album = ? AND pos >= ?'),
      shiftBack: q('UPDATE members SET pos = -pos - 1 + ? WHERE album = ? AND pos < 0'),
      tagIndex: q('SELECT label, count(*) AS count FROM tags WHERE live = 1 GROUP BY label ORDER BY count DESC, label'),
      addMember: q('INSERT OR IGNORE INTO members (album, pos, photo) VALUES (?, ?, ?)'),
      clearMembers: q('DELETE FROM members WHERE album = ?'),
      membersOf: q('SELECT photo FROM members WHERE album = ?').pluck(),
      isMember: q('SELECT 1 FROM members WHERE album = ? AND photo = ?').pluck(),
      photoExists: q('SELECT 1 FROM photos WHERE id = ?').pluck(),
      setAnalysis: q('INSERT OR REPLACE INTO analysis (photo, result, print) VALUES (?, ?, ?)'),
      clearAnalysis: q('DELETE FROM analysis WHERE photo = ?'),
      clearTags: q('DELETE FROM tags WHERE photo = ?'),
      addTag: q(`INSERT OR REPLACE INTO tags (label, photo, score, live)
                 VALUES (@label, @photo, @score, (SELECT albums > 0 FROM photos WHERE id = @photo))`),
    };
    this.seq = this.q.maxSeq.get();
  }

  newId(table, alsoTaken = new Set()) {
    const exists = table === 'albums' ? this.q.album : this.q.photo;
    for (;;) {
      let id = '';
      for (let i = 0; i < ID_LENGTH; i++) id += ID_CHARS[randomInt(ID_CHARS.length)];
      if (!alsoTaken.has(id) && !exists.get(id)) return id;
    }
  }

  // Stores `ops` in one transaction and tells the listeners what changed. Throws (and
  // changes nothing) when they cannot be stored.
  commit(ops) {
    if (ops.length === 0) return;
    this.#store((change) => {
      for (const op of ops) this.apply(op, change);
    });
  }

  // Like commit, for changes that arrive together (many imports at once): `build()` makes the
  // operations when their turn comes, seeing every change before it, and all that arrived in
  // the same turn of the event loop are stored in one transaction, with one sync to the disk.
  // Resolves to what build returned beside its ops, once they are on disk.
  commitSoon(build) {
    return new Promise((resolve, reject) => {
      this.pending.push({ build, resolve, reject });
      if (this.pending.length === 1) setImmediate(() => this.#flush());
    });
  }

  #flush() {
    const batch = this.pending;
    this.pending = [];
    // What one change touched joins the whole only when its savepoint holds.
    const one = this.db.transaction((b, change) => {
      const { ops, value } = b.build();
      const own = newChange();
      for (const op of ops) this.apply(op, own);
      for (const key of ['albums', 'photos', 'analysed', 'dropped']) for (const id of own[key]) change[key].add(id);
      change.newPhotos += own.newPhotos;
      change.newResults += own.newResults;
      return value;
    });
    try {
      this.#store((change) => {
        for (const b of batch) {
          // Each in a savepoint of its own: one that fails takes nothing of the others with it.
          try {
            b.value = one(b, change);
          } catch (err) {
            b.error = isFull(err) ? new CatalogueFullError() : err;
          }
        }
      });
    } catch (err) {
      // A full disk may end the whole transaction from inside one savepoint.
      const full = batch.some((b) => b.error instanceof CatalogueFullError);
      for (const b of batch) b.reject(full ? new CatalogueFullError() : err);
      return;
    }
    for (const b of batch) {
      if (b.error) b.reject(b.error);
      else b.resolve(b.value);
    }
  }

  // Runs `work(change)` in one transaction, then tells the index and the listeners.
  #store(work) {
    if (this.readOnly === 'disco pieno' && this.dir && !this.db.readonly && !diskFull(this.dir)) this.#setFull(false);
    if (this.readOnly === 'disco pieno') throw new CatalogueFullError();
    if (this.readOnly) throw new CatalogueReadOnlyError(this.readOnly);
    const change = newChange();
    try {
      this.db.transaction(() => work(change)).immediate();
    } catch (err) {
      if (!isFull(err)) throw err;
      if (this.dir && diskFull(this.dir)) this.#setFull(true);
      throw new CatalogueFullError();
    }
    if (this.counts) {
      this.counts.photos += change.newPhotos;
      this.counts.analysed += change.newResults;
    }
    this.#updatePrints(change);
    this.emit('change', change);
    this.#trimSoon();
  }

  // After a burst of changes (many imports at once), what malloc holds free is given back once
  // the changes pause.
  #trimSoon() {
    if (!native) return;
    clearTimeout(this.trimTimer);
    this.trimTimer = setTimeout(() => native.trim(), TRIM_AFTER_MS).unref();
  }

  // One operation, inside the caller's transaction. `change` collects what it touched.
  apply(op, change) {
    const q = this.q;
    switch (op.t) {
      case 'album': {
        const seq = ++this.seq;
        if (q.album.get(op.id)) q.updateAlbum.run({ id: op.id, title: op.title ?? null, at: op.at, seq });
        else q.insertAlbum.run({ id: op.id, key: op.key, kind: op.kind, title: op.title, source: op.source, at: op.at, seq });
        change.albums.add(op.id);
        break;
      }
      case 'photo': {
        if (!q.photoExists.get(op.id)) change.newPhotos += 1;
        q.upsertPhoto.run({
          id: op.id, path: op.path, type: op.type, width: op.width ?? null, height: op.height ?? null,
          size: op.size, mtime: op.mtime, dev: op.dev ?? null, ino: op.ino ?? null, at: op.at,
          thumb: op.thumb ? JSON.stringify(op.thumb) : null,
          // The EXIF time where the file has one, else the file's own.
          taken: op.taken ?? localTime(op.mtime), takenExif: op.taken ? 1 : 0,
        });
        if (op.an !== undefined) this.#setAnalysis(op.id, op.an, change);
        change.photos.add(op.id);
        break;
      }
      case 'add': {
        const a = q.album.get(op.album);
        if (!a) break;
        let count = a.count;
        for (const id of op.photos) {
          if (!q.photoExists.get(id) || q.isMember.get(a.id, id)) continue;
          q.addMember.run(a.id, count++, id);
          this.#held(id, 1);
          change.photos.add(id);
        }
        q.setCount.run(count, a.id);
        q.updateAlbum.run({ id: a.id, title: null, at: op.at, seq: ++this.seq });
        change.albums.add(a.id);
        break;
      }
      case 'set': {
        const a = q.album.get(op.album);
        if (!a) break;
        const before = new Set(q.membersOf.all(a.id));
        q.clearMembers.run(a.id);
        let count = 0;
        const seen = new Set();
        for (const id of op.photos) {
          if (seen.has(id) || !q.photoExists.get(id)) continue;
          seen.add(id);
          q.addMember.run(a.id, count++, id);
          if (!before.has(id)) this.#held(id, 1);
          change.photos.add(id);
        }
        for (const id of before) {
          if (!seen.has(id)) this.#held(id, -1);
          change.photos.add(id);
        }
        q.setCount.run(count, a.id);
        q.updateAlbum.run({ id: a.id, title: null, at: op.at, seq: ++this.seq });
        change.albums.add(a.id);
        break;
      }
      case 'analysis':
        if (q.photoExists.get(op.photo)) this.#setAnalysis(op.photo, op.an, change);
        break;
      case 'rename': {
        if (q.renameAlbum.run(op.title, op.at, ++this.seq, op.album).changes) change.albums.add(op.album);
        break;
      }
      case 'drop': {
        // The album goes; its photos stay in the catalogue (and on disk) for the other albums
        // that hold them, or for a later import of the same files.
        if (!q.album.get(op.album)) break;
        for (const id of q.membersOf.all(op.album)) {
          this.#held(id, -1);
          change.photos.add(id);
        }
        q.clearMembers.run(op.album);
        q.dropAlbum.run(op.album);
        change.albums.add(op.album);
        change.dropped.add(op.album);
        break;
      }
      case 'remove': {
        const a = q.album.get(op.album);
        const pos = a ? q.removeMember.get(a.id, op.photo) : undefined;
        if (pos === undefined) break;
        q.shiftOut.run(a.id, pos + 1);
        q.shiftBack.run(-1, a.id);
        this.#held(op.photo, -1);
        q.setCount.run(a.count - 1, a.id);
        q.updateAlbum.run({ id: a.id, title: null, at: op.at, seq: ++this.seq });
        change.photos.add(op.photo);
        change.albums.add(a.id);
        break;
      }
      case 'insert': {
        // Back at its old place (or the end, when the album is shorter now).
        const a = q.album.get(op.album);
        if (!a || !q.photoExists.get(op.photo) || q.isMember.get(a.id, op.photo)) break;
        const pos = Math.min(Math.max(0, op.pos | 0), a.count);
        q.shiftOut.run(a.id, pos);
        q.shiftBack.run(1, a.id);
        q.addMember.run(a.id, pos, op.photo);
        this.#held(op.photo, 1);
        q.setCount.run(a.count + 1, a.id);
        q.updateAlbum.run({ id: a.id, title: null, at: op.at, seq: ++this.seq });
        change.photos.add(op.photo);
        change.albums.add(a.id);
        break;
      }
      default:
        // A change of a later version of this program: skip it rather than refuse it.
        break;
    }
  }

  #setAnalysis(id, an, change) {
    const q = this.q;
    q.clearTags.run(id);
    change.analysed.add(id);
    const had = q.hasAnalysis.get(id) ? 1 : 0;
    const has = an !== null && typeof an === 'object' ? 1 : 0;
    change.newResults += has - had;
    if (!has) {
      q.clearAnalysis.run(id);
      return;
    }
    const rec = cleanRecord(an);
    const { print, ...result } = rec;
    q.setAnalysis.run(id, JSON.stringify(result), print ? printBytes(print) : null);
    for (const [label, score] of Object.entries(rec.labels)) q.addTag.run({ label, photo: id, score });
  }

  // One album more (+1) or fewer (-1) holds the photo; its tags count while any does.
  #held(id, delta) {
    const albums = this.q.countAlbums.get(delta, id);
    if (albums === (delta > 0 ? 1 : 0)) this.q.setLive.run(delta > 0 ? 1 : 0, id);
  }

  // The similarity index follows every change of prints or of album membership.
  #updatePrints(change) {
    if (!this.prints) return;
    for (const id of new Set([...change.photos, ...change.analysed])) {
      const blob = this.q.inAlbum.get(id) ? this.q.printOf.get(id) : null;
      this.prints.put(id, blob ?? null);
      this.printsDirty?.add(id);
    }
  }

  // --- Reading ---

  album(id) {
    return this.q.album.get(id) ?? null;
  }

  albumIdByKey(key) {
    return this.q.albumByKey.get(key)?.id ?? null;
  }

  // The photo record with its analysis (`an`: null when there is none yet).
  photo(id) {
    const row = this.q.photo.get(id);
    if (!row) return null;
    if (row.thumb) row.thumb = JSON.parse(row.thumb);
    else delete row.thumb;
    const an = this.q.analysis.get(id);
    row.an = an ? { ...JSON.parse(an.result), hasPrint: an.hasPrint === 1 } : null;
    return row;
  }

  photoIdByPath(file) {
    return this.q.photoByPath.get(file)?.id ?? null;
  }

  albumCount() { return this.q.albumCount.get(); }

  // Counted once, then kept up to date by every change: the progress is asked after each.
  #counts() {
    this.counts ??= { photos: this.q.photoCount.get(), analysed: this.q.analysedCount.get() };
    return this.counts;
  }

  photoCount() { return this.#counts().photos; }

  analysedCount() { return this.#counts().analysed; }

  // Albums, the most recently changed first.
  albums(offset, limit) {
    return this.q.albums.all(limit, offset);
  }

  // Photo ids of an album from place `offset`, in one of the orders of SORTS.
  albumPhotos(albumId, offset, limit, sort = 'pos') {
    if (sort === 'pos') return this.q.slice.all(albumId, offset, offset + limit);
    return this.#sorted(sort, 'slice').all(albumId, limit, offset);
  }

  // The first `limit` photos of an album, with only what tells whether their files are still
  // the ones imported: the candidates for its cover.
  coverCandidates(albumId, limit) {
    return this.q.covers.all(albumId, limit);
  }

  // The place of a photo in an album (in that order), or -1.
  positionIn(albumId, photoId, sort = 'pos') {
    if (sort === 'pos') return this.q.position.get(albumId, photoId) ?? -1;
    return this.#sorted(sort, 'position').get(albumId, photoId) ?? -1;
  }

  #sorted(sort, what) {
    const key = `${what} ${sort}`;
    this.sortedQ ??= new Map();
    if (!this.sortedQ.has(key)) {
      const order = SORTS[sort];
      if (!order) throw new Error(`unknown order ${sort}`);
      const from = 'FROM members m JOIN photos p ON p.id = m.photo WHERE m.album = ?';
      this.sortedQ.set(key, what === 'slice'
        ? this.db.prepare(`SELECT m.photo ${from} ORDER BY ${order} LIMIT ? OFFSET ?`).pluck()
        : this.db.prepare(`SELECT n - 1 FROM (SELECT m.photo, row_number() OVER (ORDER BY ${order}) AS n ${from})
                           WHERE photo = ?`).pluck());
    }
    return this.sortedQ.get(key);
  }

  // Every tag of the photos that some album holds, with how many: the most used first.
  tagIndex() {
    return this.q.tagIndex.all();
  }

  // Albums whose name holds `text` (any letter case), the most recently changed first.
  searchAlbums(text, limit = SEARCH_LIMIT) {
    this.q.searchAlbums ??= this.db.prepare(
      "SELECT * FROM albums WHERE title LIKE ? ESCAPE '\\' ORDER BY seq DESC LIMIT ?");
    return this.q.searchAlbums.all(`%${likeText(text)}%`, limit);
  }

  // Photos held by some album whose file name holds `text` or that were taken within one of
  // `times` ({ from, to }: "YYYY-MM-DD..." bounds, to excluded; or { month: "07" } of any
  // year): { total, ids } from place `offset`, in the order they were taken.
  searchPhotos({ text = null, times = [] }, offset, limit) {
    const where = [];
    const args = [];
    if (text) {
      where.push(`${NAME_SQL} LIKE ? ESCAPE '\\'`);
      args.push(`%${likeText(text)}%`);
    }
    for (const t of times) {
      if (t.month) {
        where.push(`substr(${TAKEN_SQL}, 6, 2) = ?`);
        args.push(t.month);
      } else {
        where.push(`(${TAKEN_SQL} >= ? AND ${TAKEN_SQL} < ?)`);
        args.push(t.from, t.to);
      }
    }
    if (!where.length) return { total: 0, ids: [] };
    const cond = `p.albums > 0 AND (${where.join(' OR ')})`;
    const total = this.db.prepare(`SELECT count(*) FROM photos p WHERE ${cond}`).pluck().get(...args);
    const ids = this.db.prepare(`SELECT p.id FROM photos p WHERE ${cond} ORDER BY ${TAKEN_SQL}, p.id LIMIT ? OFFSET ?`)
      .pluck().all(...args, limit, offset);
    return { total, ids };
  }

  // Photos held by some album in which the analysis found faces, the most recently added
  // first: { total, ids }.
  facePhotos(offset, limit) {
    this.q.faceTotal ??= this.db.prepare(`SELECT count(*) FROM analysis a JOIN photos p ON p.id = a.photo
      WHERE p.albums > 0 AND json_array_length(a.result, '$.faces') > 0`).pluck();
    this.q.faceIds ??= this.db.prepare(`SELECT a.photo FROM analysis a JOIN photos p ON p.id = a.photo
      WHERE p.albums > 0 AND json_array_length(a.result, '$.faces') > 0 ORDER BY p.added DESC, p.id LIMIT ? OFFSET ?`).pluck();
    return { total: this.q.faceTotal.get(), ids: this.q.faceIds.all(limit, offset) };
  }

  albumsOf(photoId) {
    return this.q.albumsOf.all(photoId);
  }

  // Tags cover the photos that are in some album: one that a sequence no longer lists, and that
  // no other album holds, drops out of the tag pages and similar lists.
  tagPhotos(label, offset, limit) {
    return this.q.tagPhotos.all(label, limit, offset);
  }

  tagTotal(label) {
    return this.q.tagTotal.get(label);
  }

  // Up to `limit` photos without an analysis result, the earliest imported first.
  unanalysed(limit) {
    return this.q.unanalysed.all(limit);
  }

  // True once the similarity index holds every print.
  get printsFilled() {
    return this.prints !== null && this.printsDirty === null;
  }

  // Fills the similarity index from worker threads, which read and convert the prints while
  // this one goes on answering (a small catalogue is read here, at once); changes made meanwhile
  // go into the index at once, and the rows the workers read of those photos are left out.
  // Resolves once every print is in.
  warmPrints() {
    if (this.printsReady) return this.printsReady;
    this.prints = new PrintIndex();
    this.printsDirty = new Set();
    this.printsReady = new Promise((resolve) => {
      const done = () => {
        this.printsDirty = null;
        this.printsWorkers = null;
        // What the reading threads freed stays with malloc otherwise (some 100 MB at 100,000).
        native?.trim();
        resolve();
      };
      if (this.cached) {
        const { fd, groups } = this.cached;
        this.cached = null;
        readIndexRows(fd, groups, CACHE_CHUNK, (d, ids, rows, scales) => this.#takeRows(d, ids, rows, scales))
          .then(() => done(), (err) => {
            console.error(`catalogue: cannot read the kept similarity index (${err.message}); reading the prints`);
            this.#fillFromDatabase(done);
          })
          .finally(() => fs.close(fd, () => {}));
        return;
      }
      this.#fillFromDatabase(done);
    });
    return this.printsReady;
  }

  #fillFromDatabase(done) {
    const { lo, hi } = this.q.analysisRowids.get();
    const rows = hi - lo + 1;
    const threads = Math.min(PRINTS_THREADS, Math.ceil(rows / PRINTS_ROWS_A_THREAD));
    if (this.db.memory || rows < this.printsRowsInThread) {
      this.#fillHere();
      return done();
    }
    import('node:worker_threads').then(({ Worker, MessageChannel }) => {
      if (!this.db.open) return done();
      const step = Math.ceil((hi - lo + 1) / threads);
      const workers = new Set();
      this.printsWorkers = workers;
      let failed = null;
      const ended = (worker, why) => {
        if (!workers.delete(worker)) return;
        failed ??= why;
        if (workers.size) return;
        // Without the workers (one could not start or read) the rows are read here, in one go.
        if (failed && this.db.open) {
          console.error(`catalogue: reading the prints in a worker failed (${failed}); reading them here`);
          this.#fillHere();
        }
        done();
      };
      // What the threads post is taken a slice of time at a time, so that answers are not held
      // up behind a run of chunks (a port hands over all that have come at once); a thread's
      // end is taken in its turn, after its rows.
      const queue = [];
      const take = () => {
        const until = performance.now() + TAKE_SLICE_MS;
        while (queue.length && performance.now() < until) queue.shift()();
        if (queue.length) setImmediate(take);
      };
      const later = (job) => {
        queue.push(job);
        if (queue.length === 1) setImmediate(take);
      };
      for (let from = lo; from <= hi; from += step) {
        const { port1: spare, port2 } = new MessageChannel();
        const worker = new Worker(new URL('./prints-worker.mjs', import.meta.url), {
          workerData: { file: this.db.name, sql: `${PRINTS_SQL} AND a.rowid >= ? AND a.rowid < ?`, range: [from, from + step], chunkRows: PRINTS_CHUNK, port: port2 },
          transferList: [port2],
        });
        worker.unref();
        workers.add(worker);
        worker.on('message', (m) => later(() => {
          if (m.done) {
            spare.close();
            ended(worker, null);
            return;
          }
          this.#takeRows(m.d, m.ids, m.rows, m.scales);
          spare.postMessage(m.rows.buffer, [m.rows.buffer]);
        }));
        worker.once('error', (err) => later(() => ended(worker, err.message)));
        worker.once('exit', (code) => later(() => ended(worker, `status ${code}`)));
      }
    });
  }

  #fillHere() {
    const packer = new PrintPacker(PRINTS_CHUNK, (d, ids, rows, scales) => this.#takeRows(d, ids, rows, scales));
    for (const [id, blob] of this.q.prints.iterate()) packer.add(id, blob);
    packer.end();
  }

  #takeRows(d, ids, rows, scales) {
    const dirty = this.printsDirty;
    this.prints.putPacked(d, ids, rows, scales, (id) => id === null || (dirty !== null && dirty.has(id)));
  }

  // The `limit` photos whose prints are most like this one's, best first: [{ id, score }].
  // Waits for the index to be filled, the first time.
  async similar(id, limit) {
    if (!this.printsFilled) await this.warmPrints();
    const key = `${id} ${limit}`;
    const hit = this.similarCache.get(key);
    if (hit && hit.version === this.prints.version) return hit.list;
    const own = this.q.printOf.get(id);
    const list = own ? rerank(own, this.prints.mostSimilar(id, rerankPool(limit)), (c) => this.q.printOf.get(c), limit) : [];
    if (this.similarCache.size >= 500) this.similarCache.clear();
    this.similarCache.set(key, { version: this.prints.version, list });
    return list;
  }

  close() {
    clearTimeout(this.trimTimer);
    for (const w of this.printsWorkers ?? []) w.terminate();
    if (this.cached) fs.closeSync(this.cached.fd);
    this.cached = null;
    if (!this.db.open) return;
    this.db.close();
    // A whole index is kept for the next start, with what the database is now that it is closed.
    if (this.dir && !this.readOnly && this.prints && this.printsReady && !this.printsDirty) putCache(this.dir, this.prints);
  }
}

// What catalogue.db is, closed: its identity, size and time; null while it has a write-ahead
// log (changes not yet in the file) or is not there.
function dbStamp(file) {
  try {
    if (fs.statSync(`${file}-wal`).size > 0) return null;
  } catch { /* no log: good */ }
  try {
    const st = fs.statSync(file, { bigint: true });
    return [st.dev, st.ino, st.size, st.mtimeNs, st.ctimeNs].map(String);
  } catch {
    return null;
  }
}

function putCache(dir, prints) {
  const file = path.join(dir, PRINTS_CACHE);
  const stamp = dbStamp(path.join(dir, DB_FILE));
  if (!stamp) return;
  // Not at the cost of the last room on the disk.
  const rows = prints.bytes;
  try {
    const st = fs.statfsSync(dir);
    if (st.bavail * st.bsize < 2 * rows + LOW_SPACE_BYTES) return;
  } catch {
    return;
  }
  const tmp = `${file}.tmp`;
  let fd;
  try {
    fd = fs.openSync(tmp, 'w', 0o600);
    prints.writeTo(fd, stamp);
    fs.closeSync(fd);
    fd = undefined;
    fs.renameSync(tmp, file);
  } catch (err) {
    // Only time is lost: the next start reads the prints from the database.
    if (fd !== undefined) fs.closeSync(fd);
    fs.rmSync(tmp, { force: true });
    console.error(`catalogue: cannot keep the similarity index (${err.message})`);
  }
}

// The index that the last close kept, when the database is still exactly as it was then:
// { fd, groups } to read its rows from. The file is removed either way: it is good for this one
// start (what is open stays readable).
function takeCache(dir, file) {
  const cache = path.join(dir, PRINTS_CACHE);
  let fd;
  try {
    fd = fs.openSync(cache, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  } catch {
    return null;
  }
  let keep = false;
  try {
    const head = readIndexHead(fd);
    const now = dbStamp(file);
    keep = Boolean(head && now && JSON.stringify(head.stamp) === JSON.stringify(now));
    return keep ? { fd, groups: head.groups } : null;
  } catch {
    return null;
  } finally {
    if (!keep) fs.closeSync(fd);
    fs.rmSync(cache, { force: true });
    fs.rmSync(`${cache}.tmp`, { force: true });
  }
}

// `text` for a LIKE pattern, its own % and _ taken literally.
function likeText(text) {
  return text.replace(/[\\%_]/g, (c) => `\\${c}`);
}

// Renames a database that cannot be read (with its WAL files) so that nothing overwrites it.
function keepAside(file) {
  const aside = `${file}.unreadable-${Date.now()}`;
  fs.renameSync(file, aside);
  for (const suffix of ['-wal', '-shm']) {
    try { fs.renameSync(file + suffix, aside + suffix); } catch { /* not there */ }
  }
  return aside;
}
