// Benchmark (not a test): the server on a catalogue of 10,000 analysed photos.
// Prints start-up time and request latencies; asserts nothing.
//   VL_SERVER=<bundle>/share/vellumo/app/server.mjs node webapp/bench/catalogue.mjs [photos]
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { Catalogue } from '../app/lib/catalogue.mjs';
import { makePng, post, startServer, tempDir } from '../test/helpers.mjs';

const N = Number(process.argv[2] ?? 10000);
const DIM = 480;
const ALBUMS = 50;

function randomPrint() {
  const v = Array.from({ length: DIM }, () => Math.random() - 0.5);
  const n = Math.hypot(...v);
  const buf = Buffer.alloc(DIM * 2);
  const f = new Float32Array(1);
  const u = new Uint32Array(f.buffer);
  v.forEach((x, i) => {
    f[0] = x / n;
    const sign = (u[0] >>> 16) & 0x8000;
    const exp = ((u[0] >>> 23) & 0xff) - 112;
    buf.writeUInt16LE(exp <= 0 ? sign : sign | ((exp << 10) + Math.round((u[0] & 0x7fffff) / 8192)), i * 2);
  });
  return buf.toString('base64');
}

const data = tempDir('vellumo-bench-');
const cat = Catalogue.open(data);
const big = 'big0000000';
cat.commit([{ t: 'album', id: big, key: 'folder:/bench/tutte', kind: 'folder', title: 'Tutte', source: '/bench/tutte', at: 1 }]);
for (let a = 0; a < ALBUMS; a++) {
  cat.commit([{ t: 'album', id: `alb${String(a).padStart(7, '0')}`, key: `seq:/bench/${a}.vlseq`, kind: 'seq',
    title: `Sequenza ${a}`, source: `/bench/${a}.vlseq`, at: 2 + a }]);
}
const labels = ['dog', 'cat', 'sky', 'beach', 'mountain', 'food', 'car', 'tree'];
for (let start = 0; start < N; start += 500) {
  const ops = [];
  for (let i = start; i < Math.min(N, start + 500); i++) {
    const id = `ph${String(i).padStart(8, '0')}`;
    ops.push({ t: 'photo', id, path: `/bench/tutte/${i}.jpg`, type: 'jpeg', width: 4000, height: 3000, size: 4e6, mtime: 1, at: 100 },
      { t: 'add', album: big, photos: [id], at: 100 },
      { t: 'add', album: `alb${String(i % ALBUMS).padStart(7, '0')}`, photos: [id], at: 100 },
      { t: 'analysis', photo: id, an: { labels: { [labels[i % 8]]: 0.8, [labels[(i * 7) % 8]]: 0.3 },
        faces: i % 3 ? [] : [[0.1, 0.1, 0.2, 0.2]], print: randomPrint(), at: 100 } });
  }
  cat.commit(ops);
}
cat.compact();
cat.close();

function stats(times) {
  const s = [...times].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(2)} ms, p95 ${q(0.95).toFixed(2)} ms (${s.length} runs)`;
}

async function time(label, fn, runs = 40) {
  const t = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    await fn(i);
    t.push(performance.now() - t0);
  }
  console.log(`${label.padEnd(44)} ${stats(t)}`);
}

const t0 = performance.now();
const server = await startServer({ data });
console.log(`catalogue: ${N} photos with ${DIM}-value prints, ${ALBUMS + 1} albums`);
console.log(`${'start-up until api/whoami answers'.padEnd(44)} ${(performance.now() - t0).toFixed(0)} ms`);
try {
  await time('GET api/whoami', () => server.request({ path: '/api/whoami' }));
  await time('GET / (the page)', () => server.request({ path: '/' }));
  await time('GET api/albums', () => server.request({ path: '/api/albums' }));
  await time('GET api/albums/<10,000 photos> first page', () => server.request({ path: `/api/albums/${big}?limit=120` }));
  await time('GET api/albums/<10,000 photos> at photo 9,500', () =>
    server.request({ path: `/api/albums/${big}?limit=120&at=ph00009500` }));
  await time('GET api/photos/<id> (similar, uncached)', (i) =>
    server.request({ path: `/api/photos/ph${String(i * 97).padStart(8, '0')}` }));
  await time('GET api/photos/<id> (similar, cached)', () => server.request({ path: '/api/photos/ph00000000' }));
  await time('GET api/tag?l=dog', () => server.request({ path: '/api/tag?l=dog&limit=120' }));
  const dir = tempDir();
  await time('POST api/open-file (new photo, fsynced)', (i) =>
    post(server, '/api/open-file', { file: makePng(path.join(dir, 'nuove', `${i}.png`)) }));
} finally {
  await server.stop();
}
