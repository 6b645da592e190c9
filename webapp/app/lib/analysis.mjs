// Background analysis of imported photos by vudazuva: each process takes a batch of paths and
// its lines are taken as they come (one JSON object per path, matched by "file"). The work
// list is the catalogue itself, the photos without a result, read a batch at a time; several
// processes run at once, as many as the machine's cores allow.
import fs from 'node:fs';
import os from 'node:os';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { cleanRecord } from './records.mjs';

const BATCH_PATHS = 64;
const BATCH_ARG_BYTES = 128 * 1024;
// vudazuva runs its two networks on two threads and decodes on a third: one process for each
// three cores kept the machine busiest.
const CORES_PER_PROCESS = 3;

// setpriv (util-linux) gives the tool a parent-death signal, so that it ends with a server
// killed by SIGKILL.
const SETPRIV = '/usr/bin/setpriv';
const withDeathSignal = fs.existsSync(SETPRIV);

export function defaultProcesses() {
  const env = Number(process.env.VL_ANALYSIS_PROCESSES);
  if (Number.isInteger(env) && env > 0) return env;
  return Math.max(1, Math.floor(os.availableParallelism() / CORES_PER_PROCESS));
}

export class Analyzer {
  constructor({ exe, catalogue, processes = defaultProcesses() }) {
    this.exe = exe;
    this.catalogue = catalogue;
    this.slots = processes;
    this.runs = new Set(); // { child, paths: Map path -> photo id }
    this.inFlight = new Set(); // photo ids some run has yet to answer
    this.stopped = false;
    this.failed = null; // why the tool could not be started, once it could not
    this.done = 0; // results taken since the analyser last had nothing to do
  }

  // True when the tool is there to be run.
  available() {
    if (!this.exe || this.failed || this.catalogue.readOnly) return false;
    try {
      fs.accessSync(this.exe, fs.constants.X_OK);
      return fs.statSync(this.exe).isFile();
    } catch {
      return false;
    }
  }

  // 'queued' or 'running' for a photo without a result, while the tool is there.
  stateOf(id) {
    if (this.inFlight.has(id)) return 'running';
    return this.available() ? 'queued' : null;
  }

  // How many photos wait for a result.
  pending() {
    if (!this.available()) return 0;
    return Math.max(0, this.catalogue.photoCount() - this.catalogue.analysedCount());
  }

  // { done, total } of the work under way, for the pages.
  progress() {
    const pending = this.pending();
    if (pending === 0) this.done = 0;
    return { done: this.done, total: this.done + pending };
  }

  // New photos are waiting: start runs for them.
  wake() {
    while (!this.stopped && this.runs.size < this.slots && this.available() && this.#start()) { /* one more run */ }
  }

  stop() {
    this.stopped = true;
    for (const run of this.runs) run.child.kill('SIGTERM');
  }

  #nextBatch() {
    const batch = new Map();
    let bytes = 0;
    for (const id of this.catalogue.unanalysed(BATCH_PATHS + this.inFlight.size)) {
      if (batch.size >= BATCH_PATHS || bytes >= BATCH_ARG_BYTES) break;
      if (this.inFlight.has(id)) continue;
      const p = this.catalogue.photo(id);
      if (!p || batch.has(p.path)) continue;
      batch.set(p.path, id);
      bytes += Buffer.byteLength(p.path) + 1;
    }
    return batch;
  }

  #start() {
    const batch = this.#nextBatch();
    if (batch.size === 0) return false;
    const order = [...batch.keys()];
    const [cmd, args] = withDeathSignal ? [SETPRIV, ['--pdeathsig', 'KILL', '--', this.exe, ...order]] : [this.exe, order];
    let child;
    try {
      child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    } catch (err) {
      this.#cannotStart(err);
      return false;
    }
    const run = { child, paths: batch };
    this.runs.add(run);
    for (const id of batch.values()) this.inFlight.add(id);
    let started = true;
    child.on('error', (err) => {
      started = false;
      this.#cannotStart(err);
    });
    const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
    lines.on('line', (line) => this.#take(run, line));
    child.on('close', (code, signal) => {
      this.runs.delete(run);
      for (const id of run.paths.values()) this.inFlight.delete(id);
      if (started) this.#finish(order, run, code, signal);
      this.wake();
    });
    return true;
  }

  #cannotStart(err) {
    this.failed = err.message;
    // Its photos stay without a result and are offered again at the next start.
    console.error(`analysis: cannot run ${this.exe}: ${err.message}`);
  }

  #take(run, line) {
    let rec;
    try {
      rec = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof rec?.file !== 'string') return;
    const id = run.paths.get(rec.file);
    if (!id) return;
    run.paths.delete(rec.file);
    this.inFlight.delete(id);
    this.#record(id, cleanRecord(rec));
  }

  #finish(order, run, code, signal) {
    const left = order.filter((p) => run.paths.has(p));
    if (left.length === 0 || this.stopped) return;
    if (code !== 0 || signal !== null) {
      // Lines come in argument order, so the first path without one is the image the tool died
      // on: it gets an error, and the rest are taken up by the next run.
      this.#record(run.paths.get(left[0]), { error: `vudazuva si è interrotto (${signal ?? `uscita ${code}`})`, at: Date.now() });
    } else {
      for (const p of left) this.#record(run.paths.get(p), { error: 'vudazuva non ha dato un risultato', at: Date.now() });
    }
  }

  #record(id, an) {
    try {
      this.catalogue.commit([{ t: 'analysis', photo: id, an }]);
      this.done += 1;
    } catch (err) {
      console.error(`analysis: cannot save the result for ${id}: ${err.message}`);
    }
  }
}
