// Opens the catalogue of a data folder once, in a worker thread, so that the import of a JSON
// catalogue of an earlier version does not hold up the server; posts the notices it gave.
import { parentPort, workerData } from 'node:worker_threads';
import { Catalogue } from './catalogue.mjs';

const cat = Catalogue.open(workerData.dir);
const { notices } = cat;
cat.close();
parentPort.postMessage(notices);
