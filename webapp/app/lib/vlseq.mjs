// The sequence file (.vlseq): a JSON object with an optional "title" and the ordered list
// "photos" of image paths. The format is described in the README.
import path from 'node:path';
import { open } from 'node:fs/promises';
import { OPEN_FLAGS } from './images.mjs';

export const MAX_SEQ_BYTES = 4 * 1024 * 1024;
export const MAX_SEQ_PHOTOS = 20000;

export class SeqError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// Reads and checks a sequence file. Returns { title, photos } with every path absolute and each
// path once, in the file's order; throws SeqError with a message for the page.
export async function readSeq(file) {
  const name = path.basename(file);
  let text;
  let fh;
  try {
    fh = await open(file, OPEN_FLAGS);
    const st = await fh.stat();
    if (st.isDirectory()) throw new SeqError('directory', `«${name}» è una cartella, non una sequenza.`);
    if (!st.isFile()) throw new SeqError('malformed', `«${name}» non è un file normale.`);
    if (st.size > MAX_SEQ_BYTES) throw new SeqError('malformed', `La sequenza «${name}» è troppo grande per essere una sequenza.`);
    text = (await fh.readFile()).toString('utf8');
  } catch (err) {
    if (err instanceof SeqError) throw err;
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') {
      throw new SeqError('missing', `La sequenza «${name}» non esiste (${file}).`);
    }
    if (err.code === 'EISDIR') throw new SeqError('directory', `«${name}» è una cartella, non una sequenza.`);
    throw new SeqError('unreadable', `Non riesco a leggere la sequenza «${name}» (${err.code || err.message}).`);
  } finally {
    await fh?.close();
  }
  return parseSeq(text, file);
}

// The checks on the content, apart from the file system.
export function parseSeq(text, file) {
  const name = path.basename(file);
  const bad = (why) => new SeqError('malformed', `La sequenza «${name}» non è valida: ${why}`);
  let doc;
  try {
    doc = JSON.parse(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
  } catch {
    throw bad('non è un documento JSON.');
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) throw bad('deve essere un oggetto JSON.');
  if ('title' in doc && typeof doc.title !== 'string') throw bad('"title" deve essere un testo.');
  if (!('photos' in doc)) throw bad('manca l\'elenco "photos" delle foto.');
  if (!Array.isArray(doc.photos)) throw bad('"photos" deve essere un elenco di percorsi.');
  if (doc.photos.length === 0) throw bad('l\'elenco "photos" è vuoto.');
  if (doc.photos.length > MAX_SEQ_PHOTOS) throw bad(`l'elenco "photos" supera ${MAX_SEQ_PHOTOS} foto.`);
  const base = path.dirname(file);
  const seen = new Set();
  const photos = [];
  doc.photos.forEach((p, i) => {
    if (typeof p !== 'string' || p.length === 0 || p.includes('\0')) {
      throw bad(`la voce ${i + 1} di "photos" non è un percorso.`);
    }
    const abs = path.resolve(base, p);
    if (!seen.has(abs)) {
      seen.add(abs);
      photos.push(abs);
    }
  });
  const title = (doc.title ?? '').trim() || name.replace(/\.vlseq$/i, '') || 'Sequenza';
  return { title, photos };
}
