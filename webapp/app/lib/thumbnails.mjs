// Thumbnails in the desktop's shared cache (the freedesktop thumbnail standard): the same files
// file managers read and write, so a photo browsed there already has its thumbnail here and
// the other way round. $XDG_CACHE_HOME/thumbnails/<size>/<md5 of the file URI>.png, with the
// URI and the file's modification time in PNG text chunks; a thumbnail whose time no longer
// matches is made again. Making one runs the thumbnailer helper on the opened file.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { createHash, randomBytes } from 'node:crypto';
import { spawn } from 'node:child_process';

// Folder name -> the longest side, largest last.
export const SIZES = { normal: 128, large: 256, 'x-large': 512, 'xx-large': 1024 };

const HELPER_TIMEOUT_MS = 30_000;
const NOT_DECODABLE = 3; // the helper's status for an image it cannot read

export class ThumbnailError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// $XDG_CACHE_HOME/thumbnails when that is set to an absolute path, ~/.cache/thumbnails otherwise.
export function thumbnailRoot(env = process.env) {
  const xdg = env.XDG_CACHE_HOME;
  const base = xdg && path.isAbsolute(xdg) ? xdg : path.join(env.HOME || os.homedir(), '.cache');
  return path.join(base, 'thumbnails');
}

// The file: URI of an absolute path, escaped as GLib's g_filename_to_uri escapes it: file
// managers name their thumbnails after that very string, so one byte of difference would
// miss them.
const PATH_SAFE = /[A-Za-z0-9!$&'()*+,\-./:=@_~]/;
export function fileUri(file) {
  let out = 'file://';
  for (const byte of Buffer.from(file, 'utf8')) {
    const c = String.fromCharCode(byte);
    out += byte < 0x80 && PATH_SAFE.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

export const thumbnailName = (uri) => `${createHash('md5').update(uri).digest('hex')}.png`;

// The tEXt chunks of a PNG, as a Map; null when it is no PNG.
export function pngText(buf) {
  if (buf.length < 8 || buf.readUInt32BE(0) !== 0x89504e47 || buf.readUInt32BE(4) !== 0x0d0a1a0a) return null;
  const text = new Map();
  let at = 8;
  while (at + 8 <= buf.length) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString('latin1', at + 4, at + 8);
    const body = at + 8;
    if (body + len > buf.length) break;
    if (type === 'tEXt') {
      const zero = buf.indexOf(0, body);
      if (zero > body && zero < body + len) text.set(buf.toString('latin1', body, zero), buf.toString('latin1', zero + 1, body + len));
    }
    if (type === 'IEND') break;
    at = body + len + 4;
  }
  return text;
}

// The standard's test of a thumbnail against its original: same URI and same modification
// time (whole seconds, as stat gives them).
export function isCurrent(text, uri, mtimeMs) {
  return Boolean(text) && text.get('Thumb::URI') === uri && text.get('Thumb::MTime') === String(Math.floor(mtimeMs / 1000));
}

// A 1 x 1 transparent PNG carrying the given text chunks: what goes into fail/ for an image
// that cannot be decoded, so that it is not tried again while it stays the same.
export function emptyPng(text) {
  const crcTable = emptyPng.table ??= Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const chunk = (type, data) => {
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    let c = 0xffffffff;
    for (const b of td) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    td.copy(out, 4);
    out.writeUInt32BE((c ^ 0xffffffff) >>> 0, 8 + data.length);
    return out;
  };
  const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0]);
  const texts = [...text].map(([k, v]) => chunk('tEXt', Buffer.from(`${k}\0${v}`, 'latin1')));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), ...texts,
    chunk('IDAT', zlib.deflateSync(Buffer.from([0, 0, 0, 0, 0]))), chunk('IEND', Buffer.alloc(0))]);
}

// Writes `body` as `file`, all or nothing: a temporary file beside it (0600), then a rename.
export function writeAtomic(file, body) {
  const temp = tempBeside(file);
  try {
    fs.writeFileSync(temp, body, { mode: 0o600, flag: 'wx' });
    fs.renameSync(temp, file);
  } catch (err) {
    fs.rmSync(temp, { force: true });
    throw err;
  }
}

const tempBeside = (file) => `${file}.${process.pid}-${randomBytes(4).toString('hex')}.tmp`;

export class Thumbnails {
  // `helper`: the thumbnailer program; `app`: this program's name and version, its folder in fail/.
  constructor({ root = thumbnailRoot(), helper, app = 'vellumo', jobs } = {}) {
    this.root = root;
    this.helper = helper;
    this.failDir = path.join(root, 'fail', app);
    this.jobs = jobs ?? Math.max(1, Math.min(4, Math.floor(os.availableParallelism() / 2)));
    this.running = 0;
    this.waiting = []; // newest first: the cells on screen now were asked for last
    this.making = new Map(); // target file -> promise of its making
  }

  // The thumbnail of a photo at one size, made if needed from `fd`, an open descriptor of the
  // very file the photo was imported from: { file, body } of a PNG in the cache. `wanted()` says
  // whether the asker still waits (a cell scrolled past no longer does). Throws ThumbnailError.
  async get(p, folder, fd, wanted = () => true) {
    const uri = fileUri(p.path);
    const name = thumbnailName(uri);
    const target = path.join(this.root, folder, name);
    const cached = readSmall(target);
    if (cached && isCurrent(pngText(cached), uri, p.mtime)) return { file: target, body: cached };
    const failed = readSmall(path.join(this.failDir, name));
    if (failed && isCurrent(pngText(failed), uri, p.mtime)) {
      throw new ThumbnailError('no-thumbnail', 'Di questa foto non si può fare un\'anteprima.');
    }
    // Never of the cache's own files.
    if (p.path.startsWith(this.root + path.sep)) throw new ThumbnailError('no-thumbnail', 'Questo file è una miniatura.');
    if (!this.helper) throw new ThumbnailError('no-thumbnail', 'Le anteprime non si possono fare qui.');
    let job = this.making.get(target);
    if (!job) {
      job = this.#queue(() => this.#make(p, uri, folder, name, fd), wanted).finally(() => this.making.delete(target));
      this.making.set(target, job);
    }
    await job;
    const body = readSmall(target);
    if (!body) throw new ThumbnailError('failed', 'L\'anteprima appena fatta non si legge.');
    return { file: target, body };
  }

  #queue(run, wanted) {
    return new Promise((resolve, reject) => {
      this.waiting.unshift({ run, wanted, resolve, reject });
      this.#next();
    });
  }

  #next() {
    while (this.running < this.jobs && this.waiting.length) {
      const job = this.waiting.shift();
      if (!job.wanted()) {
        job.reject(new ThumbnailError('not-wanted', 'Nessuno aspetta più questa anteprima.'));
        continue;
      }
      this.running += 1;
      job.run().then(job.resolve, job.reject).finally(() => {
        this.running -= 1;
        this.#next();
      });
    }
  }

  async #make(p, uri, folder, name, fd) {
    const dir = path.join(this.root, folder);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const target = path.join(dir, name);
    const temp = tempBeside(target);
    const text = [['Thumb::URI', uri], ['Thumb::MTime', String(Math.floor(p.mtime / 1000))], ['Thumb::Size', String(p.size)]];
    if (p.mime) text.push(['Thumb::Mimetype', p.mime]);
    if (p.width && p.height) text.push(['Thumb::Image::Width', String(p.width)], ['Thumb::Image::Height', String(p.height)]);
    text.push(['Software', 'Vellumo']);
    const status = await runHelper(this.helper, [String(SIZES[folder]), temp, ...text.flat()], fd);
    if (status.code === 0) {
      try {
        fs.renameSync(temp, target);
        return;
      } catch (err) {
        fs.rmSync(temp, { force: true });
        throw err;
      }
    }
    fs.rmSync(temp, { force: true });
    if (status.code === NOT_DECODABLE) {
      // As a file manager does: remembered per program, so a better one still tries.
      fs.mkdirSync(this.failDir, { recursive: true, mode: 0o700 });
      writeAtomic(path.join(this.failDir, name), emptyPng(new Map(text)));
      throw new ThumbnailError('no-thumbnail', 'Di questa foto non si può fare un\'anteprima.');
    }
    throw new ThumbnailError('failed', `Anteprima non riuscita: ${status.error}`);
  }
}

// A cache file's bytes (a regular file, not followed through a link, at most 8 MiB), or null.
function readSmall(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
    const st = fs.fstatSync(fd);
    if (!st.isFile() || st.size > 8 * 1024 * 1024) return null;
    const buf = Buffer.alloc(st.size);
    let got = 0;
    while (got < buf.length) {
      const n = fs.readSync(fd, buf, got, buf.length - got, got);
      if (n === 0) break;
      got += n;
    }
    return buf.subarray(0, got);
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Runs the helper with the photo's descriptor as its standard input: { code, error }.
function runHelper(helper, args, fd) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(helper, args, { stdio: [fd, 'ignore', 'pipe'] });
    } catch (err) {
      resolve({ code: -1, error: err.message });
      return;
    }
    let error = '';
    child.stderr.on('data', (d) => { if (error.length < 2000) error += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), HELPER_TIMEOUT_MS);
    child.on('error', (err) => { clearTimeout(timer); resolve({ code: -1, error: err.message }); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? -1, error: (error.trim() || signal) ?? `status ${code}` });
    });
  });
}
