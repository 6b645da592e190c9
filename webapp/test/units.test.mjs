// The server's pieces on their own: image recognition, the sequence format, feature prints,
// the catalogue, and the reading of vudazuva's lines.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sniff, orientedPreview } from '../app/lib/images.mjs';
import { parseSeq, SeqError } from '../app/lib/vlseq.mjs';
import { halfToFloat, decodePrint, PrintIndex, readIndexHead, readIndexRows } from '../app/lib/prints.mjs';
import { Catalogue } from '../app/lib/catalogue.mjs';
import { cleanRecord } from '../app/lib/records.mjs';
import { makeJpegWithPreview, tempDir, toHalf } from './helpers.mjs';

const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');

// A JPEG header: optional EXIF block with an orientation, then a baseline frame of w x h.
function jpeg(w, h, orientation) {
  const parts = [hex('ffd8')];
  if (orientation) {
    const tiff = Buffer.concat([hex('4d4d002a00000008 0001'), hex('0112 0003 00000001'),
      Buffer.from([0, orientation, 0, 0]), hex('00000000')]);
    const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
    const len = Buffer.alloc(2);
    len.writeUInt16BE(body.length + 2);
    parts.push(hex('ffe1'), len, body);
  }
  const sof = Buffer.alloc(19);
  sof.writeUInt16BE(0xffc0, 0);
  sof.writeUInt16BE(17, 2);
  sof[4] = 8;
  sof.writeUInt16BE(h, 5);
  sof.writeUInt16BE(w, 7);
  sof[9] = 3;
  parts.push(sof, hex('ffda000c03010002110311003f00'));
  return Buffer.concat(parts);
}

describe('image recognition', () => {
  test('known formats and their sizes, by content', () => {
    const png = hex('89504e470d0a1a0a 0000000d49484452 00000280 000001e0 0802000000');
    const gif = Buffer.concat([Buffer.from('GIF89a', 'latin1'), hex('4001 f000 000000')]);
    const webpX = Buffer.concat([Buffer.from('RIFF\0\0\0\0WEBPVP8X', 'latin1'), hex('0a000000 00000000 7f0700 370400')]);
    const webpL = Buffer.concat([Buffer.from('RIFF\0\0\0\0WEBPVP8L', 'latin1'), hex('00000000 2f'), Buffer.from([0x63, 0x00, 0x1c, 0x00])]);
    const bmp = Buffer.concat([Buffer.from('BM', 'latin1'), hex('46000000 00000000 36000000 28000000 20000000 f0ffffff 0100 1800')]);
    const avif = Buffer.concat([hex('0000001c'), Buffer.from('ftypavif\0\0\0\0avifmif1miaf', 'latin1')]);
    const cases = [
      ['jpeg', jpeg(640, 480), { type: 'jpeg', width: 640, height: 480 }],
      ['jpeg turned by EXIF', jpeg(640, 480, 6), { type: 'jpeg', width: 480, height: 640 }],
      ['jpeg upright EXIF', jpeg(640, 480, 1), { type: 'jpeg', width: 640, height: 480 }],
      ['jpeg cut before its frame', jpeg(640, 480).subarray(0, 6), { type: 'jpeg', width: null, height: null }],
      ['png', png, { type: 'png', width: 640, height: 480 }],
      ['gif', gif, { type: 'gif', width: 320, height: 240 }],
      ['webp VP8X', webpX, { type: 'webp', width: 1920, height: 1080 }],
      ['webp VP8L', webpL, { type: 'webp', width: 100, height: 113 }],
      ['bmp top-down', bmp, { type: 'bmp', width: 32, height: 16 }],
      ['avif', avif, { type: 'avif', width: null, height: null }],
    ];
    for (const [name, bytes, want] of cases) assert.deepEqual(sniff(bytes), want, name);
  });

  test('the camera preview in the EXIF block is found, and told the photo\'s orientation', () => {
    const dir = tempDir();
    for (const [o, size, drawn] of [[1, [640, 480], [200, 150]], [6, [480, 640], [150, 200]], [3, [640, 480], [200, 150]]]) {
      const { file, preview, offset } = makeJpegWithPreview(path.join(dir, `o${o}.jpg`), o);
      const bytes = fs.readFileSync(file);
      const info = sniff(bytes);
      assert.deepEqual([info.width, info.height], size, `orientation ${o}`);
      assert.deepEqual(info.thumb, { offset, length: preview.length, width: 200, height: 150, orientation: o });
      const out = orientedPreview(bytes.subarray(offset, offset + preview.length), o);
      const seen = sniff(out);
      assert.deepEqual([seen.width, seen.height], drawn, `orientation ${o}`);
      if (o === 1) assert.deepEqual(out, preview, 'an upright preview is sent as it is');
      else assert.deepEqual(out.subarray(out.length - preview.length + 2), preview.subarray(2));
    }
    // A preview pointer that leads outside the block, or to something else, is no preview.
    const broken = fs.readFileSync(makeJpegWithPreview(path.join(dir, 'b.jpg'), 1).file);
    broken.writeUInt32BE(9999, 12 + 28 + 8);
    assert.equal(sniff(broken).thumb, undefined);
    const notJpeg = fs.readFileSync(makeJpegWithPreview(path.join(dir, 'c.jpg'), 1).file);
    notJpeg[68] = 0;
    assert.equal(sniff(notJpeg).thumb, undefined);
  });

  test('anything else is not an image', () => {
    const cases = [
      ['empty', Buffer.alloc(0)],
      ['text', Buffer.from('ciao, non sono una foto')],
      ['tiff', hex('49492a00 08000000')],
      ['heic', Buffer.concat([hex('00000018'), Buffer.from('ftypheic\0\0\0\0mif1heic', 'latin1')])],
      ['svg', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>')],
      ['pdf', Buffer.from('%PDF-1.7\n')],
      ['two bytes of jpeg', hex('ffd8')],
      ['png signature only', hex('89504e470d0a1a0a')],
    ];
    for (const [name, bytes] of cases) assert.equal(sniff(bytes), null, name);
  });
});

describe('the sequence format', () => {
  const file = '/home/anna/Montrel/Invii/4f2a.vlseq';

  test('title and photos, relative paths resolved against the file, each photo once', () => {
    const cases = [
      [{ title: 'Lago', photos: ['/a/1.jpg', '/a/2.jpg'] }, { title: 'Lago', photos: ['/a/1.jpg', '/a/2.jpg'] }],
      [{ photos: ['x.jpg', '../y.jpg', './x.jpg'] }, { title: '4f2a', photos: ['/home/anna/Montrel/Invii/x.jpg', '/home/anna/Montrel/y.jpg'] }],
      [{ title: '   ', photos: ['/b.jpg'], extra: { kept: false } }, { title: '4f2a', photos: ['/b.jpg'] }],
      [{ title: '  Gita  ', photos: ['/a//c/../d.jpg'] }, { title: 'Gita', photos: ['/a/d.jpg'] }],
    ];
    for (const [doc, want] of cases) assert.deepEqual(parseSeq(JSON.stringify(doc), file), want);
    assert.deepEqual(parseSeq('\ufeff{"photos":["/z.png"]}', file).photos, ['/z.png'], 'a byte-order mark is fine');
    assert.equal(parseSeq('{"photos":["/z.png"]}', '/t/.vlseq').title, 'Sequenza');
  });

  test('malformed documents are refused with a reason', () => {
    const cases = [
      ['', /non è un documento JSON/],
      ['{"photos": [', /non è un documento JSON/],
      ['null', /deve essere un oggetto JSON/],
      ['"testo"', /deve essere un oggetto JSON/],
      ['["/a.jpg"]', /deve essere un oggetto JSON/],
      ['{}', /manca l'elenco "photos"/],
      ['{"photos": "/a.jpg"}', /"photos" deve essere un elenco/],
      ['{"photos": []}', /è vuoto/],
      ['{"photos": ["/a.jpg", null]}', /la voce 2 di "photos"/],
      ['{"photos": [""]}', /la voce 1 di "photos"/],
      ['{"photos": ["/a\\u0000.jpg"]}', /la voce 1 di "photos"/],
      ['{"title": ["x"], "photos": ["/a.jpg"]}', /"title" deve essere un testo/],
    ];
    for (const [text, message] of cases) {
      assert.throws(() => parseSeq(text, file), (err) => err instanceof SeqError && err.code === 'malformed'
        && message.test(err.message) && err.message.includes('4f2a.vlseq'), text);
    }
  });
});

describe('feature prints', () => {
  test('binary16 words', () => {
    const cases = [[0x0000, 0], [0x8000, -0], [0x3c00, 1], [0xbc00, -1], [0x3800, 0.5], [0x7bff, 65504],
      [0x0001, 2 ** -24], [0x03ff, 1023 * 2 ** -24], [0x3555, 0.333251953125], [0x7c00, Infinity]];
    for (const [word, value] of cases) assert.equal(halfToFloat(word), value, word.toString(16));
    assert.ok(Number.isNaN(halfToFloat(0x7e00)));
  });

  test('decoding takes only whole, finite prints', () => {
    assert.deepEqual([...decodePrint(Buffer.from([0x00, 0x3c, 0x00, 0xb8]).toString('base64'))], [1, -0.5]);
    for (const bad of [undefined, 7, '', 'AA=', 'AA==', '****', Buffer.from([0, 0x7c]).toString('base64')]) {
      assert.equal(decodePrint(bad), null, String(bad));
    }
  });

  test('the most similar come first; other lengths and the photo itself are left out', () => {
    const v = (...x) => Float32Array.from(x);
    const index = new PrintIndex();
    const prints = [['q', v(1, 0, 0)], ['near', v(0.9, 0.1, 0)], ['mid', v(0.5, 0.5, 0)], ['far', v(-1, 0, 0)],
      ['other', v(1, 0)], ['side', v(0, 1, 0)], ['twin', v(1, 0)]];
    for (const [id, print] of prints) index.put(id, print);
    assert.deepEqual(index.mostSimilar('q', 10).map((s) => s.id), ['near', 'mid', 'side', 'far']);
    const near = (got, want) => got.length === want.length && got.every((s, i) => s.id === want[i][0] && Math.abs(s.score - want[i][1]) < 1e-4);
    assert.ok(near(index.mostSimilar('q', 2), [['near', 0.9], ['mid', 0.5]]));
    assert.ok(near(index.mostSimilar('other', 5), [['twin', 1]]));
    assert.deepEqual(index.mostSimilar('nobody', 3), []);
  });

  test('scores are the dot products, for lengths that are not a multiple of eight and past the first memory', () => {
    const index = new PrintIndex();
    // L2-normalised, as prints are.
    const rnd = (d) => {
      const v = Array.from({ length: d }, () => Math.random() - 0.5);
      const n = Math.hypot(...v);
      return Float32Array.from(v, (x) => x / n);
    };
    for (const d of [1, 37, 480]) {
      const vs = Array.from({ length: 700 }, () => rnd(d));
      vs.forEach((v, i) => index.put(`${d}-${i}`, v));
      const got = index.mostSimilar(`${d}-0`, 700);
      assert.equal(got.length, 699);
      // Held as 8-bit steps of each print's largest value: every value within half a step, so
      // the product of two prints is within what those half steps can add up to.
      const step = (v) => Math.max(...v.map(Math.abs)) / 127;
      const l1 = (v) => v.reduce((sum, x) => sum + Math.abs(x), 0);
      for (const { id, score } of got) {
        const v = vs[Number(id.split('-')[1])];
        const want = v.reduce((sum, x, k) => sum + x * vs[0][k], 0);
        const bound = (step(v) * l1(vs[0]) + step(vs[0]) * l1(v)) / 2 + (d * step(v) * step(vs[0])) / 4;
        assert.ok(Math.abs(score - want) <= bound + 1e-6, `${id}: ${score} against ${want}`);
      }
      // A print with itself: 1, as they are normalised.
      const twin = new PrintIndex();
      twin.put('a', vs[1]);
      twin.put('b', Float32Array.from(vs[1]));
      assert.ok(Math.abs(twin.mostSimilar('a', 1)[0].score - 1) < 2 / 127, 'a print with its copy');
      assert.ok(got.every((s, i) => i === 0 || got[i - 1].score >= s.score), 'best first');
    }
  });

  test('changes one photo at a time: a new print, a replaced one, one of another length, one dropped', () => {
    const v = (...x) => Float32Array.from(x);
    const index = new PrintIndex();
    // More than the first allocation, so the matrix has to grow while keeping its rows.
    for (let i = 0; i < 100; i++) index.put(`p${i}`, v(Math.cos(i / 50), Math.sin(i / 50)));
    const top = (id) => index.mostSimilar(id, 1)[0]?.id;
    assert.equal(top('p0'), 'p1');
    const before = index.version;
    index.put('p1', v(0, 1)); // replaced in its row
    assert.ok(index.version > before);
    assert.equal(top('p0'), 'p2');
    index.put('p2', v(1, 0, 0)); // another length: moves to the other matrix
    assert.equal(top('p0'), 'p3');
    assert.deepEqual(index.mostSimilar('p2', 5), []);
    index.put('p3', null);
    assert.equal(top('p0'), 'p4');
    assert.deepEqual(index.mostSimilar('p3', 5), []);
    // The freed row is taken by the next print, and binary16 words are read as stored.
    index.put('new', Buffer.from([0x00, 0x3c, 0x00, 0x00]));
    assert.equal(top('p0'), 'new');
    assert.equal(index.size, 100);
  });
});

const print = (...halfs) => Buffer.from(halfs.flatMap((x) => [x & 0xff, x >> 8])).toString('base64');
const ONE = 0x3c00;

describe('the catalogue on disk', () => {
  const ids = (cat, album) => cat.albumPhotos(album, 0, 1000);

  test('state survives reopening: order, sets, tags and prints', async () => {
    const dir = tempDir();
    let cat = Catalogue.open(dir);
    cat.commit([
      { t: 'album', id: 'a1', key: 'folder:/a', kind: 'folder', title: 'A', source: '/a', at: 1 },
      { t: 'album', id: 'a2', key: 'folder:/b', kind: 'folder', title: 'B', source: '/b', at: 2 },
      { t: 'photo', id: 'p1', path: '/a/1.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'photo', id: 'p2', path: '/a/2.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'add', album: 'a1', photos: ['p1', 'p2'], at: 3 },
      { t: 'add', album: 'a2', photos: ['p1', 'p1', 'nonesiste'], at: 4 },
      { t: 'analysis', photo: 'p1', an: { labels: { dog: 0.5 }, faces: [], print: print(ONE, 0), at: 5 } },
      { t: 'analysis', photo: 'p2', an: { labels: { dog: 0.4 }, faces: [], print: print(ONE, ONE), at: 5 } },
      { t: 'a later kind of change', x: 1 },
    ]);
    cat.close();
    for (let i = 0; i < 2; i++) {
      cat = Catalogue.open(dir);
      assert.deepEqual(cat.albums(0, 10).map((a) => [a.id, a.count]), [['a2', 1], ['a1', 2]]);
      assert.deepEqual([ids(cat, 'a1'), ids(cat, 'a2')], [['p1', 'p2'], ['p1']]);
      assert.deepEqual(cat.albumsOf('p1').map((a) => a.id), ['a1', 'a2']);
      assert.deepEqual([cat.tagPhotos('dog', 0, 10), cat.tagTotal('dog')], [['p1', 'p2'], 2]);
      assert.deepEqual((await cat.similar('p1', 5)).map((s) => s.id), ['p2']);
      assert.equal(cat.albumIdByKey('folder:/b'), 'a2');
      assert.equal(cat.photo('p1').an.hasPrint, true);
      cat.close();
    }
  });

  test('a photo that leaves its last album leaves the tags and prints, and comes back with an album', async () => {
    const dir = tempDir();
    let cat = Catalogue.open(dir);
    const an = { labels: { dog: 0.5 }, faces: [], print: print(ONE), at: 1 };
    cat.commit([
      { t: 'album', id: 's1', key: 'seq:/s.vlseq', kind: 'seq', title: 'S', source: '/s.vlseq', at: 1 },
      { t: 'photo', id: 'p1', path: '/1.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'photo', id: 'p2', path: '/2.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'photo', id: 'p3', path: '/3.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'set', album: 's1', photos: ['p1', 'p2', 'p3'], at: 1 },
      { t: 'analysis', photo: 'p1', an },
      { t: 'analysis', photo: 'p2', an },
      { t: 'analysis', photo: 'p3', an },
    ]);
    // The index is made now and must follow the changes below without being made again.
    assert.deepEqual((await cat.similar('p3', 5)).map((s) => s.id).sort(), ['p1', 'p2']);
    cat.commit([{ t: 'set', album: 's1', photos: ['p2', 'p3'], at: 2 }]);
    const check = async (c, want) => {
      assert.deepEqual(c.tagPhotos('dog', 0, 10).sort(), want);
      assert.deepEqual((await c.similar('p3', 5)).map((s) => s.id).sort(), want.filter((id) => id !== 'p3'));
    };
    await check(cat, ['p2', 'p3']);
    cat.close();
    cat = Catalogue.open(dir);
    await check(cat, ['p2', 'p3']);
    cat.commit([
      { t: 'album', id: 'f1', key: 'folder:/', kind: 'folder', title: '/', source: '/', at: 3 },
      { t: 'add', album: 'f1', photos: ['p1'], at: 3 },
    ]);
    await check(cat, ['p1', 'p2', 'p3']);
    cat.close();
  });

  test('the index filled by the reading threads, with changes made while they read, is the one made print by print', async () => {
    const dir = tempDir();
    let cat = Catalogue.open(dir);
    const N = 6000;
    // Binary16 words of small whole numbers over 64 (exact), two lengths, some prints unusable.
    const half = (x) => {
      const b = Buffer.alloc(2);
      const e = Math.floor(Math.log2(Math.abs(x)));
      b.writeUInt16LE(x === 0 ? 0 : (x < 0 ? 0x8000 : 0) | ((e + 15) << 10) | Math.round((Math.abs(x) / 2 ** e - 1) * 1024));
      return b;
    };
    const printOf = (i, d = i % 7 ? 8 : 5) => Buffer.concat(Array.from({ length: d }, (_, k) => half((((i * 31 + k * 17) % 13) - 6) / 64))).toString('base64');
    const ops = [{ t: 'album', id: 'a', key: 'folder:/a', kind: 'folder', title: 'A', source: '/a', at: 1 }];
    const all = [];
    for (let i = 0; i < N; i++) {
      const id = `p${String(i).padStart(5, '0')}`;
      all.push(id);
      const an = { labels: {}, faces: [], print: i % 500 === 3 ? '!!' : printOf(i), at: 1 };
      ops.push({ t: 'photo', id, path: `/a/${i}.jpg`, type: 'jpeg', size: 1, mtime: 1, at: 1, an });
    }
    ops.push({ t: 'add', album: 'a', photos: all.slice(0, N - 10), at: 2 }); // the last ten in no album
    cat.commit(ops);
    cat.close();

    cat = Catalogue.open(dir);
    cat.printsRowsInThread = 1000; // threads, even for this small catalogue
    const filled = cat.warmPrints();
    assert.ok(cat.printsDirty, 'filled by threads');
    // Once the thread runs, this one is held a while (the thread reads all from its snapshot and
    // posts its rows, which wait here); then changes, to photos at the start, middle and end of
    // the table, are made before any of those rows is taken.
    while (!cat.printsWorkers) await new Promise((r) => setImmediate(r));
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1500);
    assert.ok(cat.printsDirty, 'still filling');
    cat.commit([
      { t: 'analysis', photo: 'p00000', an: { labels: {}, faces: [], print: printOf(4242), at: 2 } },
      { t: 'analysis', photo: 'p03001', an: { labels: {}, faces: [], at: 2 } }, // print gone
      { t: 'analysis', photo: 'p05999', an: { labels: {}, faces: [], print: printOf(1), at: 2 } }, // no album: stays out
      { t: 'add', album: 'a', photos: ['p05995'], at: 3 }, // joins an album: comes in
    ]);
    cat.commit([{ t: 'set', album: 'a', photos: all.slice(1, N - 10).concat('p05995'), at: 4 }]); // p00000 leaves
    await filled;

    // The same catalogue, put into an index one print at a time.
    const want = new PrintIndex();
    for (const [id, blob] of cat.db.prepare(`SELECT a.photo, a.print FROM analysis a JOIN photos p ON p.id = a.photo
                                              WHERE a.print IS NOT NULL AND p.albums > 0`).raw().iterate()) want.put(id, blob);
    assert.equal(cat.prints.size, want.size);
    assert.equal(want.size, N - 10 - N / 500 - 2 + 1);
    // Whole lists (many prints are alike: equal scores come in the order of the rows).
    const ranked = (list) => list.sort((x, y) => y.score - x.score || (x.id < y.id ? -1 : 1));
    for (const id of ['p00001', 'p00007', 'p03002', 'p04999', 'p05989', 'p05995']) {
      assert.deepEqual(ranked(cat.prints.mostSimilar(id, N)), ranked(want.mostSimilar(id, N)), id);
    }
    for (const id of ['p00000', 'p03001', 'p05999', 'p00003']) assert.deepEqual(await cat.similar(id, 5), [], id);
    cat.close();
  });

  test('a kept index reads back its ids and free rows at any chunk size; a damaged id list is refused', async () => {
    const index = new PrintIndex();
    for (let i = 0; i < 11; i++) index.put(`p${i}`, Float32Array.from([Math.cos(i), Math.sin(i), 0.5]));
    index.put('p3', null);
    index.put('p7', null);
    index.put('q', Float32Array.from([1, 0]));
    const file = path.join(tempDir(), 'prints.cache');
    const fd = fs.openSync(file, 'w');
    index.writeTo(fd, 'stamp');
    fs.closeSync(fd);
    const readBack = async (chunkRows) => {
      const rfd = fs.openSync(file, 'r');
      try {
        const got = [];
        await readIndexRows(rfd, readIndexHead(rfd).groups, chunkRows, (d, ids) => got.push(...ids.map((id) => `${d}:${id}`)));
        return got;
      } finally {
        fs.closeSync(rfd);
      }
    };
    const want = ['p0', 'p1', 'p2', null, 'p4', 'p5', 'p6', null, 'p8', 'p9', 'p10'].map((id) => `3:${id}`).concat('2:q');
    for (const chunkRows of [1, 2, 3, 11, 4096]) assert.deepEqual(await readBack(chunkRows), want, `chunks of ${chunkRows}`);
    // A line more or less than the rows it names.
    const bytes = fs.readFileSync(file);
    for (const [from, to] of [['p1\n', 'p\n\n'], ['p1\np2', 'p1_p2']]) {
      const damaged = Buffer.from(bytes.toString('latin1').replace(from, to), 'latin1');
      fs.writeFileSync(file, damaged);
      await assert.rejects(readBack(2), /the ids do not match the rows/, `${from} -> ${to}`);
    }
  });

  test('similar photos come in the order of their stored prints, with the products of those prints as scores', async () => {
    const cat = Catalogue.open(tempDir());
    const d = 480;
    const words = (v) => Uint16Array.from(v, toHalf);
    // Groups of alike prints, so that many scores lie close together.
    const centres = Array.from({ length: 5 }, () => Array.from({ length: d }, () => Math.random()));
    const prints = Array.from({ length: 300 }, (_, i) => {
      const v = centres[i % 5].map((x) => x + Math.random() * 0.5);
      const n = Math.hypot(...v);
      return words(v.map((x) => x / n));
    });
    const id = (i) => `p${String(i).padStart(3, '0')}`;
    cat.commit([
      { t: 'album', id: 'a', key: 'folder:/a', kind: 'folder', title: 'A', source: '/a', at: 1 },
      ...prints.map((_, i) => ({ t: 'photo', id: id(i), path: `/a/${i}.jpg`, type: 'jpeg', size: 1, mtime: 1, at: 1 })),
      { t: 'set', album: 'a', photos: prints.map((_, i) => id(i)), at: 1 },
      ...prints.map((w, i) => ({ t: 'analysis', photo: id(i), an: { labels: {}, faces: [], print: Buffer.from(w.buffer).toString('base64'), at: 1 } })),
    ]);
    const value = (w) => halfToFloat(w);
    for (const q of [0, 1, 7, 299]) {
      const want = prints.map((w, i) => ({ id: id(i), score: w.reduce((sum, x, k) => sum + value(x) * value(prints[q][k]), 0) }))
        .filter((s) => s.id !== id(q)).sort((x, y) => y.score - x.score).slice(0, 12);
      const got = await cat.similar(id(q), 12);
      assert.deepEqual(got.map((s) => s.id), want.map((s) => s.id), id(q));
      got.forEach((s, k) => assert.ok(Math.abs(s.score - want[k].score) < 1e-9, `${s.id}: ${s.score} against ${want[k].score}`));
    }
    cat.close();
  });

  test('the index kept at a close is read at the next open, only while the database is as it was then', async () => {
    const dir = tempDir();
    const cache = path.join(dir, 'prints.cache');
    const an = (...h) => ({ labels: {}, faces: [], print: print(...h), at: 1 });
    let cat = Catalogue.open(dir);
    cat.commit([
      { t: 'album', id: 'a', key: 'folder:/a', kind: 'folder', title: 'A', source: '/a', at: 1 },
      ...['p1', 'p2', 'p3', 'p4'].map((id) => ({ t: 'photo', id, path: `/a/${id}.jpg`, type: 'jpeg', size: 1, mtime: 1, at: 1 })),
      { t: 'add', album: 'a', photos: ['p1', 'p2', 'p3', 'p4'], at: 2 },
      { t: 'analysis', photo: 'p1', an: an(ONE, 0) },
      { t: 'analysis', photo: 'p2', an: an(0x3800, ONE) }, // (0.5, 1)
      { t: 'analysis', photo: 'p3', an: an(0, ONE) },
      { t: 'analysis', photo: 'p4', an: an(ONE, 0, 0) }, // another length
    ]);
    const want = await cat.similar('p1', 5);
    assert.deepEqual(want.map((s) => s.id), ['p2', 'p3']);
    cat.close();
    assert.ok(fs.existsSync(cache), 'kept at the close');

    cat = Catalogue.open(dir);
    assert.ok(cat.cached, 'taken at the open');
    assert.ok(!fs.existsSync(cache), 'good for one start');
    assert.deepEqual(await cat.similar('p1', 5), want);
    assert.deepEqual(await cat.similar('p4', 5), []);
    // Changes after reading it go into it as ever.
    cat.commit([{ t: 'analysis', photo: 'p3', an: an(ONE, 0) }]);
    assert.deepEqual((await cat.similar('p1', 5)).map((s) => s.id), ['p3', 'p2']);
    cat.close();
    const old = fs.readFileSync(cache);

    // The database changed since (and the server was killed): an older index is not taken.
    cat = Catalogue.open(dir);
    cat.commit([{ t: 'set', album: 'a', photos: ['p1', 'p3', 'p4'], at: 3 }]); // p2 leaves
    cat.close();
    for (const [name, bytes] of [['older', old], ['damaged', Buffer.concat([old.subarray(0, 40), Buffer.alloc(9)])], ['not one', Buffer.from('x')]]) {
      fs.writeFileSync(cache, bytes);
      cat = Catalogue.open(dir);
      assert.equal(cat.cached, null, name);
      assert.deepEqual((await cat.similar('p1', 5)).map((s) => s.id), ['p3'], name);
      cat.db.close(); // as a kill would: nothing kept
    }
    assert.ok(!fs.existsSync(cache));
  });

  test('the numbers of photos and of results follow every change', () => {
    const cat = Catalogue.open(tempDir());
    const counts = () => [cat.photoCount(), cat.analysedCount()];
    assert.deepEqual(counts(), [0, 0]);
    const photo = (id) => ({ t: 'photo', id, path: `/${id}.jpg`, type: 'jpeg', size: 1, mtime: 1, at: 1 });
    const an = { labels: {}, faces: [] };
    cat.commit([photo('p1'), photo('p2'), { t: 'analysis', photo: 'p1', an }]);
    assert.deepEqual(counts(), [2, 1]);
    cat.commit([{ t: 'analysis', photo: 'p1', an }, { t: 'analysis', photo: 'p2', an }, { t: 'analysis', photo: 'nonesiste', an }]);
    assert.deepEqual(counts(), [2, 2]);
    cat.commit([{ ...photo('p2'), size: 2, an: null }]); // changed on disk: its result goes
    assert.deepEqual(counts(), [2, 1]);
    assert.throws(() => cat.commit([photo('p3'), { t: 'album', id: 'a', key: 'k', kind: 'folder', at: 1 }]));
    assert.deepEqual(counts(), [2, 1], 'a change that failed counts nothing');
    cat.close();
  });

  test('a change that fails part way stores none of it', () => {
    const cat = Catalogue.open(tempDir());
    cat.commit([{ t: 'album', id: 'a1', key: 'folder:/a', kind: 'folder', title: 'A', source: '/a', at: 1 }]);
    assert.throws(() => cat.commit([
      { t: 'photo', id: 'p1', path: '/a/1.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'add', album: 'a1', photos: ['p1'], at: 2 },
      { t: 'album', id: 'a2', key: 'folder:/a', kind: 'folder', title: 'Doppio', source: '/a', at: 2 },
    ]), /UNIQUE/);
    assert.equal(cat.photo('p1'), null);
    assert.deepEqual(cat.albums(0, 10).map((a) => [a.id, a.count]), [['a1', 0]]);
    cat.close();
  });
});

describe('reading a line of vudazuva', () => {
  test('keeps the time a stored record gives, and gives one to a record without', () => {
    assert.equal(cleanRecord({ at: 1234 }).at, 1234);
    assert.ok(cleanRecord({ at: 'ieri' }).at > 1234);
  });

  test('keeps the fields the pages use, in the shapes they expect', () => {
    const print = Buffer.from([0x00, 0x3c]).toString('base64');
    const cases = [
      [{ file: '/a', labels: { dog: 0.5 }, faces: [[0, 0, 1, 1]], subject: [0.1, 0.2, 0.3, 0.4], print },
        { labels: { dog: 0.5 }, faces: [[0, 0, 1, 1]], subject: [0.1, 0.2, 0.3, 0.4], print }],
      [{ file: '/a', labels: {}, faces: [], error: 'no models' }, { labels: {}, faces: [], error: 'no models' }],
      [{ file: '/a', labels: { dog: '0.5', cat: 0.2 }, faces: [[0, 0, 1], 'x', [0, 0, 1, 1]], subject: [1, 2], print: '!!' },
        { labels: { cat: 0.2 }, faces: [[0, 0, 1, 1]] }],
      [{ file: '/a', labels: ['dog'], faces: {} }, { labels: {}, faces: [] }],
      [{ file: '/a' }, { labels: {}, faces: [] }],
      [null, { labels: {}, faces: [] }],
      ['dog', { labels: {}, faces: [] }],
      [{ labels: null, faces: null, subject: 'x', error: 7 }, { labels: {}, faces: [] }],
    ];
    for (const [line, want] of cases) {
      const { at, ...got } = cleanRecord(line);
      assert.ok(Number.isFinite(at));
      assert.deepEqual(got, want, JSON.stringify(line));
    }
  });
});

describe('the pages\' colours', () => {
  // WCAG 2 relative luminance and contrast ratio, from the colours in style.css.
  const luminance = (hex) => {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };

  test('the ratio is computed as WCAG defines it', () => {
    assert.equal(contrast('#000000', '#ffffff'), 21);
    assert.equal(contrast('#777777', '#777777'), 1);
    assert.ok(Math.abs(contrast('#767676', '#ffffff') - 4.54) < 0.01);
  });

  test('muted and body text reach AA (4.5:1) on every background they are set on, light and dark', () => {
    const css = fs.readFileSync(new URL('../app/public/style.css', import.meta.url), 'utf8');
    const scheme = (block) => Object.fromEntries([...block.matchAll(/--([a-z-]+):\s*(#[0-9a-f]{6})/gi)].map((m) => [m[1], m[2]]));
    const light = scheme(css.slice(css.indexOf(':root {'), css.indexOf('}', css.indexOf(':root {'))));
    const darkAt = css.indexOf('@media (prefers-color-scheme: dark)');
    const dark = { ...light, ...scheme(css.slice(darkAt, css.indexOf('}', css.indexOf(':root {', darkAt)))) };
    for (const [name, colours] of [['light', light], ['dark', dark]]) {
      for (const fg of ['muted', 'ink']) {
        for (const bg of ['paper', 'card', 'accent-soft']) {
          const ratio = contrast(colours[fg], colours[bg]);
          assert.ok(ratio >= 4.5, `${name}: --${fg} ${colours[fg]} on --${bg} ${colours[bg]} is ${ratio.toFixed(2)}:1`);
        }
      }
    }
  });
});
