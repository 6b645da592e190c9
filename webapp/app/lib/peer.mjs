// Who is at the other end of a loopback connection. Every local user can connect to
// 127.0.0.1, so the server asks the kernel which user owns the client's socket: its row in
// /proc/net/tcp (or tcp6, for an IPv4-mapped client) names it by the two ports.
// Reading those tables walks the kernel's whole connection hash, so the kernel is asked by the
// connection's exact addresses first (sock_diag, through the native helpers); the tables remain
// for where that cannot be asked. Both give the same answers.
import { readFile } from 'node:fs/promises';
import native from './native.mjs';

const TABLES = ['/proc/net/tcp', '/proc/net/tcp6'];
// Established, or closing from the client's side after it sent its request. Rows in
// TIME_WAIT belong to no process (they show uid 0) and may share the ports of a new socket.
const LIVE_STATES = new Set(['01', '04', '05']);
const LIVE = new Set([1, 4, 5]);

let diag = native;

// The uid owning the socket that connects from `peer` (address, port) to `local` (address,
// port), or null when the kernel lists no such connection (it has gone already).
export async function peerUid(peer, local) {
  if (diag) {
    try {
      const uid = askKernel(peer, local);
      if (uid !== undefined) return uid;
    } catch (err) {
      // Netlink refused here (a sandbox, say): the tables from now on.
      console.error(`server: cannot ask the kernel about connections (${err.message}); reading /proc/net/tcp instead`);
      diag = null;
    }
  }
  return readTables(peer, local);
}

// The same question by sock_diag: IPv4 first, then the IPv4-mapped form of an IPv6 socket.
// undefined when the kernel cannot tell.
export function askKernel(peer, local) {
  const near = v4Bytes(peer.address);
  const far = v4Bytes(local.address);
  if (!near || !far || !Number.isInteger(peer.port) || !Number.isInteger(local.port)) return null;
  const mapped = (b) => Buffer.concat([Buffer.alloc(10), Buffer.from([0xff, 0xff]), b]);
  const ask = (a, aPort, b, bPort) => diag.ownerOf(4, a, aPort, b, bPort) ?? diag.ownerOf(6, mapped(a), aPort, mapped(b), bPort);
  const owner = ask(near, peer.port, far, local.port);
  // Without its diag module the kernel answers "no such socket" to everything, our own end of
  // the connection too: then (or when ours has gone as well) the tables tell.
  if (!owner && !ask(far, local.port, near, peer.port)) return undefined;
  return owner && LIVE.has(owner.state) ? owner.uid : null;
}

export const canAskKernel = () => diag !== null;

function v4Bytes(address) {
  const m = /^(?:::ffff:)?(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/i.exec(address ?? '');
  if (!m || m.slice(1).some((b) => Number(b) > 255)) return null;
  return Buffer.from(m.slice(1).map(Number));
}

export async function readTables(peer, local) {
  for (const table of TABLES) {
    const uid = findOwner(await readTable(table), peer, local);
    if (uid !== null) return uid;
  }
  return null;
}

// Reading a table walks the kernel's whole connection hash (milliseconds on a large machine),
// so connections that arrive together share one reading. A reading started after a connection
// was accepted lists it; one already under way may not, so later arrivals wait for the next.
const readings = new Map(); // table -> { table, running, queued }

function readTable(table) {
  let r = readings.get(table);
  if (!r) readings.set(table, (r = { table, running: null, queued: null }));
  if (!r.running) return start(r);
  r.queued ??= r.running.then(() => {
    r.queued = null;
    return start(r);
  });
  return r.queued;
}

function start(r) {
  const reading = load(r.table).finally(() => {
    if (r.running === reading) r.running = null;
  });
  r.running = reading;
  return reading;
}

async function load(table) {
  try {
    return await readFile(table, 'latin1');
  } catch {
    return '';
  }
}

// The client's own row has the client as its local end and the server as its remote end.
export function findOwner(table, peer, local) {
  const near = endpoints(peer);
  const far = endpoints(local);
  if (!near || !far) return null;
  for (const line of table.split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length < 8 || !near.has(f[1]) || !far.has(f[2]) || !LIVE_STATES.has(f[3])) continue;
    const uid = Number(f[7]);
    return Number.isInteger(uid) ? uid : null;
  }
  return null;
}

// The forms one IPv4 end takes in those tables: 32 bits in host (little-endian) order, and
// the same mapped into IPv6 for tcp6.
function endpoints({ address, port }) {
  const v4 = /^(?:::ffff:)?(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/i.exec(address ?? '');
  if (!v4 || !Number.isInteger(port)) return null;
  const hex = v4.slice(1).map((b) => Number(b).toString(16).toUpperCase().padStart(2, '0')).reverse().join('');
  const p = port.toString(16).toUpperCase().padStart(4, '0');
  return new Set([`${hex}:${p}`, `0000000000000000FFFF0000${hex}:${p}`]);
}
