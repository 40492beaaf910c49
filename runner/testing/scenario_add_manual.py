"""The scenario "add-manual" of scenario.py: a node typed into the real kivo-desktop from the node
page's "Add" and "Input Manually", with fresh folders, driven through AT-SPI by the controls'
names: the add dialog opens on "Subscription"; a Trojan node (address, port, password and the TLS
server name) is typed on "Node" and becomes one row of the table; a port of 65536 and a range
2000-1000 keep the dialog open with "Invalid Port"; "Chain Proxy" with one member is refused with
"At least two nodes are required" and with two stored members saves one row; "Edit" on the row,
at 1280 (the dialog) and at 599 (the full page), keeps its latency and speed when its address is
unchanged. A trojan server of Debian's, with a certificate made for the run, is the node's
server. The new node's country test is held at a local exit page until its status and speed are
stored, then fails; the status stays shown and stored. Screenshots of the dialog at 600, 1280
and 1600 and of the full page at 599.

Every wait is bounded and waits for the event itself (an accessible object, a stored row, a
process).

The program runs without G_DEBUG=fatal-criticals, as in the add-wireguard-hysteria scenario:
closing the add dialog while an assistive client is attached logs "gtk_notebook_get_tab_label:
assertion 'list != NULL' failed" (the notebook's page accessibles outlive their pages), which
would end the program before the saved node is read. The criticals the run logged are printed
at the end.
"""

import atexit
import http.server
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import threading

import pyatspi

import scenario_import as si
import scenario_node_editor as ne
import scenario_shell as s
from scenario_connect import free_port

check = None

PASSWORD = "add-manual-secret"
SNI = "trojan.test"


def configure(check_fn):
    global check
    check = check_fn
    ne.configure(check_fn)
    si.configure(s.SHOTS, check_fn)


class UsablePage:
    """The page the node test fetches through the node: any answer makes the node usable. It also
    serves the speed test that follows (its "/__down" path, with bytes: a speed test that failed or
    read nothing, ending after the status test, would mark the node unusable again), so that
    neither test leaves the machine."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/__down"):
                body = b"x" * 65536
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), UsablePage.Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class HeldExitPage:
    """The country test's exit page: it takes the test's connections (through the node and the
    trojan server) and answers none of them until released, then closes them, so the country test
    fails, after the node's status and speed tests have ended, on this machine."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d/cdn-cgi/trace" % self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.held = []
        self.released = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                if self.released:
                    conn.close()
                else:
                    self.held.append(conn)

    def holding(self):
        with self.lock:
            return len(self.held)

    def release(self):
        with self.lock:
            self.released = True
            held, self.held = self.held, []
        for conn in held:
            conn.close()

    def stop(self):
        self.release()
        self.sock.close()


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class TrojanServer:
    """Debian's trojan in server mode on loopback, with a self-signed certificate for SNI."""

    def __init__(self, folder, port):
        self.proc = None
        binary = shutil.which("trojan") or "/usr/bin/trojan"
        if not os.path.exists(binary):
            print("      note: trojan is not installed; the node has no server", flush=True)
            return
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=" + SNI, "-addext", "subjectAltName=DNS:" + SNI, "-keyout", key,
                        "-out", cert], check=True, capture_output=True, timeout=30)
        conf = os.path.join(folder, "trojan.json")
        with open(conf, "w") as f:
            f.write('{"run_type": "server", "local_addr": "127.0.0.1", "local_port": %d,'
                    ' "remote_addr": "127.0.0.1", "remote_port": 9, "password": ["%s"],'
                    ' "log_level": 1, "ssl": {"cert": "%s", "key": "%s", "sni": "%s"}}'
                    % (port, PASSWORD, cert, key, SNI))
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([binary, "-c", conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def output(self):
        if self.proc is None:
            return ""
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=s.WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def db(sql, args=()):
    path = os.path.join(s.data_dir(), "quarl_database.sqlite")
    conn = sqlite3.connect(path, timeout=10)
    try:
        rows = conn.execute(sql, args).fetchall()
        conn.commit()
        return rows
    finally:
        conn.close()


def main_frame():
    return s.wait_for("the frame", lambda: s.frames("kivo"), timeout=60)[0]


def live_tab_selected(label):
    tabs = [a for a in ne.anywhere("add-tabs") if ne.live(a)]
    return bool(tabs) and ne.tab_selected(tabs[-1], label)


def select_tab(index, label):
    tabs = ne.one("add-tabs")
    tabs.querySelection().selectChild(index)
    s.wait_for("the %s tab" % label, lambda: live_tab_selected(label))


def dialog_open():
    return bool([a for a in ne.anywhere("add-tabs") if ne.live(a)])


def error_of(name, message):
    try:
        return s.wait_for("the error of " + name, lambda: [
            a for a in ne.anywhere(name) if ne.live(a) and a.description == message], timeout=10)
    except s.Timeout:
        return []


def shows_text(text, timeout=10):
    def found():
        for app in pyatspi.Registry.getDesktop(0):
            if app is None:
                continue
            try:
                for win in app:
                    if win is not None and any(a.name == text and s.showing(a)
                                               for a in s.walk(win)):
                        return True
            except Exception:
                continue
        return False
    try:
        return s.wait_for(repr(text), found, timeout=timeout)
    except s.Timeout:
        return False


def open_menu_on_row(frame, tag):
    """A right click on the row of `tag`, as a person opens a node's menu."""
    tables = s.named(frame, "node-table")
    table = tables[0].queryTable()
    for r in range(table.nRows):
        cells = [table.getAccessibleAt(r, c) for c in range(table.nColumns)]
        if any(c is not None and c.name == tag for c in cells):
            cell = next(c for c in cells if c is not None and c.name == tag)
            box = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            si.run("xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
                   str(box.y + box.height // 2), "click", "3")
            return
    raise AssertionError("no row %s in %s" % (tag, si.table_rows(frame)))


def add_trojan(frame, port, server, kivo, exit_page):
    trojan_running = server.proc is not None
    si.add_entry(frame, "node-add-manually")
    check(bool(s.wait_for("the Subscription tab", lambda: live_tab_selected("Subscription"))),
          "\"Add\" > \"Input Manually\" opens the add dialog on \"Subscription\"")
    select_tab(0, "Node")
    ne.choose("form/protocol", "Trojan")
    s.wait_for("the Trojan section", lambda: ne.anywhere("form/trojan/password"))
    ne.choose("form/transport/security", "TLS")
    s.wait_for("the TLS section", lambda: present("form/transport/tls/server-name"))
    set_text("form/name", "typed-trojan")
    set_text("form/address", "127.0.0.1")
    set_text("form/trojan/password", PASSWORD)
    # Below the fold the fields do not report themselves as showing: they are looked up as
    # present.
    set_text("form/transport/tls/server-name", SNI)
    # The server's certificate is made for this run: no root the client knows signed it.
    switch_on("form/transport/tls/allow-insecure")
    for bad in ("65536", "2000-1000"):
        ne.type_into("form/port", bad)
        ne.press("dialog-save")
        check(bool(error_of("form/port", "Invalid Port")) and dialog_open(),
              "a port of %s keeps the dialog open with \"Invalid Port\"" % bad)
    set_text("form/port", str(port))
    for name, text in (("form/name", "typed-trojan"), ("form/address", "127.0.0.1"),
                       ("form/trojan/password", PASSWORD),
                       ("form/transport/tls/server-name", SNI)):
        set_text(name, text)
    s.shot("add-manual-node-1280.png")
    ne.press("dialog-save")
    s.wait_for("the dialog to close", lambda: not dialog_open())
    rows = si.rows_shown(frame, 1)
    # The protocol cell names the security after the protocol ("Trojan/TLS").
    check(len(rows) == 1 and "typed-trojan" in rows[0] and
          any(c.split("/")[0] == "Trojan" for c in rows[0]),
          "the table gains one row, protocol \"Trojan\" (%s)" % rows)
    stored = db("SELECT count(*) FROM outbound_handlers")[0][0]
    check(stored == 1, "the database holds the one node (%s)" % stored)
    if trojan_running:
        # The new node's automatic status test, through the node and Debian's trojan server to
        # the test's page; the table marks a usable node with a check mark.
        # Its country test runs beside it; the exit page holds it until the other two tests have
        # ended and then fails it, which must not take the status away.
        try:
            usable = s.wait_for("the node to test usable", lambda: [
                r for r in (si.table_rows(frame) or []) if "typed-trojan" in r and "✔" in r],
                timeout=60)
        except s.Timeout:
            usable = None
        check(bool(usable), "the status test shows \"Usable\" (%s)" % si.table_rows(frame))
        if usable:
            def stored():
                return db("SELECT ok, ping, speed FROM outbound_handlers WHERE config IS NOT NULL")

            def tested():
                got = stored()
                return got if got and got[0][0] == 1 and got[0][1] > 0 and got[0][2] > 0 else None
            try:
                s.wait_for("the status and speed results", tested, timeout=30)
                s.wait_for("the country test at the exit page", exit_page.holding, timeout=30)
            except s.Timeout:
                pass
            held = exit_page.holding()
            exit_page.release()
            check(held > 0, "the country test reached the exit page (%d), held there until the "
                  "node's status and speed were stored, then failed" % held)
            # The failure reaches the table and the database within a second or so of the
            # release; a lost status would show then. Watched for a bounded while: the check is
            # that it never does.
            def lost():
                shown = [r for r in (si.table_rows(frame) or []) if "typed-trojan" in r]
                return (shown and "✔" not in shown[0]) or stored()[0][0] != 1
            try:
                s.wait_for("a lost status", lost, timeout=5)
                kept = False
            except s.Timeout:
                kept = True
            rows = si.table_rows(frame)
            usable = [r for r in (rows or []) if "typed-trojan" in r and "✔" in r]
            check(kept and bool(usable),
                  "the failed country test leaves the status shown and stored (%s, %s)"
                  % (rows, stored()))
        if not usable:
            print("      trojan's log: " + server.output()[-2000:], flush=True)
            print("      the program's log: " + "\n".join(
                l for l in kivo.output().splitlines() if "CRITICAL" not in l)[-4000:], flush=True)



def present(name):
    """The live objects named `name`, shown or not (the entries of a closed menu)."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            for win in app:
                if win is not None:
                    found.extend(a for a in s.walk(win) if a.name == name and ne.live(a))
        except Exception:
            continue
    return found


def activate(acc):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            action.doAction(i)
            return
    action.doAction(0)


def set_text(name, text):
    """Types `text` into the field `name` until a live field holds it: a redraw of the form that
    comes while typing leaves the text in a control that is gone."""
    def typed():
        fields = present(name)
        if not fields:
            return False
        field = fields[-1]
        t = field.queryText()
        if t.getText(0, t.characterCount) == text:
            return True
        field.queryEditableText().setTextContents(text)
        return False
    s.wait_for("%s to hold %r" % (name, text), typed, interval=0.3)


def switch_on(name):
    """Turns the switch `name` on, until a live switch reports it is on."""
    def on():
        switches = present(name)
        if not switches:
            return False
        if switches[-1].getState().contains(pyatspi.STATE_CHECKED):
            return True
        activate(switches[-1])
        return False
    s.wait_for("%s to be on" % name, on, interval=0.5)


def use_existing(position):
    """"Use Existing Node" at the insert button `position`: the first node of the first group."""
    p = "chain/insert/%d" % position
    ne.press(p)
    activate(s.wait_for(p + "/group/0/0", lambda: present(p + "/group/0/0"))[-1])


def add_chain(frame):
    si.add_entry(frame, "node-add-manually")
    s.wait_for("the Subscription tab", lambda: live_tab_selected("Subscription"))
    select_tab(2, "Chain Proxy")
    ne.type_into("chain/name", "typed-chain")
    use_existing(0)
    s.wait_for("the first member", lambda: ne.anywhere("chain/member/0"))
    ne.press("dialog-save")
    check(shows_text("At least two nodes are required") and dialog_open(),
          "one member alone gives \"At least two nodes are required\"")
    use_existing(1)
    s.wait_for("the second member", lambda: ne.anywhere("chain/member/1"))
    s.shot("add-manual-chain-1280.png")
    ne.press("dialog-save")
    s.wait_for("the dialog to close", lambda: not dialog_open())
    rows = si.rows_shown(frame, 2)
    check(any("typed-chain" in r for r in rows), "the chain saves one row (%s)" % rows)


def edit_keeps_results(win, frame, width, tag, save):
    s.resize(win, width, 900)
    open_menu_on_row(frame, tag)
    try:
        entry = s.wait_for("the node's menu", lambda: [a for a in present("node-edit")
                                                       if s.showing(a)], timeout=10)
    except s.Timeout:
        s.shot("add-manual-menu-%d.png" % width)
        raise
    activate(entry[-1])
    s.wait_for("the editor", lambda: ne.anywhere("form/name"))
    s.shot("add-manual-edit-%d.png" % width)
    ne.type_into("form/name", "edited-%d" % width)
    ne.press(save)
    s.wait_for("the edited row", lambda: db(
        "SELECT count(*) FROM outbound_handlers WHERE ping = 123")[0][0] == 1 and
        "edited-%d" % width in str(si.table_rows(frame)), timeout=20)
    ping, speed = db("SELECT ping, speed FROM outbound_handlers WHERE ping != 0 OR speed != 0")[0]
    check((ping, speed) == (123, 4.5),
          "\"Edit\" at %d with the address unchanged keeps latency and speed (%s, %s)"
          % (width, ping, speed))


def criticals(kivo):
    for line in kivo.output().splitlines():
        if "CRITICAL" in line:
            print("      note: the program logged " + line.strip(), flush=True)


def add_manual():
    s.fresh_folders()
    folder = tempfile.mkdtemp(prefix="kivo_trojan_")
    atexit.register(shutil.rmtree, folder, True)
    port = free_port()
    server = TrojanServer(folder, port)
    page = UsablePage()
    # A check that ends the scenario early still stops both servers.
    atexit.register(page.stop)
    atexit.register(server.stop)
    if server.proc is not None:
        s.wait_for("trojan to listen", lambda: listening(port) or server.proc.poll() is not None)
        check(server.proc.poll() is None, "Debian's trojan server runs on port %d" % port)
    s.write_prefs({"welcomeShown": True, "windowWidth": 1280, "windowHeight": 900,
                   "enableDebugLog": True})
    exit_page = HeldExitPage()
    atexit.register(exit_page.stop)
    kivo = s.Kivo(env={"G_DEBUG": "", "KIVO_API_USABLE_URL": page.url,
                       "KIVO_API_SPEEDTEST_ENDPOINT": page.url.rstrip("/"),
                       "KIVO_API_TRACE_URLS": exit_page.url})
    try:
        frame = main_frame()
        s.wait_for("the add menu", lambda: s.named(frame, "node-add"), timeout=60)
        try:
            add_trojan(frame, port, server, kivo, exit_page)
            add_chain(frame)
        except s.Timeout:
            print("      program output: " + kivo.output()[-3000:], flush=True)
            raise
        win = s.wait_for("the window", s.kivo_window)
        for width in (600, 1280, 1600):
            s.resize(win, width, 900)
            si.add_entry(frame, "node-add-manually")
            s.wait_for("the add dialog", dialog_open)
            select_tab(0, "Node")
            s.shot("add-manual-dialog-%d.png" % width)
            ne.press("dialog-cancel")
            s.wait_for("the dialog to close", lambda: not dialog_open())
    finally:
        kivo.stop()
        criticals(kivo)
    # Latency and speed as a test would have stored them, written while the program is closed.
    db("UPDATE outbound_handlers SET ping = 123, speed = 4.5 WHERE config IS NOT NULL AND id = "
       "(SELECT min(id) FROM outbound_handlers)")
    kivo = s.Kivo(env={"G_DEBUG": ""})
    try:
        frame = main_frame()
        s.wait_for("the rows", lambda: len(si.table_rows(frame) or []) == 2, timeout=60)
        win = s.wait_for("the window", s.kivo_window)
        edit_keeps_results(win, frame, 1280, "typed-trojan", "dialog-save")
        edit_keeps_results(win, frame, 599, "edited-1280", "page-save")
    finally:
        kivo.stop()
        criticals(kivo)
        server.stop()
