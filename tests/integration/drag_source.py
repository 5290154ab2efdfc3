#!/usr/bin/python3
"""A small window of the test's own that hands out one address (a file or a
link, as text/uri-list) or one text when dragged with the first button, the
way a file manager or a browser does. It runs as a program of its own, so the
drag between it and the client's window is the X server's, as a user's is.
Appends to FOLDER/state a line "shown X Y WIDTH HEIGHT" once it is on the
screen, then "begun" and "ended" for the drag.

    drag_source.py FOLDER uri|text VALUE
"""

import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main(folder: str, kind: str, value: str) -> None:
    state = os.path.join(folder, "state")

    def tell(line: str) -> None:
        with open(state, "a") as out:
            out.write(line + "\n")

    window = Gtk.Window(type=Gtk.WindowType.POPUP)
    window.move(1500, 700)
    window.set_default_size(120, 120)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="arraste"))
    window.add(box)

    targets = Gtk.TargetList.new([])
    if kind == "uri":
        targets.add_uri_targets(0)
    else:
        targets.add_text_targets(0)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_set_target_list(targets)

    def on_data_get(_widget, _context, selection, _info, _time):
        if kind == "uri":
            selection.set_uris([value])
        else:
            selection.set_text(value, -1)

    def on_map(_widget, _event):
        _, x, y = window.get_window().get_origin()
        tell(f"shown {x} {y} {window.get_window().get_width()} {window.get_window().get_height()}")
        return False

    box.connect("drag-data-get", on_data_get)
    box.connect("drag-begin", lambda *_: tell("begun"))
    box.connect("drag-end", lambda *_: tell("ended"))
    window.connect("map-event", on_map)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main(*sys.argv[1:4])
