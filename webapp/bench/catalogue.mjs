// Benchmark (not a test): the server on a generated catalogue of analysed photos. Prints
// start-up times, memory and request latencies; asserts nothing.
//   VL_SERVER=<bundle>/share/vellumo/app/server.mjs node webapp/bench/catalogue.mjs [photos] [--imports N]
//     [--analysis N] [--no-browser]
//   node webapp/bench/catalogue.mjs [photos] --write FOLDER   only writes the catalogue there (for bench/startup)
// The rows are written straight into catalogue.db (one transaction), as the server would
// have stored them; prints come from a pool of random ones. The analysis throughput is measured
// with the real vudazuva (VL_VUDAZUVA, or the one of the build beside the server) on copies of
// the photos of Debian's darknet-data; --analysis 0 leaves it out.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { Catalogue } from '../app/lib/catalogue.mjs';
import { SERVER, makePng, post, printOf, sleep, startServer, tempDir, writeSeq } from '../test/helpers.mjs';

const args = process.argv.slice(2);
const N = Number(args.find((a, i) => /^\d+$/.test(a) && !['--imports', '--analysis', '--write'].includes(args[i - 1])) ?? 10000);
const IMPORTS = args.includes('--imports') ? Number(args[args.indexOf('--imports') + 1]) : 10000;
const BROWSER = !args.includes('--no-browser');
const ANALYSED = args.includes('--analysis') ? Number(args[args.indexOf('--analysis') + 1]) : 300;
const STARTS = 5;
const WRITE = args.includes('--write') ? args[args.indexOf('--write') + 1] : null;
const DIM = 480;
const ALBUMS = 50;
const BIG = 'big0000000';
const FIVE_K = 'cinquemila';
const LABELS = ['dog', 'cat', 'sky', 'beach', 'mountain', 'food', 'car', 'tree'];

function randomPrint() {
  return Buffer.from(printOf(Array.from({ length: DIM }, () => Math.random() - 0.5)), 'base64');
}

const pid = (i) => `ph${String(i).padStart(8, '0')}`;

function generate(data) {
  const t0 = performance.now();
  const cat = Catalogue.open(data);
  const db = cat.db;
  db.pragma('synchronous = OFF'); // generated: nothing to lose
  const pool = Array.from({ length: 4096 }, randomPrint);
  const album = db.prepare(`INSERT INTO albums (id, key, kind, title, source, created, updated, count, seq)
                            VALUES (?, ?, ?, ?, ?, 1, 1, ?, ?)`);
  const photo = db.prepare(`INSERT INTO photos (id, path, type, width, height, size, mtime, dev, ino, added, albums)
                            VALUES (?, ?, 'jpeg', 4000, 3000, 4000000, 1, '1', ?, 100, ?)`);
  const member = db.prepare('INSERT INTO members (album, pos, photo) VALUES (?, ?, ?)');
  const analysis = db.prepare('INSERT INTO analysis (photo, result, print) VALUES (?, ?, ?)');
  const tag = db.prepare('INSERT INTO tags (label, photo, score, live) VALUES (?, ?, ?, 1)');
  db.transaction(() => {
    album.run(BIG, 'folder:/bench/tutte', 'folder', 'Tutte', '/bench/tutte', N, 1);
    album.run(FIVE_K, 'seq:/bench/5000.vlseq', 'seq', 'Cinquemila', '/bench/5000.vlseq', Math.min(N, 5000), 2);
    for (let a = 0; a < ALBUMS; a++) {
      album.run(`alb${String(a).padStart(7, '0')}`, `seq:/bench/${a}.vlseq`, 'seq', `Sequenza ${a}`, `/bench/${a}.vlseq`,
        Math.floor(N / ALBUMS) + (a < N % ALBUMS ? 1 : 0), 3 + a);
    }
    for (let i = 0; i < N; i++) {
      const id = pid(i);
      photo.run(id, `/bench/tutte/${i}.jpg`, String(i), i < 5000 ? 3 : 2);
      member.run(BIG, i, id);
      if (i < 5000) member.run(FIVE_K, i, id);
      member.run(`alb${String(i % ALBUMS).padStart(7, '0')}`, Math.floor(i / ALBUMS), id);
      const labels = { [LABELS[i % 8]]: 0.8, [LABELS[(i * 7 + 3) % 8]]: 0.3 };
      analysis.run(id, JSON.stringify({ labels, faces: i % 3 ? [] : [[0.1, 0.1, 0.2, 0.2]], at: 100 }), pool[i % pool.length]);
      for (const [l, s] of Object.entries(labels)) tag.run(l, id, s);
    }
  })();
  cat.close();
  const size = fs.statSync(path.join(data, 'catalogue.db')).size;
  console.log(`catalogue: ${N.toLocaleString('en')} photos with ${DIM}-value prints, ${ALBUMS + 2} albums, ` +
    `${(size / 1e6).toFixed(0)} MB on disk, generated in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
}

function stats(times) {
  const s = [...times].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(2)} ms, p95 ${q(0.95).toFixed(2)} ms (${s.length} runs)`;
}

const line = (label, text) => console.log(`${label.padEnd(52)} ${text}`);

async function time(label, fn, runs = 40) {
  const t = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const r = await fn(i);
    t.push(performance.now() - t0);
    if (r?.status >= 400) throw new Error(`${label}: status ${r.status} ${r.text}`);
  }
  line(label, stats(t));
}

// RSS and peak, and where it lies: the similarity index (WebAssembly memories: a read-write
// mapping in front of a reservation of several GB), files mapped (the node binary, the SQLite
// addon), the rest (the JavaScript heaps, SQLite's page cache, malloc).
function memory(proc) {
  const status = fs.readFileSync(`/proc/${proc.pid}/status`, 'utf8');
  const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(status)[1]);
  const maps = [];
  for (const l of fs.readFileSync(`/proc/${proc.pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ (\d+)\s*(\S*)/.exec(l);
    if (head) {
      maps.push({ kb: (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024, perms: head[3], file: head[5].startsWith('/'), rss: 0 });
      continue;
    }
    const m = /^Rss:\s+(\d+) kB/.exec(l);
    if (m) maps[maps.length - 1].rss = Number(m[1]);
  }
  let index = 0;
  let files = 0;
  maps.forEach((m, i) => {
    if (m.file) files += m.rss;
    const next = maps[i + 1];
    if (!m.file && m.perms.startsWith('rw') && next && !next.file && next.perms === '---p' && next.kb > 4 * 1024 * 1024) index += m.rss;
  });
  const mb = (k) => (k / 1024).toFixed(0);
  return `RSS ${mb(kb('VmRSS'))} MB, peak ${mb(kb('VmHWM'))} MB (similarity index ${mb(index)}, files ${mb(files)}, ` +
    `the rest ${mb(kb('VmRSS') - index - files)})`;
}

// Time from t0 until the first answer of `path`, polling without pause.
async function firstAnswer(server, p, t0, now = () => performance.now()) {
  for (;;) {
    if (server.proc && server.proc.exitCode !== null) throw new Error(`the server ended (${server.proc.exitCode})`);
    try {
      const r = await server.request({ path: p });
      if (r.status === 200) return now() - t0;
    } catch { /* not listening yet */ }
  }
}

if (WRITE) {
  fs.mkdirSync(WRITE, { recursive: true });
  generate(WRITE);
  process.exit(0);
}

const data = tempDir('vellumo-bench-');
generate(data);

// Start-up, STARTS times (medians). From the spawn, and from the script's first line (the time
// first-line.mjs, loaded before the script, reports): the difference is Node.js starting.
{
  const { spawn } = await import('node:child_process');
  const { SERVER, NODE, request, freePort } = await import('../test/helpers.mjs');
  const hook = new URL('./first-line.mjs', import.meta.url).href;
  const now = () => performance.timeOrigin + performance.now();
  // A server spawned with `env`, once it answers whoami: times from the spawn, on the wall clock.
  const spawnTimed = async (env) => {
    const port = await freePort();
    const t0 = now();
    const proc = spawn(NODE, ['--import', hook, SERVER, String(port)], {
      env: { ...env, VL_DATA: data, VL_VUDAZUVA: '' }, stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let firstLine = '';
    proc.stdio[3].on('data', (d) => { firstLine += d; });
    const s = { request: (o) => request(port, o), proc };
    const whoami = await firstAnswer(s, '/api/whoami', 0, now);
    return { s, proc, t0, whoami, firstLine: Number(firstLine) };
  };
  const stop = (proc) => {
    proc.kill('SIGTERM');
    return new Promise((r) => proc.on('exit', r));
  };
  const runs = { node: [], whoami: [], whoamiOwn: [], home: [], photo: [], similar: [] };
  let after = '';
  for (let i = 0; i < STARTS; i++) {
    const { s, proc, t0, whoami, firstLine } = await spawnTimed(process.env);
    runs.whoami.push(whoami - t0);
    runs.node.push(firstLine - t0);
    runs.whoamiOwn.push(whoami - firstLine);
    await firstAnswer(s, '/', 0, now);
    runs.home.push(await firstAnswer(s, '/api/albums', 0, now) - t0);
    // A photo page at once, before the similarity index can have been read; then asked again
    // until it lists its similar photos.
    const photo = `/api/photos/${pid(Math.floor(N / 2))}`;
    const t1 = now();
    await firstAnswer(s, photo, 0, now);
    runs.photo.push(now() - t1);
    while ((await s.request({ path: photo })).json?.similarPending) { /* again at once */ }
    runs.similar.push(now() - t1);
    if (i === 0) after = memory(proc);
    await stop(proc);
  }
  const med = (v) => `${[...v].sort((a, b) => a - b)[Math.floor(v.length / 2)].toFixed(0)} ms`;
  line('Node.js itself: spawn until the script\'s first line', med(runs.node));
  line('start-up until api/whoami answers, from the spawn', med(runs.whoami));
  line('start-up until api/whoami answers, from the first line', med(runs.whoamiOwn));
  line('start-up until the home page (/ and api/albums), spawn', med(runs.home));
  // The first start reads the prints from the database; each later one, the index the
  // previous one kept when it was stopped.
  line('then at once a photo, 1st start', `${runs.photo[0].toFixed(0)} ms`);
  line('the same, later starts (index kept at the stop)', med(runs.photo.slice(1)));
  line('until it lists its similar photos, 1st start', `${runs.similar[0].toFixed(0)} ms`);
  line('the same, later starts', med(runs.similar.slice(1)));
  line('memory after start and those requests', after);
  // Node.js reads the certificates NODE_EXTRA_CA_CERTS names while it starts, before the
  // script: where it is set (some build machines set it, desktops seldom), the same without it.
  if (process.env.NODE_EXTRA_CA_CERTS) {
    const bare = { node: [], whoami: [] };
    const { NODE_EXTRA_CA_CERTS, ...env } = process.env;
    for (let i = 0; i < STARTS; i++) {
      const { proc, t0, whoami, firstLine } = await spawnTimed(env);
      bare.whoami.push(whoami - t0);
      bare.node.push(firstLine - t0);
      await stop(proc);
    }
    line('without NODE_EXTRA_CA_CERTS: Node.js itself', med(bare.node));
    line('without NODE_EXTRA_CA_CERTS: api/whoami, from the spawn', med(bare.whoami));
  }
}

const server = await startServer({ data, env: { VL_VUDAZUVA: '' } });
// As the pages do: connections kept open, so each request does not pay for the check of who
// is connecting (reading the kernel's socket table), which is timed on its own first.
const fresh = server.request;
const agent = new http.Agent({ keepAlive: true, maxSockets: 50 });
server.request = (o) => fresh({ ...o, agent });
try {
  // Once the application has loaded (the first whoami set it going): the start is timed above.
  await server.request({ path: '/api/status' });
  await time('GET api/whoami on a new connection each', () => fresh({ path: '/api/whoami' }));
  const mid = Math.floor(N * 0.95);
  await time('GET api/whoami', () => server.request({ path: '/api/whoami' }));
  await time('GET / (the page)', () => server.request({ path: '/' }));
  await time('GET api/status', () => server.request({ path: '/api/status' }));
  await time('GET api/albums', () => server.request({ path: '/api/albums' }));
  await time(`GET api/albums/<${N} photos> first page`, () => server.request({ path: `/api/albums/${BIG}?limit=120` }));
  await time(`GET api/albums/<${N} photos> at photo ${mid}`, () => server.request({ path: `/api/albums/${BIG}?limit=120&at=${pid(mid)}` }));
  await time('GET api/tag?l=dog (first page)', () => server.request({ path: '/api/tag?l=dog&limit=120' }));
  await time('GET api/photos/<id> similar, first of this server', () => server.request({ path: `/api/photos/${pid(1)}` }), 1);
  await time('GET api/photos/<id> similar, cold', (i) => server.request({ path: `/api/photos/${pid((i * 7919) % N)}` }));
  await time('GET api/photos/<id> similar, warm', () => server.request({ path: `/api/photos/${pid(0)}` }));
  line('memory after the requests', memory(server.proc));

  const dir = tempDir();
  await time('POST api/open-file (one new photo, fsynced)', (i) =>
    post(server, '/api/open-file', { file: makePng(path.join(dir, 'una', `${i}.png`)) }));

  // Many imports at once: 50 clients, each into folders of 200 photos.
  const png = fs.readFileSync(makePng(path.join(dir, 'modello.png')));
  const files = Array.from({ length: IMPORTS }, (_, i) => {
    const f = path.join(dir, `cartella-${Math.floor(i / 200)}`, `${i}.png`);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.writeFileSync(f, png);
    return f;
  });
  let next = 0;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: 50 }, async () => {
    while (next < files.length) {
      const r = await post(server, '/api/open-file', { file: files[next++] });
      if (r.status !== 200) throw new Error(`import: ${r.status} ${r.text}`);
    }
  }));
  const secs = (performance.now() - t0) / 1000;
  line(`${IMPORTS} imports from 50 parallel clients`, `${secs.toFixed(1)} s, ${(IMPORTS / secs).toFixed(0)} imports/s`);
  line('memory after the imports', memory(server.proc));
  await sleep(3000);
  line('memory 3 s after the imports', memory(server.proc));

  if (BROWSER) {
    const { chromium } = await import('playwright-core');
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
    try {
      const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
      const runs = [];
      for (let i = 0; i < 5; i++) {
        const t1 = performance.now();
        await page.goto(`${server.base}/?p=${FIVE_K}`);
        await page.waitForFunction(() => document.querySelectorAll('.grid li').length >= 120 && document.querySelector('.info .meta'));
        runs.push(performance.now() - t1);
      }
      line('Chromium: album of 5,000 photos, until grid and photo show', stats(runs));
    } finally {
      await browser.close();
    }
  }
} finally {
  agent.destroy();
  await server.stop();
}

// Analysis throughput: the real vudazuva on ANALYSED copies of real photos, one process, then as
// many as the server sizes to the machine.
async function analysis() {
  const exe = process.env.VL_VUDAZUVA ?? path.resolve(path.dirname(SERVER), '../../../bin/vudazuva');
  const photos = fs.existsSync('/usr/share/darknet/data')
    ? fs.readdirSync('/usr/share/darknet/data').filter((f) => f.endsWith('.jpg')).map((f) => path.join('/usr/share/darknet/data', f)) : [];
  if (!fs.existsSync(exe) || photos.length === 0) {
    line('analysis', `not measured: no vudazuva at ${exe} or no photos in /usr/share/darknet/data`);
    return;
  }
  const dir = tempDir('vellumo-bench-photos-');
  const files = Array.from({ length: ANALYSED }, (_, i) => {
    const f = path.join(dir, `${String(i).padStart(5, '0')}-${path.basename(photos[i % photos.length])}`);
    fs.copyFileSync(photos[i % photos.length], f);
    return f;
  });
  const { defaultProcesses } = await import('../app/lib/analysis.mjs');
  for (const processes of [1, defaultProcesses()]) {
    const s = await startServer({ env: { VL_VUDAZUVA: exe, VL_ANALYSIS_PROCESSES: String(processes) } });
    try {
      const t0 = performance.now();
      const r = await post(s, '/api/import-seq', { file: writeSeq(path.join(dir, `analisi-${processes}.vlseq`), { photos: files }) });
      if (r.status !== 200) throw new Error(`import-seq: ${r.status} ${r.text}`);
      let st;
      do {
        await sleep(100);
        st = (await s.request({ path: '/api/status' })).json;
      } while (st.pending > 0);
      const secs = (performance.now() - t0) / 1000;
      line(`analysis of ${ANALYSED} photos, ${processes} vudazuva process${processes > 1 ? 'es' : ''}`,
        `${secs.toFixed(1)} s, ${(ANALYSED / secs).toFixed(1)} photos/s`);
    } finally {
      await s.stop();
    }
  }
}
if (ANALYSED > 0) await analysis();

