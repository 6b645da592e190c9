// The catalogue's files against the real server: the one-time import of the JSON catalogue of
// earlier versions (whole, and damaged by hand), a database that cannot be read, and a full disk
// (a real small tmpfs as the data folder).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { makePhotos, makePng, post, sleep, startServer, tempDir } from './helpers.mjs';

// A catalogue as the JSON versions wrote it: a snapshot up to change 2 and a journal after it.
function legacy(data) {
  const dir = path.join(tempDir(), 'Vecchie');
  const files = makePhotos(dir, 3);
  const rec = (i) => {
    const st = fs.statSync(files[i]);
    return { id: `p${i}`, path: files[i], type: 'png', width: 4, height: 3, size: st.size, mtime: Math.trunc(st.mtimeMs) };
  };
  const snapshot = {
    format: 'vellumo-catalogue', version: 1, n: 2,
    albums: [{ id: 'a1', key: `folder:${dir}`, kind: 'folder', title: 'Vecchie', source: dir, created: 1, updated: 2, photos: ['p0', 'p1'] }],
    photos: [{ ...rec(0), added: 1, an: null }, { ...rec(1), added: 2, an: null }],
  };
  const journal = [
    // Already in the snapshot: not applied again.
    { n: 2, ops: [{ t: 'album', id: 'a1', key: `folder:${dir}`, kind: 'folder', title: 'Sbagliato', source: dir, at: 2 }] },
    { n: 3, ops: [{ t: 'photo', ...rec(2), at: 3 }, { t: 'add', album: 'a1', photos: ['p2'], at: 3 }] },
    { n: 4, ops: [{ t: 'analysis', photo: 'p0', an: { labels: { cane: 0.9 }, faces: [[0, 0, 0.5, 0.5]], at: 4 } }] },
    { n: 5, ops: [{ t: 'album', id: 's1', key: '/x.vlseq', kind: 'seq', title: 'Gita', source: '/x.vlseq', at: 5 },
      { t: 'set', album: 's1', photos: ['p2', 'p0'], at: 5 }] },
  ];
  const write = (snap = snapshot, lines = journal.map((l) => JSON.stringify(l))) => {
    fs.mkdirSync(data, { recursive: true });
    fs.writeFileSync(path.join(data, 'catalogue.json'), typeof snap === 'string' ? snap : JSON.stringify(snap));
    // The torn last line of a kill is never answered, so it is no loss.
    fs.writeFileSync(path.join(data, 'catalogue.journal'), lines.join('\n') + '\n{"n":6,"ops":[{"t":"ph');
  };
  return { files, snapshot, journal, write };
}

async function contents(server) {
  const home = (await server.request({ path: '/api/albums' })).json;
  const out = {};
  for (const a of home.albums) {
    const album = (await server.request({ path: `/api/albums/${a.id}` })).json;
    out[album.title] = album.photos.map((p) => p.id);
  }
  return out;
}

const status = async (server) => (await server.request({ path: '/api/status' })).json;

// whoami answers while a JSON catalogue is being imported; everything else waits for the import.
async function startImported(opts) {
  const server = await startServer(opts);
  for (;;) {
    const r = await server.request({ path: '/api/status' });
    if (r.status === 200) return server;
    assert.deepEqual([r.status, r.json.code], [503, 'converting']);
    await sleep(20);
  }
}

describe('the JSON catalogue of an earlier version', () => {
  test('is imported once, whole, and its files are kept under another name', async () => {
    const data = tempDir();
    const old = legacy(data);
    old.write();
    let server = await startImported({ data });
    try {
      assert.deepEqual(await contents(server), { Gita: ['p2', 'p0'], Vecchie: ['p0', 'p1', 'p2'] });
      const p0 = (await server.request({ path: '/api/photos/p0' })).json;
      assert.deepEqual([p0.analysis.state, p0.analysis.labels, p0.faces], ['done', [{ label: 'cane', score: 0.9 }], 1]);
      assert.deepEqual((await server.request({ path: '/api/tag?l=cane' })).json.photos.map((p) => p.id), ['p0']);
      // Records without device and inode took them from the files, which are still the same.
      assert.deepEqual((await server.request({ path: '/photo/p1' })).body, fs.readFileSync(old.files[1]));
      assert.deepEqual((await status(server)).notices, []);
      assert.deepEqual(fs.readdirSync(data).filter((f) => f.startsWith('catalogue.')).sort().filter((f) => !f.endsWith('-wal') && !f.endsWith('-shm')),
        ['catalogue.db', 'catalogue.journal.imported', 'catalogue.json.imported']);
      await post(server, '/api/open-file', { file: makePng(path.join(path.dirname(old.files[0]), 'nuova.png')) });
    } finally {
      await server.stop();
    }
    // Not imported a second time; the change made since is there.
    server = await startServer({ data });
    try {
      const now = await contents(server);
      assert.equal(now.Vecchie.length, 4);
      assert.deepEqual(now.Gita, ['p2', 'p0']);
    } finally {
      await server.stop();
    }
  });

  const damaged = [
    {
      name: 'a bad line in the middle of the journal keeps every change after it',
      damage: (old) => old.write(undefined, old.journal.map((l) => JSON.stringify(l)).toSpliced(2, 0, '{"n":3.5,"ops":[rovinata')),
      want: { Gita: ['p2', 'p0'], Vecchie: ['p0', 'p1', 'p2'] },
      notice: /una voce era rovinata/,
    },
    {
      name: 'an unreadable snapshot keeps what the journal holds, and the snapshot itself',
      damage: (old) => old.write('{"format":"vellumo-catalogue","albums":[{"id":"a1",'),
      // Without the snapshot every line counts, the first one too; photos only the snapshot
      // had are lost, the rest is there.
      want: { Gita: ['p2'], Sbagliato: ['p2'] },
      notice: /non si poteva leggere \(JSON non valido\)/,
      files: (data) => assert.match(fs.readFileSync(path.join(data, 'catalogue.json.imported'), 'utf8'), /^\{"format"/),
    },
    {
      name: 'a null and a malformed record are left out, the rest is taken',
      damage: (old) => old.write({ ...old.snapshot, photos: [old.snapshot.photos[0], null, { id: 'px' }],
        albums: [...old.snapshot.albums, null] }),
      want: { Gita: ['p2', 'p0'], Vecchie: ['p0', 'p2'] },
      notice: /3 voci erano rovinate/,
    },
    {
      name: 'odd analysis records are taken in the shape the pages use',
      damage: (old) => {
        const photos = old.snapshot.photos.map((p, i) => (i === 1 ? { ...p, an: { labels: 'cane', faces: [null, 'x'], print: 7, subject: {} } } : p));
        const journal = old.journal.map((l) => (l.n === 4 ? { n: 4, ops: [{ t: 'analysis', photo: 'p0', an: 'strano' }] } : l));
        old.write({ ...old.snapshot, photos }, journal.map((l) => JSON.stringify(l)));
      },
      want: { Gita: ['p2', 'p0'], Vecchie: ['p0', 'p1', 'p2'] },
      check: async (server) => {
        const p1 = (await server.request({ path: '/api/photos/p1' })).json;
        assert.deepEqual([p1.analysis.state, p1.analysis.labels, p1.analysis.faces], ['done', [], []]);
        assert.equal((await server.request({ path: '/api/photos/p0' })).json.analysis.state, 'unavailable');
      },
    },
  ];
  for (const c of damaged) {
    test(`damaged: ${c.name}`, async () => {
      const data = tempDir();
      c.damage(legacy(data));
      const server = await startImported({ data });
      try {
        assert.equal((await server.request({ path: '/api/albums' })).status, 200);
        assert.deepEqual(await contents(server), c.want);
        const { notices } = await status(server);
        if (c.notice) assert.match(notices.join('\n'), c.notice);
        await c.check?.(server);
        c.files?.(data);
      } finally {
        await server.stop();
      }
    });
  }
});

describe('a database that cannot be read', () => {
  test('is kept aside, never overwritten, a new one is begun and the page is told', async () => {
    const data = tempDir();
    const junk = Buffer.alloc(8192, 'non è un catalogo ');
    fs.writeFileSync(path.join(data, 'catalogue.db'), junk);
    const server = await startServer({ data });
    try {
      const { notices } = await status(server);
      assert.match(notices.join('\n'), /non si poteva leggere: è stato messo da parte come «catalogue\.db\.unreadable-\d+»/);
      const aside = fs.readdirSync(data).filter((f) => /^catalogue\.db\.unreadable-\d+$/.test(f));
      assert.equal(aside.length, 1);
      assert.deepEqual(fs.readFileSync(path.join(data, aside[0])), junk);
      const r = await post(server, '/api/open-file', { file: makePng(path.join(tempDir(), 'Nuove', 'a.png')) });
      assert.equal(r.status, 200);
    } finally {
      await server.stop();
    }
  });
});

// A tmpfs of its own as the data folder, filled up by a file; null where mounting is not allowed.
function smallDisk(t) {
  const dir = tempDir('vellumo-full-');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=4m,mode=0700', 'tmpfs', dir], { stdio: 'pipe' });
  } catch (err) {
    t.skip(`cannot mount a tmpfs here: ${String(err.stderr ?? err.message).trim()}`);
    return null;
  }
  t.after(() => execFileSync('umount', ['-l', dir]));
  const filler = path.join(dir, 'riempitivo');
  return {
    dir,
    fill() {
      const fd = fs.openSync(filler, 'a');
      const block = Buffer.alloc(64 * 1024, 1);
      try {
        for (;;) fs.writeSync(fd, block);
      } catch (err) {
        if (err.code !== 'ENOSPC') throw err;
        // The last few bytes, so that not even a page is free.
        try { for (;;) fs.writeSync(fd, block, 0, 512); } catch { /* full */ }
      } finally {
        fs.closeSync(fd);
      }
    },
    free: () => fs.rmSync(filler),
  };
}

describe('a full disk', { skip: process.getuid() !== 0 && 'needs root to mount a tmpfs' }, () => {
  test('refuses a change with a clear message and loses nothing; the server starts read-only', async (t) => {
    const disk = smallDisk(t);
    if (!disk) return;
    const photos = makePhotos(path.join(tempDir(), 'Piene'), 6);
    const full = (r) => {
      assert.deepEqual([r.status, r.json.code], [507, 'disk-full']);
      assert.match(r.json.error, /disco è pieno/);
    };
    let server = await startServer({ data: disk.dir });
    try {
      assert.equal((await post(server, '/api/open-file', { file: photos[0] })).status, 200);
      disk.fill();
      for (const f of photos.slice(1, 4)) full(await post(server, '/api/open-file', { file: f }));
      assert.equal((await contents(server)).Piene.length, 1);
    } finally {
      await server.stop();
    }

    // Started again on the full disk: it answers, shows what there is and says why it changes
    // nothing, until there is room again.
    server = await startServer({ data: disk.dir });
    try {
      const s = await status(server);
      assert.equal(s.readOnly, true);
      assert.match(s.notices.join('\n'), /disco è pieno/);
      assert.equal((await contents(server)).Piene.length, 1);
      full(await post(server, '/api/open-file', { file: photos[4] }));
      disk.free();
      assert.equal((await post(server, '/api/open-file', { file: photos[5] })).status, 200);
      assert.deepEqual([(await status(server)).readOnly, (await status(server)).notices], [false, []]);
      assert.equal((await contents(server)).Piene.length, 2);
    } finally {
      await server.stop();
    }
  });
});
