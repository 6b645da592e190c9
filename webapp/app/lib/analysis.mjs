// Background analysis of imported photos by vudazuva: one process for a batch of paths, its
// lines taken as they come (one JSON object per path, matched by "file").
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { decodePrint } from './prints.mjs';

const BATCH_PATHS = 64;
const BATCH_ARG_BYTES = 128 * 1024;

export class Analyzer {
  constructor({ exe, catalogue }) {
    this.exe = exe;
    this.catalogue = catalogue;
    this.queue = []; // photo ids waiting for a batch
    this.waiting = new Set(); // the same ids, for look-ups
    this.running = new Map(); // path -> photo id, for the batch in flight
    this.child = null;
    this.stopped = false;
    this.failed = null; // why the tool could not be started, once it could not
  }

  // True when the tool is there to be run.
  available() {
    if (!this.exe || this.failed) return false;
    try {
      fs.accessSync(this.exe, fs.constants.X_OK);
      return fs.statSync(this.exe).isFile();
    } catch {
      return false;
    }
  }

  // 'queued' or 'running' for a photo the analyser still has to answer, else null.
  stateOf(id) {
    if (this.waiting.has(id)) return 'queued';
    for (const pid of this.running.values()) if (pid === id) return 'running';
    return null;
  }

  // How many photos wait for or are in the batch under way.
  pending() {
    return this.queue.length + this.running.size;
  }

  enqueue(ids) {
    // Without the tool nothing waits: the photos are offered again at the next start.
    if (!this.available()) return;
    for (const id of ids) {
      if (this.waiting.has(id) || this.stateOf(id)) continue;
      this.waiting.add(id);
      this.queue.push(id);
    }
    this.#next();
  }

  // Every photo of the catalogue that has no result yet.
  enqueueUnanalysed() {
    const ids = [];
    for (const p of this.catalogue.photos.values()) if (!p.an) ids.push(p.id);
    this.enqueue(ids);
  }

  stop() {
    this.stopped = true;
    if (this.child) this.child.kill('SIGTERM');
  }

  #next() {
    if (this.child || this.stopped || this.queue.length === 0 || !this.available()) return;
    const batch = new Map();
    let bytes = 0;
    while (this.queue.length > 0 && batch.size < BATCH_PATHS && bytes < BATCH_ARG_BYTES) {
      const id = this.queue.shift();
      this.waiting.delete(id);
      const p = this.catalogue.photos.get(id);
      if (!p || p.an || batch.has(p.path)) continue;
      batch.set(p.path, id);
      bytes += Buffer.byteLength(p.path) + 1;
    }
    if (batch.size === 0) return this.#next();
    this.running = batch;
    const order = [...batch.keys()];
    let child;
    try {
      child = spawn(this.exe, order, { stdio: ['ignore', 'pipe', 'inherit'] });
    } catch (err) {
      return this.#cannotStart(err, order);
    }
    this.child = child;
    let started = true;
    child.on('error', (err) => {
      started = false;
      this.#cannotStart(err, order);
    });
    const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
    lines.on('line', (line) => this.#take(line));
    child.on('close', (code, signal) => {
      this.child = null;
      if (started) this.#finish(order, code, signal);
      this.#next();
    });
  }

  #cannotStart(err, order) {
    this.child = null;
    this.failed = err.message;
    console.error(`analysis: cannot run ${this.exe}: ${err.message}`);
    // Put the batch back: its photos stay unanalysed and are offered again at the next start.
    for (const path of order) this.running.delete(path);
  }

  #take(line) {
    let rec;
    try {
      rec = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof rec?.file !== 'string') return;
    const id = this.running.get(rec.file);
    if (!id) return;
    this.running.delete(rec.file);
    this.#record(id, cleanRecord(rec));
  }

  #finish(order, code, signal) {
    const left = order.filter((p) => this.running.has(p));
    this.running = new Map();
    if (left.length === 0 || this.stopped) return;
    const crashed = code !== 0 || signal !== null;
    if (crashed) {
      // Lines come in argument order, so the first path without one is the image the tool died
      // on: give it an error and offer the rest again.
      this.#record(this.catalogue.byPath.get(left[0]),
        { error: `vudazuva si è interrotto (${signal ?? `uscita ${code}`})`, at: Date.now() });
      this.enqueue(left.slice(1).map((p) => this.catalogue.byPath.get(p)).filter(Boolean));
    } else {
      for (const p of left) {
        this.#record(this.catalogue.byPath.get(p), { error: 'vudazuva non ha dato un risultato', at: Date.now() });
      }
    }
  }

  #record(id, an) {
    if (!id || !this.catalogue.photos.has(id)) return;
    try {
      this.catalogue.commit([{ t: 'analysis', photo: id, an }]);
    } catch (err) {
      console.error(`analysis: cannot save the result for ${id}: ${err.message}`);
    }
  }
}

const finite = (x) => typeof x === 'number' && Number.isFinite(x);
const isBox = (b) => Array.isArray(b) && b.length === 4 && b.every(finite);

// Only the fields and shapes that the pages use, whatever else a line carries.
export function cleanRecord(rec) {
  const an = { labels: {}, faces: [], at: Date.now() };
  if (rec.labels && typeof rec.labels === 'object' && !Array.isArray(rec.labels)) {
    for (const [label, score] of Object.entries(rec.labels)) {
      if (finite(score) && label.length > 0 && label.length <= 200) an.labels[label] = score;
    }
  }
  if (Array.isArray(rec.faces)) an.faces = rec.faces.filter(isBox);
  if (isBox(rec.subject)) an.subject = rec.subject;
  if (typeof rec.print === 'string' && decodePrint(rec.print)) an.print = rec.print;
  if (typeof rec.error === 'string') an.error = rec.error;
  return an;
}
