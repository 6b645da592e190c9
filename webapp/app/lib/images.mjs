// Recognises the image formats the web views can show, by their first bytes (never by the
// file name), and reads the pixel size from the header when it is cheap to find.
import { constants } from 'node:fs';
import { open } from 'node:fs/promises';

// Non-blocking, so that a named pipe cannot hold the open up; it is refused right after.
export const OPEN_FLAGS = constants.O_RDONLY | constants.O_NONBLOCK;

// Enough for a JPEG whose EXIF block (with its embedded thumbnail) comes before the frame header.
const HEAD_BYTES = 256 * 1024;

export const IMAGE_TYPES = {
  jpeg: 'image/jpeg',
  png: 'image/png',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  avif: 'image/avif',
};

export class ImageError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// Opens `file` (an absolute path) and tells what image it is:
// { type, mime, width, height, size, mtimeMs, dev, ino }, width and height possibly null.
// Throws ImageError with a code the API passes on: missing, directory, unreadable, not-an-image.
export async function inspectImage(file) {
  let fh;
  try {
    fh = await open(file, OPEN_FLAGS);
  } catch (err) {
    throw openError(err, file);
  }
  try {
    const st = await fh.stat({ bigint: true });
    if (st.isDirectory()) throw new ImageError('directory', `«${file}» è una cartella, non una foto.`);
    if (!st.isFile()) throw new ImageError('not-an-image', `«${file}» non è un file normale.`);
    const buf = Buffer.alloc(Math.min(HEAD_BYTES, Number(st.size)));
    let got = 0;
    try {
      while (got < buf.length) {
        const { bytesRead } = await fh.read(buf, got, buf.length - got, got);
        if (bytesRead === 0) break;
        got += bytesRead;
      }
    } catch (err) {
      // Reading a directory opened on Linux fails here with EISDIR.
      throw openError(err, file);
    }
    const info = sniff(buf.subarray(0, got));
    if (!info) {
      throw new ImageError('not-an-image',
        `«${file}» non è una foto in un formato che Vellumo sa mostrare (JPEG, PNG, GIF, WebP, BMP, AVIF).`);
    }
    return { ...info, mime: IMAGE_TYPES[info.type], ...fileIdentity(st) };
  } finally {
    await fh.close();
  }
}

// What makes a file the one that was imported, from a stat taken with { bigint: true }:
// inode numbers may not fit a double, so device and inode are kept as decimal text.
export function fileIdentity(st) {
  return { size: Number(st.size), mtimeMs: Number(st.mtimeMs), dev: String(st.dev), ino: String(st.ino) };
}

// True when the stat of an open file shows the very file a photo record was made from. A path
// swapped for a link to another file, or rewritten, is not.
export function isSameFile(st, p) {
  if (!st.isFile()) return false;
  const id = fileIdentity(st);
  return id.dev === p.dev && id.ino === p.ino && id.size === p.size && id.mtimeMs === p.mtime;
}

function openError(err, file) {
  switch (err.code) {
    case 'ENOENT':
    case 'ENOTDIR':
      return new ImageError('missing', `Il file «${file}» non esiste.`);
    case 'EISDIR':
      return new ImageError('directory', `«${file}» è una cartella, non una foto.`);
    case 'EACCES':
    case 'EPERM':
      return new ImageError('unreadable', `Non ho il permesso di leggere «${file}».`);
    default:
      return new ImageError('unreadable', `Non riesco a leggere «${file}» (${err.code || err.message}).`);
  }
}

// { type, width, height } or null when the bytes are not an image of a known type.
export function sniff(b) {
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return { type: 'jpeg', ...jpegSize(b) };
  if (b.length >= 24 && b.readUInt32BE(0) === 0x89504e47 && b.readUInt32BE(4) === 0x0d0a1a0a) {
    return { type: 'png', width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
  }
  if (b.length >= 10 && (b.toString('latin1', 0, 6) === 'GIF87a' || b.toString('latin1', 0, 6) === 'GIF89a')) {
    return { type: 'gif', width: b.readUInt16LE(6), height: b.readUInt16LE(8) };
  }
  if (b.length >= 16 && b.toString('latin1', 0, 4) === 'RIFF' && b.toString('latin1', 8, 12) === 'WEBP') {
    return { type: 'webp', ...webpSize(b) };
  }
  if (b.length >= 26 && b[0] === 0x42 && b[1] === 0x4d && b.readUInt32LE(2) >= 26 && b.readUInt32LE(14) >= 12) {
    const core = b.readUInt32LE(14) === 12;
    const width = core ? b.readUInt16LE(18) : b.readInt32LE(18);
    const height = core ? b.readUInt16LE(20) : Math.abs(b.readInt32LE(22));
    return { type: 'bmp', width, height };
  }
  if (b.length >= 12 && b.toString('latin1', 4, 8) === 'ftyp') {
    const boxEnd = Math.min(b.readUInt32BE(0), b.length);
    for (let at = 8; at + 4 <= boxEnd; at += 4) {
      if (at === 12) continue; // minor version, not a brand
      const brand = b.toString('latin1', at, at + 4);
      if (brand === 'avif' || brand === 'avis') return { type: 'avif', width: null, height: null };
    }
  }
  return null;
}

// Size of the first frame header, swapped when the EXIF orientation turns the picture on its side
// (the web views honour that orientation when they draw it), and where the EXIF block holds a
// small JPEG preview, its place in the file: { offset, length, width, height, orientation }.
function jpegSize(b) {
  let at = 2;
  let exif = null;
  while (at + 4 <= b.length) {
    if (b[at] !== 0xff) break;
    const marker = b[at + 1];
    if (marker === 0xff) { at += 1; continue; }
    if (marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) { at += 2; continue; }
    const len = b.readUInt16BE(at + 2);
    if (len < 2) break;
    const body = at + 4;
    if (!exif && marker === 0xe1 && body + 6 <= b.length && b.toString('latin1', body, body + 6) === 'Exif\0\0') {
      exif = readExif(b, body + 6, Math.min(b.length, at + 2 + len));
    }
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isFrame && body + 5 <= b.length) {
      const height = b.readUInt16BE(body + 1);
      const width = b.readUInt16BE(body + 3);
      const o = exif?.orientation ?? 1;
      const size = o >= 5 && o <= 8 ? { width: height, height: width } : { width, height };
      if (exif?.taken) size.taken = exif.taken;
      return exif?.thumb ? { ...size, thumb: exif.thumb } : size;
    }
    if (marker === 0xda) break; // image data follows; no frame header found before it
    at += 2 + len;
  }
  return { width: null, height: null };
}

// The orientation (IFD0), the time the photo was taken (its Exif IFD) and the preview (IFD1)
// of the TIFF structure in b[start, end).
function readExif(b, start, end) {
  const t = b.subarray(start, end);
  const out = { orientation: 1, thumb: null, taken: null };
  if (t.length < 8) return out;
  const le = t.toString('latin1', 0, 2) === 'II';
  if (!le && t.toString('latin1', 0, 2) !== 'MM') return out;
  const u16 = (o) => (le ? t.readUInt16LE(o) : t.readUInt16BE(o));
  const u32 = (o) => (le ? t.readUInt32LE(o) : t.readUInt32BE(o));
  const entries = (ifd, fn) => {
    if (ifd < 8 || ifd + 2 > t.length) return null;
    const n = u16(ifd);
    for (let i = 0; i < n; i++) {
      const e = ifd + 2 + i * 12;
      if (e + 12 > t.length) return null;
      fn(u16(e), u16(e + 2), e + 8);
    }
    return ifd + 2 + n * 12 + 4 <= t.length ? u32(ifd + 2 + n * 12) : null;
  };
  const value = (type, at) => (type === 3 ? u16(at) : u32(at));
  let exifIfd = null;
  const ifd1 = entries(u32(4), (tag, type, at) => {
    if (tag === 0x0112) out.orientation = u16(at);
    if (tag === 0x8769) exifIfd = u32(at);
  });
  if (exifIfd) {
    entries(exifIfd, (tag, type, at) => {
      // DateTimeOriginal: ASCII "YYYY:MM:DD HH:MM:SS" and its NUL, always kept at an offset.
      if (tag !== 0x9003 || type !== 2) return;
      const count = u32(at - 4);
      const where = count > 4 ? u32(at) : at;
      if (count >= 19 && where + 19 <= t.length) out.taken = exifTime(t.toString('latin1', where, where + 19));
    });
  }
  let offset = null;
  let length = null;
  if (ifd1) {
    entries(ifd1, (tag, type, at) => {
      if (tag === 0x0201) offset = value(type, at);
      if (tag === 0x0202) length = value(type, at);
    });
  }
  if (offset && length && offset + length <= t.length && t[offset] === 0xff && t[offset + 1] === 0xd8) {
    const size = jpegSize(t.subarray(offset, offset + length));
    if (size.width && size.height) {
      out.thumb = { offset: start + offset, length, width: size.width, height: size.height, orientation: out.orientation };
    }
  }
  return out;
}

// An EXIF time as "YYYY-MM-DDTHH:MM:SS" (the camera's wall clock, no time zone), or null for
// the blanks and impossible dates that cameras without a set clock write.
export function exifTime(text) {
  const m = /^(\d{4}):(\d{2}):(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const [y, mo, d, hh, mm, ss] = m.slice(1).map(Number);
  if (y < 1826 || mo < 1 || mo > 12 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return null;
  // A day that does not exist in its month (31 April) is not a time.
  if (new Date(Date.UTC(y, mo - 1, d)).getUTCDate() !== d) return null;
  return `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6]}`;
}

// A time in milliseconds as "YYYY-MM-DDTHH:MM:SS" on this machine's clock, the form of exifTime.
export function localTime(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${
    pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// The preview as a JPEG of its own, told the orientation of the photo it belongs to (it is
// stored unturned and usually without EXIF of its own), so that it is drawn as the photo is.
export function orientedPreview(jpeg, orientation) {
  if (!(orientation >= 2 && orientation <= 8)) return jpeg;
  const tiff = Buffer.from([0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
    0, orientation, 0, 0, 0, 0, 0, 0]);
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([jpeg.subarray(0, 2), head, body, jpeg.subarray(2)]);
}

function webpSize(b) {
  const chunk = b.toString('latin1', 12, 16);
  if (chunk === 'VP8X' && b.length >= 30) {
    return { width: 1 + b.readUIntLE(24, 3), height: 1 + b.readUIntLE(27, 3) };
  }
  if (chunk === 'VP8 ' && b.length >= 30) {
    return { width: b.readUInt16LE(26) & 0x3fff, height: b.readUInt16LE(28) & 0x3fff };
  }
  if (chunk === 'VP8L' && b.length >= 25) {
    const bits = b.readUInt32LE(21);
    return { width: 1 + (bits & 0x3fff), height: 1 + ((bits >> 14) & 0x3fff) };
  }
  return { width: null, height: null };
}
