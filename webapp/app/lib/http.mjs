// Small HTTP helpers: JSON replies, bounded JSON bodies.

export const MAX_BODY_BYTES = 64 * 1024;

export class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const SECURITY_HEADERS = {
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cross-Origin-Resource-Policy': 'same-origin',
};

export const PAGE_HEADERS = {
  ...SECURITY_HEADERS,
  'Content-Security-Policy':
    "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'; " +
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  'X-Frame-Options': 'DENY',
};

// whoami's answer: the data folder, and the product's version when it is known.
export function whoamiBody(data, version) {
  const body = { data };
  if (typeof version === 'string') body.version = version;
  return body;
}

export function sendJson(res, status, body, extra = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    ...SECURITY_HEADERS,
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    ...extra,
  });
  res.end(res.req.method === 'HEAD' ? undefined : text);
}

export function sendError(res, err, more = {}) {
  const extra = err.status === 413 ? { Connection: 'close' } : {};
  sendJson(res, err.status, { error: err.message, code: err.code, ...more }, extra);
  if (err.status === 413) {
    // Stop taking the rest of an oversized body once the answer is out.
    res.on('finish', () => res.req.socket.destroy());
  }
}

// The request body parsed as JSON, at most MAX_BODY_BYTES long.
export function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (declared > MAX_BODY_BYTES) {
      reject(tooLarge());
      return;
    }
    const chunks = [];
    let size = 0;
    let done = false;
    req.on('data', (chunk) => {
      if (done) return;
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        done = true;
        req.pause();
        reject(tooLarge());
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (done) return;
      done = true;
      const text = Buffer.concat(chunks).toString('utf8');
      try {
        resolve(JSON.parse(text));
      } catch {
        reject(new HttpError(400, 'bad-json', 'La richiesta non contiene un documento JSON valido.'));
      }
    });
    req.on('error', (err) => {
      if (done) return;
      done = true;
      reject(err);
    });
  });
}

function tooLarge() {
  return new HttpError(413, 'too-large', `La richiesta supera ${MAX_BODY_BYTES / 1024} KiB.`);
}

// A whole number from the query, within [min, max], or the default.
export function intParam(params, name, def, min, max) {
  const raw = params.get(name);
  if (raw === null || !/^\d{1,9}$/.test(raw)) return def;
  return Math.min(max, Math.max(min, Number(raw)));
}
