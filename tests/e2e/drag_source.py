#!/usr/bin/python3
"""A small window at the top right of the screen that offers the file URIs of its arguments as a
drag source (text/uri-list), as a file manager does; the test drags from it with xdotool."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

uris = sys.argv[1:]
window = Gtk.Window(title="drag-source")
window.set_default_size(200, 200)
window.move(1710, 10)
area = Gtk.EventBox()
area.add(Gtk.Label(label="drag"))
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                     Gdk.DragAction.COPY)
area.connect("drag-data-get", lambda widget, context, data, info, time: data.set_uris(uris))
window.add(area)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
