"""The scenario "import-and-connect" of scenario.py: bringing nodes into the real kivo-desktop, as
far as the program is joined up today, on a virtual display with fresh folders.

A person puts a VLESS link on the X clipboard (xclip) and chooses "Add" and "Clipboard" on the
node page, dismisses the group picker (so the group is "default"), and reads the table (through
its AT-SPI Table interface) and the message; then a clipboard holding only a PNG of a QR code of a
link, an empty clipboard, a file of twenty links picked in the file chooser, and a
"kivo://nodes" link of a second launch, which asks (naming the group and the count) before it
adds or replaces anything, with "No" changing nothing.

The first link is of tests/peers/vless_server.py (TLS, a certificate of its own, which the link
lets through), in front of the scenario's nginx: the automatic status test after the import marks
the row usable with a latency (its page is nginx's, at "web.test"); in manual mode the row's
selection cell ticks it, Start connects in system-proxy mode, and curl through the HTTP port
fetches nginx's page through the VLESS server. "web.test" stands for 127.0.0.1 in a hosts file of
the scenario's own, bound over /etc/hosts in a mount namespace that only the program (with its
core) and the VLESS server see; without root (or without the core beside the program) those two
steps are reported skipped and the rest runs as before. Last, pictures of the list and of the grid
at 599, 600, 1280 and 1600.

Every wait is bounded and waits for the event itself (an accessible object, a stored row, a
process); every outside program is given a time to answer in, and asked again when it does not.
The table is read only once the database holds what the import stored: the note of an import
comes as the links are decoded, before the rows are written.
"""

import os
import re
import select
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

import pyatspi
from gi.repository import GLib

import scenario_connect
import scenario_journey
import scenario_log
import scenario_shell as s

check = None
SHOTS = None


def configure(shots, check_fn):
    global SHOTS, check
    SHOTS, check = shots, check_fn


UUID = "6f1c3c5e-2b7a-4a1e-9a39-3e5c8f1d2a77"
WIDTHS = (599, 600, 1280, 1600)


def link(port, name, tls=False):
    security = "tls&sni=proxy.test&allowInsecure=1" if tls else "none"
    return ("vless://%s@127.0.0.1:%d?encryption=none&security=%s&type=tcp#%s"
            % (UUID, port, security, name))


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


# --- the node behind which nginx answers ---

class Behind:
    """nginx on a free loopback port and tests/peers/vless_server.py in front of it, both seeing
    "web.test" as 127.0.0.1 through a hosts file of their own; the program is started in the same
    namespace. `why` names what is missing when the machine cannot have them (then nothing
    runs)."""

    def __init__(self):
        self.why = None
        self.nginx = self.proc = None
        self.dir = tempfile.mkdtemp(prefix="kivo_import_peer_")
        if not scenario_connect.assets_built():
            self.why = "the core beside the program is not built (target kivo_core_assets)"
        elif not all(shutil.which(t) for t in ("nginx", "curl", "openssl", "xdotool")):
            self.why = "nginx, curl, openssl or xdotool is not installed (scripts/packages.txt)"
        elif not scenario_log.private_hosts_work():
            self.why = "a mount namespace with a hosts file of its own needs root"
        if self.why:
            return
        self.hosts = scenario_log.hosts_file(self.dir)
        self.web, self.http_port, self.socks_port = scenario_connect.free_ports(3)
        self.nginx = scenario_connect.Nginx(self.web)
        # The speed test that follows the status test is nginx's too: one left failing would mark
        # the node unusable again, in whichever order the two answer.
        with open(os.path.join(self.nginx.dir, "www", "__down"), "wb") as f:
            f.write(os.urandom(256 * 1024))
        os.chmod(os.path.join(self.nginx.dir, "www", "__down"), 0o644)
        cert, key = (os.path.join(self.dir, n) for n in ("proxy.pem", "proxy.key"))
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=proxy.test",
            "-addext", "subjectAltName=DNS:proxy.test", timeout=20)
        server = os.path.join(scenario_connect.SOURCE, "tests", "peers", "vless_server.py")
        self.errors = open(os.path.join(self.dir, "vless.log"), "w+")
        self.proc = subprocess.Popen(
            self.wrap([sys.executable, server, "--listen", "127.0.0.1:0", "--cert", cert,
                       "--key", key, "--uuid", UUID]),
            stdout=subprocess.PIPE, stderr=self.errors, text=True)
        self.port = None
        deadline = time.monotonic() + s.WAIT
        while self.port is None and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1.0)
            if not ready:
                if self.proc.poll() is not None:
                    break
                continue
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith("listening "):
                self.port = int(line.split()[1])
        if self.port is None:
            self.why = "the VLESS server of tests/peers did not start"
            self.stop()

    def wrap(self, cmd):
        return scenario_log.with_hosts(self.hosts, cmd)

    def sessions(self):
        """The VLESS server's finished sessions that carried TCP (command 1), as it reports
        them."""
        self.errors.flush()
        with open(self.errors.name) as f:
            return [l for l in f if l.startswith("vless_server:") and "'command': 1" in l]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=s.WAIT)
        if self.nginx is not None:
            self.nginx.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def cells_of(frame, row):
    """{header: text} of a row of the node table."""
    table = s.named(frame, "node-table")[0].queryTable()
    got = {}
    for c in range(table.nColumns):
        h = table.getColumnHeader(c)
        cell = table.getAccessibleAt(row, c)
        got[(h.name if h is not None else "") or "#%d" % c] = cell.name if cell else ""
    return got


def tested_and_connected(frame, behind, kivo):
    """The automatic status test's marks on the first row; the row ticked, Start, and curl through
    the system-proxy port to nginx behind the VLESS server; then Disconnect."""
    db = os.path.join(s.data_dir(), "quarl_database.sqlite")
    seen = []

    def tested():
        row = scenario_journey.node_row(db)
        if row != (seen or [None])[-1]:
            seen.append(row)
        return row if row and row[0] == 1 and row[1] > 0 else None
    try:
        stored_row = s.wait_for("the automatic test's outcome", tested, timeout=60)
    except s.Timeout:
        stored_row = None

    def marked():
        c = cells_of(frame, 0)
        return c if c.get("Usable") == "\u2714" and c.get("Latency", "").isdigit() else None
    try:
        cells = s.wait_for("the row's marks", marked, timeout=20)
    except s.Timeout:
        cells = cells_of(frame, 0)
    print("      the row: %s" % cells, flush=True)
    check(stored_row is not None and cells.get("Usable") == "\u2714" and
          cells.get("Latency") == str(stored_row[1]),
          "the automatic status test fills Usable and Latency (%r, %r; (ok, ping, selected) "
          "seen: %s)%s" % (cells.get("Usable"), cells.get("Latency"), seen,
                           "" if stored_row else " the program's test lines: %s" % [
                               l[-300:] for l in kivo.output().splitlines()
                               if "get url err" in l or "usable" in l.lower()][-6:]))
    shot("import-tested-1280.png")

    # Manual mode is the fresh folders' default: a click in the selection cell ticks the node.
    check(s.read_prefs().get("proxySelectorMode", 1) == 1, "the selector is in manual mode")
    names = list(cells_of(frame, 0))
    column = names.index("Select") if "Select" in names else len(names) - 1
    scenario_journey.click_cell(0, column)
    try:
        s.wait_for("the node ticked", lambda: (scenario_journey.node_row(db) or (0, 0, 0))[2] == 1,
                   timeout=10)
        ticked = True
    except s.Timeout:
        ticked = False
    check(ticked, "the row's switch ticks the node (%s)" % (scenario_journey.node_row(db),))
    button = "start-close-small"
    s.wait_for("the connect button", lambda: scenario_connect.button_text(button) == "Start")
    scenario_connect.press(button)
    try:
        s.wait_for("connected", lambda: scenario_connect.button_text(button) == "Disconnect",
                   timeout=60)
        connected = True
    except s.Timeout:
        connected = False
    check(connected, "Start connects (the button reads %r)" % scenario_connect.button_text(button))
    before = len(behind.sessions())
    got = subprocess.run(["curl", "-sS", "--max-time", "20", "-x",
                          "http://127.0.0.1:%d" % behind.http_port,
                          "http://web.test:%d/" % behind.web],
                         capture_output=True, text=True, timeout=40,
                         env=scenario_connect.clean_env())
    try:
        s.wait_for("the VLESS server's session", lambda: len(behind.sessions()) > before,
                   timeout=15)
    except s.Timeout:
        pass
    check(got.stdout == scenario_connect.PAGE and len(behind.sessions()) > before,
          "curl through the system-proxy port reaches nginx behind the VLESS server (%r %r, "
          "the server's sessions %d to %d)" % (got.stdout[:80], got.stderr.strip()[-200:], before,
                                              len(behind.sessions())))
    scenario_connect.press(button)
    s.wait_for("disconnected", lambda: scenario_connect.button_text(button) == "Start",
               timeout=60)


def card_count():
    """The grid's cards showing, by their "Usable" metric (one a card)."""
    return sum(1 for w in scenario_connect.windows() for c in s.walk(w)
               if re.fullmatch(r"node-card-\d+-usable", c.name or "") and s.showing(c))


def pictures(frame, win):
    """The list, then the grid, at each width: the group selector a drop-down below 600, chips
    from 600."""
    for view in ("list", "grid"):
        if view == "grid":
            scenario_log.set_width(win, 1280)
            s.click(frame, "node-page-more")
            item = s.wait_for("the view mode entry", lambda: [
                a for f in scenario_connect.windows() for a in s.walk(f)
                if a.name == "node-menu-view-mode"])
            item[0].queryAction().doAction(0)
            # The grid's own sort button shows with the grid only.
            s.wait_for("the grid", lambda: scenario_connect.named("node-grid-sort") and
                       card_count() > 0)
        for width in WIDTHS:
            scenario_log.set_width(win, width)
            if view == "list":
                s.wait_for("the list at %d" % width, lambda: scenario_connect.named("node-table"))
            else:
                s.wait_for("the grid at %d" % width, lambda: card_count() > 0)
            drop = bool(scenario_connect.named("node-group-dropdown"))
            chips = [a.name for w in scenario_connect.windows() for a in s.walk(w)
                     if (a.name or "").startswith("node-group-group-") and s.showing(a)]
            want_drop = width < 600
            try:
                s.wait_for("the group selector at %d" % width,
                           lambda: bool(scenario_connect.named("node-group-dropdown")) == want_drop,
                           timeout=10)
                drop = want_drop
            except s.Timeout:
                pass
            check(drop == want_drop and (want_drop or bool(chips)),
                  "%s at %d: the groups %s (drop-down %s, chips %s)"
                  % (view, width, "in a drop-down" if want_drop else "as chips", drop, chips))
            if view == "list":
                table = scenario_connect.named("node-table")[0].queryTable()
                print("      the list at %d: %d columns %s" % (
                    width, table.nColumns, [table.getColumnHeader(c).name if
                                            table.getColumnHeader(c) else ""
                                            for c in range(table.nColumns)]), flush=True)
            else:
                print("      the grid at %d: %d cards showing" % (width, card_count()),
                      flush=True)
            shot("import-%s-%d.png" % (view, width))
    scenario_log.set_width(win, 1280)


# --- the scenario ---

def import_and_connect():
    s.fresh_folders()
    behind = Behind()
    # The window opens at the size of the screenshots, as a size stored at the last exit makes it.
    prefs = {"welcomeShown": True, "enableDebugLog": True, "windowWidth": 1280,
             "windowHeight": 720}
    env = {"GSETTINGS_BACKEND": "keyfile"}
    if behind.why is None:
        # The machine's default ports may be taken; system-proxy mode needs no root route.
        prefs.update(httpPort=behind.http_port, socksPort=behind.socks_port, inboundMode=1)
        # The status test's page is nginx's, reached through the node.
        env["KIVO_API_USABLE_URL"] = "http://web.test:%d/" % behind.web
        env["KIVO_API_SPEEDTEST_ENDPOINT"] = "http://web.test:%d" % behind.web
        # The country test's exit page too: the public one is off the machine.
        env["KIVO_API_TRACE_URLS"] = "http://web.test:%d/cdn-cgi/trace" % behind.web
    s.write_prefs(prefs)
    kivo = s.Kivo(env=env, wrap=None if behind.why else behind.wrap)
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
        first = link(behind.port, "first", tls=True) if behind.why is None else link(443, "first")
        clipboard(first.encode())
        add_entry(frame, "node-add-clipboard")
        picker = dialog("Add to Group")
        dismiss(picker)
        rows = rows_shown(frame, 1)
        check(len(rows) == 1 and "first" in rows[0],
              "the table gains one row named after the link (%s)" % rows)
        # A node over TLS shows it beside the protocol.
        protocol = "VLESS/TLS" if behind.why is None else "VLESS"
        check(protocol in rows[0], "its protocol reads %s (%s)" % (protocol, rows[0]))
        check(message_shows(frame, "Successfully got 1 node, 0 nodes failed"),
              "the message reads 'Successfully got 1 node, 0 nodes failed'")
        close_message(frame, "Successfully got 1 node, 0 nodes failed")
        in_default = db_count("SELECT count(*) FROM outbound_handler_group_relations "
                              "WHERE group_name = 'default'")
        check(in_default == 1, "the node is in the group 'default' (%s)" % in_default)
        shot("import-clipboard-1280.png")
        win = s.wait_for("the window's id", s.kivo_window)

        # 3-4. The automatic status test; the node ticked, Start, curl through the node.
        if behind.why is None:
            tested_and_connected(frame, behind, kivo)
        else:
            print("      skipped: the status test and the connection: %s" % behind.why,
                  flush=True)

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
        close_message(frame, "Successfully got 20 nodes, 0 nodes failed")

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
        # The links' names and addresses; a bare "3000" may be part of a random id of the core's.
        leaked = re.findall(r"\bweb[0-2]\b|127\.0\.0\.1:300[0-2]\b", log)
        check(not leaked, "the link's content is in no log line (%s)" % leaked[:3])
        shot("import-file-1280.png")

        # 8. The list and the grid at four widths.
        pictures(frame, win)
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
        behind.stop()
