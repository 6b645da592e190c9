"""Start-up of Vellumo as the user sees it, and beside WebKitGTK's own MiniBrowser.

Scenarios (runs alternate within each):
  answering  The server is already answering (this script's, on 127.0.0.1:4860, serving a page of
             the size of an album list; the bundled runtime is a stub that leaves at once).
             Vellumo beside MiniBrowser, both at 1440×900 (MiniBrowser opens at 1024×768 whatever
             it is told, so its window is resized the moment it maps).
  empty      The real bundled server starting cold on an empty catalogue.
  10k        The real bundled server starting cold on a generated catalogue of 10,000 photos
             (webapp/bench/catalogue.mjs), 52 albums.
  scroll     That catalogue, with its album of 5,000 photos made of real 12-megapixel JPEG files
             (hard links to a few generated ones, without an EXIF preview): Vellumo opens the album,
             the window is scrolled to the end with Page Down, and the process tree's memory is read.

What is measured, from exec (monotonic clock):
  load       The page's load event. Answering: the page posts it to this script's server; with
             the real server: WebKit's load-finished, from Vellumo's probe (VELLUMO_DRAW_PROBE=1).
  draw       Vellumo only: the web view's first draw after the home page's load committed (probe).
  shown      The home page's content on screen: the window's pixels are read from the X server
             continuously (XGetImage, every few ms); the first picture that differs from the final
             one (read after the settle time) in at most 0.1% of its pixels is the content. For
             Vellumo the time is that of the probe's last draw before that picture was read; for
             MiniBrowser (no probe) the time the picture was read.
  PSS        Of the whole process tree (program, web and network processes, the server), from
             /proc/PID/smaps_rollup, with its anonymous part (Pss_Anon), after the settle time.
Each run notes the machine's 1-minute load average. Both programs get a warm home made once
(MiniBrowser's GStreamer registry, Vellumo's saved frame); Vellumo's data folder is fresh each run.

Run under a display and a session bus, with nothing else on port 4860 (bench/startup/run does it all).
"""

import argparse
import http.server
import json
import os
import queue
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import numpy

import xwindow

PORT = 4860
VERSION = "9.9.9-bench"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
SIZE = (1440, 900)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIVE_K = "cinquemila"

# A page of the size of an album list: some text, a grid of tiles, a little script. The tiles have
# a border, not a blurred shadow, as the application's album cards at rest: sixty blurred shadows
# alone take ~0.5 s to paint in software, which would measure the page and not the program.
PAGE = ("""<!doctype html><html lang="it"><head><meta charset="utf-8"><title>Album</title><style>
body{margin:0;font:14px sans-serif;background:#f6f6f4;color:#222}
header{padding:16px 24px;background:#fff;border-bottom:1px solid #ddd;font-size:20px}
main{display:grid;grid-template-columns:repeat(auto-fill,minmax(180px,1fr));gap:16px;padding:24px}
.tile{background:#fff;border-radius:8px;border:1px solid #ddd;padding:12px}
.tile div{height:110px;border-radius:4px;background:linear-gradient(135deg,#8ab,#dca)}
</style></head><body><header>Album</header><main>"""
        + "".join('<div class="tile"><div></div><p>Album %d</p></div>' % i for i in range(60))
        + """</main><script>addEventListener('load',()=>fetch('/api/loaded',{method:'POST'}))</script>
</body></html>""").encode()


# --- the answering server ----------------------------------------------------------------------

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", PORT), Handler)
        self.loaded = queue.Queue()
        self.data = None
        self.answer_from = 0.0  # monotonic time before which the identity probe gets 503


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/api/whoami" and time.monotonic() < self.server.answer_from:
            self.reply(503, b"", "text/plain")
        elif self.path == "/api/whoami":
            self.reply(200, json.dumps({"data": self.server.data, "version": VERSION}).encode(), "application/json")
        elif self.path == "/":
            self.reply(200, PAGE, "text/html; charset=utf-8")
        else:
            self.reply(404, b"", "text/plain")

    def do_POST(self):
        now = time.monotonic()
        if self.path == "/api/loaded":
            self.server.loaded.put(now)
        self.reply(204, b"", "text/plain")


# --- bundles and data --------------------------------------------------------------------------

def link_program(vellumo, root):
    program = os.path.join(root, "bin", "Vellumo")
    os.makedirs(os.path.dirname(program))
    try:
        os.link(vellumo, program)
    except OSError:
        shutil.copy2(vellumo, program)
    return program


def stub_bundle(root, vellumo):
    """The program beside a runtime that leaves at once: the bench's server answers."""
    program = link_program(vellumo, root)
    resources = os.path.join(root, "share", "vellumo")
    os.makedirs(os.path.join(resources, "app"))
    with open(os.path.join(resources, "Info.json"), "w", encoding="utf-8") as f:
        json.dump({"CFBundleShortVersionString": VERSION}, f)
    with open(os.path.join(resources, "app", "server.mjs"), "w", encoding="utf-8") as f:
        f.write("// the benchmark's own server answers\n")
    with open(os.path.join(resources, "node"), "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(resources, "node"), 0o755)
    return program


def real_bundle(root, vellumo):
    """The program beside a copy of the build's resources: the real runtime and web application."""
    built = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(vellumo))), "share", "vellumo")
    if not os.path.isfile(os.path.join(built, "app", "server.mjs")):
        sys.exit("startup_bench: no web application beside %s (build with the web application)" % vellumo)
    program = link_program(vellumo, root)
    resources = os.path.join(root, "share", "vellumo")
    os.makedirs(resources)
    shutil.copytree(os.path.join(built, "app"), os.path.join(resources, "app"), symlinks=True)
    shutil.copy(os.path.join(built, "Info.json"), resources)
    os.symlink(os.path.realpath(os.path.join(built, "node")), os.path.join(resources, "node"))
    # The server's thumbnailer, found beside the resources as in the bundle.
    os.symlink(os.path.join(os.path.dirname(os.path.dirname(built)), "libexec"), os.path.join(root, "libexec"))
    return program


def make_catalogue(folder, node):
    subprocess.run([node, os.path.join(ROOT, "webapp", "bench", "catalogue.mjs"), "10000", "--write", folder],
                   check=True, stdout=sys.stderr)


def make_photos(folder, count=5000, distinct=8):
    """`count` hard links to `distinct` generated 4000×3000 JPEGs of about 2 MB, without an EXIF
    preview (as photos edited or exported elsewhere are): each cell's thumbnail is made from the
    original."""
    from PIL import Image
    os.makedirs(folder)
    rng = numpy.random.default_rng(7)
    y, x = numpy.mgrid[0:3000, 0:4000].astype(numpy.float32)
    sources = []
    for i in range(distinct):
        base = numpy.stack([(x / 4000 * 255 + i * 30) % 256, (y / 3000 * 255) % 256,
                            numpy.full_like(x, (i * 70) % 256)], axis=2)
        noisy = numpy.clip(base + rng.normal(0, 9, base.shape), 0, 255).astype(numpy.uint8)
        path = os.path.join(folder, "source-%d.jpg" % i)
        Image.fromarray(noisy).save(path, quality=88)
        os.utime(path, (1_700_000_000 + i, 1_700_000_000 + i))
        sources.append(path)
    links = []
    for i in range(count):
        path = os.path.join(folder, "foto-%05d.jpg" % i)
        os.link(sources[i % distinct], path)
        links.append(path)
    return links


def point_album_at(catalogue, links):
    """The 5,000 album's photos (the first 5,000 of the catalogue) become the given files."""
    db = sqlite3.connect(catalogue)
    with db:
        for i, path in enumerate(links):
            st = os.stat(path)
            db.execute("UPDATE photos SET path = ?, width = 4000, height = 3000, size = ?, mtime = ?, dev = ?, ino = ?,"
                       " thumb = NULL WHERE id = ?",
                       (path, st.st_size, st.st_mtime_ns // 1_000_000, str(st.st_dev), str(st.st_ino),
                        "ph%08d" % i))
    db.close()
    return os.stat(links[0]).st_size


# --- processes and memory ----------------------------------------------------------------------

def children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, encoding="ascii", errors="replace") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    return children


def tree(pid):
    children = children_map()
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def rollup(pid):
    """(Pss, Pss_Anon) in KiB."""
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid, encoding="ascii") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Pss", "Pss_Anon"):
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values.get("Pss", 0), values.get("Pss_Anon", 0)


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid, encoding="ascii", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return "?"


def tree_memory(pid):
    """(PSS KiB, Pss_Anon KiB, {process name: PSS KiB})"""
    by_name, pss, anon = {}, 0, 0
    for member in tree(pid):
        p, a = rollup(member)
        pss += p
        anon += a
        by_name[comm(member)] = by_name.get(comm(member), 0) + p
    return pss, anon, by_name


def read_chars(pid):
    try:
        with open("/proc/%d/io" % pid, encoding="ascii") as f:
            return int(next(line for line in f if line.startswith("rchar:")).split()[1])
    except (OSError, StopIteration):
        return 0


def thumbnails_made(home):
    """The thumbnails in the home's shared cache: one a cell, once the grid has asked for it."""
    root = os.path.join(home, ".cache", "thumbnails")
    made = set()
    for size in ("normal", "large", "x-large", "xx-large"):
        try:
            made.update(name for name in os.listdir(os.path.join(root, size)) if name.endswith(".png"))
        except OSError:
            pass
    return len(made)


def load_average():
    with open("/proc/loadavg", encoding="ascii") as f:
        return float(f.read().split()[0])


def environment(home, data_home, extra=()):
    env = dict(os.environ)
    env.pop("VL_DATA", None)
    env.update(HOME=home, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), NO_AT_BRIDGE="1", GDK_BACKEND="x11",
               VELLUMO_DRAW_PROBE="1")
    env.update(extra)
    for folder in (data_home, env["XDG_CONFIG_HOME"], env["XDG_CACHE_HOME"]):
        os.makedirs(folder, exist_ok=True)
    return env


# --- the window, watched ------------------------------------------------------------------------

class Watcher(threading.Thread):
    """Finds the process's window as it maps (and resizes it then, if asked), then reads its pixels
    without pause, keeping each picture that differs from the one before."""

    def __init__(self, pid, resize_to=None):
        super().__init__(daemon=True)
        self.pid, self.resize_to = pid, resize_to
        self.stop = threading.Event()
        self.window = None
        self.mapped = None
        self.frames = []  # (read from, read until, small picture, (width, height))
        self.grabs = 0

    def run(self):
        display = xwindow.Display()
        try:
            while not self.stop.is_set() and self.window is None:
                self.window = display.window_of(self.pid)
                if self.window is None:
                    time.sleep(0.002)
            if self.window is None:
                return
            self.mapped = time.monotonic()
            if self.resize_to:
                display.resize(self.window, *self.resize_to)
            last = None
            while not self.stop.is_set():
                before = time.monotonic()
                got = display.pixels(self.window)
                after = time.monotonic()
                self.grabs += 1
                if got is None:
                    time.sleep(0.002)
                    continue
                data, width, height, stride = got
                crc = zlib.crc32(data)
                if crc == last:
                    continue
                last = crc
                pixels = numpy.frombuffer(data, dtype=numpy.uint8).reshape(height, stride // 4, 4)[:, :width, :3]
                self.frames.append((before, after, pixels[::3, ::3].astype(numpy.int16), (width, height)))
        finally:
            display.close()

    def size(self):
        return self.frames[-1][3] if self.frames else None

    def shown(self, after_time=0.0, tolerance=0.001):
        """(read from, read until) of the first picture, read after `after_time`, that matches the
        final one in all but `tolerance` of its pixels; None without pictures."""
        if not self.frames:
            return None
        final = self.frames[-1]
        previous_until = None
        for before, after, small, size in self.frames:
            if after >= after_time and size == final[3]:
                differing = numpy.mean(numpy.any(numpy.abs(small - final[2]) > 12, axis=2))
                if differing <= tolerance:
                    return (previous_until if previous_until is not None else before), after
            previous_until = after
        return None


def probe_marks(path):
    marks = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("vellumo-probe "):
                    parts = line.rstrip("\n").split(" ", 3)
                    if len(parts) >= 3 and parts[2].isdigit():
                        marks.append((parts[1], int(parts[2]) / 1e6, parts[3] if len(parts) > 3 else ""))
    except OSError:
        pass
    return marks


def first(marks, name, after=0.0, detail=None):
    for event, t, text in marks:
        if event == name and t >= after and (detail is None or text.startswith(detail)):
            return t
    return None


# --- one run ------------------------------------------------------------------------------------

class Run:
    """Starts a program, watches its window, and ends it (SIGTERM) when left."""

    def __init__(self, command, env, work, resize_to=None):
        self.command, self.env, self.resize_to = command, env, resize_to
        self.stderr_path = os.path.join(work, "stderr-%d.txt" % time.monotonic_ns())
        self.load = load_average()

    def __enter__(self):
        self.err = open(self.stderr_path, "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(self.command, env=self.env, stdout=subprocess.DEVNULL, stderr=self.err,
                                        stdin=subprocess.DEVNULL)
        self.watcher = Watcher(self.process.pid, self.resize_to)
        self.watcher.start()
        return self

    def alive_or_fail(self):
        if self.process.poll() is not None:
            raise RuntimeError("%s ended with status %d" % (self.command[0], self.process.returncode))

    def marks(self):
        return probe_marks(self.stderr_path)

    def wait_mark(self, name, detail=None, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            t = first(self.marks(), name, self.started, detail)
            if t is not None:
                return t
            self.alive_or_fail()
            if time.monotonic() > deadline:
                raise RuntimeError("no %s mark within %d s" % (name, timeout))
            time.sleep(0.02)

    def settle(self, seconds, since):
        """Until the window has shown a new picture after `since` (the load) and then none for
        `seconds`; at most 30 s."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            frames = self.watcher.frames
            last = frames[-1][1] if frames else None
            if last is not None and last > since and time.monotonic() - last >= seconds:
                return
            self.alive_or_fail()
            time.sleep(0.05)

    def finish(self, commit_mark=None):
        """Stops watching; the figures of the window: {"shown", "draw", "size"} in seconds from exec."""
        self.watcher.stop.set()
        self.watcher.join(5)
        marks = self.marks()
        figures = {"size": self.watcher.size(), "mapped": self.watcher.mapped and self.watcher.mapped - self.started}
        if os.environ.get("VELLUMO_BENCH_TIMELINE"):
            final = self.watcher.frames[-1][2] if self.watcher.frames else None
            events = [(t, "%s %s" % (e, d)) for e, t, d in marks]
            for before, after, small, size in self.watcher.frames:
                same = small.shape == final.shape and numpy.mean(numpy.any(numpy.abs(small - final) > 12, axis=2))
                events.append((after, "picture %dx%d read %.1f ms, differs from final %.3f" % (
                    size[0], size[1], (after - before) * 1000, same if same is not False else 1.0)))
            for t, text in sorted(events):
                print("    %8.1f ms  %s" % ((t - self.started) * 1000, text), file=sys.stderr)
        committed = first(marks, "load-committed", self.started, commit_mark) if commit_mark else None
        mapped = first(marks, "map", self.started)
        if mapped is not None:
            figures["mapped"] = mapped - self.started
        shown = self.watcher.shown(committed or 0.0)
        if shown:
            read_from, read_until = shown
            draws = [t for event, t, _ in marks if event == "draw" and t <= read_until and t >= (committed or 0)]
            figures["shown"] = (draws[-1] if draws and draws[-1] >= read_from - 0.001 else read_until) - self.started
        if committed:
            figures["committed"] = committed - self.started
            draw = first(marks, "draw", committed)
            figures["draw"] = draw and draw - self.started
            finished = first(marks, "load-finished", committed)
            figures["load"] = finished and finished - self.started
            request = first(marks, "load-request", self.started)
            figures["request"] = request and request - self.started
        return figures

    def __exit__(self, *exc):
        self.watcher.stop.set()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.err.close()
        self.watcher.join(5)


# --- scenarios ----------------------------------------------------------------------------------

def ms(value):
    return "%7.0f" % (value * 1000) if value is not None else "      –"


def print_run(scenario, name, run, figures, memory, extra=""):
    pss, anon, by_name = memory
    print("%-9s %-11s run %2d  load avg %5.1f  map %s  request %s  commit %s  load %s  draw %s  shown %s ms  "
          "PSS %6.1f MiB (anon %6.1f)  window %s%s  [%s]" % (
              scenario, name, run, figures["load_avg"], ms(figures.get("mapped")), ms(figures.get("request")), ms(figures.get("committed")),
              ms(figures.get("load")), ms(figures.get("draw")), ms(figures.get("shown")), pss / 1024, anon / 1024,
              "%d×%d" % figures["size"] if figures.get("size") else "?", extra,
              ", ".join("%s %.0f" % (n, k / 1024) for n, k in sorted(by_name.items(), key=lambda i: -i[1]))),
          flush=True)


def warm_up(command, env, work, server=None):
    """One untimed start, so the home has what a second launch finds (caches, the GStreamer
    registry, a saved frame)."""
    with Run(command, env, work) as run:
        if server is not None:
            server.loaded.get(timeout=60)
        else:
            run.wait_mark("load-finished")
        time.sleep(1.0)


def answering(args, work, programs, results):
    server = Server()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        homes = {name: os.path.join(work, "home-answering-" + name) for name in programs}
        data_homes = {name: os.path.join(homes[name], ".local", "share") for name in programs}
        server.data = os.path.join(data_homes["Vellumo"], "Vellumo")
        for name, (command, resize_to) in programs.items():
            warm_up(command, environment(homes[name], data_homes[name], args.env), work, server)
        for run_number in range(1, args.runs + 1):
            for name, (command, resize_to) in programs.items():
                while not server.loaded.empty():
                    server.loaded.get()
                env = environment(homes[name], data_homes[name], args.env)
                server.answer_from = time.monotonic() + args.answer_after
                with Run(command, env, work, resize_to) as run:
                    loaded = server.loaded.get(timeout=60)
                    run.settle(args.settle, loaded)
                    figures = run.finish(commit_mark="http://127.0.0.1:%d/" % PORT if name == "Vellumo" else None)
                    figures["load"] = loaded - run.started  # the page's own load event, for both
                    figures["load_avg"] = run.load
                    memory = tree_memory(run.process.pid)
                results.setdefault(("answering", name), []).append((figures, memory))
                print_run("answering", name, run_number, figures, memory)
    finally:
        server.shutdown()
        server.server_close()


def cold(args, work, program, scenario, catalogue):
    rows = []
    home = os.path.join(work, "home-" + scenario)
    for run_number in range(0, args.runs + 1):  # run 0 warms the home up
        data_home = os.path.join(work, "data-%s-%d" % (scenario, run_number))
        if catalogue:
            os.makedirs(os.path.join(data_home, "Vellumo"))
            shutil.copy(catalogue, os.path.join(data_home, "Vellumo", "catalogue.db"))
        env = environment(home, data_home, args.env)
        with Run([program], env, work) as run:
            run.settle(args.settle, run.wait_mark("load-finished", timeout=60))
            figures = run.finish(commit_mark="http://127.0.0.1:%d/" % PORT)
            figures["load_avg"] = run.load
            memory = tree_memory(run.process.pid)
        shutil.rmtree(data_home, ignore_errors=True)
        if run_number == 0:
            continue
        rows.append((figures, memory))
        print_run(scenario, "Vellumo", run_number, figures, memory)
    return rows


def memory_available_kib():
    with open("/proc/meminfo", encoding="ascii") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("MemAvailable:"))


def scroll(args, work, program, catalogue, photo_size):
    rows = []
    # Never more than the cap given, nor than half of what the machine has free now.
    cap_kib = min(args.scroll_memory_cap * 1024 * 1024, memory_available_kib() // 2)
    home = os.path.join(work, "home-scroll")
    album = "http://127.0.0.1:%d/?p=%s" % (PORT, FIVE_K)
    for run_number in range(1, args.scroll_runs + 1):
        data_home = os.path.join(work, "data-scroll-%d" % run_number)
        # Each run makes its thumbnails afresh, as the first look at an album does.
        shutil.rmtree(os.path.join(home, ".cache", "thumbnails"), ignore_errors=True)
        os.makedirs(os.path.join(data_home, "Vellumo"))
        shutil.copy(catalogue, os.path.join(data_home, "Vellumo", "catalogue.db"))
        env = environment(home, data_home, args.env)
        with Run([program, "vellumo://album/" + FIVE_K], env, work) as run:
            run.settle(1.0, run.wait_mark("load-finished", timeout=60))
            opened = run.finish(commit_mark=album)
            server = next((p for p in tree(run.process.pid) if comm(p) == "node"), None)
            if server is None:
                raise RuntimeError("no server process under Vellumo")
            display = xwindow.Display()
            try:
                window = display.window_of(run.process.pid)
            finally:
                display.close()
            subprocess.run(["xdotool", "mousemove", "--window", str(window), "400", "600"], check=False)
            subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=False)
            # A page at a time, as a person reading through would: each row comes into view, so
            # each lazy image is asked for. Done when every cell's image has come (an original
            # read by the server, or a thumbnail made for it), or when nothing more comes for
            # 20 s (End is pressed once before giving up).
            start_chars, t0 = read_chars(server), time.monotonic()

            def cells_done():
                return max((read_chars(server) - start_chars) // photo_size, thumbnails_made(home))

            best, still, ended, capped = 0, time.monotonic(), False, False
            deadline = t0 + args.scroll_timeout
            while time.monotonic() < deadline:
                subprocess.run(["xdotool", "key", "Page_Down"], check=False)
                time.sleep(0.2)
                fetched = cells_done()
                if fetched >= 5000:
                    break
                # The machine is shared: past the cap the figure is "more than the cap".
                if tree_memory(run.process.pid)[0] > cap_kib:
                    capped = True
                    break
                if fetched > best:
                    best, still = fetched, time.monotonic()
                elif time.monotonic() - still > 10 and not ended:
                    subprocess.run(["xdotool", "key", "End"], check=False)
                    ended = True
                elif time.monotonic() - still > 20:
                    break
            scrolled = time.monotonic() - t0
            time.sleep(args.settle)
            fetched = cells_done()
            memory = tree_memory(run.process.pid)
            run.alive_or_fail()
            figures = {"load_avg": run.load, "size": opened.get("size"), "shown": opened.get("shown"),
                       "load": opened.get("load"), "fetched": fetched, "scrolled": scrolled, "capped": capped}
        shutil.rmtree(data_home, ignore_errors=True)
        rows.append((figures, memory))
        print_run("scroll", "Vellumo", run_number, figures, memory,
                  "  cells with their image %d in %.1f s of scrolling%s" % (
                      fetched, scrolled, ", stopped at the memory cap" if capped else ""))
    return rows


# --- the table ----------------------------------------------------------------------------------

def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None, None, None
    return statistics.median(values), min(values), max(values)


def cell(values, scale=1000.0, unit=""):
    median, low, high = spread(values)
    if median is None:
        return "–"
    return "%.0f%s (%.0f–%.0f)" % (median * scale, unit, low * scale, high * scale)


def table(results):
    print()
    print("Medians (min–max) of each scenario's runs; times in ms from exec, memory in MiB.")
    header = ("scenario", "program", "runs", "load avg", "window mapped", "page asked", "load event", "first draw", "content shown",
              "shown−load", "tree PSS", "Pss_Anon")
    rows = [header]
    for (scenario, name), entries in results.items():
        figs = [f for f, _ in entries]
        mem = [m for _, m in entries]
        rows.append((scenario, name, str(len(entries)), cell([f["load_avg"] for f in figs], 1, ""),
                     cell([f.get("mapped") for f in figs]), cell([f.get("request") for f in figs]),
                     cell([f.get("load") for f in figs]), cell([f.get("draw") for f in figs]),
                     cell([f.get("shown") for f in figs]),
                     cell([f["shown"] - f["load"] if f.get("shown") is not None and f.get("load") is not None
                           else None for f in figs]),
                     cell([m[0] for m in mem], 1 / 1024), cell([m[1] for m in mem], 1 / 1024)))
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for r in rows:
        print("  ".join(value.ljust(widths[i]) for i, value in enumerate(r)))

    def median_of(key, field):
        entries = results.get(key)
        if not entries:
            return None
        if field == "pss":
            return statistics.median(m[0] for _, m in entries)
        values = [f.get(field) for f, _ in entries if f.get(field) is not None]
        return statistics.median(values) if values else None

    print()
    print("Goals:")

    def goal(text, value, limit, fmt):
        if value is None:
            print("  %-58s  –  (not measured)" % text)
        else:
            print("  %-58s  %s  %s" % (text, fmt % value, "met" if value <= limit else "missed"))

    goal("exec → content shown, 10,000 photos, real server ≤ 1.0 s", median_of(("10k", "Vellumo"), "shown"), 1.0,
         "%.2f s")
    goal("exec → content shown, empty catalogue, real server ≤ 0.6 s", median_of(("empty", "Vellumo"), "shown"), 0.6,
         "%.2f s")
    for scenario in ("answering", "empty", "10k"):
        entries = results.get((scenario, "Vellumo"))
        if entries:
            gaps = [f["draw"] - f["load"] for f, _ in entries if f.get("draw") is not None and f.get("load") is not None]
            if gaps:
                goal("first draw after the load event ≤ 50 ms (%s)" % scenario, statistics.median(gaps) * 1000, 50,
                     "%.0f ms")
    vt, mt = median_of(("answering", "Vellumo"), "shown"), median_of(("answering", "MiniBrowser"), "shown")
    goal("server answering: content shown ≤ 0.8× MiniBrowser", vt / mt if vt and mt else None, 0.8, "%.2f×")
    vl, ml = median_of(("answering", "Vellumo"), "load"), median_of(("answering", "MiniBrowser"), "load")
    goal("server answering: load event ≤ 0.8× MiniBrowser", vl / ml if vl and ml else None, 0.8, "%.2f×")
    vp, mp = median_of(("answering", "Vellumo"), "pss"), median_of(("answering", "MiniBrowser"), "pss")
    goal("server answering: tree PSS ≤ 0.9× MiniBrowser", vp / mp if vp and mp else None, 0.9, "%.2f×")
    sp = median_of(("scroll", "Vellumo"), "pss")
    capped = any(f.get("capped") for f, _ in results.get(("scroll", "Vellumo"), []))
    goal("tree PSS after scrolling 5,000 photos ≤ 1.0 GB", sp * 1024 / 1e9 if sp else None, 1.0,
         "%.2f GB" + (" (stopped at the memory cap: more than this)" if capped else ""))
    if results.get(("scroll", "Vellumo")):
        print("  (scroll: cells with their image per run: %s)" % ", ".join(
            str(f["fetched"]) + (" (memory cap reached)" if f.get("capped") else "")
            for f, _ in results[("scroll", "Vellumo")]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vellumo", default=os.path.join(ROOT, "build", "bundle", "bin", "Vellumo"))
    parser.add_argument("--minibrowser", default=MINIBROWSER)
    parser.add_argument("--scenarios", default="answering,empty,10k,scroll",
                        help="comma-separated: answering, empty, 10k, scroll")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--scroll-runs", type=int, default=3,
                        help="runs of the scroll scenario (each scrolls until every cell has its image, up to --scroll-timeout)")
    parser.add_argument("--scroll-timeout", type=float, default=300, help="seconds of scrolling at most")
    parser.add_argument("--answer-after", type=float, default=0.0,
                        help="answering: seconds after exec before the identity probe is answered (503 until then)")
    parser.add_argument("--scroll-memory-cap", type=float, default=4.0,
                        help="GiB of tree PSS at which scrolling stops (at most half the memory available)")
    parser.add_argument("--settle", type=float, default=1.0,
                        help="seconds without a change of the window before it and memory are read")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment for the programs (e.g. VELLUMO_HARDWARE_ACCELERATION=always)")
    args = parser.parse_args()
    args.env = dict(item.split("=", 1) for item in args.env)
    scenarios = [s.strip() for s in args.scenarios.split(",") if s.strip()]
    if not os.environ.get("DISPLAY"):
        sys.exit("startup_bench: no DISPLAY; run it through bench/startup/run")
    vellumo = os.path.abspath(args.vellumo)

    work = tempfile.mkdtemp(prefix="vellumo-startup-bench-")
    results = {}
    try:
        print("Vellumo %s, MiniBrowser %s, %d CPUs" % (vellumo, args.minibrowser, os.cpu_count()), flush=True)
        if "answering" in scenarios:
            programs = {"Vellumo": ([stub_bundle(os.path.join(work, "stub"), vellumo)], None),
                        "MiniBrowser": ([args.minibrowser, "http://127.0.0.1:%d/" % PORT], SIZE)}
            answering(args, work, programs, results)
        if {"empty", "10k", "scroll"} & set(scenarios):
            program = real_bundle(os.path.join(work, "real"), vellumo)
            node = os.path.join(os.path.dirname(os.path.dirname(program)), "share", "vellumo", "node")
            if "empty" in scenarios:
                results[("empty", "Vellumo")] = cold(args, work, program, "empty", None)
            if {"10k", "scroll"} & set(scenarios):
                catalogue = os.path.join(work, "catalogue", "catalogue.db")
                make_catalogue(os.path.dirname(catalogue), node)
                if "10k" in scenarios:
                    results[("10k", "Vellumo")] = cold(args, work, program, "10k", catalogue)
                if "scroll" in scenarios:
                    print("making 5,000 photo files…", file=sys.stderr, flush=True)
                    size = point_album_at(catalogue, make_photos(os.path.join(work, "photos")))
                    results[("scroll", "Vellumo")] = scroll(args, work, program, catalogue, size)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    table(results)


if __name__ == "__main__":
    main()
