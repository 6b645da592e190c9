// Benchmark (not a test): the thumbnail step on 12-megapixel JPEGs (4000 x 3000). Prints the
// time per photo for each size of the cache, one at a time and with the server's parallel
// jobs, and the cache's size per 1,000 photos; asserts nothing.
//   node webapp/bench/thumbnails.mjs [--thumbnailer build/bundle/libexec/vellumo/thumbnailer] [photos]
// The photos are sample photos of Debian packages (opencv-doc) enlarged to 4000 x 3000 with a
// little noise, as a sensor gives, written as JPEG quality 92 the way cameras do.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { SIZES, Thumbnails } from '../app/lib/thumbnails.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, def) => (args.includes(name) ? args[args.indexOf(name) + 1] : def);
const helper = path.resolve(opt('--thumbnailer', path.join(here, '..', '..', 'build', 'bundle', 'libexec', 'vellumo', 'thumbnailer')));
const N = Number(args.find((a, i) => /^\d+$/.test(a) && !args[i - 1]?.startsWith('--')) ?? 12);
if (!fs.existsSync(helper)) {
  console.error(`no thumbnailer at ${helper}: build first, or give --thumbnailer`);
  process.exit(2);
}

const SAMPLES = '/usr/share/doc/opencv-doc/examples/data';
const sources = ['baboon.jpg', 'fruits.jpg', 'building.jpg', 'home.jpg', 'butterfly.jpg', 'aero3.jpg', 'lena.jpg',
  'starry_night.jpg', 'apple.jpg', 'board.jpg', 'graf1.png', 'orange.jpg']
  .map((f) => path.join(SAMPLES, f)).filter((f) => fs.existsSync(f));
if (!sources.length) {
  console.error(`no sample photos in ${SAMPLES} (package opencv-doc)`);
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vellumo-bench-thumbs-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

console.log(`making ${N} photos of 4000 x 3000 from ${sources.length} samples...`);
const photos = [];
for (let i = 0; i < N; i++) {
  const file = path.join(work, 'photos', `IMG_${String(i).padStart(4, '0')}.jpg`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync('convert', [sources[i % sources.length], '-resize', '4000x3000!', '-attenuate', '0.4', '+noise', 'Gaussian',
    ...(i >= sources.length ? ['-flop'] : []), '-sampling-factor', '2x2', '-quality', '92', file]);
  if (r.status !== 0) throw new Error(`convert: ${r.stderr}`);
  const st = fs.statSync(file);
  photos.push({ path: file, mtime: st.mtimeMs, size: st.size, width: 4000, height: 3000, mime: 'image/jpeg' });
}
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`originals: ${(mean(photos.map((p) => p.size)) / 1e6).toFixed(2)} MB each on average\n`);

async function run(root, folder, jobs) {
  const thumbs = new Thumbnails({ root, helper, jobs });
  const times = [];
  const one = async (p) => {
    const fd = fs.openSync(p.path, 'r');
    const t = performance.now();
    try {
      await thumbs.get(p, folder, fd);
    } finally {
      fs.closeSync(fd);
    }
    times.push(performance.now() - t);
  };
  const t0 = performance.now();
  // One job: one photo after the other, each timed alone; more: all asked at once, as a page does.
  if (jobs === 1) for (const p of photos) await one(p);
  else await Promise.all(photos.map(one));
  const wall = performance.now() - t0;
  const sizes = fs.readdirSync(path.join(root, folder)).map((f) => fs.statSync(path.join(root, folder, f)).size);
  return { times, wall, sizes };
}

const jobs = Math.max(1, Math.min(4, Math.floor(os.availableParallelism() / 2)));
console.log('size       longest side   one at a time (median ms/photo)   ' +
  `${jobs} jobs (ms/photo)   cache per 1,000 photos`);
let total = 0;
for (const [folder, n] of Object.entries(SIZES)) {
  const serial = await run(path.join(work, `serial-${folder}`), folder, 1);
  const parallel = await run(path.join(work, `parallel-${folder}`), folder, jobs);
  const per1000 = mean(serial.sizes) * 1000;
  total += per1000;
  console.log(`${folder.padEnd(10)} ${String(n).padStart(6)} px     ${median(serial.times).toFixed(0).padStart(8)}` +
    `${(parallel.wall / N).toFixed(0).padStart(30)}${(per1000 / 1e6).toFixed(1).padStart(28)} MB`);
}
// What is read back later: a thumbnail already in the cache.
const warm = new Thumbnails({ root: path.join(work, 'serial-large'), helper });
const reads = [];
for (const p of photos) {
  const fd = fs.openSync(p.path, 'r');
  const t = performance.now();
  await warm.get(p, 'large', fd);
  reads.push(performance.now() - t);
  fs.closeSync(fd);
}
console.log(`\nall four sizes: ${(total / 1e6).toFixed(1)} MB per 1,000 photos; a grid uses one of them ` +
  '(large at one device pixel per CSS pixel, x-large at two)');
console.log(`a thumbnail already in the cache: ${median(reads).toFixed(2)} ms (median, checked and read)`);
