// The pages in Debian's Chromium (the one on PATH), driven by playwright-core, against a real
// server: the album list, an album, and the hook through which the shell hands over sequences.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  PRINT_VALUES, STAND_IN, largeCatalogue, listenEvents, makeJpegWithPreview, makePhotos, makePng, post, printOf, sleep, startServer, tempDir,
  writeSeq,
} from './helpers.mjs';

function chromiumOnPath() {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const file = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch { /* next */ }
  }
  throw new Error('chromium is not on PATH (scripts/apt/webapp.txt installs it)');
}

// What the shell evaluates to hand over a sequence file.
const handOff = (file) => `window.vlReceive && window.vlReceive(${JSON.stringify([file])}[0])`;

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumOnPath(), headless: true });
});
after(() => browser?.close());

// A page that records script errors, so that every test can also check there were none.
async function openPage(server) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => {
    // Failed fetches of refused imports are expected; anything else is a fault of the page.
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) page.errors.push(m.text());
  });
  page.goHome = (q = '') => page.goto(`${server.base}/${q}`);
  return page;
}

describe('the album list', () => {
  let server;
  let ids;
  before(async () => {
    const root = tempDir();
    server = await startServer();
    ids = {};
    for (const [name, n] of [['Inverno', 2], ['Estate al mare', 3]]) {
      for (const f of makePhotos(path.join(root, name), n, 40, 30)) ids[name] = (await post(server, '/api/open-file', { file: f })).json.id;
    }
  });
  after(() => server.stop());

  test('shows every album with its cover, most recent first, and leads to it', async () => {
    const page = await openPage(server);
    try {
      await page.goHome();
      await page.getByRole('heading', { name: 'I tuoi album' }).waitFor();
      const cards = page.locator('.album-card');
      assert.equal(await cards.count(), 2);
      assert.deepEqual(await cards.locator('.title').allTextContents(), ['Estate al mare', 'Inverno']);
      assert.deepEqual(await cards.locator('.meta').allTextContents(), ['3 foto', '2 foto']);
      const covers = cards.locator('.cover img');
      await page.waitForFunction(() => [...document.querySelectorAll('.cover img')].every((i) => i.complete && i.naturalWidth > 0));
      assert.deepEqual(await covers.evaluateAll((imgs) => imgs.map((i) => [i.naturalWidth, i.getAttribute('loading')])),
        [[40, 'lazy'], [40, 'lazy']]);
      // Small photos: the smallest thumbnail already holds all of them.
      for (const src of await covers.evaluateAll((imgs) => imgs.map((i) => i.currentSrc))) assert.match(src, /\/thumb\/normal\//);
      await cards.first().click();
      await page.waitForURL(`${server.base}/?p=${ids['Estate al mare']}`);
      await page.getByRole('heading', { level: 1, name: 'Estate al mare' }).waitFor();
      await page.goBack();
      await page.getByRole('heading', { name: 'I tuoi album' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('an empty catalogue says how albums come about', async () => {
    const empty = await startServer();
    const page = await openPage(empty);
    try {
      await page.goHome();
      await page.getByRole('heading', { name: 'Ancora nessun album' }).waitFor();
      assert.match(await page.locator('main').textContent(), /Apri una foto con Vellumo/);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await empty.stop();
    }
  });
});

describe('an album', () => {
  let server;
  let root;
  before(async () => {
    root = tempDir();
    server = await startServer();
  });
  after(() => server.stop());

  test('shows its photos in a grid and one of them large; clicks and arrow keys change it', async () => {
    const files = makePhotos(path.join(root, 'Compleanno'), 4, 24, 18);
    let id;
    for (const f of files) id = (await post(server, '/api/open-file', { file: f })).json.id;
    const page = await openPage(server);
    try {
      await page.goHome(`?p=${id}`);
      await page.getByRole('heading', { level: 1, name: 'Compleanno' }).waitFor();
      assert.equal(await page.title(), 'Compleanno — Vellumo');
      const cells = page.locator('.grid li');
      assert.equal(await cells.count(), 4);
      assert.ok((await cells.locator('img').evaluateAll((imgs) => imgs.map((i) => i.loading))).every((l) => l === 'lazy'));
      const large = page.locator('img.large');
      const shows = async (name) => {
        await page.locator('.info h2', { hasText: name }).waitFor();
        await page.waitForFunction(() => document.querySelector('img.large')?.naturalWidth === 24);
        assert.equal(await large.getAttribute('alt'), name);
      };
      await shows('01.png');
      assert.match(await page.locator('.info').textContent(), /24 × 18/);
      assert.match(await page.locator('.info').textContent(), /vudazuva non è installato/);

      await cells.nth(2).locator('a').click();
      await shows('03.png');
      const third = await cells.nth(2).getAttribute('data-id');
      assert.equal(new URL(page.url()).searchParams.get('f'), third);
      assert.equal(await cells.nth(2).getAttribute('class'), 'current');
      // The arrows replace the history entry: the address follows, the history does not grow.
      const entries = await page.evaluate(() => history.length);
      await page.keyboard.press('ArrowRight');
      await shows('04.png');
      assert.equal(new URL(page.url()).searchParams.get('f'), await cells.nth(3).getAttribute('data-id'));
      await page.keyboard.press('ArrowRight'); // the last one: stays
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      await shows('02.png');
      assert.equal(new URL(page.url()).searchParams.get('f'), await cells.nth(1).getAttribute('data-id'));
      assert.equal(await page.evaluate(() => history.length), entries);
      // Back goes to where the page was before the click, not through each photo stepped to.
      await page.goBack();
      await shows('01.png');

      // A link to one photo opens the album at that photo.
      await page.goHome(`?p=${id}&f=${third}`);
      await shows('03.png');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('a large album comes in pages as it is scrolled', async () => {
    const files = makePhotos(path.join(root, 'Tantissime'), 130, 2, 2);
    const { json } = await post(server, '/api/import-seq', { file: writeSeq(path.join(root, 'tante.vlseq'), { photos: files }) });
    const page = await openPage(server);
    try {
      await page.goHome(`?p=${json.id}`);
      await page.getByRole('heading', { level: 1, name: 'tante' }).waitFor();
      const cells = page.locator('.grid li');
      assert.equal(await cells.count(), 120);
      await page.locator('.sentinel').scrollIntoViewIfNeeded();
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 130);
      assert.equal(await page.locator('.sentinel').count(), 0, 'nothing more to load');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('grid cells and covers fetch thumbnails only, at device pixel ratios 1 and 2; the one original is the large photo\'s', async () => {
    let id;
    for (let i = 1; i <= 6; i++) {
      // The first one stands on its side by its EXIF orientation.
      const { file } = makeJpegWithPreview(path.join(root, 'Originali', `foto-${i}.jpg`), i === 1 ? 6 : 1);
      id = (await post(server, '/api/open-file', { file })).json.id;
    }
    // 640 x 480 photos in 140-pixel cells: 256 x 192 thumbnails hold enough for one device pixel
    // a CSS pixel, 512 x 384 for two.
    for (const [scale, folder] of [[1, 'large'], [2, 'x-large']]) {
      const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: scale });
      try {
        await page.goto(`${server.base}/?p=${id}`);
        await page.waitForFunction(() => {
          const imgs = [...document.querySelectorAll('.grid li img, img.large')];
          return imgs.length === 7 && imgs.every((i) => i.complete && i.naturalWidth > 0);
        });
        const fetched = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname));
        const originals = fetched.filter((p) => p.startsWith('/photo/'));
        const thumbs = fetched.filter((p) => p.startsWith('/thumb/'));
        assert.equal(originals.length, 1, `device scale ${scale}: originals fetched: ${originals.join(', ')}`);
        assert.equal(originals[0], new URL(await page.locator('img.large').evaluate((i) => i.currentSrc)).pathname);
        assert.equal(thumbs.length, 6, `device scale ${scale}: ${thumbs.join(', ')}`);
        assert.ok(thumbs.every((p) => p.startsWith(`/thumb/${folder}/`)), `device scale ${scale}: ${thumbs.join(', ')}`);
        // Drawn upright: the turned photo's thumbnail is portrait.
        const [w, hgt] = await page.locator('.grid li img').first().evaluate((i) => [i.naturalWidth, i.naturalHeight]);
        assert.ok(hgt > w, `device scale ${scale}: ${w} x ${hgt}`);

        await page.goto(`${server.base}/`);
        await page.waitForFunction(() => [...document.querySelectorAll('.cover img')].length > 0
          && [...document.querySelectorAll('.cover img')].every((i) => i.complete && i.naturalWidth > 0));
        const home = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname));
        assert.deepEqual(home.filter((p) => p.startsWith('/photo/') || p.startsWith('/preview/')), [], `device scale ${scale}: the album list`);
      } finally {
        await page.close();
      }
    }
  });

  test('in the window\'s own engine too, cells ask for no original', { skip: !process.env.DISPLAY && 'needs a display' }, async () => {
    // WebKit starts an image's load as soon as it has a source, so the source must come last.
    let id;
    for (let i = 1; i <= 6; i++) {
      const { file } = makeJpegWithPreview(path.join(root, 'NelMotore', `foto-${i}.jpg`), 1);
      id = (await post(server, '/api/open-file', { file })).json.id;
    }
    const ready = "document.querySelectorAll('.grid li img').length === 6 && "
      + "[...document.querySelectorAll('.grid li img, img.large')].every((i) => i.complete && i.naturalWidth > 0)";
    const run = spawnSync('/usr/bin/python3', [path.join(import.meta.dirname, 'webkit', 'fetches.py'),
      `${server.base}/?p=${id}`, ready, '30'], { encoding: 'utf8', timeout: 60_000 });
    assert.equal(run.status, 0, `the page never finished: ${run.stderr}`);
    const asked = JSON.parse(run.stdout).map((u) => new URL(u).pathname);
    const originals = asked.filter((p) => p.startsWith('/photo/'));
    assert.equal(originals.length, 1, `originals asked for: ${originals.join(', ')}`);
    assert.equal(asked.filter((p) => p.startsWith('/thumb/')).length, 6);
  });

  test('an album that does not exist says so', async () => {
    const page = await openPage(server);
    try {
      await page.goHome('?p=nonesiste');
      await page.getByRole('heading', { name: 'Album non trovato' }).waitFor();
      await page.getByRole('link', { name: 'Torna agli album' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('the page hook', () => {
  let server;
  let root;
  let files;
  before(async () => {
    root = tempDir();
    files = makePhotos(path.join(root, 'Lago'), 3, 20, 20);
    server = await startServer();
  });
  after(() => server.stop());

  test('imports a sequence file and shows its album, also from an album page', async () => {
    // Quotes, a backslash and accents: the shell's script carries the path as one JSON string.
    const seq = writeSeq(path.join(root, 'Gita "al" lago \\ è.vlseq'), { title: 'Gita al lago', photos: [files[2], files[0]] });
    const page = await openPage(server);
    try {
      const { json } = await post(server, '/api/open-file', { file: files[1] });
      await page.goHome(`?p=${json.id}`);
      await page.getByRole('heading', { level: 1, name: 'Lago' }).waitFor();
      const result = await page.evaluate(handOff(seq));
      assert.match(result.id, /^[a-z0-9]+$/);
      await page.waitForURL(`${server.base}/?p=${result.id}`);
      await page.getByRole('heading', { level: 1, name: 'Gita al lago' }).waitFor();
      assert.deepEqual(await page.locator('.grid li img').evaluateAll((imgs) => imgs.map((i) => i.alt)), ['03.png', '01.png']);
      assert.match(await page.locator('#notice').textContent(), /Sequenza «Gita al lago» importata: 2 foto\./);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('a malformed sequence shows a clear message and changes nothing', async () => {
    const page = await openPage(server);
    try {
      await page.goHome();
      await page.getByRole('heading', { name: 'I tuoi album' }).waitFor();
      const before = (await server.request({ path: '/api/albums' })).json;
      const cases = [
        ['rotta.vlseq', '{"title": "Rotta", "photos": [', /non è valida: non è un documento JSON/],
        ['senza-foto.vlseq', '{"title": "Vuota"}', /non è valida: manca l'elenco "photos"/],
        ['assenti.vlseq', JSON.stringify({ photos: [path.join(root, 'manca.png')] }), /Nessuna foto della sequenza/],
      ];
      for (const [name, text, message] of cases) {
        const seq = writeSeq(path.join(root, name), text);
        const result = await page.evaluate(handOff(seq));
        assert.equal(typeof result.error, 'string', name);
        const alert = page.getByRole('alert');
        await alert.waitFor();
        assert.match(await alert.textContent(), message, name);
        assert.match(await alert.textContent(), new RegExp(name.replace('.', '\\.')), name);
        assert.equal(page.url(), `${server.base}/`, 'the page stays where it was');
      }
      const missing = await page.evaluate(handOff(path.join(root, 'non-esiste.vlseq')));
      assert.match(missing.error, /non esiste/);
      assert.deepEqual((await server.request({ path: '/api/albums' })).json, before);
      await page.getByRole('heading', { name: 'I tuoi album' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('what the analysis found', () => {
  test('tags, the face count and similar photos appear on the photo', async () => {
    const root = tempDir();
    const files = makePhotos(path.join(root, 'Cani'), 3, 30, 20);
    const one = (x, y) => {
      const b = Buffer.alloc(4);
      b.writeUInt16LE(x, 0);
      b.writeUInt16LE(y, 2);
      return b.toString('base64');
    };
    // 0x3c00 is 1.0 and 0x39a8 about 0.707 in binary16.
    const table = {
      '01.png': { labels: { dog: 0.9, lawn_: 0.4 }, faces: [[0.1, 0.1, 0.2, 0.3], [0.6, 0.2, 0.2, 0.2]], print: one(0x3c00, 0) },
      '02.png': { labels: { dog: 0.7 }, faces: [], print: one(0x39a8, 0x39a8) },
      '03.png': { labels: { cat: 0.8 }, faces: [], print: one(0, 0x3c00) },
    };
    fs.writeFileSync(path.join(root, 'results.json'), JSON.stringify(table));
    const server = await startServer({ env: { VL_VUDAZUVA: STAND_IN, STANDIN_RESULTS: path.join(root, 'results.json') } });
    const page = await openPage(server);
    try {
      let id;
      for (const f of files) id = (await post(server, '/api/open-file', { file: f })).json.id;
      await page.goHome(`?p=${id}`);
      // The page looks again while the analysis runs.
      // Shown in Italian; a label without a translation is shown readable.
      await page.locator('.tags a', { hasText: 'cane' }).waitFor();
      assert.deepEqual(await page.locator('.tags a').allTextContents(), ['cane', 'lawn']);
      assert.equal(await page.locator('.info .faces').textContent(), '2 volti nella foto');
      assert.equal(await page.locator('.frame .face').count(), 2);
      // Photos analysed after this one join its similar list without a reload.
      await page.waitForFunction(() => document.querySelectorAll('.similar img').length === 2);
      assert.deepEqual(await page.locator('.similar img').evaluateAll((imgs) => imgs.map((i) => i.alt)), ['02.png', '03.png']);
      await page.waitForFunction(() => document.querySelector('.grid li .badge')?.textContent === '☺ 2');

      await page.locator('.tags a', { hasText: 'cane' }).click();
      await page.getByRole('heading', { level: 1, name: 'cane' }).waitFor();
      // The address keeps the identifier the catalogue holds.
      assert.equal(new URL(page.url()).searchParams.get('t'), 'dog');
      assert.deepEqual((await page.locator('.grid img').evaluateAll((imgs) => imgs.map((i) => i.alt))).sort(), ['01.png', '02.png']);
      await page.locator('.grid a').first().click();
      await page.getByRole('heading', { level: 1, name: 'Cani' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await server.stop();
    }
  });
});

describe('similar photos right after a start', () => {
  test('a photo opened while 200,000 prints are read says they are coming, and shows them when the server says they are there', async () => {
    const root = tempDir();
    const files = makePhotos(path.join(root, 'Vicine'), 3, 30, 20);
    const like = Array(PRINT_VALUES).fill(1);
    // Twice the catalogue of the server's own test: the page takes a few round trips before it
    // asks for the photo, and asks well before the index is filled.
    const { data, album, ids } = await largeCatalogue(200_000, files,
      { '01.png': printOf(like), '02.png': printOf(like), '03.png': printOf(like.map((v, i) => (i < 48 ? 2 : v))) });
    // Made before the server starts, so that it asks as soon as it is served.
    const page = await openPage(null);
    const server = await startServer({ data });
    const listener = listenEvents(server);
    try {
      await page.goto(`${server.base}/?p=${album}&f=${ids['01.png']}`);
      const hint = page.locator('.info .similar-pending');
      await hint.waitFor();
      assert.equal(await hint.textContent(), 'Cerco le foto simili…');
      assert.equal(await page.locator('.similar').count(), 0);
      await page.evaluate(() => { window.shownBefore = true; });
      await listener.waitFor((evs) => evs.some((e) => e.type === 'similar'));
      await page.waitForFunction(() => document.querySelectorAll('.similar img').length === 12);
      assert.equal(await hint.count(), 0);
      assert.deepEqual(await page.locator('.similar img').evaluateAll((imgs) => imgs.slice(0, 2).map((i) => i.alt)), ['02.png', '03.png']);
      assert.equal(await page.locator('.info h2').textContent(), '01.png');
      assert.equal(await page.evaluate(() => window.shownBefore), true, 'the page was not loaded again');
      assert.deepEqual(page.errors, []);
    } finally {
      listener.close();
      await page.close();
      await server.stop();
    }
  });
});

describe('live updates, by server-sent events', () => {
  test('new albums and photos appear, and analysis results and progress come in, without asking again', async () => {
    const root = tempDir();
    const hold = path.join(root, 'continua');
    const files = makePhotos(path.join(root, 'Vivo'), 3, 30, 20);
    const table = Object.fromEntries(files.map((f, i) => [path.basename(f), { labels: { ok: 0.5 }, faces: Array(i + 1).fill([0.1, 0.1, 0.2, 0.2]) }]));
    fs.writeFileSync(path.join(root, 'results.json'), JSON.stringify(table));
    const server = await startServer({ env: { VL_VUDAZUVA: STAND_IN, STANDIN_RESULTS: path.join(root, 'results.json'), STANDIN_HOLD: hold,
      VL_ANALYSIS_PROCESSES: '1' } });
    const page = await openPage(server);
    const asked = [];
    page.on('request', (r) => asked.push(new URL(r.url()).pathname));
    try {
      await page.goHome();
      await page.getByRole('heading', { name: 'Ancora nessun album' }).waitFor();
      const { json } = await post(server, '/api/open-file', { file: files[0] });
      await page.locator('.album-card .title', { hasText: 'Vivo' }).waitFor();
      await post(server, '/api/open-file', { file: makePng(path.join(root, 'Altro', 'x.png'), 30, 20) });
      await page.waitForFunction(() => document.querySelectorAll('.album-card').length === 2);
      assert.deepEqual(await page.locator('.album-card .title').allTextContents(), ['Altro', 'Vivo']);

      // The tool answers the first photo and then waits: the page says how far it is.
      await page.goHome(`?p=${json.id}`);
      await page.locator('.grid li').first().waitFor();
      await post(server, '/api/open-file', { file: files[1] });
      await post(server, '/api/open-file', { file: files[2] });
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 3);
      assert.match(await page.locator('.album-head .sub').textContent(), /^3 foto/);
      await page.locator('#progress', { hasText: /^Analisi: 1 di 4 foto$/ }).waitFor();

      // While nothing changes, nothing is fetched again.
      const before = asked.length;
      await new Promise((r) => setTimeout(r, 2500));
      assert.deepEqual(asked.slice(before), []);

      fs.writeFileSync(hold, '');
      await page.waitForFunction(() => [...document.querySelectorAll('.grid .badge')].map((b) => b.textContent).join() === '☺ 1,☺ 2,☺ 3');
      await page.locator('#progress').waitFor({ state: 'hidden' });
      await page.locator('.tags a', { hasText: 'ok' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await server.stop();
    }
  });
});

describe('live updates that cross a fetch', () => {
  test('a page of photos answered before a newer count came in does not hide the photos after it', async () => {
    const root = tempDir();
    const files = makePhotos(path.join(root, 'Incrocio'), 3, 30, 20);
    const server = await startServer();
    const page = await openPage(server);
    try {
      const { json } = await post(server, '/api/open-file', { file: files[0] });
      // The page asks for the photos after the first one when the second comes: that answer is
      // taken from the server at once but handed over only once the page has heard of the third.
      let release;
      const released = new Promise((r) => { release = r; });
      let held = false;
      await page.route((url) => url.pathname === `/api/albums/${json.id}` && Number(url.searchParams.get('offset')) >= 1, async (route) => {
        if (held) return route.continue();
        held = true;
        const answer = await route.fetch();
        await released;
        await route.fulfill({ response: answer });
      });
      await page.goHome(`?p=${json.id}`);
      await page.locator('.grid li').first().waitFor();
      await post(server, '/api/open-file', { file: files[1] });
      await page.waitForFunction(() => document.querySelector('.album-head .sub')?.textContent.startsWith('2 foto'));
      while (!held) await sleep(20);
      await post(server, '/api/open-file', { file: files[2] });
      await page.waitForFunction(() => document.querySelector('.album-head .sub')?.textContent.startsWith('3 foto'));
      release();
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 3);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await server.stop();
    }
  });

  test('progress told while the event stream was not yet open is shown once it opens', async () => {
    const root = tempDir();
    const hold = path.join(root, 'continua');
    const files = makePhotos(path.join(root, 'Lento'), 2, 30, 20);
    const table = Object.fromEntries(files.map((f) => [path.basename(f), { labels: {}, faces: [] }]));
    fs.writeFileSync(path.join(root, 'results.json'), JSON.stringify(table));
    const server = await startServer({ env: { VL_VUDAZUVA: STAND_IN, STANDIN_RESULTS: path.join(root, 'results.json'), STANDIN_HOLD: hold,
      VL_ANALYSIS_PROCESSES: '1' } });
    const page = await openPage(server);
    try {
      // The stream is kept from opening (a busy machine): the page is shown without it.
      let release;
      const released = new Promise((r) => { release = r; });
      await page.route((url) => url.pathname === '/api/events', async (route) => {
        await released;
        await route.continue();
      });
      await page.goHome();
      await page.getByRole('heading', { name: 'Ancora nessun album' }).waitFor();
      for (const file of files) await post(server, '/api/open-file', { file });
      // The tool answers the first photo and then waits: "1 di 2", told to no one.
      const status = async () => (await server.request({ path: '/api/status' })).json.progress;
      while ((await status()).done < 1) await sleep(50);
      assert.equal(await page.locator('#progress').isVisible(), false);
      release();
      await page.locator('#progress', { hasText: /^Analisi: 1 di 2 foto$/ }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      fs.writeFileSync(hold, '');
      await page.close();
      await server.stop();
    }
  });
});

// Screenshots of what the tests saw, for people to look at (CI keeps the build folder's).
const SHOTS = process.env.VL_SCREENSHOTS ?? tempDir('vellumo-shots-');
async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

describe('looking at photos', () => {
  let server;
  let root;
  let album;
  before(async () => {
    root = tempDir();
    server = await startServer();
    // Photos of a camera's shape, large enough that fit and 1:1 differ, with colours apart.
    const files = Array.from({ length: 40 }, (_, i) => makePng(path.join(root, 'Vacanze', `${String(i + 1).padStart(2, '0')}.png`),
      1600, 1200, [(i * 53) % 256, (i * 97) % 256, 160]));
    for (const f of files) album = (await post(server, '/api/open-file', { file: f })).json.id;
  });
  after(() => server.stop());

  test('the grid shows rows below the large photo at 1440 x 900 and at 1100 x 700', async () => {
    for (const [width, height, rows] of [[1440, 900, 2], [1100, 700, 2]]) {
      const page = await openPage(server);
      try {
        await page.setViewportSize({ width, height });
        await page.goHome(`?p=${album}`);
        await page.waitForFunction(() => document.querySelector('img.large')?.naturalWidth > 0
          && [...document.querySelectorAll('.grid li img')].slice(0, 20).every((i) => i.complete));
        const seen = await page.evaluate(() => {
          const tops = new Set();
          for (const li of document.querySelectorAll('.grid li')) {
            const r = li.getBoundingClientRect();
            if (r.top >= 0 && r.bottom <= innerHeight) tops.add(Math.round(r.top));
          }
          return tops.size;
        });
        await shot(page, `album-${width}x${height}`);
        assert.ok(seen >= rows, `${width} x ${height}: ${seen} whole rows of the grid in view`);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.close();
      }
    }
  });

  test('a cell clicked far down brings the large photo into view; the current cell is marked', async () => {
    const page = await openPage(server);
    try {
      await page.setViewportSize({ width: 1100, height: 700 });
      await page.goHome(`?p=${album}`);
      await page.locator('.grid li').nth(39).waitFor();
      const last = page.locator('.grid li').nth(39);
      await last.scrollIntoViewIfNeeded();
      assert.ok(await page.evaluate(() => document.querySelector('.viewer').getBoundingClientRect().bottom < 0), 'scrolled past the large photo');
      await last.locator('a').click();
      await page.locator('.info h2', { hasText: '40.png' }).waitFor();
      const { top, barBottom } = await page.evaluate(() => ({
        top: document.querySelector('.viewer').getBoundingClientRect().top,
        barBottom: document.querySelector('.bar').getBoundingClientRect().bottom,
      }));
      assert.ok(top >= barBottom - 1 && top < 200, `the large photo's top at ${top}, the bar's bottom at ${barBottom}`);
      // The mark is drawn inside the cell, where nothing clips it, in the accent colour.
      const mark = await last.evaluate((li) => {
        const s = getComputedStyle(li, '::after');
        return { border: s.borderTopWidth, colour: s.borderTopColor, current: li.querySelector('a').getAttribute('aria-current') };
      });
      assert.deepEqual(mark, { border: '4px', colour: 'rgb(160, 82, 45)', current: 'true' });
      assert.equal(await page.locator('.grid li.current').count(), 1);
      await last.scrollIntoViewIfNeeded();
      await shot(page, 'album-current-cell');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('the full-screen viewer loads the original, zooms to fit, 1:1, by wheel and by pinch, and steps', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    try {
      await page.goto(`${server.base}/?p=${album}`);
      await page.locator('.info h2', { hasText: '01.png' }).waitFor();
      const entries = await page.evaluate(() => history.length);
      await page.getByRole('button', { name: 'Schermo intero' }).click();
      const full = page.getByRole('dialog', { name: 'Foto a schermo intero' });
      await full.waitFor();
      await page.waitForFunction(() => document.querySelector('.full-img')?.complete && document.querySelector('.full-img').naturalWidth === 1600);
      assert.match(await page.locator('.full-img').evaluate((i) => new URL(i.currentSrc).pathname), /^\/photo\//);
      // Fit: the whole photo on screen; 1:1 one photo pixel a screen pixel.
      const drawn = () => page.locator('.full-img').evaluate((i) => {
        const r = i.getBoundingClientRect();
        return { w: Math.round(r.width), h: Math.round(r.height), left: Math.round(r.left), top: Math.round(r.top) };
      });
      const stage = await page.locator('.full-stage').evaluate((s) => ({ w: s.clientWidth, h: s.clientHeight }));
      let r = await drawn();
      assert.equal(await full.getAttribute('data-zoom'), 'fit');
      assert.ok(r.w <= stage.w && r.h <= stage.h && (r.w === stage.w || r.h === stage.h), `fit: ${JSON.stringify(r)} in ${JSON.stringify(stage)}`);
      await page.keyboard.press('1');
      assert.equal(await full.getAttribute('data-zoom'), '1');
      r = await drawn();
      assert.deepEqual([r.w, r.h], [1600, 1200]);
      await page.keyboard.press('0');
      assert.equal(await full.getAttribute('data-zoom'), 'fit');
      // The wheel zooms in where the pointer is: that point of the photo stays under it.
      const fitted = await drawn();
      await page.mouse.move(stage.w / 2 + 100, stage.h / 2);
      const under = (d) => (stage.w / 2 + 100 - d.left) / d.w;
      await page.mouse.wheel(0, -300);
      await page.waitForFunction(() => document.querySelector('.fullview').dataset.zoom !== 'fit');
      const wheeled = await drawn();
      assert.ok(wheeled.w > fitted.w, `wheel: ${fitted.w} -> ${wheeled.w}`);
      assert.ok(Math.abs(under(wheeled) - under(fitted)) < 0.01, 'the point under the pointer stays');
      // A trackpad's pinch comes as a wheel with Ctrl; a touch screen's as two pointers.
      await page.keyboard.press('0');
      await page.keyboard.down('Control');
      await page.mouse.wheel(0, -50);
      await page.keyboard.up('Control');
      await page.waitForFunction(() => document.querySelector('.fullview').dataset.zoom !== 'fit');
      assert.ok((await drawn()).w > fitted.w, 'pinch on a trackpad');
      await page.keyboard.press('0');
      const cdp = await context.newCDPSession(page);
      const cx = stage.w / 2;
      const cy = stage.h / 2;
      const touch = (type, d) => cdp.send('Input.dispatchTouchEvent', { type,
        touchPoints: type === 'touchEnd' ? [] : [{ x: cx - d, y: cy, id: 1 }, { x: cx + d, y: cy, id: 2 }] });
      await touch('touchStart', 50);
      for (const d of [80, 110, 140, 170, 200]) await touch('touchMove', d);
      await touch('touchEnd', 0);
      const pinched = await drawn();
      assert.ok(pinched.w > fitted.w * 3, `pinch on a touch screen: ${fitted.w} -> ${pinched.w}`);
      await shot(page, 'viewer-zoomed');
      await page.keyboard.press('0');

      // The arrows step here too, replacing the history entry.
      await page.keyboard.press('ArrowRight');
      await page.locator('.full-caption', { hasText: '02.png' }).waitFor();
      await page.waitForFunction(() => document.querySelector('.full-img').complete);
      assert.equal(await page.evaluate(() => history.length), entries);
      await shot(page, 'viewer-fit');
      await page.keyboard.press('Escape');
      await full.waitFor({ state: 'detached' });
      await page.locator('.info h2', { hasText: '02.png' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await context.close();
    }
  });

  test('the slideshow: Space starts and stops it, it steps on by itself and stops at the end', async () => {
    const page = await openPage(server);
    try {
      await page.goHome(`?p=${album}`);
      await page.locator('.grid li').nth(37).locator('a').click();
      await page.locator('.info h2', { hasText: '38.png' }).waitFor();
      await page.clock.install();
      await page.getByRole('button', { name: 'Presentazione' }).click();
      const full = page.locator('.fullview');
      await full.waitFor();
      assert.equal(await full.getAttribute('class'), 'fullview playing');
      const entries = await page.evaluate(() => history.length);
      await page.clock.runFor(4100);
      await page.locator('.full-caption', { hasText: '39.png' }).waitFor();
      // Space stops it: time passes, the photo stays.
      await page.keyboard.press(' ');
      assert.equal(await full.getAttribute('class'), 'fullview');
      await page.clock.runFor(10_000);
      assert.equal(await page.locator('.full-caption').textContent(), '39.png');
      // And starts it again, up to the last photo, where it stops by itself.
      await page.keyboard.press(' ');
      await page.clock.runFor(4100);
      await page.locator('.full-caption', { hasText: '40.png' }).waitFor();
      await page.waitForFunction(() => !document.querySelector('.fullview').classList.contains('playing'));
      await page.clock.runFor(10_000);
      assert.equal(await page.locator('.full-caption').textContent(), '40.png');
      assert.equal(await page.evaluate(() => history.length), entries);
      assert.equal(new URL(page.url()).searchParams.get('f'), await page.locator('.grid li').nth(39).getAttribute('data-id'));
      await page.keyboard.press('Escape');
      await full.waitFor({ state: 'detached' });
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('a long album', () => {
  test('scrolling reaches its end with the scrollbar held at the bottom', async () => {
    const root = tempDir();
    const N = 4500;
    const files = Array.from({ length: N }, (_, i) => makePng(path.join(root, 'Lunghissimo', `${String(i).padStart(5, '0')}.png`), 2, 2,
      [i % 256, (i >> 8) % 256, 90]));
    const server = await startServer();
    const page = await openPage(server);
    try {
      const { json } = await post(server, '/api/import-seq', { file: writeSeq(path.join(root, 'lungo.vlseq'), { photos: files }) });
      assert.equal(json.count, N);
      await page.goHome(`?p=${json.id}`);
      await page.locator('.grid li').first().waitFor();
      // Held at the bottom: the view goes to the end again at every frame, however the page grows.
      await page.evaluate(() => {
        const hold = () => {
          window.scrollTo(0, document.scrollingElement.scrollHeight);
          window.holding = requestAnimationFrame(hold);
        };
        hold();
      });
      await page.waitForFunction((n) => document.querySelectorAll('.grid li').length === n, N, { timeout: 120_000, polling: 500 })
        .catch(async (err) => {
          throw new Error(`stopped at ${await page.locator('.grid li').count()} of ${N}: ${err.message}`);
        });
      await page.evaluate(() => cancelAnimationFrame(window.holding));
      assert.equal(await page.locator('.sentinel').count(), 0, 'nothing more to load');
      await shot(page, 'album-end');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await server.stop();
    }
  });
});

describe('an address that leads nowhere', () => {
  test('a browser gets a page in Italian; callers of the API still get JSON', async () => {
    const server = await startServer();
    const page = await openPage(server);
    try {
      const res = await page.goto(`${server.base}/foto/vacanze.html`);
      assert.equal(res.status(), 404);
      assert.equal(await page.title(), 'Pagina non trovata — Vellumo');
      await page.getByRole('heading', { name: 'Pagina non trovata' }).waitFor();
      assert.match(await page.locator('main').textContent(), /\/foto\/vacanze\.html/);
      await shot(page, 'not-found');
      await page.getByRole('link', { name: 'Torna agli album' }).click();
      await page.getByRole('heading', { name: 'Ancora nessun album' }).waitFor();
      for (const [p, accept] of [['/foto/vacanze.html', undefined], ['/foto/vacanze.html', 'application/json'],
        ['/api/nulla', 'text/html'], ['/photo/zzzz', 'text/html']]) {
        const r = await server.request({ path: p, headers: accept ? { Accept: accept } : {} });
        assert.equal(r.status, 404, p);
        assert.match(r.headers['content-type'], /^application\/json/, `${p} ${accept}`);
        assert.equal(typeof r.json.error, 'string');
      }
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await server.stop();
    }
  });
});
