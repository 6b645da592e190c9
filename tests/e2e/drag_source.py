#!/usr/bin/python3
"""A small window at the top right of the screen that offers the file URIs of its arguments as a
drag source (text/uri-list), as a file manager does; the test drags from it with xdotool. It says
on standard output when the drag begins ("begin"), when its data is asked for ("data"), when the
target takes or refuses the drop where the pointer is ("accepted", "refused") and when it ends
("end")."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = sys.argv[1:]
window = Gtk.Window(title="drag-source")
window.set_default_size(200, 200)
window.move(1710, 10)
area = Gtk.EventBox()
area.add(Gtk.Label(label="drag"))
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                     Gdk.DragAction.COPY)


def tell(what):
    # The test steps the pointer by what the drag has reached, not by guessed pauses.
    print(what, flush=True)


def data_get(widget, context, data, info, time):
    data.set_uris(uris)
    tell("data")


def watch(context):
    # The target's answer to the latest position shows in the action the drag would take.
    state = {"accepted": False}

    def check():
        accepted = bool(context.get_selected_action() & Gdk.DragAction.COPY)
        if accepted != state["accepted"]:
            state["accepted"] = accepted
            tell("accepted" if accepted else "refused")
        return True
    GLib.timeout_add(20, check)


def begin(widget, context):
    tell("begin")
    watch(context)


area.connect("drag-begin", begin)
area.connect("drag-data-get", data_get)
area.connect("drag-end", lambda widget, context: tell("end"))
window.add(area)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
