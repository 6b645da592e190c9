// Background analysis with a stand-in for vudazuva (test/fixtures/vudazuva-stand-in.mjs, which
// prints lines in vudazuva's format from a table), and the application without the tool.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  PRINT_VALUES, STAND_IN, generatedId, largeCatalogue, listenEvents, makePhotos, makePng, post, printOf, sleep, startServer, tempDir,
  writeSeq,
} from './helpers.mjs';

// Polls fn until it gives something true; the bound only turns a hang into a clear failure.
async function until(what, fn) {
  const end = Date.now() + 30_000;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(40);
  }
  throw new Error(`gave up waiting for ${what}`);
}

const photoInfo = async (server, id) => (await server.request({ path: `/api/photos/${id}` })).json;

async function albumPhotos(server, id) {
  return (await server.request({ path: `/api/albums/${id}?limit=200` })).json.photos;
}

function standIn(dir, table, extra = {}) {
  const results = path.join(dir, 'results.json');
  fs.writeFileSync(results, JSON.stringify(table));
  const log = path.join(dir, 'runs.jsonl');
  return {
    env: { VL_VUDAZUVA: STAND_IN, STANDIN_RESULTS: results, STANDIN_LOG: log, ...extra },
    runs: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map(JSON.parse) : []),
  };
}

describe('with vudazuva beside the application', () => {
  test('labels become tags, faces are counted, and similar photos are listed by print', async () => {
    const root = tempDir();
    const files = makePhotos(path.join(root, 'Animali'), 5);
    const tool = standIn(root, {
      '01.png': { labels: { dog: 0.43, grass: 0.81, outdoor_: 0.2 }, faces: [[0.1, 0.2, 0.3, 0.3], [0.5, 0.1, 0.2, 0.2]],
        subject: [0.2, 0.2, 0.4, 0.6], print: printOf([1, 0, 0, 0, 0, 0, 0, 0]) },
      '02.png': { labels: { dog: 0.9 }, faces: [], print: printOf([0.9, 0.3, 0, 0, 0, 0, 0, 0]) },
      '03.png': { labels: { cat: 0.5 }, faces: [[0.4, 0.4, 0.1, 0.1]], print: printOf([0, 1, 0, 0, 0, 0, 0, 0]) },
      '04.png': { labels: {}, faces: [], print: printOf([0.6, 0.7, 0.2, 0, 0, 0, 0, 0]) },
      // A print of another length cannot be compared with the others.
      '05.png': { labels: { dog: 0.3 }, faces: [], print: printOf([1, 0, 0, 0]) },
    });
    const server = await startServer({ env: tool.env });
    try {
      const seq = writeSeq(path.join(root, 'tutte.vlseq'), { photos: files });
      const { json } = await post(server, '/api/import-seq', { file: seq });
      const photos = await albumPhotos(server, json.id);
      const ids = Object.fromEntries(photos.map((p) => [p.name, p.id]));
      for (const p of photos) await until(p.name, async () => (await photoInfo(server, p.id)).analysis.state === 'done');

      assert.deepEqual(tool.runs(), [files], 'one process for the whole sequence, paths in order');

      const first = await photoInfo(server, ids['01.png']);
      assert.deepEqual(first.analysis.labels, [
        { label: 'grass', score: 0.81 }, { label: 'dog', score: 0.43 }, { label: 'outdoor_', score: 0.2 }]);
      assert.equal(first.faces, 2);
      assert.deepEqual(first.analysis.faces, [[0.1, 0.2, 0.3, 0.3], [0.5, 0.1, 0.2, 0.2]]);
      assert.deepEqual(first.focus, [0.4, 0.5]);
      assert.deepEqual(first.similar.map((s) => s.name), ['02.png', '04.png', '03.png']);
      assert.ok(first.similar[0].score > first.similar[1].score && first.similar[1].score > first.similar[2].score);
      assert.ok(Math.abs(first.similar[0].score - 0.9 / Math.hypot(0.9, 0.3)) < 2e-3);
      assert.equal(first.similar[0].album, json.id);
      assert.deepEqual((await photoInfo(server, ids['05.png'])).similar, []);

      const grid = await albumPhotos(server, json.id);
      assert.deepEqual(grid.map((p) => p.faces), [2, 0, 1, 0, 0]);

      const tag = (await server.request({ path: '/api/tag?l=dog' })).json;
      assert.equal(tag.total, 3);
      assert.deepEqual(tag.photos.map((p) => p.name).sort(), ['01.png', '02.png', '05.png']);
    } finally {
      await server.stop();
    }
  });

  test('lines are taken as they come, and photos left unanalysed by a kill are analysed at the next start', async () => {
    const root = tempDir();
    const data = tempDir();
    const files = makePhotos(path.join(root, 'Lente'), 3);
    const hold = path.join(root, 'continua');
    const table = Object.fromEntries(files.map((f, i) => [path.basename(f), { labels: { [`l${i}`]: 0.5 }, faces: [] }]));
    const tool = standIn(root, table, { STANDIN_HOLD: hold });
    const server = await startServer({ data, env: tool.env });
    const { json } = await post(server, '/api/import-seq', { file: writeSeq(path.join(root, 's.vlseq'), { photos: files }) });
    const [a, b, c] = await albumPhotos(server, json.id);
    // The tool is held after its first line: that line is already in the catalogue.
    await until('first line', async () => (await photoInfo(server, a.id)).analysis.state === 'done');
    assert.equal((await photoInfo(server, b.id)).analysis.state, 'running');
    server.proc.kill('SIGKILL');
    await server.exited;

    fs.writeFileSync(hold, '');
    const again = await startServer({ data, env: tool.env });
    try {
      for (const p of [b, c]) await until(p.name, async () => (await photoInfo(again, p.id)).analysis.state === 'done');
      assert.deepEqual((await photoInfo(again, c.id)).analysis.labels, [{ label: 'l2', score: 0.5 }]);
      assert.deepEqual(tool.runs(), [files, files.slice(1)], 'the answered photo is not analysed again');
    } finally {
      await again.stop();
    }
  });

  test('a tool that dies on an image: that image gets an error, the others are analysed by a new run', async () => {
    const root = tempDir();
    const files = makePhotos(path.join(root, 'Rotte'), 4);
    const table = Object.fromEntries(files.map((f) => [path.basename(f), { labels: { ok: 0.9 }, faces: [] }]));
    const tool = standIn(root, table, { STANDIN_CRASH_AFTER: '1' });
    const server = await startServer({ env: tool.env });
    try {
      const { json } = await post(server, '/api/import-seq', { file: writeSeq(path.join(root, 's.vlseq'), { photos: files }) });
      const photos = await albumPhotos(server, json.id);
      const states = await until('all answered', async () => {
        const s = await Promise.all(photos.map(async (p) => (await photoInfo(server, p.id)).analysis.state));
        return s.every((x) => x === 'done' || x === 'error') && s;
      });
      // Each run answers one path and dies on the next: 01 ok, 02 error, 03 ok, 04 error.
      assert.deepEqual(states, ['done', 'error', 'done', 'error']);
      assert.deepEqual(tool.runs(), [files, files.slice(2)]);
    } finally {
      await server.stop();
    }
  });

  test('SIGKILL of the server ends its vudazuva processes too', async () => {
    const root = tempDir();
    // Enough photos for more than one process at once.
    const files = makePhotos(path.join(root, 'Orfane'), 70);
    const pids = path.join(root, 'pids');
    const tool = standIn(root, {}, { STANDIN_HOLD: path.join(root, 'mai'), STANDIN_PIDS: pids, VL_ANALYSIS_PROCESSES: '2' });
    const server = await startServer({ env: tool.env });
    await post(server, '/api/import-seq', { file: writeSeq(path.join(root, 's.vlseq'), { photos: files }) });
    const running = await until('two runs', () => fs.existsSync(pids) && fs.readFileSync(pids, 'utf8').trim().split('\n').length === 2
      && fs.readFileSync(pids, 'utf8').trim().split('\n').map(Number));
    const alive = (pid) => {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    };
    assert.ok(running.every(alive));
    server.proc.kill('SIGKILL');
    await server.exited;
    await until('the runs to end', () => !running.some(alive));
  });

  test('SIGTERM also ends a running analysis', async () => {
    const root = tempDir();
    const files = makePhotos(path.join(root, 'Ferma'), 2);
    const hold = path.join(root, 'mai');
    const tool = standIn(root, {}, { STANDIN_HOLD: hold });
    const server = await startServer({ env: tool.env });
    const { json } = await post(server, '/api/import-seq', { file: writeSeq(path.join(root, 's.vlseq'), { photos: files }) });
    const [a] = await albumPhotos(server, json.id);
    await until('first line', async () => (await photoInfo(server, a.id)).analysis.state === 'error');
    const { code } = await server.stop();
    assert.equal(code, 0);
  });
});

describe('without a working vudazuva', () => {
  test('everything else works: missing tool, or a tool that fails on every photo', async () => {
    const root = tempDir();
    const files = makePhotos(path.join(root, 'Senza'), 2);
    const failing = standIn(root, {});
    for (const [name, env, state] of [
      ['missing', { VL_VUDAZUVA: path.join(root, 'non-esiste') }, 'unavailable'],
      ['not executable', { VL_VUDAZUVA: failing.env.STANDIN_RESULTS }, 'unavailable'],
      ['no models', failing.env, 'error'],
    ]) {
      const server = await startServer({ env });
      try {
        const { json } = await post(server, '/api/open-file', { file: files[0] });
        assert.match(json.id, /^[a-z0-9]+$/, name);
        const [p] = await albumPhotos(server, json.id);
        const info = await until(name, async () => {
          const i = await photoInfo(server, p.id);
          return i.analysis.state === state && i;
        });
        assert.deepEqual(info.similar, [], name);
        assert.equal(info.faces, undefined, name);
        if (state === 'error') assert.match(info.analysis.error, /models not found/);
        const served = await server.request({ path: `/photo/${p.id}` });
        assert.deepEqual(served.body, fs.readFileSync(files[0]), name);
        assert.equal((await server.request({ path: '/api/albums' })).json.total, 1, name);
      } finally {
        await server.stop();
      }
    }
  });
});

describe('similar photos right after a start', () => {
  const CACHE = 'prints.cache';
  // Three real photos, two alike and one nearly so; the random prints of generated photos are
  // far from all three.
  const alike = () => {
    const like = Array(PRINT_VALUES).fill(1);
    return { '01.png': printOf(like), '02.png': printOf(like), '03.png': printOf(like.map((v, i) => (i < 48 ? 2 : v))) };
  };
  const count = (listener, type) => listener.events.filter((e) => e.type === type).length;

  test('while 100,000 prints are read, photos are answered without their similar photos; the pages are told once when they are there', async () => {
    const root = tempDir();
    const files = makePhotos(path.join(root, 'Vicine'), 3);
    const { data, album, ids } = await largeCatalogue(100_000, files, alike());
    const server = await startServer({ data });
    const listener = listenEvents(server);
    try {
      await listener.ready;
      // Asked for at once after the start: a real photo, its twin, a generated one.
      const asked = [ids['01.png'], ids['02.png'], generatedId(7)];
      const first = await Promise.all(asked.map((id) => photoInfo(server, id)));
      assert.equal(count(listener, 'similar'), 0, 'answered before the index was filled');
      for (const [i, answer] of first.entries()) assert.equal(answer.similarPending, true, asked[i]);
      await listener.waitFor((evs) => evs.some((e) => e.type === 'similar'));
      const later = await Promise.all(asked.map((id) => photoInfo(server, id)));
      for (const [i, answer] of first.entries()) {
        assert.equal(later[i].similarPending, undefined, asked[i]);
        assert.equal(later[i].similar.length, 12, asked[i]);
        // Nothing else is left out of the early answer.
        assert.deepEqual(answer, { ...later[i], similar: [], similarPending: true }, asked[i]);
      }
      const [one, , generated] = later;
      assert.deepEqual(one.similar.slice(0, 2).map((s) => [s.name, s.album]), [['02.png', album], ['03.png', album]]);
      assert.ok(one.similar.slice(2).every((s) => s.album === 'generated' && s.score < 0.5), JSON.stringify(one.similar));
      // Generated photo 7 has the print of 7 + 1024 k.
      assert.ok(generated.similar.every((s) => (Number(s.id.slice(3)) - 7) % 1024 === 0 && s.score > 0.99),
        JSON.stringify(generated.similar));

      // One event for the fill, however many answers went without: none came before this album's.
      await post(server, '/api/open-file', { file: makePng(path.join(root, 'Dopo', 'x.png')) });
      await listener.waitFor((evs) => evs.some((e) => e.type === 'album'));
      assert.deepEqual(listener.events.filter((e) => e.type === 'similar').map((e) => e.data), [{ ready: true }]);
    } finally {
      listener.close();
      await server.stop();
    }
  });

  test('a small catalogue lists them in its first answer after a start, from the kept index or from the prints', async () => {
    for (const [how, signal] of [['the index a clean stop kept', 'SIGTERM'], ['the prints, after a kill', 'SIGKILL']]) {
      const root = tempDir();
      const data = tempDir();
      const files = makePhotos(path.join(root, 'Piccolo'), 3);
      const tool = standIn(root, Object.fromEntries(Object.entries(alike())
        .map(([name, print]) => [name, { labels: {}, faces: [], print }])));
      const server = await startServer({ data, env: tool.env });
      let id;
      let want;
      try {
        for (const file of files) await post(server, '/api/open-file', { file });
        const photos = await albumPhotos(server, (await server.request({ path: '/api/albums' })).json.albums[0].id);
        for (const p of photos) await until(p.name, async () => (await photoInfo(server, p.id)).analysis.state === 'done');
        id = photos[0].id;
        want = (await photoInfo(server, id)).similar;
        assert.deepEqual(want.map((s) => s.name), ['02.png', '03.png'], how);
      } finally {
        await server.stop(signal);
      }
      assert.equal(fs.existsSync(path.join(data, CACHE)), signal === 'SIGTERM', how);

      const again = await startServer({ data });
      try {
        const got = await photoInfo(again, id);
        assert.equal(got.similarPending, undefined, how);
        assert.deepEqual(got.similar, want, how);
        assert.ok(!fs.existsSync(path.join(data, CACHE)), `${how}: the kept index is taken`);
      } finally {
        await again.stop();
      }
    }
  });
});
