// The server's pieces on their own: image recognition, the sequence format, feature prints,
// the catalogue's files after the crashes it must survive, and the reading of vudazuva's lines.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sniff, orientedPreview } from '../app/lib/images.mjs';
import { parseSeq, SeqError } from '../app/lib/vlseq.mjs';
import { halfToFloat, decodePrint, PrintIndex } from '../app/lib/prints.mjs';
import { Catalogue } from '../app/lib/catalogue.mjs';
import { cleanRecord } from '../app/lib/analysis.mjs';
import { makeJpegWithPreview, tempDir } from './helpers.mjs';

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
    const vectors = new Map([
      ['q', v(1, 0, 0)], ['near', v(0.9, 0.1, 0)], ['mid', v(0.5, 0.5, 0)], ['far', v(-1, 0, 0)],
      ['other', v(1, 0)], ['side', v(0, 1, 0)], ['twin', v(1, 0)],
    ]);
    const index = new PrintIndex();
    assert.deepEqual(index.mostSimilar(vectors, 1, 'q', 10).map((s) => s.id), ['near', 'mid', 'side', 'far']);
    assert.deepEqual(index.mostSimilar(vectors, 1, 'q', 2), [{ id: 'near', score: Math.fround(0.9) }, { id: 'mid', score: 0.5 }]);
    assert.deepEqual(index.mostSimilar(vectors, 1, 'other', 5), [{ id: 'twin', score: 1 }]);
    assert.deepEqual(index.mostSimilar(vectors, 1, 'nobody', 3), []);
    // A new version of the prints is seen; the same version is not rebuilt.
    vectors.set('closer', v(0.99, 0.01, 0));
    assert.equal(index.mostSimilar(vectors, 1, 'q', 1)[0].id, 'near');
    assert.equal(index.mostSimilar(vectors, 2, 'q', 1)[0].id, 'closer');
  });
});

describe('the catalogue on disk', () => {
  function seed(dir) {
    const cat = Catalogue.open(dir);
    const at = 1000;
    cat.commit([
      { t: 'album', id: 'a1', key: 'folder:/f', kind: 'folder', title: 'F', source: '/f', at },
      { t: 'photo', id: 'p1', path: '/f/1.jpg', type: 'jpeg', width: 4, height: 3, size: 10, mtime: 5, at },
      { t: 'add', album: 'a1', photos: ['p1'], at },
    ]);
    cat.commit([
      { t: 'photo', id: 'p2', path: '/f/2.jpg', type: 'jpeg', width: 4, height: 3, size: 10, mtime: 5, at },
      { t: 'add', album: 'a1', photos: ['p2'], at: at + 1 },
    ]);
    cat.close();
  }
  const photosOf = (cat, id) => cat.albums.get(id)?.photos;

  test('a torn last line is dropped and the catalogue goes on from the commit before it', () => {
    const dir = tempDir();
    seed(dir);
    const journal = path.join(dir, 'catalogue.journal');
    // Commits that reached the disk were folded into the snapshot at the last open; write two
    // more and tear the second.
    let cat = Catalogue.open(dir);
    cat.commit([{ t: 'photo', id: 'p3', path: '/f/3.jpg', type: 'png', size: 1, mtime: 1, at: 2 },
      { t: 'add', album: 'a1', photos: ['p3'], at: 2 }]);
    cat.close();
    fs.appendFileSync(journal, '{"n":4,"ops":[{"t":"photo","id":"p4","pa');
    cat = Catalogue.open(dir);
    assert.deepEqual(photosOf(cat, 'a1'), ['p1', 'p2', 'p3']);
    assert.equal(cat.photos.has('p4'), false);
    cat.commit([{ t: 'photo', id: 'p5', path: '/f/5.jpg', type: 'png', size: 1, mtime: 1, at: 3 },
      { t: 'add', album: 'a1', photos: ['p5'], at: 3 }]);
    cat.close();
    cat = Catalogue.open(dir);
    assert.deepEqual(photosOf(cat, 'a1'), ['p1', 'p2', 'p3', 'p5']);
    cat.close();
  });

  test('a crash between the new snapshot and emptying the journal replays nothing twice', () => {
    const dir = tempDir();
    const journal = path.join(dir, 'catalogue.journal');
    let cat = Catalogue.open(dir);
    cat.commit([{ t: 'album', id: 'a1', key: 'seq:/s.vlseq', kind: 'seq', title: 'S', source: '/s.vlseq', at: 1 }]);
    cat.commit([{ t: 'photo', id: 'p1', path: '/1.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'add', album: 'a1', photos: ['p1'], at: 1 }]);
    const lines = fs.readFileSync(journal);
    cat.compact();
    cat.close();
    fs.writeFileSync(journal, lines); // as if the truncation had not happened
    cat = Catalogue.open(dir);
    assert.deepEqual(photosOf(cat, 'a1'), ['p1']);
    assert.equal(cat.albums.size, 1);
    assert.equal(fs.statSync(journal).size, 0, 'folded into the snapshot at open');
    cat.close();
  });

  test('a half-written snapshot next to the real one is ignored', () => {
    const dir = tempDir();
    seed(dir);
    fs.writeFileSync(path.join(dir, 'catalogue.json.tmp'), '{"format":"vellumo-catalogue","albums":[{"id":');
    const cat = Catalogue.open(dir);
    assert.deepEqual(photosOf(cat, 'a1'), ['p1', 'p2']);
    cat.close();
  });

  test('a snapshot damaged from outside is kept aside and the catalogue starts empty', () => {
    const dir = tempDir();
    seed(dir);
    Catalogue.open(dir).close(); // folds the journal into the snapshot
    fs.writeFileSync(path.join(dir, 'catalogue.json'), 'rovinato');
    const cat = Catalogue.open(dir);
    assert.equal(cat.albums.size, 0);
    const aside = fs.readdirSync(dir).filter((f) => f.startsWith('catalogue.json.unreadable-'));
    assert.equal(aside.length, 1);
    assert.equal(fs.readFileSync(path.join(dir, aside[0]), 'utf8'), 'rovinato');
    cat.close();
  });

  test('state survives reopening: order, sets, tags and prints', () => {
    const dir = tempDir();
    let cat = Catalogue.open(dir);
    const print = Buffer.from([0x00, 0x3c, 0x00, 0x00]).toString('base64');
    cat.commit([
      { t: 'album', id: 'a1', key: 'folder:/a', kind: 'folder', title: 'A', source: '/a', at: 1 },
      { t: 'album', id: 'a2', key: 'folder:/b', kind: 'folder', title: 'B', source: '/b', at: 2 },
      { t: 'photo', id: 'p1', path: '/a/1.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'add', album: 'a1', photos: ['p1'], at: 3 },
      { t: 'add', album: 'a2', photos: ['p1', 'p1'], at: 4 },
      { t: 'analysis', photo: 'p1', an: { labels: { dog: 0.5 }, faces: [], print, at: 5 } },
      { t: 'a later kind of change', x: 1 },
    ]);
    const want = { order: [...cat.order], a1: photosOf(cat, 'a1'), a2: photosOf(cat, 'a2') };
    cat.close();
    for (let i = 0; i < 2; i++) {
      cat = Catalogue.open(dir);
      assert.deepEqual(cat.order, ['a2', 'a1']);
      assert.deepEqual({ order: cat.order, a1: photosOf(cat, 'a1'), a2: photosOf(cat, 'a2') }, want);
      assert.deepEqual(cat.photoAlbums.get('p1'), ['a1', 'a2']);
      assert.deepEqual([...cat.tags.get('dog')], ['p1']);
      assert.deepEqual([...cat.vectors.get('p1')], [1, 0]);
      assert.equal(cat.byKey.get('folder:/b'), 'a2');
      cat.close();
    }
  });
});

describe('tags and prints of photos in no album', () => {
  test('a photo that leaves its last album leaves the tags and prints, and comes back with an album', () => {
    const dir = tempDir();
    let cat = Catalogue.open(dir);
    const print = Buffer.from([0x00, 0x3c]).toString('base64');
    const an = { labels: { dog: 0.5 }, faces: [], print, at: 1 };
    cat.commit([
      { t: 'album', id: 's1', key: 'seq:/s.vlseq', kind: 'seq', title: 'S', source: '/s.vlseq', at: 1 },
      { t: 'photo', id: 'p1', path: '/1.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'photo', id: 'p2', path: '/2.jpg', type: 'jpeg', size: 1, mtime: 1, at: 1 },
      { t: 'set', album: 's1', photos: ['p1', 'p2'], at: 1 },
      { t: 'analysis', photo: 'p1', an },
      { t: 'analysis', photo: 'p2', an },
    ]);
    assert.deepEqual([...cat.tags.get('dog')], ['p1', 'p2']);
    cat.commit([{ t: 'set', album: 's1', photos: ['p2'], at: 2 }]);
    const check = (c, want) => {
      assert.deepEqual([...c.tags.get('dog')].sort(), want);
      assert.deepEqual([...c.vectors.keys()].sort(), want);
    };
    check(cat, ['p2']);
    cat.close();
    cat = Catalogue.open(dir);
    check(cat, ['p2']);
    cat.commit([
      { t: 'album', id: 'f1', key: 'folder:/', kind: 'folder', title: '/', source: '/', at: 3 },
      { t: 'add', album: 'f1', photos: ['p1'], at: 3 },
    ]);
    check(cat, ['p1', 'p2']);
    cat.close();
  });
});

describe('reading a line of vudazuva', () => {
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
    ];
    for (const [line, want] of cases) {
      const { at, ...got } = cleanRecord(line);
      assert.equal(typeof at, 'number');
      assert.deepEqual(got, want, JSON.stringify(line));
    }
  });
});
