// The server under load: many slow clients at once, and many imports cut off by SIGKILL.
// The moments come from a seeded generator (VL_LOAD_SEED), so a failure can be replayed.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { makePng, post, sleep, startServer, tempDir } from './helpers.mjs';

const SEED = Number(process.env.VL_LOAD_SEED ?? 4860);

// A small deterministic generator (mulberry32): the same seed gives the same moments.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A client that sends its request a byte at a time and never finishes it while it runs.
function slowClient(server, head, stepMs) {
  const socket = net.connect(server.port, '127.0.0.1');
  socket.on('error', () => {});
  const client = { socket, closed: false };
  socket.on('close', () => { client.closed = true; });
  let at = 0;
  const text = head + 'X-Padding: ' + 'a'.repeat(10_000);
  client.timer = setInterval(() => {
    if (!client.closed && at < text.length) socket.write(text[at++]);
  }, stepMs);
  client.stop = () => { clearInterval(client.timer); socket.destroy(); };
  return client;
}

async function timed(server, p) {
  const started = performance.now();
  const r = await server.request({ path: p });
  return { status: r.status, json: r.json, ms: performance.now() - started };
}

describe('200 slow clients', () => {
  const KINDS = {
    'trickling headers': (s) => `GET /api/albums HTTP/1.1\r\nHost: ${s.host}\r\n`,
    'trickling a body': (s) => `POST /api/open-file HTTP/1.1\r\nHost: ${s.host}\r\nContent-Type: application/json\r\n` +
      'Content-Length: 60000\r\n\r\n{"file":"',
  };
  for (const [kind, head] of Object.entries(KINDS)) {
    test(`${kind} do not keep a normal request from being answered within a second`, async () => {
      const server = await startServer();
      const clients = [];
      try {
        for (let i = 0; i < 200; i++) clients.push(slowClient(server, head(server), 50));
        // Every slow client connected and is trickling before the normal requests begin.
        await sleep(1000);
        const answers = [];
        for (let i = 0; i < 12; i++) {
          answers.push(await timed(server, i % 2 ? '/api/whoami' : '/api/albums'));
          await sleep(250);
        }
        for (const a of answers) {
          assert.equal(a.status, 200);
          assert.ok(a.ms < 1000, `a normal request took ${a.ms.toFixed(0)} ms`);
        }
        // The load was there all along: the slow clients are still connected.
        assert.equal(clients.filter((c) => c.closed).length, 0);
      } finally {
        for (const c of clients) c.stop();
        await server.stop();
      }
    });
  }
});

describe('10,000 imports from 50 clients, the server killed at random moments', () => {
  test('lose no answered import', { timeout: 170_000 }, async () => {
    const FOLDERS = 100;
    const PER_FOLDER = 100;
    const CLIENTS = 50;
    const KILLS = 5;
    const rnd = random(SEED);
    const data = tempDir();
    const root = tempDir();
    // One tiny PNG, written under 10,000 names: every path is a photo of its own.
    const png = fs.readFileSync(makePng(path.join(root, 'model.png'), 4, 3));
    const files = [];
    for (let f = 0; f < FOLDERS; f++) {
      const dir = path.join(root, `cartella-${f}`);
      fs.mkdirSync(dir);
      for (let p = 0; p < PER_FOLDER; p++) {
        const file = path.join(dir, `foto-${p}.png`);
        fs.writeFileSync(file, png);
        files.push(file);
      }
    }
    // After how many answered imports each kill comes.
    const killAt = Array.from({ length: KILLS }, () => Math.floor(rnd() * files.length * 0.9)).sort((a, b) => a - b);
    const plan = `seed ${SEED}, kills after ${killAt.join(', ')} answered imports`;

    // Each client keeps its connection, as a page's fetches do.
    const agents = new Map(); // server -> its keep-alive agent
    const started = async () => {
      const s = await startServer({ data, port });
      agents.set(s, new http.Agent({ keepAlive: true, maxSockets: CLIENTS }));
      return s;
    };
    let port;
    let server = await started();
    port = server.port;
    let restart = null;
    const answered = new Map(); // file -> album id
    const queue = [...files].reverse();
    let kills = 0;

    const maybeKill = () => {
      if (restart || !killAt.length || answered.size < killAt[0]) return;
      killAt.shift();
      const victim = server;
      restart = (async () => {
        victim.proc.kill('SIGKILL');
        const { signal } = await victim.exited;
        assert.equal(signal, 'SIGKILL');
        kills += 1;
        agents.get(victim).destroy();
        server = await started();
        restart = null;
      })();
    };

    const client = async () => {
      while (answered.size < files.length) {
        const file = queue.pop();
        if (!file) {
          await sleep(20);
          continue;
        }
        const s = server;
        let id = null;
        try {
          const r = await post(s, '/api/open-file', { file }, {}, agents.get(s));
          if (r.status === 200 && typeof r.json?.id === 'string') id = r.json.id;
        } catch { /* cut off by a kill */ }
        if (id) {
          const before = answered.get(file);
          assert.ok(before === undefined || before === id, `${file} answered with two albums (${plan})`);
          answered.set(file, id);
          maybeKill();
        } else {
          queue.push(file);
          await (restart ?? sleep(20));
        }
      }
    };
    try {
      await Promise.all(Array.from({ length: CLIENTS }, client));
      await restart;
    } finally {
      await server.stop('SIGKILL');
      for (const agent of agents.values()) agent.destroy();
    }
    assert.equal(kills, KILLS, plan);

    // A fresh start finds every answered import in the album of its folder.
    const again = await startServer({ data, port });
    try {
      const status = (await again.request({ path: '/api/status' })).json;
      assert.equal(status.photos, files.length, plan);
      assert.equal(status.albums, FOLDERS, plan);
      const albums = new Map();
      for (const id of new Set(answered.values())) {
        const names = new Set();
        let offset = 0;
        let album;
        do {
          album = (await again.request({ path: `/api/albums/${id}?offset=${offset}&limit=200` })).json;
          assert.ok(album?.photos, `album ${id} of answered imports is there (${plan})`);
          for (const p of album.photos) names.add(p.name);
          offset += album.photos.length;
        } while (album.photos.length && offset < album.total);
        albums.set(id, { source: album.source, names });
      }
      for (const [file, id] of answered) {
        const a = albums.get(id);
        assert.equal(a.source, path.dirname(file), plan);
        assert.ok(a.names.has(path.basename(file)), `${file} was answered and is lost (${plan})`);
      }
      for (const a of albums.values()) assert.equal(a.names.size, PER_FOLDER, plan);
    } finally {
      await again.stop();
    }
  });
});
