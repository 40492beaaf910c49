"""The scenario "dns": the DNS page of the routing page and the control panel's fake-DNS card of
the real kivo-desktop, on a virtual display, without a core.

  with_display.sh /usr/bin/python3 runner/testing/scenario_dns.py dns [BUILD_DIR]

A server added through the form is stored and shown; " Hijack " is refused, "hijack" is taken
and deleted again, a second "my-dns" is refused as a duplicate; the fake-DNS card shows in TUN
mode and is gone in system-proxy mode. Pictures of the server list at 599, 600, 1280 and 1600
(BUILD_DIR/screenshots/scenario-dns/). One "ok" or "FAIL" line per check; exits 1 when a check
failed, 77 when it cannot run here.
"""

import os
import re
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pyatspi  # noqa: E402

import scenario as sc  # noqa: E402  (reads the name and the build folder from the arguments)
import scenario_shell as sh  # noqa: E402

WIDTHS = (599, 600, 1280, 1600)
RESERVED = "DNS server name \"Hijack\" is reserved"
DUPLICATE = "Duplicate DNS server name"


def servers():
    db = sqlite3.connect(os.path.join(sh.data_dir(), "quarl_database.sqlite"))
    try:
        return [r[0] for r in db.execute("SELECT name FROM dns_servers ORDER BY name")]
    finally:
        db.close()


def single_servers():
    """The names of the single servers in the list's order (the database's)."""
    db = sqlite3.connect(os.path.join(sh.data_dir(), "quarl_database.sqlite"))
    try:
        return [r[0] for r in db.execute(
            "SELECT name FROM dns_servers WHERE dns_server IS NOT NULL ORDER BY rowid")]
    finally:
        db.close()


def anywhere(name):
    """The showing objects named `name` in any window of the program (menus are windows)."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None:
            found += sh.named(app, name)
    return found


def act(name):
    target = sh.wait_for(name, lambda: anywhere(name))[0]
    action = target.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            action.doAction(i)
            return
    action.doAction(0)


def add_server(name, address):
    act("dns-server-add")
    act("dns-server-add-single")
    field = sh.wait_for("the name field", lambda: anywhere("dns-server-name"))[0]
    field.queryEditableText().setTextContents(name)
    anywhere("dns-server-address")[0].queryEditableText().setTextContents(address)
    act("dialog-save")


def shows_text(frame, text):
    """Showing objects that read `text`: by name, or a named control by its description."""
    return [a for a in sh.walk(frame) if sh.showing(a) and (
        a.name == text or text in (a.description or "").split("\n"))]


def cards(frame):
    """The number of server cards built (the grid builds those in view; the list is short)."""
    return len([a for a in sh.walk(frame)
                if re.fullmatch(r"dns-server-\d+", a.name) and sh.showing(a)])


def start():
    kivo = sh.Kivo()
    win = sh.wait_for("the window", sh.kivo_window)
    frame = sh.wait_for("the frame", lambda: sh.frames("kivo"))[0]
    sh.wait_for("the root view", sh.root_view)
    return kivo, win, frame


def dns_page(win, frame):
    sh.resize(win, 1280, 720)
    sh.click(frame, "rail-route")
    sh.wait_for("the routing page", lambda: sh.named(frame, "route-switch"))
    if not sh.named(frame, "route-dns"):
        sh.click(frame, "route-switch")
    sh.click(frame, "route-dns")
    sh.wait_for("the DNS page", lambda: sh.named(frame, "dns-server-add"))
    add_server("my-dns", "127.0.0.1:53")
    sh.wait_for("my-dns stored", lambda: "my-dns" in servers(), timeout=10)
    sh.wait_for("its card", lambda: cards(frame) == len(servers()), timeout=10)
    sc.check(True, "the form adds \"my-dns\" (UDP/TCP, 127.0.0.1:53) and its card shows (%d)"
             % cards(frame))
    add_server(" Hijack ", "127.0.0.1:53")
    said = sh.wait_for("the refusal", lambda: shows_text(frame, RESERVED), timeout=10)
    sc.check(bool(said) and "Hijack" not in servers(), "\" Hijack \" is refused with: " + RESERVED)
    add_server("hijack", "127.0.0.1:53")
    sh.wait_for("hijack stored", lambda: "hijack" in servers(), timeout=10)
    sc.check(True, "\"hijack\" is accepted")
    singles = single_servers()
    card = "dns-server-%d-delete" % singles.index("hijack")
    sh.wait_for("the card of hijack", lambda: sh.named(frame, card), timeout=10)
    sh.click(frame, card)
    sh.wait_for("hijack deleted", lambda: "hijack" not in servers(), timeout=10)
    sc.check(True, "and deleted again from its card")
    add_server("my-dns", "127.0.0.1:53")
    said = sh.wait_for("the duplicate refusal", lambda: shows_text(frame, DUPLICATE), timeout=10)
    sc.check(bool(said) and servers().count("my-dns") == 1,
             "\"my-dns\" again is refused with: " + DUPLICATE)
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("the list at %d" % width, lambda: sh.named(frame, "dns-server-add"))
        sh.shot("dns-servers-%d.png" % width)


def fake_dns_card(win, frame):
    # The control panel stays on screen from 1600 on.
    sh.resize(win, 1600, 900)
    sh.wait_for("the inbound chips", lambda: sh.named(frame, "inbound-tun"))
    sh.click(frame, "inbound-tun")
    sh.wait_for("the fake-DNS card", lambda: sh.named(frame, "fake-dns"), timeout=10)
    sc.check(True, "in TUN mode the control panel shows \"Fake DNS\"")
    sh.shot("control-tun-1600.png")
    sh.click(frame, "inbound-system-proxy")
    sh.wait_for("the card gone", lambda: not sh.named(frame, "fake-dns"), timeout=10)
    sc.check(True, "in system-proxy mode the \"Fake DNS\" card is absent")
    sh.shot("control-system-proxy-1600.png")


def dns():
    sh.fresh_folders()
    sh.write_prefs({"language": 1, "welcomeShown": True})
    kivo, win, frame = start()
    try:
        dns_page(win, frame)
        fake_dns_card(win, frame)
        sh.click(frame, "window-close")
        kivo.wait("closing")
    finally:
        kivo.stop()


def main():
    return sc.standalone("dns", dns)


if __name__ == "__main__":
    sys.exit(main())
