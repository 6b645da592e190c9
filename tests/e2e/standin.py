#!/usr/bin/python3 -IS
"""Stand-in for the web application's runtime: a test bundle's `node` is a copy of this file.

Vellumo executes it directly (its first line names the interpreter), so it sees exactly the
arguments and the environment block Vellumo gave it; a shell in between would tidy them up.
What it answers is set by a JSON file (standin.json beside it, or the file named by
STANDIN_CONFIG for listeners a test starts itself):

  record            folder for events.jsonl: one JSON object a line, appended by every stand-in
  exit_at_once      leave before listening (a runtime that cannot start its server)
  status            HTTP status of every reply (200)
  data              "data" of the identity reply; null means this process's own VL_DATA
  version           "version" of the identity reply; null leaves it out
  first_reply_delay seconds to hold the first identity reply
  ignore_term       keep running on SIGTERM (it is still recorded)
  drop_death_signal clear the parent-death signal Vellumo gave it
  name              label of the events this process records
  pages             {path: HTML text}: pages served in place of the built-in ones
  replies           {path: JSON text}: the answers to POSTs to these paths (others get 204)
  reply_delay       seconds to hold each of those answers
  hang_whoami       take every identity request and never answer it
  trickle           {"mode": "headers" | "body" | "endless", "replies": n, "step": seconds}:
                    the first n identity replies come slowly (a byte each step, the status
                    line and headers or the body) or never end (an endless body, fast)
  crash_after       seconds after the home page is served: the process dies unasked

Only the standard library: it runs with python3 -I -S.
"""

import ctypes
import http.server
import json
import os
import signal
import socket
import sys
import threading
import time

PORT = 4860
PR_SET_PDEATHSIG, PR_GET_PDEATHSIG = 1, 2
HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG_PATH = os.environ.get("STANDIN_CONFIG") or os.path.join(HERE, "standin.json")
with open(CONFIG_PATH, encoding="utf-8") as f:
    CONFIG = json.load(f)

_record_lock = threading.Lock()


def record(event, **fields):
    entry = {"event": event, "name": CONFIG.get("name", "bundled"), "pid": os.getpid(), "t": time.time()}
    entry.update(fields)
    with _record_lock, open(os.path.join(CONFIG["record"], "events.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


# The home page covers the whole view with one colour that no status page uses, and reports
# its load event back, so a test or benchmark knows when it has finished loading.
HOME_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Albums</title>
<style>html,body{margin:0;height:100%;background:#1f7a4d}</style></head>
<body><script>addEventListener('load',()=>fetch('/api/loaded',{method:'POST'}))</script></body></html>"""


def crash_later(delay):
    def crash():
        time.sleep(delay)
        record("exit", reason="crash")
        os._exit(70)

    threading.Thread(target=crash, daemon=True).start()


class Handler(http.server.BaseHTTPRequestHandler):
    replies = 0
    replies_lock = threading.Lock()
    crashing = False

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
        record("request", method="GET", path=self.path)
        status = CONFIG.get("status", 200)
        if status != 200:
            self.reply(status, b"not here", "text/plain")
        elif self.path == "/api/whoami":
            if CONFIG.get("hang_whoami"):
                threading.Event().wait()
            delay = CONFIG.get("first_reply_delay", 0)
            with Handler.replies_lock:
                Handler.replies += 1
                number = Handler.replies
            if delay and number == 1:
                time.sleep(delay)
            identity = {"data": CONFIG.get("data") or os.environ.get("VL_DATA")}
            if CONFIG.get("version") is not None:
                identity["version"] = CONFIG["version"]
            body = json.dumps(identity).encode()
            trickle = CONFIG.get("trickle")
            if trickle and number <= trickle["replies"]:
                self.trickle(body, trickle["mode"], trickle.get("step", 0.1))
            else:
                self.reply(200, body, "application/json")
        elif self.path in CONFIG.get("pages", {}):
            self.reply(200, CONFIG["pages"][self.path].encode(), "text/html; charset=utf-8")
        elif self.path == "/":
            self.reply(200, HOME_PAGE, "text/html; charset=utf-8")
            if CONFIG.get("crash_after") is not None and not Handler.crashing:
                Handler.crashing = True
                crash_later(CONFIG["crash_after"])
        else:
            self.reply(404, b"not here", "text/plain")

    def trickle(self, body, mode, step):
        """The identity reply, slowly or without end; stops when the client has gone."""
        head = ("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"
                + ("" if mode == "endless" else "Content-Length: %d\r\n" % len(body)) + "\r\n").encode()
        record("trickle", mode=mode)
        try:
            if mode == "headers":
                for i in range(len(head)):
                    self.wfile.write(head[i:i + 1])
                    self.wfile.flush()
                    time.sleep(step)
                self.wfile.write(body)
            elif mode == "body":
                self.wfile.write(head)
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(step)
            else:
                self.wfile.write(head + body)
                filler = b" " * 4096
                while True:
                    self.wfile.write(filler)
        except OSError:
            record("trickle cut", mode=mode)
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode(errors="replace") if length else ""
        record("request", method="POST", path=self.path, body=body)
        if self.path in CONFIG.get("replies", {}):
            time.sleep(CONFIG.get("reply_delay", 0))
            self.reply(200, CONFIG["replies"][self.path].encode(), "application/json")
        else:
            self.reply(204, b"", "text/plain")


def raw_environment():
    """The environment block as the process got it, duplicates and all (os.environ keeps one)."""
    with open("/proc/self/environ", "rb") as f:
        return [entry.decode(errors="surrogateescape") for entry in f.read().split(b"\0") if entry]


def watch_sigterm():
    """Takes SIGTERM in a thread of its own, the moment it comes, with its sender."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})  # every later thread inherits it

    def wait():
        while True:
            info = signal.sigwaitinfo({signal.SIGTERM})
            record("signal", signal="SIGTERM", sender=info.si_pid)
            if not CONFIG.get("ignore_term"):
                os._exit(0)

    threading.Thread(target=wait, daemon=True).start()


def death_signal(drop):
    """The signal this process gets when its parent dies (0: none); dropped on request, so that
    every SIGTERM still coming is one the parent sent on purpose."""
    libc = ctypes.CDLL(None, use_errno=True)
    value = ctypes.c_int(0)
    libc.prctl(PR_GET_PDEATHSIG, ctypes.byref(value))
    if drop:
        libc.prctl(PR_SET_PDEATHSIG, 0)
    return value.value


def main():
    watch_sigterm()
    executable, arguments = sys.argv[0], sys.argv[1:]
    record("start", executable=executable, argv=arguments, env=raw_environment(), ppid=os.getppid(),
           death_signal=death_signal(CONFIG.get("drop_death_signal")))
    # Both streams, interleaved, so a test can see that they land in one file in order.
    for stream, line in ((sys.stdout, "standin out 1"), (sys.stderr, "standin err 1"), (sys.stdout, "standin out 2")):
        stream.write(line + "\n")
        stream.flush()

    if CONFIG.get("exit_at_once"):
        record("exit", reason="exit_at_once")
        return 1

    class Server(http.server.ThreadingHTTPServer):
        allow_reuse_address = True
        daemon_threads = True

    try:
        server = Server(("127.0.0.1", PORT), Handler)
    except OSError as error:
        # Like the real server: a taken port ends it at once.
        sys.stderr.write("standin: port %d taken: %s\n" % (PORT, error))
        record("exit", reason="port taken")
        return 1
    record("listening")
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
