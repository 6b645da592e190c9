#!/usr/bin/python3
"""Loads a page in WebKitGTK, the engine of the application's window, waits until the script
expression given is true, and prints every address the page asked for, one JSON list.

  fetches.py URL EXPRESSION [TIMEOUT]

Needs a display (the tests run under Xvfb). Exits 2 when the expression never became true.
"""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, expression = sys.argv[1], sys.argv[2]
timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0

view = WebKit2.WebView()
window = Gtk.OffscreenWindow()
window.set_default_size(1280, 900)
window.add(view)
window.show_all()

asked = []
view.connect("resource-load-started", lambda _view, _resource, request: asked.append(request.get_uri()))
status = {"code": 2}


def checked(source, result):
    try:
        done = source.evaluate_javascript_finish(result).to_boolean()
    except GLib.Error:
        done = False
    if done:
        status["code"] = 0
        Gtk.main_quit()
    else:
        GLib.timeout_add(100, check)


def check():
    view.evaluate_javascript("Boolean(%s)" % expression, -1, None, None, None, checked)
    return False


def give_up():
    Gtk.main_quit()
    return False


view.load_uri(url)
GLib.timeout_add(100, check)
GLib.timeout_add(int(timeout * 1000), give_up)
Gtk.main()
print(json.dumps(asked))
sys.exit(status["code"])
