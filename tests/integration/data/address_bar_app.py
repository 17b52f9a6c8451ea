#!/usr/bin/python3
# A stand-in browser window for the address-bar test: a search field holding a
# phrase, then the address field. Prints "XID <window id>" once it is shown.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401

address = sys.argv[1] if len(sys.argv) > 1 else "https://User@Docs.Example.ORG:8443/a?b#c"
win = Gtk.Window(title="Velm Test Browser")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
search = Gtk.Entry()
search.set_text("how to bake bread")
url = Gtk.Entry()
url.set_text(address)
box.pack_start(Gtk.Label(label="toolbar"), False, False, 0)
box.pack_start(search, False, False, 0)
box.pack_start(url, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()


def announce():
    print("XID %d" % win.get_window().get_xid(), flush=True)
    return False


GLib.timeout_add(200, announce)
Gtk.main()
