// The server's contract with the desktop shell and its answers to bad or foreign requests,
// against the real server.mjs in a child process on a free loopback port.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import http from 'node:http';
import { execFileSync, spawn } from 'node:child_process';
import { NODE, SERVER, freePort, makeJpegWithPreview, makePhotos, makePng, post, request, runServerToEnd, sleep, startServer, tempDir, writeSeq } from './helpers.mjs';
import { sniff } from '../app/lib/images.mjs';

const ID = /^[A-Za-z0-9]+$/;

async function albumCount(server) {
  return (await server.request({ path: '/api/albums' })).json.total;
}

describe('identity', () => {
  test('whoami reports VL_DATA exactly as given and the version of Info.json', async () => {
    // Spaces, an accent and a trailing slash: the answer is the text given, not a normalised path.
    const data = path.join(tempDir(), 'Dati di prova è') + '/';
    const server = await startServer({ data });
    try {
      const r = await server.request({ path: '/api/whoami' });
      assert.equal(r.status, 200);
      assert.match(r.headers['content-type'], /^application\/json/);
      const info = JSON.parse(fs.readFileSync(path.join(path.dirname(SERVER), '..', 'Info.json'), 'utf8'));
      assert.equal(typeof info.CFBundleShortVersionString, 'string');
      assert.deepEqual(r.json, { data, version: info.CFBundleShortVersionString });
      // The build's project version, when the test is told it: Info.json is the one written by CMake.
      if (process.env.VL_EXPECT_VERSION) assert.equal(r.json.version, process.env.VL_EXPECT_VERSION);
      assert.ok(fs.statSync(data).isDirectory(), 'the data folder is created');
    } finally {
      await server.stop();
    }
  });

  test('requests that come while the server starts are answered as when it has started', async () => {
    const port = await freePort();
    const data = tempDir();
    const photo = makePng(path.join(tempDir(), 'Subito', 'prima.png'));
    const proc = spawn(NODE, [SERVER, String(port)], { env: { ...process.env, VL_DATA: data, VL_VUDAZUVA: '' }, stdio: 'ignore' });
    const exited = new Promise((r) => proc.on('exit', r));
    try {
      const ask = (o) => request(port, o);
      const asks = [
        () => ask({ path: '/api/albums' }),
        () => ask({ path: '/api/whoami', headers: { Host: 'evil.example:80' } }),
        () => ask({ method: 'HEAD', path: '/api/whoami' }),
        () => ask({ path: '/api/whoami?x=1' }),
        () => ask({ method: 'POST', path: '/api/open-file', body: { file: photo } }),
        () => ask({ method: 'DELETE', path: '/api/whoami' }),
        () => ask({ path: '/' }),
      ];
      // All at once, as soon as the port takes connections: before the catalogue can be open.
      let got;
      for (let i = 0; i < 400 && !got; i++) {
        try {
          got = await Promise.all(asks.map((a) => a()));
        } catch (err) {
          if (err.code !== 'ECONNREFUSED' && err.code !== 'ECONNRESET') throw err;
          await sleep(5);
        }
      }
      assert.ok(got, 'the server answered');
      const [albums, foreign, head, whoami, opened, del, page] = got;
      assert.deepEqual([albums.status, albums.json.total], [200, 0]);
      assert.deepEqual([foreign.status, foreign.json.code], [403, 'wrong-host']);
      assert.deepEqual([head.status, head.body.length, head.headers['content-type']], [200, 0, 'application/json; charset=utf-8']);
      assert.deepEqual([whoami.status, whoami.json.data], [200, data]);
      assert.equal(whoami.headers['x-content-type-options'], 'nosniff');
      assert.equal(opened.status, 200);
      assert.match(opened.json.id, ID);
      assert.deepEqual([del.status, del.json.code], [405, 'method']);
      assert.deepEqual([page.status, page.headers['content-type']], [200, 'text/html; charset=utf-8']);
      assert.equal((await ask({ path: `/api/albums/${opened.json.id}` })).json.total, 1);
    } finally {
      proc.kill('SIGTERM');
      await exited;
    }
  });

  test('a port argument that is not a port, or no VL_DATA, ends the server with a message', async () => {
    const cases = [
      { args: ['http'], env: { VL_DATA: tempDir() } },
      { args: ['70000'], env: { VL_DATA: tempDir() } },
      { args: [], env: { VL_DATA: tempDir() } },
      { args: [String(await freePort())], env: { VL_DATA: '' } },
    ];
    for (const c of cases) {
      const r = await runServerToEnd(c.args, c.env);
      assert.notEqual(r.code, 0, `${JSON.stringify(c)} should fail`);
      assert.match(r.output, /server: /);
    }
  });
});

describe('contract', () => {
  let server;
  let photos;
  let root;
  before(async () => {
    root = tempDir();
    photos = makePhotos(path.join(root, 'Mare 2024'), 3);
    makePng(path.join(root, 'Montagna', 'cima.png'), 5, 7);
    server = await startServer();
  });
  after(() => server.stop());

  test('listens on 127.0.0.1 only', async () => {
    for (const host of ['127.0.0.2', '::1']) {
      const err = await new Promise((resolve) => {
        const s = net.connect({ host, port: server.port });
        s.on('connect', () => { s.destroy(); resolve(null); });
        s.on('error', resolve);
      });
      assert.ok(err, `${host} must not be served`);
      assert.match(err.code, /ECONNREFUSED|EADDRNOTAVAIL|ENETUNREACH/);
    }
  });

  test('the home page and an album page are the application page', async () => {
    for (const p of ['/', '/?p=abc123', '/?p=']) {
      const r = await server.request({ path: p });
      assert.equal(r.status, 200, p);
      assert.match(r.headers['content-type'], /^text\/html/);
      assert.match(r.text, /<script type="module" src="\/app\.mjs">/);
    }
  });

  test('open-file puts a photo into the album of its folder', async () => {
    const first = await post(server, '/api/open-file', { file: photos[0] });
    assert.equal(first.status, 200);
    assert.match(first.json.id, ID);
    // The shell's JSON writer may escape the solidus; it is the same path.
    const escaped = JSON.stringify({ file: photos[1] }).replaceAll('/', '\\/');
    const second = await post(server, '/api/open-file', escaped);
    assert.equal(second.json.id, first.json.id, 'same folder, same album');
    const again = await post(server, '/api/open-file', { file: photos[0] });
    assert.equal(again.json.id, first.json.id);
    const other = await post(server, '/api/open-file', { file: path.join(root, 'Montagna', 'cima.png') });
    assert.match(other.json.id, ID);
    assert.notEqual(other.json.id, first.json.id);

    const album = (await server.request({ path: `/api/albums/${first.json.id}` })).json;
    assert.equal(album.title, 'Mare 2024');
    assert.equal(album.kind, 'folder');
    assert.equal(album.total, 2, 'a photo opened twice is in the album once');
    assert.deepEqual(album.photos.map((p) => p.name), ['01.png', '02.png']);
    assert.deepEqual([album.photos[0].width, album.photos[0].height], [4, 3]);

    const home = (await server.request({ path: '/api/albums' })).json;
    assert.equal(home.total, 2);
    assert.deepEqual(home.albums.map((a) => a.title), ['Montagna', 'Mare 2024'], 'most recent first');
    assert.equal(home.albums[1].cover.id, album.photos[0].id, 'the cover is the first photo');
    assert.equal(home.albums[0].count, 1);
  });

  test('photos are served by catalogue id, with their bytes and type', async () => {
    const { json } = await post(server, '/api/open-file', { file: photos[2] });
    const album = (await server.request({ path: `/api/albums/${json.id}` })).json;
    const photo = album.photos.find((p) => p.name === '03.png');
    const r = await server.request({ path: `/photo/${photo.id}` });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'image/png');
    assert.deepEqual(r.body, fs.readFileSync(photos[2]));
    const again = await server.request({ path: `/photo/${photo.id}`, headers: { 'If-None-Match': r.headers.etag } });
    assert.equal(again.status, 304);

    for (const p of ['/photo/zzzzzz', '/photo/..%2F..%2Fetc%2Fpasswd', '/photo/../../etc/passwd',
      `/photo?path=${encodeURIComponent(photos[2])}`, `/photo/${encodeURIComponent(photos[2])}`, '/api/../../etc/passwd']) {
      const bad = await server.request({ path: p });
      assert.equal(bad.status, 404, p);
      assert.notDeepEqual(bad.body, fs.readFileSync(photos[2]));
    }
  });

  test('a JPEG\'s camera preview is served on its own, turned like the photo; without one, the photo', async () => {
    const dir = path.join(root, 'Anteprime');
    const upright = makeJpegWithPreview(path.join(dir, 'dritta.jpg'), 1);
    const turned = makeJpegWithPreview(path.join(dir, 'girata.jpg'), 6);
    const png = makePng(path.join(dir, 'senza.png'), 6, 5);
    let id;
    for (const f of [upright.file, turned.file, png]) id = (await post(server, '/api/open-file', { file: f })).json.id;
    const photos = (await server.request({ path: `/api/albums/${id}` })).json.photos;
    assert.deepEqual(photos.map((p) => [p.name, p.width, p.height, p.preview]),
      [['dritta.jpg', 640, 480, 200], ['girata.jpg', 480, 640, 150], ['senza.png', 6, 5, undefined]]);
    const [a, b, c] = await Promise.all(photos.map((p) => server.request({ path: `/preview/${p.id}` })));
    assert.equal(a.headers['content-type'], 'image/jpeg');
    assert.deepEqual(a.body, upright.preview);
    assert.deepEqual([sniff(b.body).width, sniff(b.body).height], [150, 200]);
    assert.deepEqual(c.body, fs.readFileSync(png));
    assert.equal((await server.request({ path: `/preview/${photos[0].id}`, headers: { 'If-None-Match': a.headers.etag } })).status, 304);
    // Rewritten since the import: no longer the file imported, so neither is served until it
    // is opened again; then the new content (which has no preview) is.
    fs.writeFileSync(upright.file, fs.readFileSync(png));
    for (const route of ['preview', 'photo']) {
      const r = await server.request({ path: `/${route}/${photos[0].id}` });
      assert.deepEqual([r.status, r.json?.code], [404, 'gone'], route);
    }
    await post(server, '/api/open-file', { file: upright.file });
    assert.deepEqual((await server.request({ path: `/preview/${photos[0].id}` })).body, fs.readFileSync(png));
    assert.equal((await server.request({ path: '/preview/zzzz' })).status, 404);
  });

  test('album pages come in slices', async () => {
    const dir = path.join(root, 'Tante');
    const files = makePhotos(dir, 7);
    let id;
    for (const f of files) id = (await post(server, '/api/open-file', { file: f })).json.id;
    const page = (await server.request({ path: `/api/albums/${id}?offset=2&limit=3` })).json;
    assert.equal(page.total, 7);
    assert.equal(page.offset, 2);
    assert.deepEqual(page.photos.map((p) => p.name), ['03.png', '04.png', '05.png']);
    const around = (await server.request({ path: `/api/albums/${id}?limit=3&at=${page.photos[2].id}` })).json;
    assert.equal(around.offset, 3, 'the slice that holds the photo asked for');
    assert.equal(around.photos[1].name, '05.png');
    const missing = await server.request({ path: '/api/albums/nonesiste' });
    assert.equal(missing.status, 404);
    assert.equal(typeof missing.json.error, 'string');
  });
});

describe('bad input to open-file', () => {
  let server;
  let root;
  before(async () => {
    root = tempDir();
    server = await startServer();
  });
  after(() => server.stop());

  test('gets a JSON error and creates no album', async () => {
    fs.mkdirSync(path.join(root, 'cartella.jpg'));
    fs.writeFileSync(path.join(root, 'testo.jpg'), 'non sono una foto\n');
    fs.writeFileSync(path.join(root, 'vuoto.png'), '');
    fs.writeFileSync(path.join(root, 'tiff.tif'), Buffer.from('49492a0008000000', 'hex'));
    execFileSync('mkfifo', [path.join(root, 'tubo.png')]);
    const png = makePng(path.join(root, 'ok', 'a.png'));
    const cases = [
      ['missing file', { file: path.join(root, 'non-esiste.jpg') }, 'missing'],
      ['path through a file', { file: path.join(png, 'x.jpg') }, 'missing'],
      // A folder is imported as an album of its own: one without photos gives nothing.
      ['a folder without photos', { file: path.join(root, 'cartella.jpg') }, 'no-photos'],
      ['text named .jpg', { file: path.join(root, 'testo.jpg') }, 'not-an-image'],
      ['empty file', { file: path.join(root, 'vuoto.png') }, 'not-an-image'],
      ['a format the views cannot show', { file: path.join(root, 'tiff.tif') }, 'not-an-image'],
      ['named pipe', { file: path.join(root, 'tubo.png') }, 'not-an-image'],
      ['relative path', { file: 'ok/a.png' }, 'not-absolute'],
      ['no file member', { path: png }, 'bad-request'],
      ['file not a string', { file: 7 }, 'bad-request'],
      ['empty path', { file: '' }, 'bad-request'],
      ['NUL in the path', { file: `${png}\u0000.png` }, 'bad-request'],
      ['not JSON', 'file=/tmp/a.png', 'bad-json'],
      ['a JSON array', [png], 'bad-request'],
      ['no body', undefined, 'bad-json'],
    ];
    if (process.getuid?.() !== 0) {
      const locked = makePng(path.join(root, 'chiusa.png'));
      fs.chmodSync(locked, 0);
      cases.push(['unreadable', { file: locked }, 'unreadable']);
    }
    for (const [name, body, code] of cases) {
      const r = await post(server, '/api/open-file', body);
      assert.ok(r.status >= 400 && r.status < 500, `${name}: status ${r.status}`);
      assert.match(r.headers['content-type'], /^application\/json/, name);
      assert.equal(r.json.code, code, name);
      assert.equal(typeof r.json.error, 'string', name);
      assert.ok(r.json.error.length > 0, name);
      assert.equal(r.json.id, undefined, name);
    }
    assert.equal(await albumCount(server), 0);
  });

  test('a body over the limit is refused, and the server goes on', async () => {
    const big = JSON.stringify({ file: '/x'.repeat(600_000) });
    const r = await post(server, '/api/open-file', big);
    assert.equal(r.status, 413);
    assert.equal(r.json.code, 'too-large');
    // The same without a declared length.
    const chunked = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: server.port, method: 'POST', path: '/api/open-file',
        headers: { Host: server.host, 'Transfer-Encoding': 'chunked' }, agent: false }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('error', (err) => (err.code === 'EPIPE' || err.code === 'ECONNRESET' ? null : reject(err)));
      for (let i = 0; i < 40; i++) req.write('x'.repeat(16 * 1024));
      req.end();
    });
    assert.equal(chunked, 413);
    assert.equal((await server.request({ path: '/api/whoami' })).status, 200);
    assert.equal(await albumCount(server), 0);
  });
});

describe('who may ask', () => {
  let server;
  let photo;
  before(async () => {
    photo = makePng(path.join(tempDir(), 'Ospiti', 'a.png'));
    server = await startServer();
  });
  after(() => server.stop());

  test('a Host other than 127.0.0.1:<port> is refused', async () => {
    const wrong = [`localhost:${server.port}`, '127.0.0.1', `127.0.0.1:${server.port + 1}`,
      `rebind.example:${server.port}`, `[::1]:${server.port}`, `127.0.0.1:${server.port}.evil`, `127.0.0.01:${server.port}`];
    for (const host of wrong) {
      for (const req of [{ path: '/api/whoami' }, { path: '/' },
        { method: 'POST', path: '/api/open-file', body: { file: photo } }]) {
        const r = await server.request({ ...req, headers: { Host: host } });
        assert.equal(r.status, 403, `${host} ${req.path}`);
        assert.equal(r.json?.code, 'wrong-host');
      }
    }
    assert.equal(await albumCount(server), 0);
  });

  test('a POST from another origin is refused; none or our own is served', async () => {
    for (const origin of ['http://evil.example', `http://localhost:${server.port}`, 'null',
      `http://127.0.0.1:${server.port + 1}`, `https://127.0.0.1:${server.port}`]) {
      for (const p of ['/api/open-file', '/api/import-seq']) {
        const r = await post(server, p, { file: photo }, { Origin: origin });
        assert.equal(r.status, 403, `${origin} ${p}`);
        assert.equal(r.json.code, 'foreign-origin');
      }
    }
    assert.equal(await albumCount(server), 0);
    const own = await post(server, '/api/open-file', { file: photo }, { Origin: `http://127.0.0.1:${server.port}` });
    assert.match(own.json.id, ID);
    const none = await post(server, '/api/open-file', { file: photo });
    assert.equal(none.json.id, own.json.id);
  });

  test('other methods are refused', async () => {
    for (const method of ['PUT', 'DELETE', 'PATCH']) {
      const r = await server.request({ method, path: '/api/open-file', body: { file: photo } });
      assert.equal(r.status, 405, method);
    }
    const r = await server.request({ path: '/api/open-file' });
    assert.equal(r.status, 405);
  });
});

describe('sequence files', () => {
  let server;
  let root;
  let files;
  before(async () => {
    root = tempDir();
    files = makePhotos(path.join(root, 'foto'), 4);
    server = await startServer();
  });
  after(() => server.stop());

  test('a sequence becomes an album in its order, and importing it again updates the same album', async () => {
    const seq = writeSeq(path.join(root, 'invio.vlseq'), {
      title: 'Gita al lago', photos: [files[2], files[0], 'foto/02.png', files[2]],
    });
    const r = await post(server, '/api/import-seq', { file: seq });
    assert.equal(r.status, 200);
    assert.match(r.json.id, ID);
    assert.equal(r.json.count, 3);
    assert.deepEqual(r.json.skipped, []);
    const album = (await server.request({ path: `/api/albums/${r.json.id}` })).json;
    assert.equal(album.title, 'Gita al lago');
    assert.equal(album.kind, 'seq');
    assert.deepEqual(album.photos.map((p) => p.name), ['03.png', '01.png', '02.png']);

    writeSeq(seq, { photos: [files[3], path.join(root, 'manca.png')] });
    const again = await post(server, '/api/import-seq', { file: seq });
    assert.equal(again.json.id, r.json.id);
    assert.equal(again.json.count, 1);
    assert.deepEqual(again.json.skipped.map((s) => [path.basename(s.file), s.code]), [['manca.png', 'missing']]);
    const updated = (await server.request({ path: `/api/albums/${r.json.id}` })).json;
    assert.equal(updated.title, 'invio', 'without a title, the file name');
    assert.deepEqual(updated.photos.map((p) => p.name), ['04.png']);
  });

  test('the cover passes over files whose folder is gone, and an album with none left has no cover', async () => {
    const gone = makePhotos(path.join(root, 'chiavetta'), 3);
    const kept = makePng(path.join(root, 'foto', 'resta.png'));
    const mixed = await post(server, '/api/import-seq', { file: writeSeq(path.join(root, 'misto.vlseq'), { photos: [...gone.slice(0, 2), kept] }) });
    const lost = await post(server, '/api/import-seq', { file: writeSeq(path.join(root, 'perso.vlseq'), { photos: [gone[2]] }) });
    fs.rmSync(path.join(root, 'chiavetta'), { recursive: true }); // the disk unplugged
    const cover = async (id) => (await server.request({ path: '/api/albums' })).json.albums.find((a) => a.id === id).cover;
    assert.equal((await cover(mixed.json.id))?.name, 'resta.png');
    assert.equal(await cover(lost.json.id), null);
    // The folder back with other files at those paths: they are not the photos imported.
    makePhotos(path.join(root, 'chiavetta'), 3, 5, 5);
    assert.equal((await cover(mixed.json.id))?.name, 'resta.png');
    assert.equal(await cover(lost.json.id), null);
  });

  test('a malformed sequence gets a clear error and changes nothing', async () => {
    const seq = writeSeq(path.join(root, 'buona.vlseq'), { title: 'Buona', photos: [files[0], files[1]] });
    const { json: good } = await post(server, '/api/import-seq', { file: seq });
    const before = (await server.request({ path: '/api/albums' })).json;
    fs.mkdirSync(path.join(root, 'cartella.vlseq'));
    const cases = [
      ['not JSON', '{"photos": [', 'malformed'],
      ['a JSON array', JSON.stringify([files[0]]), 'malformed'],
      ['no photos', JSON.stringify({ title: 'x' }), 'malformed'],
      ['photos not a list', JSON.stringify({ photos: files[0] }), 'malformed'],
      ['empty list', JSON.stringify({ photos: [] }), 'malformed'],
      ['an entry not a path', JSON.stringify({ photos: [files[0], 3] }), 'malformed'],
      ['title not a text', JSON.stringify({ title: 5, photos: [files[0]] }), 'malformed'],
      ['no photo can be opened', JSON.stringify({ photos: [path.join(root, 'manca.png'), root] }), 'no-photos'],
    ];
    for (const [name, text, code] of cases) {
      // Written over the file of the album imported above: it must keep its photos.
      fs.writeFileSync(seq, text);
      const r = await post(server, '/api/import-seq', { file: seq });
      assert.ok(r.status >= 400 && r.status < 500, `${name}: ${r.status}`);
      assert.equal(r.json.code, code, name);
      assert.match(r.json.error, /buona\.vlseq/, `${name}: the message names the file`);
      assert.equal(r.json.id, undefined);
    }
    for (const [name, file, code] of [
      ['missing', path.join(root, 'non-esiste.vlseq'), 'missing'],
      ['directory', path.join(root, 'cartella.vlseq'), 'directory'],
      ['relative', 'buona.vlseq', 'not-absolute'],
    ]) {
      const r = await post(server, '/api/import-seq', { file });
      assert.equal(r.json.code, code, name);
    }
    assert.deepEqual((await server.request({ path: '/api/albums' })).json, before);
    const kept = (await server.request({ path: `/api/albums/${good.id}` })).json;
    assert.equal(kept.title, 'Buona');
    assert.deepEqual(kept.photos.map((p) => p.name), ['01.png', '02.png']);
  });
});
