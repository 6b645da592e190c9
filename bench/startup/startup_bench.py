"""Start-up of Vellumo against WebKitGTK's own MiniBrowser, side by side in one run.

For each run: the time from exec to the home page's load event, and the memory of the whole
process tree (PSS of the program and all its descendants, the WebKit web and network processes
among them) once the page has loaded. The server is already answering as this copy's own before
Vellumo starts (a server of this script on 127.0.0.1:4860), so its first probe succeeds; the
bundled runtime is a stub that leaves at once. The page reports its load event to that server,
which takes the time. Runs alternate between the two programs; each run gets fresh HOME and XDG
folders, so both start as on a first launch.

Run under a display and a session bus:
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
    /usr/bin/python3 bench/startup/startup_bench.py --vellumo build/bundle/bin/Vellumo
"""

import argparse
import http.server
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PORT = 4860
VERSION = "9.9.9-bench"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

# A page of the size of an album list: some text, a grid of tiles, a little script.
PAGE = ("""<!doctype html><html lang="it"><head><meta charset="utf-8"><title>Album</title><style>
body{margin:0;font:14px sans-serif;background:#f6f6f4;color:#222}
header{padding:16px 24px;background:#fff;border-bottom:1px solid #ddd;font-size:20px}
main{display:grid;grid-template-columns:repeat(auto-fill,minmax(180px,1fr));gap:16px;padding:24px}
.tile{background:#fff;border-radius:8px;box-shadow:0 1px 3px #0002;padding:12px}
.tile div{height:110px;border-radius:4px;background:linear-gradient(135deg,#8ab,#dca)}
</style></head><body><header>Album</header><main>"""
        + "".join('<div class="tile"><div></div><p>Album %d</p></div>' % i for i in range(60))
        + """</main><script>addEventListener('load',()=>fetch('/api/loaded',{method:'POST'}))</script>
</body></html>""").encode()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", PORT), Handler)
        self.loaded = queue.Queue()
        self.data = None
        self.first_request = {}  # path → monotonic time of its first request in this run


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
        self.server.first_request.setdefault(self.path, time.monotonic())
        if self.path == "/api/whoami":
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


def make_bundle(root, vellumo):
    """A copy of the program's folder whose runtime is a stub: the bench's server answers."""
    resources = os.path.join(root, "share", "vellumo")
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(resources, "app"))
    program = os.path.join(root, "bin", "Vellumo")
    try:
        os.link(vellumo, program)
    except OSError:
        shutil.copy2(vellumo, program)
    with open(os.path.join(resources, "Info.json"), "w", encoding="utf-8") as f:
        json.dump({"CFBundleShortVersionString": VERSION}, f)
    with open(os.path.join(resources, "app", "server.mjs"), "w", encoding="utf-8") as f:
        f.write("// the benchmark's own server answers\n")
    with open(os.path.join(resources, "node"), "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(resources, "node"), 0o755)
    return program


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


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid, encoding="ascii") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid, encoding="ascii", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return "?"


def window_size(pid):
    """The largest visible window of the process, as "W×H": the views' sizes differ, and the
    web process's memory grows with the area it composites."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                         text=True).stdout.split()
    sizes = []
    for window in ids:
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                             text=True).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        if "WIDTH" in values:
            sizes.append((int(values["WIDTH"]) * int(values["HEIGHT"]), "%s×%s" % (values["WIDTH"], values["HEIGHT"])))
    return max(sizes)[1] if sizes else "?"


def environment(home, extra=()):
    env = dict(os.environ)
    env.pop("VL_DATA", None)
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    env.update(extra)
    for folder in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        os.makedirs(env[folder], exist_ok=True)
    return env


def resize_largest_window(pid, width, height):
    """Gives the process's main window the size of Vellumo's, so both web processes composite the
    same area: MiniBrowser ignores every size option and opens at 1024×768."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                         text=True).stdout.split()
    for window in ids:
        subprocess.run(["xdotool", "windowsize", window, str(width), str(height)], check=False)


def run_once(server, command, home, settle, extra_env=(), resize_to=None):
    """(seconds from exec to the load event, PSS of the tree in KiB, {process name: KiB}, window,
    seconds from exec to the page's request). With `resize_to`, the window gets that size once the
    page has loaded, before memory is read."""
    env = environment(home, extra_env)
    server.data = os.path.join(env["XDG_DATA_HOME"], "Vellumo")
    while not server.loaded.empty():
        server.loaded.get()
    server.first_request.clear()
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    try:
        deadline = started + 60
        while True:
            try:
                loaded = server.loaded.get(timeout=0.05)
                break
            except queue.Empty:
                if process.poll() is not None:
                    raise RuntimeError("%s ended with status %d before the page loaded" % (command[0], process.returncode))
                if time.monotonic() > deadline:
                    raise RuntimeError("%s did not load the page within 60 s" % command[0])
        if resize_to:
            resize_largest_window(process.pid, *resize_to)
        time.sleep(settle)  # let the processes settle before their memory is read
        members = tree(process.pid)
        by_name = {}
        for pid in members:
            by_name[comm(pid)] = by_name.get(comm(pid), 0) + pss_kib(pid)
        requested = server.first_request.get("/", loaded) - started
        return loaded - started, sum(by_name.values()), by_name, window_size(process.pid), requested
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--vellumo", default=os.path.join(root, "build", "bundle", "bin", "Vellumo"))
    parser.add_argument("--minibrowser", default=MINIBROWSER)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--settle", type=float, default=1.0, help="seconds after the load before memory is read")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment for both programs, to try WebKit's switches "
                             "(e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1)")
    args = parser.parse_args()
    extra_env = dict(item.split("=", 1) for item in args.env)
    if not os.environ.get("DISPLAY"):
        sys.exit("startup_bench: no DISPLAY; run it under xvfb-run")

    work = tempfile.mkdtemp(prefix="vellumo-bench-")
    try:
        program = make_bundle(os.path.join(work, "bundle"), args.vellumo)
        server = Server()
        threading.Thread(target=server.serve_forever, daemon=True).start()
        minibrowser = [args.minibrowser, "http://127.0.0.1:%d/" % PORT]
        # MiniBrowser twice: as it opens (1024×768), and grown to Vellumo's 1440×900 after the load,
        # since the web process's memory grows with the area it draws.
        commands = {"Vellumo": ([program], None), "MiniBrowser": (minibrowser, None),
                    "MiniBrowser@1440×900": (minibrowser, (1440, 900))}
        results = {name: [] for name in commands}
        for run in range(args.runs):
            for name, (command, resize_to) in commands.items():
                home = os.path.join(work, "home-%s-%d" % (name.replace("@", "-").replace("×", "x"), run))
                seconds, pss, by_name, window, requested = run_once(server, command, home, args.settle, extra_env,
                                                                    resize_to)
                results[name].append((seconds, pss))
                print("run %2d  %-20s  %7.1f ms (page asked at %5.1f ms)  %8.1f MiB  window %-9s (%s)" % (
                    run + 1, name, seconds * 1000, requested * 1000, pss / 1024, window,
                    ", ".join("%s %.1f" % (n, k / 1024) for n, k in sorted(by_name.items(), key=lambda i: -i[1]))),
                    flush=True)
        server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    medians = {name: (statistics.median(s for s, _ in rows), statistics.median(p for _, p in rows))
               for name, rows in results.items()}
    print()
    print("%-20s  %14s  %14s" % ("median of %d" % args.runs, "exec→loaded", "tree PSS"))
    for name, (seconds, pss) in medians.items():
        print("%-20s  %11.1f ms  %10.1f MiB" % (name, seconds * 1000, pss / 1024))
    for baseline in ("MiniBrowser", "MiniBrowser@1440×900"):
        time_ratio = medians["Vellumo"][0] / medians[baseline][0]
        pss_ratio = medians["Vellumo"][1] / medians[baseline][1]
        print("%-20s  %13.2f×  %13.2f×   goal: time ≤ 0.90× (%s), PSS ≤ 1.00× (%s)" % (
            "ratio to " + baseline, time_ratio, pss_ratio,
            "met" if time_ratio <= 0.9 else "missed", "met" if pss_ratio <= 1.0 else "missed"))


if __name__ == "__main__":
    main()
