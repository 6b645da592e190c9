// The thumbnails in the desktop's shared cache, through the real server and its real
// thumbnailer: names, text chunks, sizes, permissions and writing as the freedesktop thumbnail
// standard has them, and sharing with thumbnails another program (a file manager) made.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { spawnSync } from 'node:child_process';
import { fileUri, pngText } from '../app/lib/thumbnails.mjs';
import { orientedPreview } from '../app/lib/images.mjs';
import { SERVER, makeJpegWithPreview, makePng, post, startServer, tempDir } from './helpers.mjs';

const THUMBNAILER = process.env.VL_THUMBNAILER
  ?? path.resolve(path.dirname(SERVER), '..', '..', '..', 'libexec', 'vellumo', 'thumbnailer');
const VERSION = process.env.VL_EXPECT_VERSION;
const FOLDERS = [['normal', 128], ['large', 256], ['x-large', 512], ['xx-large', 1024]];

const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');
const mode = (file) => fs.statSync(file).mode & 0o777;
const pngSize = (buf) => [buf.readUInt32BE(16), buf.readUInt32BE(20)];

// A thumbnailer that notes each run in a file before it runs the real one: how often the
// server made a thumbnail, seen from outside.
function countingThumbnailer(dir) {
  const log = path.join(dir, 'runs.log');
  const script = path.join(dir, 'thumbnailer');
  fs.writeFileSync(script, `#!/bin/sh\necho "$1 $2" >> '${log}'\nexec '${THUMBNAILER}' "$@"\n`, { mode: 0o755 });
  return { script, runs: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean) : []) };
}

// A PNG as another program would write it into the cache: some pixels and the text chunks.
function foreignThumbnail(file, text, w = 100, h = 75) {
  makePng(file, w, h, [10, 200, 30]);
  const png = fs.readFileSync(file);
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunks = Object.entries(text).map(([k, v]) => {
    const td = Buffer.from(`tEXt${k}\0${v}`, 'latin1');
    const out = Buffer.alloc(td.length + 8);
    out.writeUInt32BE(td.length - 4, 0);
    td.copy(out, 4);
    out.writeUInt32BE(crc(td), td.length + 4);
    return out;
  });
  const ihdrEnd = 8 + 25; // signature, then IHDR's length, type, 13 bytes and CRC
  fs.writeFileSync(file, Buffer.concat([png.subarray(0, ihdrEnd), ...chunks, png.subarray(ihdrEnd)]), { mode: 0o600 });
  fs.chmodSync(file, 0o600);
  return fs.readFileSync(file);
}

// The pixels of a PNG of 8-bit RGB or RGBA without interlacing, enough to tell how it is turned.
function pngPixel(buf, x, y) {
  const [w] = pngSize(buf);
  const channels = { 2: 3, 6: 4 }[buf[25]];
  const idat = [];
  for (let at = 8; at < buf.length;) {
    const len = buf.readUInt32BE(at);
    if (buf.toString('latin1', at + 4, at + 8) === 'IDAT') idat.push(buf.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = w * channels + 1;
  // Undo the row filters up to row y.
  const rows = [];
  for (let r = 0; r <= y; r++) {
    const f = raw[r * stride];
    const row = Buffer.from(raw.subarray(r * stride + 1, (r + 1) * stride));
    const up = rows[r - 1];
    for (let i = 0; i < row.length; i++) {
      const a = i >= channels ? row[i - channels] : 0;
      const b = up ? up[i] : 0;
      const c = up && i >= channels ? up[i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][f];
      row[i] = (row[i] + pred) & 0xff;
    }
    rows.push(row);
  }
  return [...rows[y].subarray(x * channels, x * channels + 3)];
}

describe('the thumbnail cache', { skip: !fs.existsSync(THUMBNAILER) && `no thumbnailer at ${THUMBNAILER}` }, () => {
  let root;
  let cache;
  let counter;
  let server;
  before(async () => {
    root = tempDir();
    cache = path.join(root, 'cache');
    counter = countingThumbnailer(root);
    server = await startServer({ env: { XDG_CACHE_HOME: cache, VL_THUMBNAILER: counter.script } });
  });
  after(() => server.stop());

  async function importPhoto(file) {
    const { json } = await post(server, '/api/open-file', { file });
    const album = (await server.request({ path: `/api/albums/${json.id}` })).json;
    return album.photos.find((p) => p.name === path.basename(file));
  }

  test('each size goes to its folder, named by the MD5 of the URI, with the standard\'s text chunks', async () => {
    // A name with a space, an accent and a '#': the URI is escaped, and the name follows it.
    const { file } = makeJpegWithPreview(path.join(root, 'Foto di Èva', 'gita #1.jpg'), 6);
    const photo = await importPhoto(file);
    const st = fs.statSync(file);
    const uri = fileUri(file);
    assert.equal(uri, `file://${path.join(root, 'Foto%20di%20%C3%88va', 'gita%20%231.jpg')}`);
    for (const [folder, n] of FOLDERS) {
      const r = await server.request({ path: `/thumb/${folder}/${photo.id}` });
      assert.equal(r.status, 200, folder);
      assert.equal(r.headers['content-type'], 'image/png');
      const stored = path.join(cache, 'thumbnails', folder, `${md5(uri)}.png`);
      assert.deepEqual(r.body, fs.readFileSync(stored), `${folder}: served as stored`);
      // 640 x 480 turned on its side by its orientation: portrait, fitted, never enlarged.
      const want = n >= 640 ? [480, 640] : [Math.round((480 * n) / 640), n];
      assert.deepEqual(pngSize(r.body), want, folder);
      const text = pngText(r.body);
      assert.equal(text.get('Thumb::URI'), uri);
      assert.equal(text.get('Thumb::MTime'), String(Math.floor(st.mtimeMs / 1000)));
      assert.equal(text.get('Thumb::Size'), String(st.size));
      assert.equal(text.get('Thumb::Mimetype'), 'image/jpeg');
      assert.equal(mode(stored), 0o600, `${folder}: the file is the user's alone`);
      assert.equal(mode(path.dirname(stored)), 0o700, `${folder}: so is its folder`);
      // Nothing left over from the writing.
      assert.deepEqual(fs.readdirSync(path.dirname(stored)), [`${md5(uri)}.png`]);
    }
    assert.equal(mode(path.join(cache, 'thumbnails')), 0o700);
    assert.equal(counter.runs().length, 4, 'one run a size');
    // Asked again (by this page or after a restart), each is read back and not made again.
    for (const [folder] of FOLDERS) assert.equal((await server.request({ path: `/thumb/${folder}/${photo.id}` })).status, 200);
    assert.equal(counter.runs().length, 4);
  });

  test('the URI is the one GLib gives, so file managers\' thumbnails are found', () => {
    const names = ['/tmp/semplice.jpg', '/tmp/con spazio/ä ö ü.jpg', '/tmp/segni !$&\'()*+,;=:@~_-.jpg',
      '/tmp/altri "#%<>?[]^`{|}\\.jpg', '/tmp/日本/写真.png'];
    const run = spawnSync('/usr/bin/python3', ['-c',
      'import json, sys\nfrom gi.repository import GLib\nprint(json.dumps([GLib.filename_to_uri(n, None) for n in json.loads(sys.argv[1])]))',
      JSON.stringify(names)], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(names.map(fileUri), JSON.parse(run.stdout));
  });

  test('the photo is turned as its EXIF says, and decoded at reduced size', async () => {
    // Left half red, right half blue, stored landscape; orientation 6 turns it clockwise, so
    // the top of the thumbnail is red and its bottom blue.
    const file = path.join(root, 'Girate', 'metà.jpg');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const made = spawnSync('convert', ['-size', '200x300', 'xc:red', '-size', '200x300', 'xc:blue', '+append',
      '-quality', '95', 'jpeg:-'], { maxBuffer: 1 << 24 });
    assert.equal(made.status, 0, String(made.stderr));
    fs.writeFileSync(file, orientedPreview(made.stdout, 6));
    const photo = await importPhoto(file);
    const r = await server.request({ path: `/thumb/normal/${photo.id}` });
    assert.equal(r.status, 200);
    assert.deepEqual(pngSize(r.body), [96, 128]);
    const [tr, , tb] = pngPixel(r.body, 48, 10);
    const [br, , bb] = pngPixel(r.body, 48, 118);
    assert.ok(tr > 200 && tb < 60, `top ${tr},${tb}`);
    assert.ok(br < 60 && bb > 200, `bottom ${br},${bb}`);
  });

  test('every format the pages show that the machine\'s loaders read gets a thumbnail', async () => {
    for (const ext of ['png', 'gif', 'bmp', 'webp']) {
      const file = path.join(root, 'Formati', `foto.${ext}`);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      const made = spawnSync('convert', ['-size', '300x200', 'gradient:orange-navy', file]);
      assert.equal(made.status, 0, `${ext}: ${made.stderr}`);
      const photo = await importPhoto(file);
      const r = await server.request({ path: `/thumb/large/${photo.id}` });
      assert.equal(r.status, 200, `${ext}: ${r.text.slice(0, 200)}`);
      assert.deepEqual(pngSize(r.body), [256, 171], ext);
    }
  });

  test('a thumbnail a file manager made is used as it is; a stale one is made again', async () => {
    const cases = [
      // [name, text written by the other program, whether it is kept]
      ['current', (uri, st) => ({ 'Thumb::URI': uri, 'Thumb::MTime': String(Math.floor(st.mtimeMs / 1000)) }), true],
      ['older file time', (uri, st) => ({ 'Thumb::URI': uri, 'Thumb::MTime': String(Math.floor(st.mtimeMs / 1000) - 3600) }), false],
      ['another file\'s URI', (uri, st) => ({ 'Thumb::URI': `${uri}.altro`, 'Thumb::MTime': String(Math.floor(st.mtimeMs / 1000)) }), false],
      ['no text at all', () => ({}), false],
    ];
    for (const [name, text, kept] of cases) {
      const file = makePng(path.join(root, 'Condivise', `${name}.png`), 300, 200, [200, 30, 30]);
      const st = fs.statSync(file);
      const uri = fileUri(file);
      const stored = path.join(cache, 'thumbnails', 'large', `${md5(uri)}.png`);
      fs.mkdirSync(path.dirname(stored), { recursive: true, mode: 0o700 });
      const theirs = foreignThumbnail(stored, text(uri, st));
      const before = fs.statSync(stored);
      const runs = counter.runs().length;
      const photo = await importPhoto(file);
      const r = await server.request({ path: `/thumb/large/${photo.id}` });
      assert.equal(r.status, 200, name);
      const after = fs.statSync(stored);
      if (kept) {
        assert.deepEqual(r.body, theirs, `${name}: served`);
        assert.equal(counter.runs().length, runs, `${name}: nothing made`);
        assert.deepEqual([after.ino, after.mtimeMs], [before.ino, before.mtimeMs], `${name}: not rewritten`);
      } else {
        assert.equal(counter.runs().length, runs + 1, `${name}: made again`);
        assert.notEqual(after.ino, before.ino, `${name}: replaced by a rename, not written over`);
        assert.deepEqual(pngSize(r.body), [256, 171], name);
        assert.equal(pngText(r.body).get('Thumb::MTime'), String(Math.floor(st.mtimeMs / 1000)), name);
        assert.equal(mode(stored), 0o600, name);
      }
    }
  });

  test('a thumbnail appears whole or not at all: written beside and renamed into place', async () => {
    const file = path.join(root, 'Grande', 'grande.jpg');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    assert.equal(spawnSync('convert', ['-size', '3000x2000', 'gradient:red-blue', '-quality', '92', file]).status, 0);
    const photo = await importPhoto(file);
    const dir = path.join(cache, 'thumbnails', 'xx-large');
    const target = `${md5(fileUri(file))}.png`;
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const seen = [];
    const watcher = fs.watch(dir, (type, name) => seen.push(name));
    // Reads the target as often as it can while the thumbnail is made: never a part of it.
    let reading = true;
    const partial = [];
    const reader = (async () => {
      while (reading) {
        try {
          const buf = fs.readFileSync(path.join(dir, target));
          if (buf.toString('latin1', buf.length - 8, buf.length - 4) !== 'IEND') partial.push(buf.length);
        } catch { /* not there yet */ }
        await new Promise((r) => setImmediate(r));
      }
    })();
    const r = await server.request({ path: `/thumb/xx-large/${photo.id}` });
    await new Promise((res) => setTimeout(res, 100));
    reading = false;
    await reader;
    watcher.close();
    assert.equal(r.status, 200);
    assert.deepEqual(partial, []);
    const temps = [...new Set(seen)].filter((n) => n !== target);
    assert.ok(temps.length >= 1 && temps.every((n) => n.startsWith(`${target}.`) && n.endsWith('.tmp')),
      `written first under another name in the same folder: ${[...new Set(seen)].join(', ')}`);
    assert.ok(seen.includes(target));
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith(target)), [target]);
  });

  test('a photo that cannot be decoded is noted in fail/, as file managers do, and not tried again', async () => {
    // A JPEG by its first bytes (so it is imported), with nothing of a picture after them.
    const file = path.join(root, 'Rotte', 'rotta.jpg');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), crypto.randomBytes(2000)]));
    const photo = await importPhoto(file);
    const runs = counter.runs().length;
    const r = await server.request({ path: `/thumb/normal/${photo.id}` });
    assert.equal(r.status, 404);
    assert.equal(r.json.code, 'no-thumbnail');
    const uri = fileUri(file);
    const failed = path.join(cache, 'thumbnails', 'fail', `vellumo-${VERSION ?? 'dev'}`, `${md5(uri)}.png`);
    const text = pngText(fs.readFileSync(failed));
    assert.equal(text.get('Thumb::URI'), uri);
    assert.equal(text.get('Thumb::MTime'), String(Math.floor(fs.statSync(file).mtimeMs / 1000)));
    assert.equal(mode(failed), 0o600);
    assert.equal(mode(path.dirname(failed)), 0o700);
    assert.deepEqual(fs.readdirSync(path.join(cache, 'thumbnails', 'normal')).filter((n) => n.startsWith(md5(uri))), []);
    // Other sizes and later asks find the note.
    assert.equal((await server.request({ path: `/thumb/large/${photo.id}` })).status, 404);
    assert.equal((await server.request({ path: `/thumb/normal/${photo.id}` })).status, 404);
    assert.equal(counter.runs().length, runs + 1);
  });

  test('only the file as imported, only the known sizes', async () => {
    const file = makePng(path.join(root, 'Cambiata', 'c.png'), 50, 40);
    const photo = await importPhoto(file);
    assert.equal((await server.request({ path: `/thumb/enorme/${photo.id}` })).status, 404);
    assert.equal((await server.request({ path: '/thumb/normal/zzzz' })).status, 404);
    assert.equal((await server.request({ path: '/thumb/normal/..%2F..%2Fetc' })).status, 404);
    const small = await server.request({ path: `/thumb/large/${photo.id}` });
    assert.deepEqual(pngSize(small.body), [50, 40], 'a small photo is not enlarged');
    // Rewritten since it was imported: no thumbnail, old or new, until it is opened again.
    makePng(file, 60, 40);
    const r = await server.request({ path: `/thumb/large/${photo.id}` });
    assert.equal(r.status, 404);
    assert.equal(r.json.code, 'gone');
  });
});
