// The HTTP side: who may ask (Host, Origin), the endpoints, the pages and the photos.
import fs from 'node:fs';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { ID_PATTERN, SORTS, CatalogueFullError, CatalogueReadOnlyError } from './catalogue.mjs';
import { IMAGE_TYPES, OPEN_FLAGS, isSameFile, localTime, orientedPreview } from './images.mjs';
import { fold, matchTags, parseDate } from './search.mjs';
import { ImportError } from './importer.mjs';
import { SIZES, ThumbnailError } from './thumbnails.mjs';
import { EventHub } from './events.mjs';
import { HttpError, PAGE_HEADERS, intParam, readJsonBody, sendError, sendJson, whoamiBody } from './http.mjs';

const STATIC_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};
const SIMILAR_COUNT = 12;
// How long a photo's answer waits for the similarity index while a start reads it. The prints
// of a catalogue of a few hundred analysed photos are read before any answer, and the index a
// clean stop kept of some 5,000 is read back in about 15 ms: those always list their similar
// photos. A larger one is answered without them (similarPending) rather than after up to
// seconds, and the pages are told when they are there. 30 ms leaves some 20 of the 50 ms a
// page's answer may take at 100,000 photos for the answer itself.
const SIMILAR_WAIT_MS = 30;
const PAGE_MAX = 200;

// HTTP status of each import failure; the shell reads only the body, the page both.
const IMPORT_STATUS = {
  'bad-request': 400, 'not-absolute': 400, malformed: 422, 'not-an-image': 415,
  missing: 404, directory: 422, unreadable: 403, 'no-photos': 422, 'not-a-folder': 422,
};
// How many of an album's first photos are looked at for a cover whose file is still there.
const COVER_TRIES = 24;
const TITLE_MAX = 200;

// The catalogue and what works on it come with attach(): until then (while a catalogue of an
// earlier version is imported) whoami and the page's files are served, the rest is asked to wait.
export function createApp({ port, data, version, publicDir, thumbnails = null }) {
  let catalogue = null;
  let analyzer = null;
  let importer = null;
  let folders = null;
  const host = `127.0.0.1:${port}`;
  const origin = `http://${host}`;
  const files = loadStatic(publicDir);
  const events = new EventHub();
  // Progress at most a few times a second, however fast results come.
  let progressTimer = null;
  const progressSoon = () => {
    progressTimer ??= setTimeout(() => {
      progressTimer = null;
      events.send('progress', analyzer.progress());
    }, 250);
  };
  // The fill of the similarity index whose end the pages are told of: once, and only when some
  // answer went without its similar photos.
  let similarTold = null;
  const tellWhenFilled = (filled) => {
    if (similarTold === filled) return;
    similarTold = filled;
    filled.then(() => events.send('similar', { ready: true }), () => {});
  };
  const onChange = (change) => {
    for (const id of change.albums) {
      const a = catalogue.album(id);
      if (a) events.send('album', { id: a.id, title: a.title, count: a.count, updated: a.updated });
      else if (change.dropped.has(id)) events.send('album', { id, dropped: true });
    }
    for (const id of change.analysed) {
      const p = catalogue.photo(id);
      if (p) events.send('photo', photoSummary(p));
    }
    if (change.photos.size || change.analysed.size) progressSoon();
  };

  const routes = {
    'GET /api/whoami': (req, res) => sendJson(res, 200, whoamiBody(data, version)),
    'GET /api/status': (req, res) => {
      sendJson(res, 200, {
        albums: catalogue.albumCount(), photos: catalogue.photoCount(),
        analysis: analyzer.available(), pending: analyzer.pending(), progress: analyzer.progress(),
        readOnly: Boolean(catalogue.readOnly), notices: catalogue.notices,
      });
    },
    'GET /api/events': (req, res) => events.join(req, res),
    'POST /api/open-file': async (req, res) => {
      const body = await readJsonBody(req);
      let id;
      try {
        id = await importer.openFile(body?.file);
      } catch (err) {
        // A folder (dropped onto the window, or a launch's argument) is imported as one album.
        if (err.code !== 'directory') throw err;
        id = (await folders.start(body.file)).album;
      }
      sendJson(res, 200, { id });
    },
    'POST /api/import-folder': async (req, res) => {
      const body = await readJsonBody(req);
      sendJson(res, 200, await folders.start(body?.folder));
    },
    'GET /api/imports': (req, res) => sendJson(res, 200, { imports: folders.running() }),
    'GET /api/tags': (req, res) => sendJson(res, 200, { tags: catalogue.tagIndex() }),
    'GET /api/search': (req, res, url) => search(req, res, url),
    'GET /api/people': async (req, res, url) => {
      const offset = intParam(url.searchParams, 'offset', 0, 0, Infinity);
      const limit = intParam(url.searchParams, 'limit', 60, 1, PAGE_MAX);
      const { total, ids } = catalogue.facePhotos(offset, limit);
      sendJson(res, 200, { total, offset, photos: await summaries(ids, withAlbum) });
    },
    'POST /api/import-seq': async (req, res) => {
      const body = await readJsonBody(req);
      sendJson(res, 200, await importer.importSeq(body?.file));
    },
    'GET /api/albums': async (req, res, url) => {
      const offset = intParam(url.searchParams, 'offset', 0, 0, Infinity);
      const limit = intParam(url.searchParams, 'limit', 60, 1, PAGE_MAX);
      const folders = new Map();
      const albums = await Promise.all(catalogue.albums(offset, limit).map((a) => albumSummary(a, folders)));
      sendJson(res, 200, { total: catalogue.albumCount(), offset, albums });
    },
  };

  // The cover is the first photo whose file is still there. Files in a folder that is gone (a
  // disk unplugged, a folder moved away) are passed over with one look at the folder, shared by
  // the albums of one answer (`folders`: folder -> promise of whether it is there).
  async function albumSummary(a, folders) {
    let cover = null;
    for (const c of a.count ? catalogue.coverCandidates(a.id, COVER_TRIES) : []) {
      const dir = path.dirname(c.path);
      if (!folders.has(dir)) folders.set(dir, fs.promises.stat(dir).then((st) => st.isDirectory(), () => false));
      if (!(await folders.get(dir)) || !(await present(c))) continue;
      const p = catalogue.photo(c.id);
      if (p) {
        cover = photoSummary(p);
        break;
      }
    }
    return { id: a.id, title: a.title, kind: a.kind, count: a.count, updated: a.updated, cover };
  }

  // True while the file at the photo's path is the one imported (as the photo routes check).
  async function present(p) {
    try {
      return isSameFile(await fs.promises.stat(p.path, { bigint: true }), p);
    } catch {
      return false;
    }
  }

  // The summaries of photos by id, each marked `missing` when its file is gone or changed.
  function summaries(ids, of = photoSummary) {
    return Promise.all(ids.map(async (id) => {
      const p = catalogue.photo(id);
      const s = of(p);
      if (!(await present(p))) s.missing = true;
      return s;
    }));
  }

  async function search(req, res, url) {
    const q = (url.searchParams.get('q') ?? '').trim().slice(0, 200);
    const offset = intParam(url.searchParams, 'offset', 0, 0, Infinity);
    const limit = intParam(url.searchParams, 'limit', 120, 1, PAGE_MAX);
    if (!fold(q)) throw new HttpError(400, 'no-query', 'Scrivi che cosa cercare.');
    const times = parseDate(q);
    const found = catalogue.searchPhotos({ text: q, times }, offset, limit);
    const albums = offset ? [] : catalogue.searchAlbums(q, 60)
      .map((a) => ({ id: a.id, title: a.title, kind: a.kind, count: a.count }));
    const tags = offset ? [] : matchTags(catalogue.tagIndex(), q);
    sendJson(res, 200, { q, date: times.length > 0, albums, tags, total: found.total, offset,
      photos: await summaries(found.ids, withAlbum) });
  }

  // The album named by the request's address, or a clear "not found".
  function albumOf(id) {
    const a = catalogue.album(id);
    if (!a) throw new HttpError(404, 'no-album', 'Questo album non esiste.');
    return a;
  }

  function photoIdIn(body) {
    const id = body?.photo;
    if (typeof id !== 'string' || !ID_PATTERN.test(id)) throw new HttpError(400, 'bad-request', 'Manca la foto ("photo").');
    return id;
  }

  // Changes to one album: POST /api/albums/<id>/<action>.
  const albumActions = {
    async rename(req, res, a) {
      const body = await readJsonBody(req);
      const title = typeof body?.title === 'string' ? body.title.replace(/\s+/g, ' ').trim() : '';
      if (!title) throw new HttpError(400, 'bad-title', 'Il nome dell\'album non può essere vuoto.');
      // Control characters have no place in a name shown on a page or in a window title.
      if (/\p{Cc}/u.test(title)) throw new HttpError(400, 'bad-title', 'Il nome contiene caratteri non validi.');
      if ([...title].length > TITLE_MAX) throw new HttpError(400, 'bad-title', `Il nome può avere al massimo ${TITLE_MAX} caratteri.`);
      catalogue.commit([{ t: 'rename', album: a.id, title, at: Date.now() }]);
      sendJson(res, 200, { id: a.id, title });
    },
    async delete(req, res, a) {
      await readJsonBody(req);
      catalogue.commit([{ t: 'drop', album: a.id, at: Date.now() }]);
      sendJson(res, 200, { id: a.id, deleted: true, photos: a.count });
    },
    async remove(req, res, a) {
      const photo = photoIdIn(await readJsonBody(req));
      const pos = catalogue.positionIn(a.id, photo);
      if (pos < 0) throw new HttpError(404, 'not-in-album', 'Questa foto non è (più) nell\'album.');
      catalogue.commit([{ t: 'remove', album: a.id, photo, at: Date.now() }]);
      // What the page sends back to undo it, and how many photos are left.
      sendJson(res, 200, { album: a.id, photo, pos, count: catalogue.album(a.id).count });
    },
    async restore(req, res, a) {
      const body = await readJsonBody(req);
      const photo = photoIdIn(body);
      const pos = Number.isInteger(body.pos) && body.pos >= 0 ? body.pos : null;
      if (pos === null) throw new HttpError(400, 'bad-request', 'Manca il posto della foto ("pos").');
      if (!catalogue.photo(photo)) throw new HttpError(404, 'no-photo', 'Questa foto non è nel catalogo.');
      if (catalogue.positionIn(a.id, photo) >= 0) throw new HttpError(409, 'in-album', 'La foto è già nell\'album.');
      catalogue.commit([{ t: 'insert', album: a.id, photo, pos, at: Date.now() }]);
      sendJson(res, 200, { album: a.id, photo, pos: catalogue.positionIn(a.id, photo) });
    },
  };

  function photoSummary(p) {
    const s = { id: p.id, name: path.basename(p.path), width: p.width, height: p.height, taken: p.taken ?? localTime(p.mtime) };
    if (!p.taken_exif) s.takenFromFile = true;
    // Width of the EXIF preview as drawn (turned like the photo), for the pages' srcset.
    if (p.thumb) s.preview = p.thumb.orientation >= 5 && p.thumb.orientation <= 8 ? p.thumb.height : p.thumb.width;
    if (p.an && !p.an.error) {
      s.faces = p.an.faces.length;
      if (p.an.subject) {
        const [x, y, w, h] = p.an.subject;
        s.focus = [clamp01(x + w / 2), clamp01(y + h / 2)];
      }
    }
    return s;
  }

  function analysisOf(p) {
    if (p.an) {
      if (p.an.error) return { state: 'error', error: p.an.error };
      const labels = Object.entries(p.an.labels).sort((x, y) => y[1] - x[1]).map(([label, score]) => ({ label, score }));
      const out = { state: 'done', labels, faces: p.an.faces };
      if (p.an.subject) out.subject = p.an.subject;
      out.print = p.an.hasPrint;
      return out;
    }
    if (!analyzer.available()) return { state: 'unavailable' };
    return { state: analyzer.stateOf(p.id) ?? 'none' };
  }

  function withAlbum(p) {
    return { ...photoSummary(p), album: catalogue.albumsOf(p.id)[0]?.id ?? null };
  }

  async function getAlbum(req, res, url, id) {
    const a = albumOf(id);
    const limit = intParam(url.searchParams, 'limit', 60, 1, PAGE_MAX);
    let offset = intParam(url.searchParams, 'offset', 0, 0, Infinity);
    const sort = Object.hasOwn(SORTS, url.searchParams.get('sort') ?? '') ? url.searchParams.get('sort') : 'pos';
    const at = url.searchParams.get('at');
    const pos = at ? catalogue.positionIn(id, at, sort) : -1;
    if (pos >= 0) offset = Math.floor(pos / limit) * limit;
    const photos = await summaries(catalogue.albumPhotos(id, offset, limit, sort));
    sendJson(res, 200, {
      id: a.id, title: a.title, kind: a.kind, source: a.source, created: a.created, updated: a.updated,
      total: a.count, offset, sort, photos,
    });
  }

  async function getPhoto(req, res, url, id) {
    if (!catalogue.photo(id)) throw new HttpError(404, 'no-photo', 'Questa foto non è nel catalogo.');
    // Read after the wait for the similarity index (the first time), so nothing read is stale.
    let pending = false;
    if (!catalogue.printsFilled) {
      const filled = catalogue.warmPrints();
      pending = !(await within(filled, SIMILAR_WAIT_MS));
      if (pending) tellWhenFilled(filled);
    }
    const found = pending ? [] : await catalogue.similar(id, SIMILAR_COUNT);
    const p = catalogue.photo(id);
    if (!p) throw new HttpError(404, 'no-photo', 'Questa foto non è nel catalogo.');
    const albums = catalogue.albumsOf(id);
    const similar = found.flatMap(({ id: sid, score }) => {
      const s = catalogue.photo(sid);
      return s ? [{ ...withAlbum(s), score }] : [];
    });
    const out = {
      ...photoSummary(p), path: p.path, type: p.type, size: p.size, added: p.added,
      albums, analysis: analysisOf(p), similar,
    };
    if (pending) out.similarPending = true;
    if (!(await present(p))) out.missing = true;
    sendJson(res, 200, out);
  }

  function getTag(req, res, url) {
    const label = url.searchParams.get('l') ?? '';
    const offset = intParam(url.searchParams, 'offset', 0, 0, Infinity);
    const limit = intParam(url.searchParams, 'limit', 60, 1, PAGE_MAX);
    const photos = catalogue.tagPhotos(label, offset, limit).map((pid) => withAlbum(catalogue.photo(pid)));
    sendJson(res, 200, { label, total: catalogue.tagTotal(label), offset, photos });
  }

  // Photos are found by id in the catalogue; no part of the request names a file. The file
  // is served only while it is still the one imported (same device, inode, size and time),
  // so a path later swapped for a link to something else gives nothing; every failure gives
  // the same answer, which tells nothing about what is at the path now.
  function openImported(res, id, then) {
    const p = catalogue.photo(id);
    if (!p) throw new HttpError(404, 'no-photo', 'Questa foto non è nel catalogo.');
    const gone = () => sendError(res, new HttpError(404, 'gone', 'Il file della foto non c\'è più o è cambiato.'));
    fs.open(p.path, OPEN_FLAGS, (err, fd) => {
      if (err) return gone();
      fs.fstat(fd, { bigint: true }, (err2, st) => {
        if (err2 || !isSameFile(st, p)) return fs.close(fd, gone);
        then(p, fd, gone);
      });
    });
  }

  function sendPhoto(req, res, id) {
    openImported(res, id, (p, fd) => {
      const headers = imageHeaders(IMAGE_TYPES[p.type], `"${p.size.toString(36)}-${p.mtime.toString(36)}"`);
      const fresh = req.headers['if-none-match'] === headers.ETag;
      if (fresh || req.method === 'HEAD') {
        fs.close(fd, () => {});
        res.writeHead(fresh ? 304 : 200, fresh ? headers : { ...headers, 'Content-Length': p.size });
        return res.end();
      }
      res.writeHead(200, { ...headers, 'Content-Length': p.size });
      // Only the bytes that were there at import: a file grown since stops at that size.
      const stream = fs.createReadStream(null, { fd, start: 0, end: Math.max(0, p.size - 1) });
      stream.on('error', () => res.destroy());
      res.on('close', () => stream.destroy());
      stream.pipe(res);
    });
  }

  // The small preview that cameras put into a JPEG's EXIF block, or the photo itself.
  function sendPreview(req, res, id) {
    const known = catalogue.photo(id);
    if (known && !known.thumb) return sendPhoto(req, res, id);
    openImported(res, id, (p, fd, gone) => {
      const buf = Buffer.alloc(p.thumb.length);
      fs.read(fd, buf, 0, buf.length, p.thumb.offset, (err, n) => {
        fs.close(fd, () => {});
        if (err) return gone();
        if (n !== buf.length || buf[0] !== 0xff || buf[1] !== 0xd8) return sendPhoto(req, res, id);
        sendImage(req, res, 'image/jpeg', `"p-${p.size.toString(36)}-${p.mtime.toString(36)}"`,
          orientedPreview(buf, p.thumb.orientation));
      });
    });
  }

  // An image made in memory (a preview, a thumbnail), or 304 when the client has this one.
  function sendImage(req, res, type, etag, body) {
    const headers = imageHeaders(type, etag);
    if (req.headers['if-none-match'] === headers.ETag) {
      res.writeHead(304, headers);
      return res.end();
    }
    res.writeHead(200, { ...headers, 'Content-Length': body.length });
    res.end(req.method === 'HEAD' ? undefined : body);
  }

  // A thumbnail from the desktop's shared cache, made first when there is none for the file as
  // it is now. The original is checked as for /photo, so a changed file shows nothing stale.
  function sendThumbnail(req, res, folder, id) {
    openImported(res, id, (p, fd, gone) => {
      const done = () => fs.close(fd, () => {});
      if (!thumbnails) {
        done();
        return sendError(res, new HttpError(404, 'no-thumbnail', 'Le anteprime non si possono fare qui.'));
      }
      thumbnails.get({ ...p, mime: IMAGE_TYPES[p.type] }, folder, fd, () => !res.destroyed && !res.req.destroyed).then(({ body }) => {
        done();
        sendImage(req, res, 'image/png', `"t-${folder}-${p.size.toString(36)}-${p.mtime.toString(36)}"`, body);
      }, (err) => {
        done();
        if (res.destroyed) return;
        if (err instanceof ThumbnailError) {
          if (err.code === 'failed') console.error(`thumbnail of ${id}: ${err.message}`);
          return sendError(res, new HttpError(err.code === 'failed' ? 500 : 404, err.code, err.message));
        }
        console.error(`thumbnail of ${id}: ${err.stack || err}`);
        sendError(res, new HttpError(500, 'internal', 'Errore interno del server.'));
      });
    });
  }

  function sendStatic(req, res, file) {
    const headers = { ...PAGE_HEADERS, 'Content-Type': file.type, 'Cache-Control': 'no-cache', ETag: file.etag };
    if (req.headers['if-none-match'] === file.etag) {
      res.writeHead(304, headers);
      return res.end();
    }
    res.writeHead(200, { ...headers, 'Content-Length': file.body.length });
    res.end(req.method === 'HEAD' ? undefined : file.body);
  }

  async function route(req, res) {
    // Only this exact Host: a page of another site whose name was made to point at 127.0.0.1
    // (DNS rebinding) sends its own name here.
    if (req.headers.host !== host) {
      throw new HttpError(403, 'wrong-host', `Questo servizio risponde solo come ${host}.`);
    }
    const method = req.method === 'HEAD' ? 'GET' : req.method;
    if (method !== 'GET' && method !== 'POST') {
      throw new HttpError(405, 'method', 'Metodo non consentito.');
    }
    // Browsers send Origin with every POST; the shell sends none. Any other site is refused.
    if (method === 'POST' && req.headers.origin !== undefined && req.headers.origin !== origin) {
      throw new HttpError(403, 'foreign-origin', 'Le richieste da altri siti non sono accettate.');
    }
    const url = new URL(req.url, origin);
    const file = method === 'GET' && files.get(url.pathname === '/' ? '/index.html' : url.pathname);
    if (!catalogue && url.pathname !== '/api/whoami' && !file) {
      throw new HttpError(503, 'converting', 'Vellumo sta convertendo il catalogo della versione precedente: ancora un momento…');
    }
    const route = routes[`${method} ${url.pathname}`];
    if (route) return route(req, res, url);
    let m;
    if (method === 'GET' && (m = /^\/api\/albums\/([^/]+)$/.exec(url.pathname)) && ID_PATTERN.test(m[1])) {
      return getAlbum(req, res, url, m[1]);
    }
    if (method === 'GET' && (m = /^\/api\/photos\/([^/]+)$/.exec(url.pathname)) && ID_PATTERN.test(m[1])) {
      return getPhoto(req, res, url, m[1]);
    }
    if (method === 'GET' && url.pathname === '/api/tag') return getTag(req, res, url);
    if (method === 'POST' && (m = /^\/api\/albums\/([^/]+)\/([a-z]+)$/.exec(url.pathname)) && ID_PATTERN.test(m[1])
        && Object.hasOwn(albumActions, m[2])) {
      return albumActions[m[2]](req, res, albumOf(m[1]));
    }
    if (method === 'GET' && (m = /^\/photo\/([^/]+)$/.exec(url.pathname)) && ID_PATTERN.test(m[1])) {
      return sendPhoto(req, res, m[1]);
    }
    if (method === 'GET' && (m = /^\/preview\/([^/]+)$/.exec(url.pathname)) && ID_PATTERN.test(m[1])) {
      return sendPreview(req, res, m[1]);
    }
    if (method === 'GET' && (m = /^\/thumb\/([a-z-]+)\/([^/]+)$/.exec(url.pathname)) && Object.hasOwn(SIZES, m[1])
      && ID_PATTERN.test(m[2])) {
      return sendThumbnail(req, res, m[1], m[2]);
    }
    if (file) return sendStatic(req, res, file);
    if (routes[`GET ${url.pathname}`] || routes[`POST ${url.pathname}`]) {
      throw new HttpError(405, 'method', 'Metodo non consentito.');
    }
    // A browser that followed a wrong address gets a page to read; callers of the API (and
    // anything that does not ask for HTML) get the JSON answer as before.
    if (method === 'GET' && !url.pathname.startsWith('/api/') && wantsHtml(req)) return sendLostPage(req, res, url);
    throw new HttpError(404, 'not-found', 'Pagina non trovata.');
  }

  handle.attach = (parts) => {
    ({ catalogue, analyzer, importer, folders } = parts);
    catalogue.on('change', onChange);
    // A folder's progress at most a few times a second; its start and end always.
    const last = new Map();
    folders.on('update', (job) => {
      const now = Date.now();
      if (job.state === 'running' && job.done < job.total && now - (last.get(job.job) ?? 0) < 250) return;
      last.set(job.job, now);
      if (job.state !== 'running') last.delete(job.job);
      events.send('import', job);
    });
  };
  handle.close = () => {
    clearTimeout(progressTimer);
    events.close();
  };
  return handle;

  async function handle(req, res) {
    try {
      await route(req, res);
    } catch (err) {
      let e = err;
      if (err instanceof ImportError) e = new HttpError(IMPORT_STATUS[err.code] ?? 400, err.code, err.message);
      if (err instanceof CatalogueFullError) e = new HttpError(507, err.code, err.message);
      if (err instanceof CatalogueReadOnlyError) e = new HttpError(503, err.code, err.message);
      if (!(e instanceof HttpError)) {
        console.error(`${req.method} ${req.url}: ${err.stack || err}`);
        e = new HttpError(500, 'internal', 'Errore interno del server.');
      }
      if (res.headersSent) return res.destroy();
      sendError(res, e, err.skipped ? { skipped: err.skipped } : {});
    }
  }
}

function wantsHtml(req) {
  const accept = String(req.headers.accept ?? '');
  return /(^|,)\s*text\/html\s*(;|,|$)/i.test(accept);
}

const escapeHtml = (t) => t.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function sendLostPage(req, res, url) {
  const body = Buffer.from(`<!doctype html>
<html lang="it">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pagina non trovata — Vellumo</title>
<link rel="icon" href="/icon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/style.css">
</head>
<body>
<header class="bar"><a class="brand" href="/"><img src="/icon.svg" alt="" width="22" height="22">Vellumo</a></header>
<main><section class="lost">
<h1>Pagina non trovata</h1>
<p class="hint">L'indirizzo <code>${escapeHtml(url.pathname)}</code> non porta a nessuna pagina di Vellumo.</p>
<p><a href="/">Torna agli album</a></p>
</section></main>
</body>
</html>
`, 'utf8');
  res.writeHead(404, { ...PAGE_HEADERS, 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length, 'Cache-Control': 'no-store' });
  res.end(req.method === 'HEAD' ? undefined : body);
}

function imageHeaders(type, etag) {
  return {
    'Content-Type': type, 'Cache-Control': 'private, no-cache', ETag: etag,
    'X-Content-Type-Options': 'nosniff', 'Cross-Origin-Resource-Policy': 'same-origin',
    'Content-Security-Policy': "default-src 'none'",
  };
}

// True once `promise` has resolved, false when `ms` passed first.
function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, ms, false); });
  return Promise.race([promise.then(() => true), late]).finally(() => clearTimeout(timer));
}

function clamp01(x) {
  return Math.min(1, Math.max(0, x));
}

// The pages' files, read once: requests pick one by name from this list and nothing else.
function loadStatic(dir) {
  const files = new Map();
  for (const name of fs.readdirSync(dir)) {
    const type = STATIC_TYPES[path.extname(name)];
    if (!type) continue;
    const body = fs.readFileSync(path.join(dir, name));
    const etag = `"${createHash('sha1').update(body).digest('base64url').slice(0, 16)}"`;
    files.set(`/${name}`, { body, type, etag });
  }
  return files;
}
