// Reads every print of the catalogue into the similarity index's row form, in a worker thread
// with a connection of its own, so that the server goes on answering while a large catalogue
// is read. Posts { d, ids, rows, scales } chunks (their one buffer moved, not copied), then { done: true }. The
// server hands each chunk's memory back on workerData.port once copied, and it is used again:
// otherwise chunks would pile up until the server's next garbage collection.
import { parentPort, receiveMessageOnPort, workerData } from 'node:worker_threads';
import { createRequire } from 'node:module';
import { PrintPacker } from './prints.mjs';

const Database = createRequire(import.meta.url)('better-sqlite3');
const db = new Database(workerData.file, { readonly: true, fileMustExist: true });
const spare = [];
const alloc = (bytes) => {
  for (let m; (m = receiveMessageOnPort(workerData.port));) spare.push(m.message);
  const i = spare.findIndex((b) => b.byteLength === bytes);
  if (i < 0) return new ArrayBuffer(bytes);
  const buf = spare.splice(i, 1)[0];
  new Uint8Array(buf).fill(0);
  return buf;
};
const packer = new PrintPacker(workerData.chunkRows,
  (d, ids, rows, scales) => parentPort.postMessage({ d, ids, rows, scales }, [rows.buffer]), alloc);
// One statement: one snapshot of the catalogue, whatever is written meanwhile.
for (const [id, blob] of db.prepare(workerData.sql).raw().iterate(...workerData.range)) packer.add(id, blob);
packer.end();
db.close();
workerData.port.close();
parentPort.postMessage({ done: true });
