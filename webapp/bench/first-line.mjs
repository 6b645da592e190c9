// Loaded with --import before the server's own module: tells the benchmark (on fd 3) when Node
// had started and was about to load the script, on the wall clock shared by both processes.
import { writeSync } from 'node:fs';

try {
  writeSync(3, `${performance.timeOrigin + performance.now()}\n`);
} catch { /* not run by the benchmark */ }
