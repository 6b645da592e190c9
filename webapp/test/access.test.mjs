// Who may talk to the server, and which file a photo id may give: against a real second user
// (nobody, through setpriv) and real files swapped under the server.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile, execFileSync } from 'node:child_process';
import net from 'node:net';
import { pathToFileURL } from 'node:url';
import { findOwner } from '../app/lib/peer.mjs';
import { NODE, SERVER, makePng, post, sleep, startServer, tempDir } from './helpers.mjs';

// The server's own copy of the peer check: in the build, its native helpers lie beside it.
const peer = await import(pathToFileURL(path.join(path.dirname(SERVER), 'lib', 'peer.mjs')).href);

const NOBODY = 65534;

// Why this process cannot act as another user, or null when it can.
function noSecondUser() {
  if (process.getuid() !== 0) return 'needs root to act as a second user';
  try {
    execFileSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', 'true'], { stdio: 'pipe' });
    return null;
  } catch (err) {
    return `setpriv cannot change the user here: ${String(err.stderr ?? err.message).trim()}`;
  }
}

// A raw request sent by another user: everything that came back before the server closed.
function requestAs(uid, port, text) {
  const client = `
    const s = require('net').connect(${port}, '127.0.0.1', () => s.write(${JSON.stringify(text)}));
    const got = [];
    s.on('data', (d) => got.push(d));
    s.on('error', (e) => { got.error = e.code; });
    s.on('close', () => process.stdout.write(JSON.stringify({ bytes: Buffer.concat(got).toString('latin1'), error: got.error ?? null })));
    setTimeout(() => s.destroy(), 5000).unref();`;
  return new Promise((resolve, reject) => {
    execFile('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', NODE, '-e', client],
      { timeout: 10_000 }, (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
  });
}

describe('another user of the machine', { skip: noSecondUser() ?? false }, () => {
  let server;
  let photo;
  before(async () => {
    server = await startServer();
    // A photo in a folder only this user may enter.
    const own = tempDir();
    fs.chmodSync(own, 0o700);
    photo = makePng(path.join(own, 'Privato', 'segreta.png'));
  });
  after(() => server.stop());

  test('is cut off before anything it sends is read, and gets nothing back', async () => {
    const { json } = await post(server, '/api/open-file', { file: photo });
    const album = (await server.request({ path: `/api/albums/${json.id}` })).json;
    const photoId = album.photos[0].id;
    // A photo the other user may read itself, which it asks the server to import.
    const shared = makePng(path.join(tempDir(), 'Altrui', 'sua.png'));
    fs.chmodSync(path.dirname(path.dirname(shared)), 0o755);
    const host = `Host: ${server.host}\r\n`;
    const body = JSON.stringify({ file: shared });
    const asks = [
      `GET /api/whoami HTTP/1.1\r\n${host}\r\n`,
      `GET /photo/${photoId} HTTP/1.1\r\n${host}\r\n`,
      `GET /api/albums/${json.id} HTTP/1.1\r\n${host}\r\n`,
      `POST /api/open-file HTTP/1.1\r\n${host}Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`,
    ];
    for (const ask of asks) {
      const r = await requestAs(NOBODY, server.port, ask);
      assert.equal(r.bytes, '', `nothing answered to ${ask.split('\r\n')[0]}`);
    }
    // The import it asked for never happened; this user is still served as before.
    const home = (await server.request({ path: '/api/albums' })).json;
    assert.deepEqual(home.albums.map((a) => a.title), ['Privato']);
    assert.equal((await server.request({ path: `/photo/${photoId}` })).status, 200);
    // Logged once, not once per connection.
    assert.equal(server.output.match(/refused .* of another user \(uid 65534\)/g)?.length, 1);
  });
});

describe('a photo whose file has been swapped', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(() => server.stop());

  const secretBytes = Buffer.from('root:$y$j9T$secret-hash:19000:0:99999:7:::\n');
  const swaps = [
    ['a link to a secret file', (file, secret) => { fs.rmSync(file); fs.symlinkSync(secret, file); }],
    ['a link to a copy of itself', (file) => {
      const copy = `${file}.copia`;
      fs.copyFileSync(file, copy);
      fs.utimesSync(copy, fs.statSync(file).atime, fs.statSync(file).mtime);
      fs.rmSync(file);
      fs.symlinkSync(copy, file);
    }],
    ['its folder a link to another folder', (file, secret) => {
      const dir = path.dirname(file);
      const other = `${dir}-altra`;
      fs.mkdirSync(other);
      fs.copyFileSync(secret, path.join(other, path.basename(file)));
      fs.renameSync(dir, `${dir}-vera`);
      fs.symlinkSync(other, dir);
    }],
    ['another file renamed over it', (file, secret) => {
      fs.copyFileSync(secret, `${file}.new`);
      fs.renameSync(`${file}.new`, file);
    }],
    ['the same file rewritten in place', (file, secret) => fs.writeFileSync(file, fs.readFileSync(secret))],
  ];

  for (const [name, swap] of swaps) {
    test(`gives nothing of the new file when the path became ${name}`, async () => {
      const root = tempDir();
      const secret = path.join(root, 'shadow');
      fs.writeFileSync(secret, secretBytes, { mode: 0o600 });
      const file = makePng(path.join(root, 'Foto', 'lago.png'));
      const { json } = await post(server, '/api/open-file', { file });
      const { id } = (await server.request({ path: `/api/albums/${json.id}` })).json.photos[0];
      assert.equal((await server.request({ path: `/photo/${id}` })).status, 200, 'served before the swap');
      swap(file, secret);
      for (const route of ['photo', 'preview']) {
        const r = await server.request({ path: `/${route}/${id}` });
        assert.deepEqual([r.status, r.json?.code], [404, 'gone'], `${route} after the swap`);
        assert.ok(!r.body.includes('secret-hash'));
      }
    });
  }
});

describe('the owner of a loopback connection', () => {
  // Rows as the kernel writes them: a server on 127.0.0.1:4321 (0x10E1), clients on ports
  // 40000 (0x9C40) and 40001 (0x9C41); the last is a leftover TIME_WAIT row of port 40002.
  const tcp = [
    '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode',
    '   0: 0100007F:10E1 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0',
    '   1: 0100007F:9C40 0100007F:10E1 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1',
    '   2: 0100007F:10E1 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0 20 4 30 10 -1',
    '   3: 0100007F:9C41 0100007F:10E1 05 00000000:00000000 00:00000000 00000000    65534      0 4 1 0 20 4 30 10 -1',
    '   4: 0100007F:9C42 0100007F:10E1 06 00000000:00000000 03:00001000 00000000     0        0 0 3 0',
  ].join('\n');
  const tcp6 = [
    '  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode',
    '   0: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:10E1 01 00000000:00000000 00:00000000 00000000   33        0 5 1 0',
  ].join('\n');
  const server = { address: '127.0.0.1', port: 4321 };
  const cases = [
    ['a client of this user', tcp, 40000, 1000],
    ['a client of another user, half closed after its request', tcp, 40001, 65534],
    ['a port whose only row is in TIME_WAIT', tcp, 40002, null],
    ['a port with no row', tcp, 40009, null],
    ['an IPv6 socket connected to the IPv4 address', tcp6, 40003, 33],
  ];
  for (const [name, table, port, uid] of cases) {
    test(`is found for ${name}`, () => {
      assert.equal(findOwner(table, { address: '127.0.0.1', port }, server), uid);
      assert.equal(findOwner(table, { address: '::ffff:127.0.0.1', port }, server), uid);
    });
  }
  test('is not found towards another port, nor for an address that is not IPv4', () => {
    assert.equal(findOwner(tcp, { address: '127.0.0.1', port: 40000 }, { address: '127.0.0.1', port: 4322 }), null);
    assert.equal(findOwner(tcp, { address: 'nonsense', port: 40000 }, server), null);
  });
});

describe('the owner of a real loopback connection', { skip: noSecondUser() ?? false }, () => {
  // Connections to a listener of this process, each as the server sees it once accepted.
  let listener;
  const accepted = [];
  const arrived = [];
  before(async () => {
    listener = net.createServer({ pauseOnConnect: true }, (s) => {
      accepted.push(s);
      arrived.shift()?.(s);
    });
    await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  });
  after(() => {
    for (const s of accepted) s.destroy();
    listener.close();
  });
  const next = () => new Promise((r) => arrived.push(r));
  const ends = (s) => [{ address: s.remoteAddress, port: s.remotePort }, { address: s.localAddress, port: s.localPort }];
  const own = process.getuid();
  // A client of another user, kept open (or half closed after a line) until the test ends it.
  const otherClient = (uid, halfClose) => {
    const child = execFile('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', NODE, '-e', `
      const s = require('net').connect(${listener.address().port}, '127.0.0.1', () => {
        ${halfClose ? "s.end('GET / HTTP/1.1\\r\\n\\r\\n');" : ''}
      });
      s.on('error', () => {});
      setTimeout(() => process.exit(0), 20000);`]);
    return child;
  };

  const cases = [
    ['a client of this process', async () => {
      const c = net.connect(listener.address().port, '127.0.0.1');
      return { s: await next(), want: own, end: () => c.destroy() };
    }],
    ['an IPv6 socket of this user connected to the IPv4 address', async () => {
      const c = net.connect({ port: listener.address().port, host: '::ffff:127.0.0.1', family: 6 });
      return { s: await next(), want: own, end: () => c.destroy() };
    }],
    ['a client of another user', async () => {
      const child = otherClient(NOBODY, false);
      return { s: await next(), want: NOBODY, end: () => child.kill() };
    }],
    ['a client of another user, half closed after its request', async () => {
      const child = otherClient(NOBODY, true);
      const s = await next();
      await sleep(200); // its FIN has come: the client's socket is in FIN_WAIT2
      return { s, want: NOBODY, end: () => child.kill() };
    }],
    ['a client that has gone (its port left in TIME_WAIT)', async () => {
      const c = net.connect(listener.address().port, '127.0.0.1');
      const s = await next();
      // The client closes first, so the TIME_WAIT (uid 0) row is its own.
      await new Promise((r) => { c.end(); c.on('close', r); s.resume(); s.on('end', () => s.end()); });
      await sleep(100);
      return { s: { remoteAddress: '127.0.0.1', remotePort: c.localPort, localAddress: '127.0.0.1', localPort: listener.address().port }, want: null, end: () => {} };
    }],
  ];
  for (const [name, make] of cases) {
    test(`is the same from the kernel's answer and from /proc/net/tcp for ${name}`, async () => {
      const { s, want, end } = await make();
      try {
        const [p, l] = ends(s);
        assert.equal(await peer.readTables(p, l), want, 'tables');
        if (process.env.VL_SERVER) assert.ok(peer.canAskKernel(), 'the build has the native helpers');
        if (peer.canAskKernel()) {
          assert.equal(peer.askKernel(p, l), want, 'kernel');
          assert.equal(await peer.peerUid(p, l), want, 'peerUid');
        }
      } finally {
        end();
      }
    });
  }

  test('is not found for ports with no connection, nor from the listening socket of the port', async () => {
    const port = listener.address().port;
    const server = { address: '127.0.0.1', port };
    for (const [p, l] of [[{ address: '127.0.0.1', port: 1 }, server], [server, { address: '127.0.0.1', port: 9 }]]) {
      assert.equal(await peer.readTables(p, l), null);
      if (peer.canAskKernel()) assert.ok(peer.askKernel(p, l) == null, `${p.port} -> ${l.port}`);
    }
  });
});

