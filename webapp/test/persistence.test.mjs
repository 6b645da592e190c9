// The catalogue across the ends a server can meet: SIGKILL in the middle of imports, SIGTERM.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import http from 'node:http';
import { makePhotos, post, runServerToEnd, startServer, tempDir, writeSeq } from './helpers.mjs';

async function allAlbums(server) {
  const { json } = await server.request({ path: '/api/albums?limit=200' });
  const out = new Map();
  for (const a of json.albums) {
    const full = (await server.request({ path: `/api/albums/${a.id}?limit=200` })).json;
    out.set(a.id, full);
  }
  return out;
}

describe('an end in the middle of imports', () => {
  // SIGKILL as a crash would; SIGTERM as the shell's quit does, which must end with status 0.
  for (const [sig, ends] of [['SIGKILL', { code: null, signal: 'SIGKILL' }], ['SIGTERM', { code: 0, signal: null }]]) {
    test(`by ${sig} leaves a readable catalogue holding every answered import`, async () => {
      const data = tempDir();
      const root = tempDir();
      // 100 imports at once, cut off part way.
      const folders = Array.from({ length: 5 }, (_, i) => makePhotos(path.join(root, `cartella-${i}`), 20));
      const acknowledged = new Map(); // file -> album id
      const seqAcks = [];
      for (let round = 0; round < 4; round++) {
        const server = await startServer({ data });
        const files = folders.flat();
        let answered = 0;
        let armed;
        const killAfter = 5 + round * 9;
        const gate = new Promise((resolve) => { armed = resolve; });
        const send = async (file) => {
          try {
            const r = await post(server, '/api/open-file', { file });
            if (r.json?.id) {
              acknowledged.set(file, r.json.id);
              if (++answered === killAfter) armed();
            }
          } catch { /* cut off by the kill */ }
        };
        const seqFile = writeSeq(path.join(root, `invio-${round}.vlseq`), { title: `Invio ${round}`, photos: files.slice(round, round + 20) });
        const seq = post(server, '/api/import-seq', { file: seqFile })
          .then((r) => { if (r.json?.id) seqAcks.push({ id: r.json.id, title: `Invio ${round}`, count: r.json.count }); })
          .catch(() => {});
        const inFlight = files.map(send);
        await gate;
        server.proc.kill(sig);
        await Promise.all([...inFlight, seq]);
        const { code, signal } = await server.exited;
        assert.deepEqual({ code, signal }, ends);
      }

      // A fresh start reads what the ended servers left.
      const server = await startServer({ data });
      try {
        const albums = await allAlbums(server);
        const byFolder = new Map();
        for (const a of albums.values()) {
          if (a.kind !== 'folder') continue;
          assert.ok(!byFolder.has(a.source), `one album for ${a.source}`);
          byFolder.set(a.source, a);
          assert.equal(new Set(a.photos.map((p) => p.id)).size, a.photos.length, 'no photo twice');
        }
        assert.ok(acknowledged.size >= 5);
        for (const [file, id] of acknowledged) {
          const a = albums.get(id);
          assert.ok(a, `album ${id} of an answered import survives`);
          assert.equal(a.source, path.dirname(file));
          assert.ok(a.photos.some((p) => p.name === path.basename(file)), `${file} survives`);
        }
        for (const s of seqAcks) {
          assert.equal(albums.get(s.id)?.title, s.title);
          assert.equal(albums.get(s.id).total, s.count);
        }
        // And it goes on taking imports.
        for (const files of folders) {
          const r = await post(server, '/api/open-file', { file: files[0] });
          const known = byFolder.get(path.dirname(files[0]));
          if (known) assert.equal(r.json.id, known.id);
          else assert.match(r.json.id, /^[a-z0-9]+$/);
        }
        assert.ok(fs.existsSync(path.join(data, 'catalogue.db')));
      } finally {
        await server.stop();
      }
    });
  }
});

describe('SIGTERM', () => {
  test('ends the server with status 0, frees the port and keeps everything', async () => {
    const data = tempDir();
    const files = makePhotos(path.join(tempDir(), 'Salvate'), 3);
    const server = await startServer({ data });
    const ids = [];
    for (const f of files) ids.push((await post(server, '/api/open-file', { file: f })).json.id);
    // An idle keep-alive connection must not hold the exit up.
    const agent = new http.Agent({ keepAlive: true });
    await new Promise((resolve) => http.get({ host: '127.0.0.1', port: server.port, path: '/api/whoami',
      headers: { Host: server.host }, agent }, (res) => { res.resume(); res.on('end', resolve); }));
    server.proc.kill('SIGTERM');
    const { code, signal } = await server.exited;
    agent.destroy();
    assert.equal(signal, null);
    assert.equal(code, 0);

    await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.on('error', reject);
      s.listen(server.port, '127.0.0.1', () => s.close(resolve));
    });

    const again = await startServer({ data, port: server.port });
    try {
      const album = (await again.request({ path: `/api/albums/${ids[0]}` })).json;
      assert.equal(new Set(ids).size, 1);
      assert.deepEqual(album.photos.map((p) => p.name), ['01.png', '02.png', '03.png']);
    } finally {
      await again.stop();
    }
  });

  test('a second server for the same data on a taken port ends with an error and leaves the files alone', async () => {
    const data = tempDir();
    const files = makePhotos(path.join(tempDir(), 'Prima'), 2);
    const first = await startServer({ data });
    const { json } = await post(first, '/api/open-file', { file: files[0] });
    // The stale-server case: the same data folder, the port still held by the first server.
    let second;
    try {
      second = await runServerToEnd([String(first.port)], { VL_DATA: data, VL_VUDAZUVA: '' });
      assert.equal((await post(first, '/api/open-file', { file: files[1] })).json.id, json.id);
    } finally {
      await first.stop();
    }
    assert.equal(second.code, 1);
    assert.match(second.output, /cannot listen/);
    const again = await startServer({ data });
    try {
      const album = (await again.request({ path: `/api/albums/${json.id}` })).json;
      assert.deepEqual(album.photos.map((p) => p.name), ['01.png', '02.png']);
    } finally {
      await again.stop();
    }
  });
});
