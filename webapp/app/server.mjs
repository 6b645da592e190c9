// Vellumo's local album application: `node server.mjs <port>`, data folder in VL_DATA.
// Listens on 127.0.0.1 only; SIGTERM ends it cleanly (every change is on disk when it is answered).
//
// whoami needs only the data folder and the version, so the port is taken and whoami answered
// before the rest of the application (the SQLite addon, the catalogue, the pages) is loaded:
// only what whoami needs is imported here, the rest once the server listens.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { peerUid } from './lib/peer.mjs';
import { sendJson, whoamiBody } from './lib/http.mjs';

function fail(message) {
  console.error(`server: ${message}`);
  process.exit(2);
}

const portText = process.argv[2] ?? '';
if (!/^\d{1,5}$/.test(portText) || Number(portText) < 1 || Number(portText) > 65535) {
  fail(`the port must be a number from 1 to 65535, not "${portText}"`);
}
const port = Number(portText);

const data = process.env.VL_DATA;
if (!data) fail('VL_DATA must name the data folder');

// The one version string of the product, written into the resources by the build.
function readVersion() {
  try {
    const info = JSON.parse(fs.readFileSync(new URL('../Info.json', import.meta.url), 'utf8'));
    const v = info?.CFBundleShortVersionString;
    return typeof v === 'string' ? v : undefined;
  } catch {
    return undefined;
  }
}

// vudazuva sits in the bundle's bin folder, beside Vellumo; VL_VUDAZUVA replaces it (tests).
const vudazuva = process.env.VL_VUDAZUVA ?? fileURLToPath(new URL('../../../bin/vudazuva', import.meta.url));

// The thumbnailer is installed in libexec/vellumo beside the bundle's share/; VL_THUMBNAILER
// replaces it (tests).
const thumbnailer = process.env.VL_THUMBNAILER ?? fileURLToPath(new URL('../../../libexec/vellumo/thumbnailer', import.meta.url));

// The port is taken before the catalogue is opened: a second server for the same data folder
// (a stale one still holding the port) then ends here without touching the files the first
// one is writing.
const server = http.createServer({ requestTimeout: 120_000 });
// Connections arrive paused, so nothing of a request is read before its sender is known:
// only this user's own processes are handed on to the HTTP server.
const listener = net.createServer({ pauseOnConnect: true }, admit);
const uid = process.getuid();
let catalogue = null;
let analyzer = null;
let app = null;
listener.on('error', (err) => {
  console.error(`server: cannot listen on 127.0.0.1:${port}: ${err.message}`);
  process.exit(1);
});
const version = readVersion();
const host = `127.0.0.1:${port}`;
// Requests that came before the application was loaded, handed to it once it is.
let waiting = [];

// whoami names the data folder: it is there when whoami answers (if it cannot be made, opening
// the catalogue says why).
try {
  fs.mkdirSync(data, { recursive: true });
} catch { /* told below */ }

listener.listen(port, '127.0.0.1', () => {
  // The HTTP server never listens itself; this starts its checks of slow requests.
  server.emit('listening');
  server.on('request', (req, res) => {
    if (app) return app(req, res);
    // The same answer the application gives, for the one request it can be given without it.
    if (req.headers.host === host && (req.method === 'GET' || req.method === 'HEAD') && /^\/api\/whoami(?:\?|$)/.test(req.url)) {
      sendJson(res, 200, whoamiBody(data, version));
      return res.on('finish', startSoon);
    }
    waiting.push([req, res]);
    startSoon();
  });
  // Loading the rest holds this thread for a while: the shell's first whoami is answered
  // before, unless it is slow to come.
  setTimeout(startSoon, 250).unref();
});

let started = false;
function startSoon() {
  if (started) return;
  started = true;
  setImmediate(() => start().catch((err) => fail(`cannot start: ${err.stack || err}`)));
}

async function start() {
  const [{ Catalogue, needsImport }, { Analyzer }, { Importer }, { FolderImports }, { Thumbnails }, { createApp }] =
    await Promise.all([
      import('./lib/catalogue.mjs'), import('./lib/analysis.mjs'), import('./lib/importer.mjs'),
      import('./lib/folders.mjs'), import('./lib/thumbnails.mjs'), import('./lib/app.mjs'),
    ]);
  if (closing) return;
  const helper = fs.existsSync(thumbnailer) ? thumbnailer : null;
  if (!helper) console.error(`server: no thumbnailer at ${thumbnailer}; the grid shows no thumbnails`);
  const thumbnails = new Thumbnails({ helper, app: `vellumo-${version ?? 'dev'}` });
  const handler = createApp({ port, data, version, thumbnails, publicDir: fileURLToPath(new URL('./public/', import.meta.url)) });
  const dir = path.resolve(data);
  let notices = [];
  try {
    // Importing the JSON catalogue of an earlier version takes a while at its size: it runs in
    // a worker, so that whoami is answered meanwhile (the rest is asked to wait).
    if (needsImport(dir)) {
      serve(handler);
      notices = await importInWorker(dir);
    }
    catalogue = Catalogue.open(dir);
  } catch (err) {
    fail(`cannot open the catalogue in ${data}: ${err.message}`);
  }
  catalogue.notices.unshift(...notices);
  analyzer = new Analyzer({ exe: vudazuva, catalogue });
  const importer = new Importer({ catalogue, analyzer });
  handler.attach({ catalogue, analyzer, importer, folders: new FolderImports({ catalogue, importer, analyzer }) });
  serve(handler);
  console.log(`server: listening on http://127.0.0.1:${port}/ with data in ${data}`);
  analyzer.wake();
  // Read in a worker thread: the first similar-photos request waits for the rest of it only.
  catalogue.warmPrints();
}

function serve(handler) {
  app = handler;
  const early = waiting;
  waiting = [];
  for (const [req, res] of early) if (!res.destroyed) app(req, res);
}

async function importInWorker(dir) {
  const { Worker } = await import('node:worker_threads');
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./lib/import-worker.mjs', import.meta.url), { workerData: { dir } });
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`the import ended with status ${code}`)));
  });
}

async function admit(socket) {
  const peer = { address: socket.remoteAddress, port: socket.remotePort };
  const local = { address: socket.localAddress, port: socket.localPort };
  let owner = null;
  try {
    owner = await peerUid(peer, local);
  } catch { /* unknown: refused below */ }
  if (owner !== uid || closing || socket.destroyed) {
    if (owner !== uid) noteRefused(owner);
    socket.destroy();
    return;
  }
  server.emit('connection', socket);
  socket.resume();
}

// Refusals are logged, but at most once a minute, so that a neighbour cannot fill the log.
let refusedSince = 0;
let lastRefusalLog = 0;
function noteRefused(owner) {
  refusedSince += 1;
  const now = Date.now();
  if (now - lastRefusalLog < 60_000) return;
  console.error(`server: refused ${refusedSince === 1 ? 'a connection' : `${refusedSince} connections`} ` +
    `of another user (uid ${owner ?? 'unknown'})`);
  refusedSince = 0;
  lastRefusalLog = now;
}

let closing = false;
function shutdown(signal) {
  if (closing) return;
  closing = true;
  console.log(`server: ${signal}, closing`);
  analyzer?.stop();
  app?.close();
  // Requests under way are allowed to finish (their commits are synchronous, so nothing is
  // half done); idle keep-alive connections would otherwise hold the close up.
  listener.close(() => {
    catalogue?.close();
    process.exit(0);
  });
  server.closeIdleConnections();
  setTimeout(() => server.closeAllConnections(), 2000).unref();
}
process.on('SIGTERM', () => shutdown('SIGTERM'));
process.on('SIGINT', () => shutdown('SIGINT'));
