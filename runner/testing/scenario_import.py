"""The scenario "import-and-connect" of scenario.py: bringing nodes into the real kivo-desktop, as
far as the program is joined up today, on a virtual display with fresh folders.

A person puts a VLESS link on the X clipboard (xclip) and chooses "Add" and "Clipboard" on the
node page, dismisses the group picker (so the group is "default"), and reads the table (through
its AT-SPI Table interface) and the message; then a clipboard holding only a PNG of a QR code of a
link, an empty clipboard, a file of twenty links picked in the file chooser, and a
"kivo://nodes" link of a second launch, which asks (naming the group and the count) before it
adds or replaces anything, with "No" changing nothing.

Left for when the node tests and the connection are joined to the window: the automatic status
test's "Usable" and "Latency", and curl through the system-proxy port to nginx behind a VLESS
server of tests/peers.

Every wait is bounded and waits for the event itself (an accessible object, a stored row, a
process); every outside program is given a time to answer in, and asked again when it does not.
The table is read only once the database holds what the import stored: the note of an import
comes as the links are decoded, before the rows are written.
"""

import os
import sqlite3
import subprocess
import tempfile
import urllib.parse

import pyatspi
from gi.repository import GLib

import scenario_shell as s

check = None
SHOTS = None


def configure(shots, check_fn):
    global SHOTS, check
    SHOTS, check = shots, check_fn


def link(port, name):
    return ("vless://6f1c3c5e-2b7a-4a1e-9a39-3e5c8f1d2a77@127.0.0.1:%d"
            "?encryption=none&security=none&type=tcp#%s" % (port, name))


# --- outside programs, each bounded ---

def run(*cmd, timeout=10, tries=3, data=None):
    """What `cmd` prints, given `timeout` seconds an attempt: on a busy display an X client may
    hang on its first request, and a second one goes through."""
    for attempt in range(tries):
        try:
            return subprocess.run(cmd, capture_output=True, input=data, timeout=timeout,
                                  check=False).stdout
        except subprocess.TimeoutExpired:
            print("      %s did not answer in %d s (attempt %d)" % (cmd[0], timeout, attempt + 1),
                  flush=True)
    raise s.Timeout("%s to answer (%d attempts)" % (" ".join(cmd[:3]), tries))


def text_of(*cmd, **kw):
    return run(*cmd, **kw).decode("utf-8", "replace")


def shot(name):
    os.makedirs(s.SHOTS, exist_ok=True)
    path = os.path.join(s.SHOTS, name)
    if os.path.exists(path):
        os.remove(path)  # a picture of an earlier run is not this one
    run(s.X11_TOOL, "shot", path, timeout=20)
    if not os.path.exists(path):
        raise s.Timeout("the screenshot " + name)
    print("      screenshot " + path, flush=True)


# --- the X clipboard, held by xclip until the next selection owner takes it ---

_xclip = []


def clipboard(data, target="UTF8_STRING"):
    """Puts `data` (bytes) on the clipboard as `target`; None empties it (a selection owner with
    no text and no picture)."""
    for p in _xclip:
        p.kill()
        p.wait()
    _xclip.clear()
    if data is None:
        data, target = b"", "application/x-empty"
    p = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", target, "-i", "-quiet"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(data)
    p.stdin.close()
    _xclip.append(p)

    def owned():
        try:
            return target in text_of("xclip", "-selection", "clipboard", "-o", "-t", "TARGETS",
                                     timeout=5, tries=1)
        except s.Timeout:
            return False  # asked again on the next poll
    s.wait_for("xclip to own the clipboard", owned)


def qr_png(text):
    png = run("qrencode", "-t", "PNG", "-s", "6", "-o", "-", text)
    if not png.startswith(b"\x89PNG"):
        raise s.Timeout("qrencode to make the picture")
    return png


# --- what the window shows ---

def table_rows(frame):
    """The node table's rows as lists of cell texts, through the Table interface."""
    tables = s.named(frame, "node-table")
    if not tables:
        return None
    table = tables[0].queryTable()
    rows = []
    for r in range(table.nRows):
        row = []
        for c in range(table.nColumns):
            cell = table.getAccessibleAt(r, c)
            row.append(cell.name if cell is not None else "")
        rows.append(row)
    return rows


def labels(frame):
    return [a.name for a in s.walk(frame)
            if a.getRole() == pyatspi.ROLE_LABEL and s.showing(a) and a.name]


def message_shows(frame, text):
    return s.wait_for("the message " + repr(text), lambda: text in labels(frame), timeout=20)


def close_message(frame, text):
    """Closes the note of an import's outcome, which stays until its close button is pressed (and
    holds the notes after it back meanwhile), as a person does before going on."""
    s.click(frame, "snack-close")
    s.wait_for("the message %r to close" % text, lambda: text not in labels(frame))


def top_level(name):
    """The program's windows titled `name`, whatever their role (a file chooser is one of its
    own)."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            found.extend(w for w in app if w is not None and w.name == name)
        except GLib.Error:
            continue
    return found


def dialog(name, timeout=s.WAIT):
    """A dialog of the program by its window title."""
    return s.wait_for("the dialog " + repr(name), lambda: top_level(name), timeout=timeout)[0]


def dismiss(dlg):
    """Closes a dialog as Escape does (the window manager's close)."""
    dlg.queryComponent().grabFocus()
    run("xdotool", "key", "Escape")


def recently_used(path):
    """Lists `path` among the desktop's recently used files, where the file chooser opens."""
    stamp = "2026-01-01T00:00:00Z"
    xbel = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<xbel version="1.0" '
            'xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks" '
            'xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">\n'
            '  <bookmark href="file://%s" added="%s" modified="%s" visited="%s">\n'
            '    <info><metadata owner="http://freedesktop.org">'
            '<mime:mime-type type="text/plain"/><bookmark:applications>'
            '<bookmark:application name="kivo" exec="kivo" modified="%s" count="1"/>'
            '</bookmark:applications></metadata></info>\n'
            '  </bookmark>\n</xbel>\n' % (urllib.parse.quote(path), stamp, stamp, stamp, stamp))
    os.makedirs(os.environ["XDG_DATA_HOME"], exist_ok=True)
    with open(os.path.join(os.environ["XDG_DATA_HOME"], "recently-used.xbel"), "w") as f:
        f.write(xbel)


def choose_file(chooser, name):
    """Opens the file `name` from the chooser's list of recent files with a double click. No key
    is typed: the chooser's location field, opened by a key, meets a GTK fault that fatal
    criticals end the program on."""
    def file_cell():
        for t in s.walk(chooser):
            if t.getRole() != pyatspi.ROLE_TABLE or t.name != "Files":
                continue
            for c in s.walk(t):
                if c.getRole() == pyatspi.ROLE_TABLE_CELL and c.name == name:
                    return c
        return None
    cell = s.wait_for("the file in the chooser", file_cell)
    box = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    run("xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
        str(box.y + box.height // 2), "click", "--repeat", "2", "--delay", "80", "1")


def add_entry(frame, entry):
    s.click(frame, "node-add")
    menu = s.wait_for("the add menu", lambda: [a for f in s.frames("") for a in s.walk(f)
                                               if a.name == entry and s.showing(a)] or
                      s.named(frame, entry))
    action = menu[0].queryAction()
    action.doAction(0)


def db_count(sql):
    path = os.path.join(s.data_dir(), "quarl_database.sqlite")
    try:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
        try:
            return db.execute(sql).fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:
        return None


def stored(count, timeout=60):
    """Waits until the database holds `count` nodes: the import's rows are written after its note
    shows, and the table follows the database."""
    return s.wait_for("%d nodes in the database" % count,
                      lambda: db_count("SELECT count(*) FROM outbound_handlers") == count,
                      timeout=timeout)


def rows_shown(frame, count, timeout=s.WAIT):
    """The table's rows once it shows `count` of them."""
    stored(count)
    return s.wait_for("%d rows" % count,
                      lambda: (lambda rows: len(rows) == count and rows)(table_rows(frame) or []),
                      timeout=timeout)


def content_size():
    """The size of the program's content (its root view), read through the accessibility bus
    alone: no X client that could hang on a busy display."""
    root = s.root_view()
    if root is None:
        return None
    ext = root.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (ext.width, ext.height)


# --- the scenario ---

def import_and_connect():
    s.fresh_folders()
    # The window opens at the size of the screenshots, as a size stored at the last exit makes it:
    # no resizing through X clients.
    s.write_prefs({"welcomeShown": True, "enableDebugLog": True, "windowWidth": 1280,
                   "windowHeight": 720})
    kivo = s.Kivo()
    try:
        frame = s.wait_for("the frame", lambda: s.frames("kivo"), timeout=60)[0]
        s.wait_for("the root view", s.root_view)
        s.wait_for("the window at 1280x720", lambda: content_size() == (1280, 720))
        shot("import-start-1280.png")
        try:
            s.wait_for("the add menu", lambda: s.named(frame, "node-add"), timeout=20)
        except s.Timeout:
            check(False, "the node page has its add menu (log: %s)" % kivo.output()[-2000:])
            return

        # 1-2. A link on the clipboard, the picker dismissed: one row in "default".
        clipboard(link(443, "first").encode())
        add_entry(frame, "node-add-clipboard")
        picker = dialog("Add to Group")
        dismiss(picker)
        rows = rows_shown(frame, 1)
        check(len(rows) == 1 and "first" in rows[0],
              "the table gains one row named after the link (%s)" % rows)
        check(any(c == "VLESS" for c in rows[0]), "its protocol reads VLESS (%s)" % rows[0])
        check(message_shows(frame, "Successfully got 1 node, 0 nodes failed"),
              "the message reads 'Successfully got 1 node, 0 nodes failed'")
        close_message(frame, "Successfully got 1 node, 0 nodes failed")
        in_default = db_count("SELECT count(*) FROM outbound_handler_group_relations "
                              "WHERE group_name = 'default'")
        check(in_default == 1, "the node is in the group 'default' (%s)" % in_default)
        shot("import-clipboard-1280.png")

        # 5. A picture of a QR code only; then an empty clipboard.
        clipboard(qr_png(link(444, "from-qr")), "image/png")
        add_entry(frame, "node-add-clipboard")
        dismiss(dialog("Add to Group"))
        stored(2)
        got = s.wait_for("the row of the QR code",
                         lambda: [r for r in (table_rows(frame) or []) if "from-qr" in r])
        check(bool(got), "a clipboard holding only a PNG of a QR code imports its link")
        check(message_shows(frame, "Successfully got 1 node, 0 nodes failed"),
              "the QR code's link: 'Successfully got 1 node, 0 nodes failed'")
        close_message(frame, "Successfully got 1 node, 0 nodes failed")
        clipboard(None)
        add_entry(frame, "node-add-clipboard")
        check(message_shows(frame, "Failed to get nodes, clipboard is empty"),
              "an empty clipboard gives 'Failed to get nodes, clipboard is empty'")

        # 6. A file of twenty links through the file chooser.
        folder = tempfile.mkdtemp(prefix="kivo_links_")
        path = os.path.join(folder, "links.txt")
        with open(path, "w", encoding="utf-8") as f:
            for i in range(20):
                f.write(link(2000 + i, "file%02d" % i) + "\n")
        recently_used(path)
        add_entry(frame, "node-add-file")
        choose_file(dialog("Select From File"), "links.txt")
        dismiss(dialog("Add to Group"))
        check(message_shows(frame, "Successfully got 20 nodes, 0 nodes failed"),
              "a file of 20 links: 'Successfully got 20 nodes, 0 nodes failed'")
        rows = rows_shown(frame, 22)
        check(len(rows) == 22, "the table holds the 22 nodes")

        # 7. A "nodes" link of a second launch asks first; "No" changes nothing.
        content = "\n".join(link(3000 + i, "web%d" % i) for i in range(3))
        for replace in ("true", "TRUE"):
            url = ("kivo://nodes?content=%s&replace=%s&name=default"
                   % (urllib.parse.quote(content, safe=""), replace))
            try:
                code, _ = s.launch(url)
            except subprocess.TimeoutExpired:
                raise s.Timeout("the second launch to end")
            check(code == 0, "the second launch hands the link over and ends (%d)" % code)
            ask = dialog("Add to Group")
            texts = [a.name for a in s.walk(ask) if a.getRole() == pyatspi.ROLE_LABEL]
            want = ("A link asks to replace the nodes of the group with 3 nodes"
                    if replace == "true" else "A link asks to add 3 nodes to the group")
            check(want in texts and "Default" in texts,
                  "replace=%s asks, naming the group and the count (%s)" % (replace, texts))
            s.click(ask, "node-link-no")
            s.wait_for("the question to close", lambda: not s.frames("Add to Group"))
            rows = table_rows(frame) or []
            check(len(rows) == 22 and not any("web0" in r for r in rows) and
                  db_count("SELECT count(*) FROM outbound_handlers") == 22,
                  "'No' changes nothing (%d rows)" % len(rows))
        log = kivo.output()
        check("web0" not in log and "3000" not in log,
              "the link's content is in no log line")
        shot("import-file-1280.png")
    except s.Timeout as e:
        try:
            shot("import-timeout.png")
        except s.Timeout:
            pass
        check(False, "import-and-connect: %s (exit status %s, log: %s)"
              % (e, kivo.proc.poll(), kivo.output()[-1500:]))
    finally:
        for p in _xclip:
            p.kill()
            p.wait()
        _xclip.clear()
        kivo.stop()
