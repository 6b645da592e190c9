// Adding, organising and finding in Debian's Chromium (playwright-core) against a real server:
// each flow as a user goes through it, with screenshots of the main steps kept in
// VL_SCREENSHOTS (the build tree under CTest).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { STAND_IN, makeJpegTaken, makePhotos, makePng, post, sleep, startServer, tempDir } from './helpers.mjs';

const shots = process.env.VL_SCREENSHOTS ?? tempDir('vellumo-screens-');
fs.mkdirSync(shots, { recursive: true });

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

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumOnPath(), headless: true });
});
after(() => browser?.close());

// A page that records script errors and broken pictures, so that every test can check there
// were none. `shell` stands in for the window's message handler: it gets what the page posts.
async function openPage(server, { size = [1440, 900], shell = null } = {}) {
  const page = await browser.newPage({ viewport: { width: size[0], height: size[1] } });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) page.errors.push(m.text());
  });
  if (shell) {
    await page.exposeFunction('standInShell', shell);
    await page.addInitScript(() => {
      window.webkit = { messageHandlers: { vellumo: { postMessage: (m) => window.standInShell(m) } } };
    });
  }
  page.goHome = (q = '') => page.goto(`${server.base}/${q}`);
  page.shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`) });
  // No picture on the page failed to load (a broken-image icon).
  page.noBrokenImages = async () => {
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    assert.deepEqual(await page.evaluate(() => [...document.images].filter((i) => i.naturalWidth === 0).map((i) => i.alt)), []);
  };
  return page;
}

async function album(server, dir, n, w = 40, h = 30) {
  let id;
  for (const f of makePhotos(dir, n, w, h)) id = (await post(server, '/api/open-file', { file: f })).json.id;
  return id;
}

describe('adding photos', () => {
  let server;
  let root;
  before(async () => {
    root = tempDir();
    server = await startServer();
  });
  after(() => server.stop());

  test('"Aggiungi foto…" asks the shell for its chooser; the photos chosen appear', async () => {
    const chosen = makePhotos(path.join(root, 'Scelte'), 2, 40, 30);
    const messages = [];
    let page;
    // As the shell does: the chosen photos are posted to open-file, and the album of the first shown.
    const shell = async (m) => {
      messages.push(m);
      const ids = [];
      for (const f of chosen) ids.push((await post(server, '/api/open-file', { file: f })).json.id);
      await page.goto(`${server.base}/?p=${ids[0]}`);
    };
    page = await openPage(server, { shell });
    try {
      await page.goHome();
      await page.getByRole('heading', { name: 'Ancora nessun album' }).waitFor();
      await page.shot('add-empty-home');
      await page.getByRole('button', { name: 'Aggiungi foto…' }).click();
      await page.getByRole('heading', { level: 1, name: 'Scelte' }).waitFor();
      assert.deepEqual(messages, ['choosePhotos']);
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 2);
      // In the album too; a photo dropped onto the window (the shell posts it) appears live.
      assert.equal(await page.getByRole('button', { name: 'Aggiungi foto…' }).count(), 1);
      await post(server, '/api/open-file', { file: makePng(path.join(root, 'Scelte', 'trascinata.png'), 40, 30) });
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 3);
      await page.noBrokenImages();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('in the app "Importa cartella…" asks the shell for its folder chooser; the folder\'s import shows', async () => {
    const dir = path.join(root, 'Dal selettore');
    makePhotos(dir, 3, 8, 6);
    const messages = [];
    let page;
    // As the shell does: the folder chosen is posted to open-file as one document, its album shown.
    const shell = async (m) => {
      messages.push(m);
      if (m !== 'chooseFolder') return;
      const { id } = (await post(server, '/api/open-file', { file: dir })).json;
      await page.goto(`${server.base}/?p=${id}`);
    };
    page = await openPage(server, { shell });
    try {
      await page.goHome();
      await page.getByRole('button', { name: 'Importa cartella…' }).click();
      await page.getByRole('heading', { level: 1, name: 'Dal selettore' }).waitFor();
      assert.deepEqual(messages, ['chooseFolder']);
      assert.equal(await page.getByRole('dialog', { name: 'Importa una cartella' }).count(), 0, 'no path to type in the app');
      await page.locator('.album-head .sub', { hasText: /^3 foto/ }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('in a plain browser the button says that it works in the app', async () => {
    const page = await openPage(server);
    try {
      await page.goHome();
      await page.getByRole('button', { name: 'Aggiungi foto…' }).click();
      await page.locator('#notice', { hasText: 'funziona nell\'app Vellumo' }).waitFor();
      await page.shot('add-plain-browser');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('a whole folder becomes one album, with its progress and a closing notice', async () => {
    const dir = path.join(root, 'Viaggio in Sicilia');
    makePhotos(path.join(dir, 'Palermo'), 100, 8, 6);
    makePhotos(path.join(dir, 'Catania'), 100, 8, 6);
    fs.writeFileSync(path.join(dir, 'leggimi.txt'), 'non una foto');
    const page = await openPage(server);
    try {
      await page.goHome();
      await page.getByRole('button', { name: 'Importa cartella…' }).click();
      const dialog = page.getByRole('dialog', { name: 'Importa una cartella' });
      await dialog.getByRole('textbox').fill(dir);
      await page.shot('add-folder-dialog');
      await dialog.getByRole('button', { name: 'Importa' }).click();
      await page.getByRole('heading', { level: 1, name: 'Viaggio in Sicilia' }).waitFor();
      await page.locator('#notice', { hasText: 'Cartella «Viaggio in Sicilia» importata: 200 foto.' }).waitFor({ timeout: 30_000 });
      assert.match(await page.locator('#notice').textContent(), /1 file non è una foto/);
      await page.locator('.album-head .sub', { hasText: /^200 foto/ }).waitFor();
      await page.locator('#imports').waitFor({ state: 'hidden' });
      await page.shot('add-folder-done');
      // A folder that is not there: a clear message, nothing made.
      await page.getByRole('button', { name: 'Importa cartella…' }).click();
      await dialog.getByRole('textbox').fill(path.join(root, 'non-esiste'));
      await dialog.getByRole('button', { name: 'Importa' }).click();
      await page.locator('#notice', { hasText: /La cartella «.*non-esiste» non esiste\./ }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('the progress of a long import shows in the bar', async () => {
    const dir = path.join(root, 'Archivio');
    for (let i = 0; i < 6; i++) makePhotos(path.join(dir, `rullino ${i}`), 99, 60, 40);
    const page = await openPage(server);
    try {
      // Every state the bar's import line goes through, however briefly it is shown.
      await page.addInitScript(() => {
        window.importLines = [];
        document.addEventListener('DOMContentLoaded', () => {
          const el = document.getElementById('imports');
          new MutationObserver(() => { if (!el.hidden) window.importLines.push(el.textContent); })
            .observe(el, { childList: true, subtree: true, attributes: true });
        });
      });
      await page.goHome();
      await page.getByRole('heading', { name: 'I tuoi album' }).waitFor();
      await sleep(300); // the event stream is open
      const r = await post(server, '/api/import-folder', { folder: dir });
      await page.locator('#notice', { hasText: 'Cartella «Archivio» importata: 594 foto.' }).waitFor({ timeout: 60_000 });
      await page.locator('#imports').waitFor({ state: 'hidden' });
      const lines = await page.evaluate(() => window.importLines);
      assert.ok(lines.length > 0, 'the progress was shown');
      for (const line of lines) assert.match(line, /^Importo «Archivio»: \d+ di 594 file $/);
      assert.equal((await server.request({ path: `/api/albums/${r.json.album}` })).json.total, 594);
      // The album card came while the import ran.
      await page.locator('.album-card .title', { hasText: 'Archivio' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('organising an album', () => {
  let server;
  let root;
  before(async () => {
    root = tempDir();
    server = await startServer();
  });
  after(() => server.stop());

  test('rename', async () => {
    const id = await album(server, path.join(root, 'IMG_2024'), 2);
    const page = await openPage(server);
    try {
      await page.goHome(`?p=${id}`);
      await page.getByRole('button', { name: 'Rinomina…' }).click();
      const dialog = page.getByRole('dialog', { name: 'Rinomina l\'album' });
      assert.equal(await dialog.getByRole('textbox').inputValue(), 'IMG_2024');
      await dialog.getByRole('textbox').fill('   ');
      await dialog.getByRole('button', { name: 'Rinomina' }).click();
      // An empty name is refused by the form; the dialog stays.
      assert.equal(await dialog.isVisible(), true);
      await dialog.getByRole('textbox').fill('Compleanno di Anna');
      await page.shot('rename-dialog');
      await dialog.getByRole('button', { name: 'Rinomina' }).click();
      await page.getByRole('heading', { level: 1, name: 'Compleanno di Anna' }).waitFor();
      assert.equal(await page.title(), 'Compleanno di Anna — Vellumo');
      await page.goHome();
      await page.locator('.album-card .title', { hasText: 'Compleanno di Anna' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('delete: the confirmation says the photos stay on disk, and they do', async () => {
    const dir = path.join(root, 'Da eliminare');
    const id = await album(server, dir, 3);
    const page = await openPage(server);
    try {
      await page.goHome(`?p=${id}`);
      await page.getByRole('button', { name: 'Elimina album…' }).click();
      const dialog = page.getByRole('dialog', { name: 'Eliminare l\'album «Da eliminare»?' });
      assert.match(await dialog.textContent(), /le foto restano sul disco/);
      await page.shot('delete-confirm');
      await dialog.getByRole('button', { name: 'Annulla' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal((await server.request({ path: `/api/albums/${id}` })).status, 200);
      await page.getByRole('button', { name: 'Elimina album…' }).click();
      await dialog.getByRole('button', { name: 'Elimina l\'album' }).click();
      await page.getByRole('heading', { name: 'I tuoi album' }).waitFor();
      await page.locator('#notice', { hasText: 'Album «Da eliminare» eliminato. Le foto sono ancora sul disco.' }).waitFor();
      assert.equal(await page.locator('.album-card .title', { hasText: 'Da eliminare' }).count(), 0);
      assert.equal(fs.readdirSync(dir).length, 3);
      assert.equal((await server.request({ path: `/api/albums/${id}` })).status, 404);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('remove a photo, then undo (button and Ctrl+Z)', async () => {
    const id = await album(server, path.join(root, 'Togliere'), 4);
    const page = await openPage(server);
    const order = () => page.locator('.grid li').evaluateAll((lis) => lis.map((li) => li.querySelector('a').title));
    try {
      await page.goHome(`?p=${id}`);
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 4);
      await page.locator('.grid li').nth(1).locator('a').click();
      await page.locator('.info h2', { hasText: '02.png' }).waitFor();
      await page.getByRole('button', { name: 'Togli dall\'album' }).click();
      await page.locator('#notice', { hasText: '«02.png» tolta dall\'album' }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 3);
      // The next photo is shown in its place.
      await page.locator('.info h2', { hasText: '03.png' }).waitFor();
      assert.match(await page.locator('.album-head .sub').textContent(), /^3 foto/);
      await page.shot('remove-undo-notice');
      await page.getByRole('button', { name: 'Annulla' }).click();
      await page.locator('#notice', { hasText: '«02.png» è di nuovo nell\'album.' }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 4);
      assert.deepEqual((await order()).map((t) => t.split(' · ')[0]), ['01.png', '02.png', '03.png', '04.png']);
      await page.locator('.info h2', { hasText: '02.png' }).waitFor();
      // The last one out, by the keyboard.
      await page.locator('.grid li').nth(3).locator('a').click();
      await page.locator('.info h2', { hasText: '04.png' }).waitFor();
      await page.getByRole('button', { name: 'Togli dall\'album' }).click();
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 3);
      await page.keyboard.press('Control+z');
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 4);
      assert.deepEqual((await order()).map((t) => t.split(' · ')[0]), ['01.png', '02.png', '03.png', '04.png']);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('sort by date taken, name or date added; the date taken in the viewer; grouped by day or month', async () => {
    const dir = path.join(root, 'Estate');
    const t = (f, y, mo, d) => { const x = new Date(y, mo - 1, d, 12, 0, 0); fs.utimesSync(f, x, x); return f; };
    const files = [
      makeJpegTaken(path.join(dir, 'c-mare.jpg'), '2024:07:14 10:22:33'),
      t(makePng(path.join(dir, 'a-monti.png'), 40, 30), 2024, 8, 2),
      makeJpegTaken(path.join(dir, 'b-lago.jpg'), '2024:07:14 18:05:00', { littleEndian: true }),
      t(makePng(path.join(dir, 'd-casa.png'), 40, 30), 2024, 6, 30),
    ];
    let id;
    for (const f of files) id = (await post(server, '/api/open-file', { file: f })).json.id;
    const page = await openPage(server);
    const order = () => page.locator('.grid li:not(.group) a').evaluateAll((as) => as.map((a) => a.title.split(' · ')[0]));
    try {
      await page.goHome(`?p=${id}`);
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 4);
      assert.deepEqual(await order(), ['c-mare.jpg', 'a-monti.png', 'b-lago.jpg', 'd-casa.png']);
      await page.locator('.info .taken', { hasText: 'Scattata il 14 luglio 2024, 10:22' }).waitFor();
      const sort = page.getByLabel('Ordina per');
      for (const [label, value, want] of [
        ['Data di scatto', 'taken', ['d-casa.png', 'c-mare.jpg', 'b-lago.jpg', 'a-monti.png']],
        ['Nome del file', 'name', ['a-monti.png', 'b-lago.jpg', 'c-mare.jpg', 'd-casa.png']],
        ['Data di aggiunta', 'added', ['c-mare.jpg', 'a-monti.png', 'b-lago.jpg', 'd-casa.png']],
      ]) {
        await sort.selectOption({ label });
        await page.waitForURL((u) => u.searchParams.get('s') === value);
        await page.waitForFunction((first) => document.querySelector('.grid li a')?.title.startsWith(first), want[0]);
        assert.deepEqual(await order(), want, label);
      }
      // A photo without EXIF says its date is the file's.
      await page.goHome(`?p=${id}&s=name`);
      await page.locator('.info .taken', { hasText: 'File del 2 agosto 2024, 12:00' }).waitFor();
      // The arrow keys keep the order chosen.
      await page.keyboard.press('ArrowRight');
      await page.locator('.info h2', { hasText: 'b-lago.jpg' }).waitFor();
      assert.equal(new URL(page.url()).searchParams.get('s'), 'name');

      const group = page.getByLabel('Raggruppa');
      await group.selectOption({ label: 'Per giorno' });
      await page.locator('.grid li.group').first().waitFor();
      assert.deepEqual(await page.locator('.grid li.group h2').allTextContents(), ['30 giugno 2024', '14 luglio 2024', '2 agosto 2024']);
      assert.deepEqual(await order(), ['d-casa.png', 'c-mare.jpg', 'b-lago.jpg', 'a-monti.png']);
      await page.shot('sort-group-day');
      await group.selectOption({ label: 'Per mese' });
      await page.waitForURL((u) => u.searchParams.get('g') === 'month');
      await page.waitForFunction(() => document.querySelector('.grid li.group h2')?.textContent === 'giugno 2024');
      assert.deepEqual(await page.locator('.grid li.group h2').allTextContents(), ['giugno 2024', 'luglio 2024', 'agosto 2024']);
      // The grouping is in the address: a reload keeps it.
      await page.reload();
      await page.locator('.grid li.group').first().waitFor();
      assert.equal(await page.getByLabel('Raggruppa').inputValue(), 'month');
      await page.setViewportSize({ width: 1100, height: 700 });
      await page.shot('sort-group-month-1100');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('a photo whose file is gone says so and can be taken out; the cover skips it', async () => {
    const dir = path.join(root, 'Perse');
    const id = await album(server, dir, 3);
    fs.rmSync(path.join(dir, '01.png'));
    const page = await openPage(server);
    try {
      await page.goHome();
      const card = page.locator('.album-card', { hasText: 'Perse' });
      await card.locator('.cover img').waitFor();
      await page.noBrokenImages();
      const coverId = await card.locator('.cover img').evaluate((i) => new URL(i.src).pathname);
      const second = (await server.request({ path: `/api/albums/${id}` })).json.photos[1].id;
      assert.match(coverId, new RegExp(`^/thumb/[a-z-]+/${second}$`));

      await card.locator('a').click();
      await page.locator('.viewer .gone-large', { hasText: 'Il file di questa foto non c\'è più' }).waitFor();
      assert.equal(await page.locator('.grid li.missing .gone').textContent(), 'File mancante');
      assert.equal(await page.locator('.grid li.missing img').count(), 0);
      await page.noBrokenImages();
      await page.shot('missing-file');
      // A file that goes while the page is open shows the same.
      fs.rmSync(path.join(dir, '03.png'));
      await page.locator('.grid li').nth(2).locator('a').click();
      await page.locator('.viewer .gone-large').waitFor();
      await page.locator('.grid li.missing').nth(1).waitFor();

      await page.locator('.grid li').first().locator('a').click();
      await page.locator('.info h2', { hasText: '01.png' }).waitFor();
      await page.locator('.gone-large').getByRole('button', { name: 'Togli dall\'album' }).click();
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 2);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('finding', () => {
  let server;
  before(async () => {
    const root = tempDir();
    const results = {
      'cane.jpg': { labels: { dog: 0.9, animal: 0.9 }, faces: [] },
      'gatto.png': { labels: { cat: 0.8, animal: 0.8 }, faces: [] },
      'festa.png': { labels: { person: 0.9, people: 0.9, cake: 0.6, lawn_: 0.3 }, faces: [[0.1, 0.1, 0.2, 0.2], [0.5, 0.1, 0.2, 0.2]] },
    };
    fs.writeFileSync(path.join(root, 'results.json'), JSON.stringify(results));
    server = await startServer({ env: { VL_VUDAZUVA: STAND_IN, STANDIN_RESULTS: path.join(root, 'results.json') } });
    const mare = path.join(root, 'Estate al mare');
    await post(server, '/api/open-file', { file: makeJpegTaken(path.join(mare, 'cane.jpg'), '2024:07:14 10:00:00') });
    const g = makePng(path.join(mare, 'gatto.png'), 40, 30);
    fs.utimesSync(g, new Date(2024, 6, 30), new Date(2024, 6, 30));
    await post(server, '/api/open-file', { file: g });
    const f = makePng(path.join(root, 'Casa', 'festa.png'), 40, 30);
    fs.utimesSync(f, new Date(2023, 0, 5), new Date(2023, 0, 5));
    await post(server, '/api/open-file', { file: f });
    for (let i = 0; i < 200 && (await server.request({ path: '/api/status' })).json.progress.done < 3; i++) await sleep(50);
  });
  after(() => server.stop());

  test('the search box finds albums, file names, tags and dates', async () => {
    const page = await openPage(server);
    try {
      await page.goHome();
      const box = page.getByRole('searchbox', { name: 'Cerca' });
      await box.fill('luglio 2024');
      await box.press('Enter');
      await page.getByRole('heading', { level: 1, name: 'Risultati per «luglio 2024»' }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('.results .grid li').length === 2);
      assert.deepEqual(await page.locator('.results .grid a').evaluateAll((as) => as.map((a) => a.title.split(' · ')[0])),
        ['cane.jpg', 'gatto.png']);
      await page.shot('search-date');
      await box.fill('mare');
      await box.press('Enter');
      await page.getByRole('link', { name: 'Estate al mare' }).click();
      await page.getByRole('heading', { level: 1, name: 'Estate al mare' }).waitFor();
      await box.fill('animali');
      await box.press('Enter');
      await page.getByRole('heading', { level: 1, name: 'Risultati per «animali»' }).waitFor();
      await page.locator('.tag-index a', { hasText: 'animali' }).click();
      await page.waitForURL((u) => u.searchParams.get('t') === 'animal');
      await page.getByRole('heading', { level: 1, name: 'animali' }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('.grid li').length === 2);
      await box.fill('niente del genere');
      await box.press('Enter');
      await page.locator('main', { hasText: 'Nessun album, foto o etichetta corrisponde alla ricerca.' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test('the tag index lists every tag in Italian with its count, and leads to its photos', async () => {
    const page = await openPage(server);
    try {
      await page.goHome();
      await page.getByRole('link', { name: 'Etichette' }).click();
      await page.getByRole('heading', { level: 1, name: 'Etichette' }).waitFor();
      const items = await page.locator('.tag-index a').evaluateAll((as) => as.map((a) =>
        [a.querySelector('.name').textContent, a.querySelector('.count').textContent, new URL(a.href).searchParams.get('t')]));
      assert.deepEqual(items, [
        ['animali', '2', 'animal'], ['cane', '1', 'dog'], ['gatto', '1', 'cat'], ['lawn', '1', 'lawn_'],
        ['persona', '1', 'person'], ['persone', '1', 'people'], ['torta', '1', 'cake'],
      ]);
      await page.shot('tag-index');
      await page.locator('.tag-index a', { hasText: 'gatto' }).click();
      await page.getByRole('heading', { level: 1, name: 'gatto' }).waitFor();
      assert.equal(await page.locator('.grid li').count(), 1);
      await page.getByRole('link', { name: 'Persone' }).click();
      await page.getByRole('heading', { level: 1, name: 'Persone' }).waitFor();
      await page.locator('.sub', { hasText: '1 foto con volti' }).waitFor();
      assert.equal(await page.locator('.grid li a').getAttribute('title'), 'festa.png · 5 gennaio 2023');
      await page.setViewportSize({ width: 1100, height: 700 });
      await page.shot('people-1100');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});
