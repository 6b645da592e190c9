// Adding, organising and finding against the real server: the time a photo was taken (EXIF),
// a whole folder imported as one album, renaming and deleting albums, taking photos out and
// putting them back, the orders of an album, the search, the tag index and the photos with faces.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { parseDate } from '../app/lib/search.mjs';
import { exifTime } from '../app/lib/images.mjs';
import { STAND_IN, listenEvents, makeJpegTaken, makePhotos, makePng, post, sleep, startServer, tempDir } from './helpers.mjs';

const albumOf = async (server, id, q = '') => (await server.request({ path: `/api/albums/${id}?limit=200${q}` })).json;
const names = (album) => album.photos.map((p) => p.name);
const albums = async (server) => (await server.request({ path: '/api/albums' })).json;

// Resolves once the server runs no folder import.
async function importsDone(server) {
  for (let i = 0; i < 400; i++) {
    if ((await server.request({ path: '/api/imports' })).json.imports.length === 0) return;
    await sleep(25);
  }
  throw new Error('the folder import did not end');
}

// The file's modification time, as a wall-clock time of this machine.
const at = (file, y, mo, d, hh = 12, mm = 0) => {
  const t = new Date(y, mo - 1, d, hh, mm, 0);
  fs.utimesSync(file, t, t);
  return file;
};

describe('the time a photo was taken', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(() => server.stop());

  test('comes from EXIF DateTimeOriginal, else from the file\'s time', async () => {
    const dir = path.join(tempDir(), 'Scatti');
    const cases = [
      // name, how it is made, expected time, from the file's time?
      ['be.jpg', (f) => makeJpegTaken(f, '2024:07:14 10:22:33'), '2024-07-14T10:22:33', false],
      ['le.jpg', (f) => makeJpegTaken(f, '2019:01:02 03:04:05', { littleEndian: true }), '2019-01-02T03:04:05', false],
      ['blank.jpg', (f) => makeJpegTaken(f, '0000:00:00 00:00:00'), '2001-06-15T08:30:00', true],
      ['impossible.jpg', (f) => makeJpegTaken(f, '2023:02:30 12:00:00'), '2001-06-15T08:30:00', true],
      ['short.jpg', (f) => makeJpegTaken(f, '2024:07:14'), '2001-06-15T08:30:00', true],
      ['png.png', (f) => makePng(f), '2001-06-15T08:30:00', true],
    ];
    let id;
    for (const [name, make] of cases) {
      const file = at(make(path.join(dir, name)), 2001, 6, 15, 8, 30);
      id = (await post(server, '/api/open-file', { file })).json.id;
    }
    const album = await albumOf(server, id);
    for (const [name, , taken, fromFile] of cases) {
      const p = album.photos.find((x) => x.name === name);
      assert.equal(p.taken, taken, name);
      assert.equal(Boolean(p.takenFromFile), fromFile, name);
    }
    // The order by time taken uses the same times.
    assert.deepEqual(names(await albumOf(server, id, '&sort=taken')),
      ['blank.jpg', 'impossible.jpg', 'short.jpg', 'png.png', 'le.jpg', 'be.jpg']);
  });

  test('a catalogue of the version before gains the column, loses nothing, and learns the time on the next open', async () => {
    const data = tempDir();
    const dir = path.join(tempDir(), 'Vecchio');
    const file = at(makeJpegTaken(path.join(dir, 'a.jpg'), '2022:03:04 05:06:07'), 2010, 1, 1);
    const other = makePng(path.join(dir, 'b.png'));
    let old = await startServer({ data });
    const id = (await post(old, '/api/open-file', { file })).json.id;
    await post(old, '/api/open-file', { file: other });
    await old.stop();
    // As the version before left it: no column for the time taken.
    const Database = createRequire(import.meta.url)('better-sqlite3');
    const db = new Database(path.join(data, 'catalogue.db'));
    db.exec('DROP INDEX photos_taken; ALTER TABLE photos DROP COLUMN taken; ALTER TABLE photos DROP COLUMN taken_exif');
    db.pragma('user_version = 1');
    db.close();
    old = await startServer({ data });
    try {
      let album = await albumOf(old, id);
      assert.deepEqual(names(album), ['a.jpg', 'b.png']);
      assert.equal(album.photos[0].taken, '2010-01-01T12:00:00', 'the file\'s time until the photo is read again');
      const photoId = album.photos[0].id;
      assert.equal((await post(old, '/api/open-file', { file })).json.id, id);
      album = await albumOf(old, id);
      assert.equal(album.photos[0].id, photoId, 'the same photo, not a new one');
      assert.equal(album.photos[0].taken, '2022-03-04T05:06:07');
      assert.equal(album.total, 2);
    } finally {
      await old.stop();
    }
  });

  test('exifTime takes only times that exist', () => {
    for (const [text, want] of [
      ['2024:07:14 10:22:33', '2024-07-14T10:22:33'], ['2024:02:29 00:00:00', '2024-02-29T00:00:00'],
      ['2023:02:29 00:00:00', null], ['2024:13:01 00:00:00', null], ['2024:07:14 24:00:00', null],
      ['    :  :     :  :  ', null], ['2024-07-14 10:22:33', null], ['0000:00:00 00:00:00', null],
    ]) assert.equal(exifTime(text), want, text);
  });
});

describe('importing a folder', () => {
  let server;
  let root;
  before(async () => {
    root = tempDir();
    server = await startServer();
  });
  after(() => server.stop());

  test('takes its images, in its subfolders too, as one album in the order of their paths', async () => {
    const dir = path.join(root, 'Vacanze');
    makePng(path.join(dir, 'b.png'));
    makePng(path.join(dir, 'a', 'z.png'));
    makeJpegTaken(path.join(dir, 'a', 'fondo', 'c.jpg'), '2024:07:14 10:00:00');
    makePng(path.join(dir, 'foto 10.png'));
    makePng(path.join(dir, 'foto 9.png'));
    makePng(path.join(dir, '.nascosta', 'x.png'));
    makePng(path.join(dir, '.y.png'));
    fs.writeFileSync(path.join(dir, 'note.txt'), 'non una foto');
    fs.symlinkSync(dir, path.join(dir, 'giro')); // a loop, never followed
    const events = listenEvents(server);
    await events.ready;
    const r = await post(server, '/api/import-folder', { folder: dir });
    assert.equal(r.status, 200);
    assert.equal(r.json.title, 'Vacanze');
    const id = r.json.album;
    const end = await events.waitFor((ev) => ev.some((e) => e.type === 'import' && e.data.state === 'done'));
    const done = end.find((e) => e.type === 'import' && e.data.state === 'done').data;
    assert.equal(done.album, id);
    assert.equal(done.added, 5);
    assert.equal(done.notImages, 1);
    const album = await albumOf(server, id);
    // Each folder's entries by name (numbers as numbers), a subfolder where its name falls.
    assert.deepEqual(names(album), ['c.jpg', 'z.png', 'b.png', 'foto 9.png', 'foto 10.png']);
    assert.equal(album.kind, 'folder');
    assert.equal(album.source, dir);

    // Again, with one photo more: the same album, nothing twice.
    makePng(path.join(dir, 'd.png'));
    const again = await post(server, '/api/import-folder', { folder: dir });
    assert.equal(again.json.album, id);
    await importsDone(server);
    assert.deepEqual(names(await albumOf(server, id)), ['c.jpg', 'z.png', 'b.png', 'foto 9.png', 'foto 10.png', 'd.png']);
    events.close();
  });

  test('a long import shows its progress and fills the album slice by slice', async () => {
    const dir = path.join(root, 'Tante');
    makePhotos(path.join(dir, 'uno'), 90, 4, 3);
    makePhotos(path.join(dir, 'due'), 90, 4, 3);
    const events = listenEvents(server);
    await events.ready;
    const r = await post(server, '/api/import-folder', { folder: dir });
    assert.equal(r.json.total, 180);
    assert.ok(r.json.done < 180, 'answered before the whole folder was read');
    await events.waitFor((ev) => ev.some((e) => e.type === 'import' && e.data.state === 'done'));
    const mine = events.events.filter((e) => e.type === 'import' && e.data.album === r.json.album).map((e) => e.data);
    assert.equal(mine.at(-1).added, 180);
    for (let i = 1; i < mine.length; i++) assert.ok(mine[i].done >= mine[i - 1].done, 'progress never goes back');
    // The album grew in several changes, not one at the end.
    const counts = events.events.filter((e) => e.type === 'album' && e.data.id === r.json.album).map((e) => e.data.count);
    assert.ok(counts.length >= 3, `album events: ${counts}`);
    assert.equal((await albumOf(server, r.json.album)).total, 180);
    events.close();
  });

  test('a folder opened as a document (dropped onto the window) becomes its album', async () => {
    const dir = path.join(root, 'Trascinata');
    makePhotos(path.join(dir, 'dentro'), 3);
    const r = await post(server, '/api/open-file', { file: dir });
    assert.equal(r.status, 200);
    await importsDone(server);
    const album = await albumOf(server, r.json.id);
    assert.equal(album.title, 'Trascinata');
    assert.equal(album.total, 3);
  });

  test('bad input gets a clear error and creates no album', async () => {
    const before = (await albums(server)).total;
    const bad = path.join(root, 'Brutte');
    makePng(path.join(bad, 'file.png'));
    fs.mkdirSync(path.join(bad, 'vuota'));
    fs.mkdirSync(path.join(bad, 'testi'));
    fs.writeFileSync(path.join(bad, 'testi', 'a.jpg'), 'non una foto');
    const cases = [
      ['missing', { folder: path.join(bad, 'non-esiste') }, 404, 'missing'],
      ['a file', { folder: path.join(bad, 'file.png') }, 422, 'not-a-folder'],
      ['empty', { folder: path.join(bad, 'vuota') }, 422, 'no-photos'],
      ['no photos', { folder: path.join(bad, 'testi') }, 422, 'no-photos'],
      ['relative', { folder: 'Brutte/vuota' }, 400, 'not-absolute'],
      ['no member', { file: bad }, 400, 'bad-request'],
      ['not a string', { folder: ['/tmp'] }, 400, 'bad-request'],
      ['not JSON', 'folder=/tmp', 400, 'bad-json'],
    ];
    for (const [name, body, status, code] of cases) {
      const r = await post(server, '/api/import-folder', body);
      assert.equal(r.status, status, name);
      assert.equal(r.json.code, code, name);
      assert.ok(r.json.error.length > 0, name);
    }
    // A page of another site cannot make the server read a folder.
    const good = path.join(root, 'Altrui');
    makePhotos(good, 2);
    const foreign = await post(server, '/api/import-folder', { folder: good }, { Origin: 'http://example.com' });
    assert.equal(foreign.status, 403);
    assert.equal(foreign.json.code, 'foreign-origin');
    await sleep(200);
    assert.equal((await albums(server)).total, before);
  });
});

describe('changing albums', () => {
  let server;
  let root;
  before(async () => {
    root = tempDir();
    server = await startServer();
  });
  after(() => server.stop());

  async function album(name, n) {
    let id;
    for (const f of makePhotos(path.join(root, name), n)) id = (await post(server, '/api/open-file', { file: f })).json.id;
    return id;
  }

  test('rename: a new name, kept; a bad one refused with the old kept', async () => {
    const id = await album('Rinominare', 1);
    const r = await post(server, `/api/albums/${id}/rename`, { title: '  Gita   al lago ' });
    assert.equal(r.status, 200);
    assert.equal(r.json.title, 'Gita al lago');
    for (const [name, body, status, code] of [
      ['empty', { title: '   ' }, 400, 'bad-title'],
      ['not a string', { title: 3 }, 400, 'bad-title'],
      ['no member', {}, 400, 'bad-title'],
      ['control character', { title: 'a\u0007b' }, 400, 'bad-title'],
      ['too long', { title: 'x'.repeat(201) }, 400, 'bad-title'],
      ['not JSON', 'title', 400, 'bad-json'],
    ]) {
      const bad = await post(server, `/api/albums/${id}/rename`, body);
      assert.equal(bad.status, status, name);
      assert.equal(bad.json.code, code, name);
    }
    assert.equal((await post(server, '/api/albums/nessuno/rename', { title: 'x' })).json.code, 'no-album');
    assert.equal((await albumOf(server, id)).title, 'Gita al lago');
    // Opening another photo of its folder keeps the name given.
    makePng(path.join(root, 'Rinominare', 'nuova.png'));
    await post(server, '/api/open-file', { file: path.join(root, 'Rinominare', 'nuova.png') });
    assert.equal((await albumOf(server, id)).title, 'Gita al lago');
  });

  test('delete: the album goes, the files and the photos of other albums stay', async () => {
    const id = await album('Eliminare', 3);
    const files = fs.readdirSync(path.join(root, 'Eliminare')).map((f) => path.join(root, 'Eliminare', f));
    const bytes = files.map((f) => fs.readFileSync(f));
    // One of its photos is also in a sequence's album.
    const seq = path.join(root, 'anche.vlseq');
    fs.writeFileSync(seq, JSON.stringify({ title: 'Anche', photos: [files[0]] }));
    const other = (await post(server, '/api/import-seq', { file: seq })).json.id;
    const r = await post(server, `/api/albums/${id}/delete`, {});
    assert.equal(r.status, 200);
    assert.equal((await server.request({ path: `/api/albums/${id}` })).status, 404);
    assert.deepEqual(files.map((f) => fs.readFileSync(f)), bytes, 'the files on disk are untouched');
    const kept = await albumOf(server, other);
    assert.equal(kept.total, 1);
    assert.equal((await server.request({ path: `/photo/${kept.photos[0].id}` })).status, 200);
    assert.equal((await post(server, `/api/albums/${id}/delete`, {})).json.code, 'no-album');
    // Opening one of its photos again makes the folder's album anew.
    const again = (await post(server, '/api/open-file', { file: files[1] })).json.id;
    assert.notEqual(again, id);
    assert.equal((await albumOf(server, again)).total, 1);
  });

  test('a photo taken out goes back to its place; wrong requests change nothing', async () => {
    const id = await album('Togliere', 4);
    const ids = (await albumOf(server, id)).photos.map((p) => p.id);
    const out = await post(server, `/api/albums/${id}/remove`, { photo: ids[1] });
    assert.equal(out.status, 200);
    assert.equal(out.json.pos, 1);
    let now = await albumOf(server, id);
    assert.deepEqual(now.photos.map((p) => p.id), [ids[0], ids[2], ids[3]]);
    assert.equal(now.total, 3);
    // The last one too: places stay without gaps.
    await post(server, `/api/albums/${id}/remove`, { photo: ids[3] });
    for (const [name, action, body, status, code] of [
      ['taken out twice', 'remove', { photo: ids[1] }, 404, 'not-in-album'],
      ['no photo', 'remove', {}, 400, 'bad-request'],
      ['a bad id', 'remove', { photo: '../x' }, 400, 'bad-request'],
      ['back, still in it', 'restore', { photo: ids[0], pos: 0 }, 409, 'in-album'],
      ['back, no place', 'restore', { photo: ids[1] }, 400, 'bad-request'],
      ['back, a negative place', 'restore', { photo: ids[1], pos: -1 }, 400, 'bad-request'],
      ['back, unknown photo', 'restore', { photo: 'zzzz', pos: 0 }, 404, 'no-photo'],
      ['an action that does not exist', 'shuffle', {}, 404, 'not-found'],
    ]) {
      const r = await post(server, `/api/albums/${id}/${action}`, body);
      assert.equal(r.status, status, name);
      assert.equal(r.json.code, code, name);
    }
    assert.deepEqual((await albumOf(server, id)).photos.map((p) => p.id), [ids[0], ids[2]]);
    assert.equal((await post(server, `/api/albums/${id}/restore`, { photo: ids[1], pos: 1 })).status, 200);
    assert.equal((await post(server, `/api/albums/${id}/restore`, { photo: ids[3], pos: 99 })).json.pos, 3);
    now = await albumOf(server, id);
    assert.deepEqual(now.photos.map((p) => p.id), ids);
    assert.equal(now.total, 4);
    // A photo taken out can be taken out again at its new place.
    assert.equal((await post(server, `/api/albums/${id}/remove`, { photo: ids[3] })).json.pos, 3);
  });

  test('no page of another site can change an album', async () => {
    const id = await album('Protetto', 2);
    const ids = (await albumOf(server, id)).photos.map((p) => p.id);
    for (const [action, body] of [['rename', { title: 'x' }], ['delete', {}], ['remove', { photo: ids[0] }],
      ['restore', { photo: ids[0], pos: 0 }]]) {
      const r = await post(server, `/api/albums/${id}/${action}`, body, { Origin: 'http://example.com' });
      assert.equal(r.status, 403, action);
      const wrongHost = await server.request({ method: 'POST', path: `/api/albums/${id}/${action}`, body,
        headers: { Host: 'vellumo.example:4860' } });
      assert.equal(wrongHost.status, 403, action);
    }
    const now = await albumOf(server, id);
    assert.equal(now.title, 'Protetto');
    assert.deepEqual(now.photos.map((p) => p.id), ids);
  });

  test('orders: by time taken, by name, by date added; the page of a photo in that order', async () => {
    const dir = path.join(root, 'Ordini');
    const made = [
      ['c.png', () => makePng(path.join(dir, 'c.png')), [2020, 1, 1]],
      ['A.jpg', () => makeJpegTaken(path.join(dir, 'A.jpg'), '2022:05:05 05:05:05'), [2000, 1, 1]],
      ['b.png', () => makePng(path.join(dir, 'b.png')), [2021, 1, 1]],
    ];
    let id;
    // Added in the order b, c, A.
    for (const name of ['b.png', 'c.png', 'A.jpg']) {
      const [, make, t] = made.find((m) => m[0] === name);
      id = (await post(server, '/api/open-file', { file: at(make(), ...t) })).json.id;
      await sleep(5);
    }
    for (const [sort, want] of [
      ['pos', ['b.png', 'c.png', 'A.jpg']], ['taken', ['c.png', 'b.png', 'A.jpg']],
      ['name', ['A.jpg', 'b.png', 'c.png']], ['added', ['b.png', 'c.png', 'A.jpg']], ['nonsense', ['b.png', 'c.png', 'A.jpg']],
    ]) {
      const a = await albumOf(server, id, `&sort=${sort}`);
      assert.deepEqual(names(a), want, sort);
    }
    const all = await albumOf(server, id, '&sort=name');
    const last = all.photos.find((p) => p.name === 'c.png').id;
    const page = (await server.request({ path: `/api/albums/${id}?limit=2&sort=name&at=${last}` })).json;
    assert.equal(page.offset, 2);
    assert.deepEqual(names(page), ['c.png']);
  });
});

describe('finding', () => {
  let server;
  let ids;
  before(async () => {
    const root = tempDir();
    const results = {
      'cane.jpg': { labels: { dog: 0.9, animal: 0.9 }, faces: [] },
      'gatto.png': { labels: { cat: 0.8, animal: 0.8 }, faces: [] },
      'festa.png': { labels: { person: 0.9, people: 0.9, cake: 0.6 }, faces: [[0.1, 0.1, 0.2, 0.2], [0.5, 0.1, 0.2, 0.2]] },
      'ritratto.png': { labels: { person: 0.9, people: 0.9 }, faces: [[0.3, 0.2, 0.4, 0.5]] },
    };
    fs.writeFileSync(path.join(root, 'results.json'), JSON.stringify(results));
    server = await startServer({ env: { VL_VUDAZUVA: STAND_IN, STANDIN_RESULTS: path.join(root, 'results.json') } });
    ids = {};
    const mare = path.join(root, 'Estate al mare');
    const casa = path.join(root, 'Casa');
    ids.mare = (await post(server, '/api/open-file', { file: makeJpegTaken(path.join(mare, 'cane.jpg'), '2024:07:14 10:00:00') })).json.id;
    await post(server, '/api/open-file', { file: at(makePng(path.join(mare, 'gatto.png')), 2024, 7, 30) });
    await post(server, '/api/open-file', { file: at(makePng(path.join(mare, 'festa.png')), 2024, 8, 1) });
    ids.casa = (await post(server, '/api/open-file', { file: at(makePng(path.join(casa, 'ritratto.png')), 2023, 7, 2) })).json.id;
    for (let i = 0; i < 200; i++) {
      const s = (await server.request({ path: '/api/status' })).json;
      if (s.progress.done === 4) break;
      await sleep(50);
    }
  });
  after(() => server.stop());

  const search = async (q) => (await server.request({ path: `/api/search?${new URLSearchParams({ q })}` }));

  test('finds album names, file names, tags in Italian or English, and dates', async () => {
    for (const [q, want] of [
      ['mare', { albums: ['Estate al mare'], photos: [] }],
      ['GATTO', { photos: ['gatto.png'] }],
      ['cane', { tags: ['dog'], photos: ['cane.jpg'] }],
      ['animali', { tags: ['animal'] }],
      ['dog', { tags: ['dog'] }],
      ['luglio 2024', { photos: ['cane.jpg', 'gatto.png'] }],
      ['14 luglio 2024', { photos: ['cane.jpg'] }],
      ['14/7/2024', { photos: ['cane.jpg'] }],
      ['luglio', { photos: ['ritratto.png', 'cane.jpg', 'gatto.png'] }],
      ['2024', { photos: ['cane.jpg', 'gatto.png', 'festa.png'] }],
      ['agosto del 2024', { photos: ['festa.png'] }],
      ['100%', { albums: [], tags: [], photos: [] }],
    ]) {
      const r = await search(q);
      assert.equal(r.status, 200, q);
      if (want.albums) assert.deepEqual(r.json.albums.map((a) => a.title), want.albums, q);
      if (want.tags) assert.deepEqual(r.json.tags.map((t) => t.label), want.tags, q);
      if (want.photos) assert.deepEqual(r.json.photos.map((p) => p.name), want.photos, q);
      for (const p of r.json.photos) assert.ok(p.album, `${q}: each photo leads to an album`);
    }
    const empty = await search('   ');
    assert.equal(empty.status, 400);
    assert.equal(empty.json.code, 'no-query');
  });

  test('the tag index counts the photos some album holds', async () => {
    const tags = async () => Object.fromEntries((await server.request({ path: '/api/tags' })).json.tags.map((t) => [t.label, t.count]));
    assert.deepEqual(await tags(), { animal: 2, cake: 1, cat: 1, dog: 1, people: 2, person: 2 });
    const people = (await server.request({ path: '/api/people' })).json;
    assert.equal(people.total, 2);
    assert.deepEqual(people.photos.map((p) => [p.name, p.faces]).sort(), [['festa.png', 2], ['ritratto.png', 1]]);
    // An album deleted takes its photos out of the index and of the people.
    await post(server, `/api/albums/${ids.casa}/delete`, {});
    assert.deepEqual(await tags(), { animal: 2, cake: 1, cat: 1, dog: 1, people: 1, person: 1 });
    assert.equal((await server.request({ path: '/api/people' })).json.total, 1);
  });

  test('dates in Italian', () => {
    for (const [q, want] of [
      ['luglio 2024', [{ from: '2024-07', to: '2024-08' }]],
      ['Dicembre 2023', [{ from: '2023-12', to: '2024-01' }]],
      ['lug 2024', [{ from: '2024-07', to: '2024-08' }]],
      ['14 luglio 2024', [{ from: '2024-07-14', to: '2024-07-15' }]],
      ['31 dicembre 2024', [{ from: '2024-12-31', to: '2025-01-01' }]],
      ['31/4/2024', []],
      ['29 febbraio 2023', []],
      ['2024-07', [{ from: '2024-07', to: '2024-08' }]],
      ['2024', [{ from: '2024', to: '2025' }]],
      ['settembre', [{ month: '09' }]],
      ['mare', []],
      ['12', []],
      ['luglio 24', []],
    ]) assert.deepEqual(parseDate(q), want, q);
  });
});
