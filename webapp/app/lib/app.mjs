// The HTTP side: who may ask (Host, Origin), the endpoints, the pages and the photos.
import fs from 'node:fs';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { ID_PATTERN, CatalogueFullError, CatalogueReadOnlyError } from './catalogue.mjs';
import { IMAGE_TYPES, OPEN_FLAGS, isSameFile, orientedPreview } from './images.mjs';
import { ImportError } from './importer.mjs';
import { EventHub } from './events.mjs';
import { HttpError, PAGE_HEADERS, intParam, readJsonBody, sendError, sendJson, whoamiBody } from './http.mjs';

const STATIC_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};
const SIMILAR_COUNT = 12;
const PAGE_MAX = 200;

// HTTP status of each import failure; the shell reads only the body, the page both.
const IMPORT_STATUS = {
  'bad-request': 400, 'not-absolute': 400, malformed: 422, 'not-an-image': 415,
  missing: 404, directory: 422, unreadable: 403, 'no-photos': 422,
};

// The catalogue and what works on it come with attach(): until then (while a catalogue of an
// earlier version is imported) whoami and the page's files are served, the rest is asked to wait.
export function createApp({ port, data, version, publicDir }) {
  let catalogue = null;
  let analyzer = null;
  let importer = null;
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
  const onChange = (change) => {
    for (const id of change.albums) {
      const a = catalogue.album(id);
      if (a) events.send('album', { id: a.id, title: a.title, count: a.count, updated: a.updated });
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
      const id = await importer.openFile(body?.file);
      sendJson(res, 200, { id });
    },
    'POST /api/import-seq': async (req, res) => {
      const body = await readJsonBody(req);
      sendJson(res, 200, await importer.importSeq(body?.file));
    },
    'GET /api/albums': (req, res, url) => {
      const offset = intParam(url.searchParams, 'offset', 0, 0, Infinity);
      const limit = intParam(url.searchParams, 'limit', 60, 1, PAGE_MAX);
      const albums = catalogue.albums(offset, limit).map(albumSummary);
      sendJson(res, 200, { total: catalogue.albumCount(), offset, albums });
    },
  };

  function albumSummary(a) {
    const first = a.count ? catalogue.albumPhotos(a.id, 0, 1)[0] : null;
    const cover = first ? photoSummary(catalogue.photo(first)) : null;
    return { id: a.id, title: a.title, kind: a.kind, count: a.count, updated: a.updated, cover };
  }

  function photoSummary(p) {
    const s = { id: p.id, name: path.basename(p.path), width: p.width, height: p.height };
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

  function getAlbum(req, res, url, id) {
    const a = catalogue.album(id);
    if (!a) throw new HttpError(404, 'no-album', 'Questo album non esiste.');
    const limit = intParam(url.searchParams, 'limit', 60, 1, PAGE_MAX);
    let offset = intParam(url.searchParams, 'offset', 0, 0, Infinity);
    const at = url.searchParams.get('at');
    const pos = at ? catalogue.positionIn(id, at) : -1;
    if (pos >= 0) offset = Math.floor(pos / limit) * limit;
    const photos = catalogue.albumPhotos(id, offset, limit).map((pid) => photoSummary(catalogue.photo(pid)));
    sendJson(res, 200, {
      id: a.id, title: a.title, kind: a.kind, source: a.source, created: a.created, updated: a.updated,
      total: a.count, offset, photos,
    });
  }

  async function getPhoto(req, res, url, id) {
    if (!catalogue.photo(id)) throw new HttpError(404, 'no-photo', 'Questa foto non è nel catalogo.');
    // Read after the wait for the similarity index (the first time), so nothing read is stale.
    const found = await catalogue.similar(id, SIMILAR_COUNT);
    const p = catalogue.photo(id);
    if (!p) throw new HttpError(404, 'no-photo', 'Questa foto non è nel catalogo.');
    const albums = catalogue.albumsOf(id);
    const similar = found.flatMap(({ id: sid, score }) => {
      const s = catalogue.photo(sid);
      return s ? [{ ...withAlbum(s), score }] : [];
    });
    sendJson(res, 200, {
      ...photoSummary(p), path: p.path, type: p.type, size: p.size, added: p.added,
      albums, analysis: analysisOf(p), similar,
    });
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
        const body = orientedPreview(buf, p.thumb.orientation);
        const headers = imageHeaders('image/jpeg', `"p-${p.size.toString(36)}-${p.mtime.toString(36)}"`);
        if (req.headers['if-none-match'] === headers.ETag) {
          res.writeHead(304, headers);
          return res.end();
        }
        res.writeHead(200, { ...headers, 'Content-Length': body.length });
        res.end(req.method === 'HEAD' ? undefined : body);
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
    if (method === 'GET' && (m = /^\/photo\/([^/]+)$/.exec(url.pathname)) && ID_PATTERN.test(m[1])) {
      return sendPhoto(req, res, m[1]);
    }
    if (method === 'GET' && (m = /^\/preview\/([^/]+)$/.exec(url.pathname)) && ID_PATTERN.test(m[1])) {
      return sendPreview(req, res, m[1]);
    }
    if (file) return sendStatic(req, res, file);
    if (routes[`GET ${url.pathname}`] || routes[`POST ${url.pathname}`]) {
      throw new HttpError(405, 'method', 'Metodo non consentito.');
    }
    throw new HttpError(404, 'not-found', 'Pagina non trovata.');
  }

  handle.attach = (parts) => {
    ({ catalogue, analyzer, importer } = parts);
    catalogue.on('change', onChange);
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

function imageHeaders(type, etag) {
  return {
    'Content-Type': type, 'Cache-Control': 'private, no-cache', ETag: etag,
    'X-Content-Type-Options': 'nosniff', 'Cross-Origin-Resource-Policy': 'same-origin',
    'Content-Security-Policy': "default-src 'none'",
  };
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
