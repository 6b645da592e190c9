// Server-sent events: what changed in the catalogue, pushed to the open pages so that they
// never have to look again at what they already show.
import { PAGE_HEADERS } from './http.mjs';

// A page that stops reading is dropped rather than buffered without end.
const MAX_BUFFERED = 1024 * 1024;
const HEARTBEAT_MS = 25_000;

export class EventHub {
  constructor() {
    this.clients = new Set();
    this.heartbeat = setInterval(() => this.#write(': \n\n'), HEARTBEAT_MS).unref();
  }

  // Takes over the response of GET /api/events.
  join(req, res) {
    res.writeHead(200, {
      ...PAGE_HEADERS,
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      // Ended at shutdown, the stream then closes its connection too.
      Connection: 'close',
    });
    res.write('retry: 2000\n\n');
    this.clients.add(res);
    res.on('close', () => this.clients.delete(res));
  }

  send(type, data) {
    if (this.clients.size === 0) return;
    this.#write(`event: ${type}\ndata: ${JSON.stringify(data)}\n\n`);
  }

  // Ends every stream (at shutdown, so that no page holds the server up).
  close() {
    clearInterval(this.heartbeat);
    for (const res of this.clients) res.end();
    this.clients.clear();
  }

  #write(text) {
    for (const res of this.clients) {
      if (res.writableLength > MAX_BUFFERED) {
        res.destroy();
        this.clients.delete(res);
      } else {
        res.write(text);
      }
    }
  }
}
