// Shared by the tests: a real server in a child process on a free loopback port, raw HTTP
// requests (so Host and Origin can be anything), and small image files made on the spot.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SERVER = process.env.VL_SERVER ?? path.join(here, '..', 'app', 'server.mjs');
export const NODE = process.env.VL_NODE ?? process.execPath;
export const STAND_IN = path.join(here, 'fixtures', 'vudazuva-stand-in.mjs');

// Folders made by tempDir, removed when the test process ends.
const made = [];
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix = 'vellumo-web-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts server.mjs and resolves once it answers api/whoami. Without a port given, a free one;
// another test may take it between the look and the server's listen: then another.
export async function startServer({ data, env = {}, port } = {}) {
  if (port !== undefined) return startServerOn({ data, env, port });
  for (let tries = 1; ; tries++) {
    try {
      return await startServerOn({ data, env, port: await freePort() });
    } catch (err) {
      if (tries === 5 || !/EADDRINUSE/.test(err.message)) throw err;
    }
  }
}

async function startServerOn({ data, env, port }) {
  data ??= tempDir();
  const proc = spawn(NODE, [SERVER, String(port)], {
    // Thumbnails go to a cache of the test's own, never the user's.
    env: { ...process.env, VL_VUDAZUVA: path.join(data, 'no-vudazuva-here'), XDG_CACHE_HOME: path.join(data, 'cache'), ...env, VL_DATA: data },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const server = {
    port, data, proc, exited,
    host: `127.0.0.1:${port}`,
    base: `http://127.0.0.1:${port}`,
    get output() { return output; },
    request: (opts) => request(port, opts),
    async stop(signal = 'SIGTERM') {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      return exited;
    },
  };
  for (let i = 0; i < 200; i++) {
    if (proc.exitCode !== null) throw new Error(`server exited early (${proc.exitCode}):\n${output}`);
    try {
      const r = await request(port, { path: '/api/whoami' });
      // Another server on the port is not ours.
      if (r.status === 200 && r.json?.data === data) return server;
    } catch { /* not listening yet */ }
    await sleep(50);
  }
  proc.kill('SIGKILL');
  throw new Error(`server did not answer:\n${output}`);
}

// Runs server.mjs with `args` until it ends by itself: { code, output }.
export function runServerToEnd(args, env) {
  return new Promise((resolve) => {
    const p = spawn(NODE, [SERVER, ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    p.stdout.on('data', (d) => { output += d; });
    p.stderr.on('data', (d) => { output += d; });
    const timer = setTimeout(() => p.kill('SIGKILL'), 10_000);
    p.on('exit', (code) => { clearTimeout(timer); resolve({ code, output }); });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One HTTP request on loopback, on a connection of its own unless an `agent` is given. `body`
// may be an object (sent as JSON), a string or a Buffer.
export function request(port, { method = 'GET', path: p = '/', headers = {}, body, agent = false } = {}) {
  return new Promise((resolve, reject) => {
    let data = body;
    if (data !== undefined && typeof data !== 'string' && !Buffer.isBuffer(data)) data = JSON.stringify(data);
    const length = data === undefined ? {} : { 'Content-Length': Buffer.byteLength(data) };
    const req = http.request({
      host: '127.0.0.1', port, method, path: p,
      headers: { Host: `127.0.0.1:${port}`, ...length, ...headers },
      agent,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        let json;
        try { json = JSON.parse(buf.toString('utf8')); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, body: buf, text: buf.toString('utf8'), json });
      });
    });
    // An early answer to an oversized body may close the socket while we still write.
    req.on('error', reject);
    if (data !== undefined) req.end(data); else req.end();
  });
}

export const post = (server, p, body, headers = {}, agent = false) =>
  server.request({ method: 'POST', path: p, body, headers, agent });

// A real PNG of w x h pixels in one colour.
export function makePng(file, w = 4, h = 3, rgb = [200, 80, 40]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => rgb).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, png);
  return file;
}

// A folder of n photos, named 01.png, 02.png, ...
export function makePhotos(dir, n, w = 4, h = 3) {
  return Array.from({ length: n }, (_, i) =>
    makePng(path.join(dir, `${String(i + 1).padStart(2, '0')}.png`), w, h, [(i * 40) % 256, 120, 200 - i]));
}

export function writeSeq(file, doc) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, typeof doc === 'string' ? doc : JSON.stringify(doc));
  return file;
}

// A real JPEG (640 x 480) whose EXIF block carries a real 200 x 150 preview and an orientation.
export function makeJpegWithPreview(file, orientation = 1) {
  const main = fs.readFileSync(path.join(here, 'fixtures', 'main-640x480.jpg'));
  const preview = fs.readFileSync(path.join(here, 'fixtures', 'preview-200x150.jpg'));
  const tiff = Buffer.alloc(56);
  tiff.write('MM\0*', 0, 'latin1');
  tiff.writeUInt32BE(8, 4);
  tiff.writeUInt16BE(1, 8); // IFD0: the orientation
  tiff.writeUInt16BE(0x0112, 10);
  tiff.writeUInt16BE(3, 12);
  tiff.writeUInt32BE(1, 14);
  tiff.writeUInt16BE(orientation, 18);
  tiff.writeUInt32BE(26, 22); // IFD1 follows: where the preview is
  tiff.writeUInt16BE(2, 26);
  [[0x0201, 56], [0x0202, preview.length]].forEach(([tag, v], i) => {
    const e = 28 + i * 12;
    tiff.writeUInt16BE(tag, e);
    tiff.writeUInt16BE(4, e + 2);
    tiff.writeUInt32BE(1, e + 4);
    tiff.writeUInt32BE(v, e + 8);
  });
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff, preview]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.concat([main.subarray(0, 2), head, body, main.subarray(2)]));
  return { file, preview, offset: 2 + 4 + 6 + 56 };
}

// A real JPEG (640 x 480) whose EXIF block says when it was taken: IFD0 points to an Exif IFD
// holding DateTimeOriginal `taken` (as cameras write it, "YYYY:MM:DD HH:MM:SS"), in Motorola
// or Intel byte order.
export function makeJpegTaken(file, taken, { littleEndian = false } = {}) {
  const main = fs.readFileSync(path.join(here, 'fixtures', 'main-640x480.jpg'));
  const text = Buffer.from(`${taken}\0`, 'latin1');
  const tiff = Buffer.alloc(8 + 18 + 18 + text.length);
  const u16 = (v, at) => (littleEndian ? tiff.writeUInt16LE(v, at) : tiff.writeUInt16BE(v, at));
  const u32 = (v, at) => (littleEndian ? tiff.writeUInt32LE(v, at) : tiff.writeUInt32BE(v, at));
  tiff.write(littleEndian ? 'II' : 'MM', 0, 'latin1');
  u16(42, 2);
  u32(8, 4);
  // IFD0 at 8: one entry, the Exif IFD pointer (LONG); no next IFD.
  u16(1, 8);
  u16(0x8769, 10); u16(4, 12); u32(1, 14); u32(26, 18);
  u32(0, 22);
  // The Exif IFD at 26: DateTimeOriginal (ASCII) whose text lies at 44.
  u16(1, 26);
  u16(0x9003, 28); u16(2, 30); u32(text.length, 32); u32(44, 36);
  u32(0, 40);
  text.copy(tiff, 44);
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.concat([main.subarray(0, 2), head, body, main.subarray(2)]));
  return file;
}

// binary16 of a float, rounded to nearest (the values used here are normal numbers).
export function toHalf(x) {
  const f = new Float32Array([x]);
  const u = new Uint32Array(f.buffer)[0];
  const sign = (u >>> 16) & 0x8000;
  const exp = ((u >>> 23) & 0xff) - 127 + 15;
  const mant = u & 0x7fffff;
  if (x === 0) return sign;
  if (exp <= 0) return sign | Math.round((mant | 0x800000) / 2 ** (14 - exp));
  return sign | ((exp << 10) + Math.round(mant / 8192)); // a rounding carry goes into the exponent
}

// A feature print as vudazuva gives it: the values L2-normalised, binary16 words in Base64.
export function printOf(values) {
  const n = Math.hypot(...values);
  const buf = Buffer.alloc(values.length * 2);
  values.forEach((v, i) => buf.writeUInt16LE(toHalf(v / n), i * 2));
  return buf.toString('base64');
}

export const PRINT_VALUES = 480; // as many as vudazuva's prints have

// Writes `n` analysed photos straight into the catalogue.db of `data`, in one transaction, as
// the server would have stored them: a catalogue far larger than tests could import. They are
// all in one album, "Tutte"; photo i (id generatedId(i)) has print i % pool of `pool` random
// ones. Their files are not there.
export async function writeCatalogue(data, n, { pool = 1024 } = {}) {
  const { Catalogue } = await import('../app/lib/catalogue.mjs');
  const cat = Catalogue.open(data);
  const db = cat.db;
  db.pragma('synchronous = OFF'); // made for one test: nothing to lose
  const prints = Array.from({ length: pool }, () =>
    Buffer.from(printOf(Array.from({ length: PRINT_VALUES }, () => Math.random() - 0.5)), 'base64'));
  const album = db.prepare(`INSERT INTO albums (id, key, kind, title, source, created, updated, count, seq)
                            VALUES ('generated', 'folder:/generated', 'folder', 'Tutte', '/generated', 1, 1, ?, 1)`);
  const photo = db.prepare(`INSERT INTO photos (id, path, type, width, height, size, mtime, dev, ino, added, albums)
                            VALUES (?, ?, 'jpeg', 4000, 3000, 4000000, 1, '1', ?, 1, 1)`);
  const member = db.prepare("INSERT INTO members (album, pos, photo) VALUES ('generated', ?, ?)");
  const analysis = db.prepare(`INSERT INTO analysis (photo, result, print) VALUES (?, '{"labels":{},"faces":[],"at":1}', ?)`);
  db.transaction(() => {
    album.run(n);
    for (let i = 0; i < n; i++) {
      const id = generatedId(i);
      photo.run(id, `/generated/${i}.jpg`, String(i));
      member.run(i, id);
      analysis.run(id, prints[i % pool]);
    }
  })();
  cat.close();
}

export const generatedId = (i) => `gen${String(i).padStart(7, '0')}`;

// A data folder whose next start has a large similarity index to fill: `n` generated photos
// (writeCatalogue) and the real photos `files` of one folder, imported into its album and
// analysed by the stand-in with the prints `prints` ({ file name: print }). The server that did
// it is killed, so the next start reads every print from catalogue.db: no index is kept.
// Gives { data, album, ids } (the real photos' ids by file name).
export async function largeCatalogue(n, files, prints) {
  const data = tempDir();
  await writeCatalogue(data, n);
  const table = path.join(data, 'results.json');
  fs.writeFileSync(table, JSON.stringify(Object.fromEntries(Object.entries(prints)
    .map(([name, print]) => [name, { labels: { dog: 0.5 }, faces: [], print }]))));
  const server = await startServer({ data, env: { VL_VUDAZUVA: STAND_IN, STANDIN_RESULTS: table } });
  try {
    let album;
    for (const file of files) album = (await post(server, '/api/open-file', { file })).json.id;
    const photos = (await server.request({ path: `/api/albums/${album}?limit=200` })).json.photos;
    for (let tries = 0; ; tries++) {
      const states = await Promise.all(photos.map(async (p) => (await server.request({ path: `/api/photos/${p.id}` })).json.analysis.state));
      if (states.every((s) => s === 'done')) break;
      if (tries > 500) throw new Error(`the photos were not analysed: ${states}`);
      await sleep(40);
    }
    return { data, album, ids: Object.fromEntries(photos.map((p) => [p.name, p.id])) };
  } finally {
    await server.stop('SIGKILL');
  }
}

// Listens to the server-sent events of `server`: `events` fills with { type, data } as they
// come; `ready` resolves once the stream is open; `waitFor(pred)` resolves when pred(events) holds.
export function listenEvents(server) {
  const events = [];
  const waiting = new Set();
  const check = () => {
    for (const w of waiting) {
      if (w.pred(events)) {
        waiting.delete(w);
        clearTimeout(w.timer);
        w.resolve(events);
      }
    }
  };
  let req;
  const ready = new Promise((resolve, reject) => {
    req = http.get({ host: '127.0.0.1', port: server.port, path: '/api/events', headers: { Host: server.host } }, (res) => {
      let buf = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buf += chunk;
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, end);
          buf = buf.slice(end + 2);
          const type = /^event: (.*)$/m.exec(block)?.[1];
          const data = /^data: (.*)$/m.exec(block)?.[1];
          if (type && data) events.push({ type, data: JSON.parse(data) });
        }
        check();
      });
      resolve();
    });
    req.on('error', reject);
  });
  return {
    events, ready,
    waitFor(pred, timeoutMs = 20_000) {
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        w.timer = setTimeout(() => {
          waiting.delete(w);
          reject(new Error(`the events did not come: ${JSON.stringify(events).slice(0, 2000)}`));
        }, timeoutMs);
        waiting.add(w);
        check();
      });
    },
    close: () => req.destroy(),
  };
}
