// The server's native helpers (webapp/native/native.cpp, built with the server), or null where
// they are not built (the application run from its sources): each use has a plain way instead.
import { createRequire } from 'node:module';

let native = null;
try {
  native = createRequire(import.meta.url)('./native.node');
} catch { /* not built */ }

export default native;
