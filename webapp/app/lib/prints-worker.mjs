// Reads every print of the catalogue into the similarity index's row form, in a worker thread
// with a connection of its own, so that the server goes on answering while a large catalogue
// is read. Posts { d, ids, rows } chunks (rows moved, not copied), then { done: true }.
import { parentPort, workerData } from 'node:worker_threads';
import { createRequire } from 'node:module';
import { PrintPacker } from './prints.mjs';

const Database = createRequire(import.meta.url)('better-sqlite3');
const db = new Database(workerData.file, { readonly: true, fileMustExist: true });
const packer = new PrintPacker(workerData.chunkRows, (d, ids, rows) => parentPort.postMessage({ d, ids, rows }, [rows.buffer]));
// One statement: one snapshot of the catalogue, whatever is written meanwhile.
for (const [id, blob] of db.prepare(workerData.sql).raw().iterate(...workerData.range)) packer.add(id, blob);
packer.end();
db.close();
parentPort.postMessage({ done: true });
