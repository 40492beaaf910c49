"""Scenarios against the real kivo-desktop of the build tree, on a virtual display: what a person
sees (the accessibility tree, X screenshots) beside what lands on disk and in the logs.

  with_display.sh /usr/bin/python3 runner/testing/scenario.py NAME [BUILD_DIR]

NAME is one of the table SCENARIOS at the end (or "all"); BUILD_DIR defaults to "build" beside
the sources. Every start gets fresh XDG folders of its own; every check prints one "ok" or "FAIL"
line; screenshots go to BUILD_DIR/screenshots/scenario-NAME/. Exits 1 when a check failed, 77
when the scenario cannot run here (it names why).

Every wait is bounded and waits for the event itself (a window, a dialog, a process end, a file),
polling the peer processes.
"""

import hashlib
import json
import os
import random
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi
from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
NAME = sys.argv[1] if len(sys.argv) > 1 else ""
BUILD = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(SOURCE, "build"))
KIVO = os.path.join(BUILD, "runner", "kivo-desktop")
X11_TOOL = os.path.join(BUILD, "runner", "x11_tool")
SHOTS = os.path.join(BUILD, "screenshots", "scenario-" + NAME)
APP_DIR = "com.halvorn.kivo"
WAIT = 30.0

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


class Timeout(Exception):
    pass


class Skip(Exception):
    pass


def wait_for(what, probe, timeout=WAIT, interval=0.1):
    """Polls `probe` until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Timeout("timed out waiting for " + what)
        time.sleep(interval)


def out(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT).stdout


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---- the program and its folders ----

class LogEndpoint:
    """The log-upload endpoint of one Home, on loopback: what the program uploads at start (and
    then deletes from its folders) is kept here, so the report log can still be read."""

    def __init__(self):
        import http.server

        received = self.received = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                received.append(body)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/api/upload-logs" % self.server.server_address[1]

    def report_logs(self):
        """The user interface's log files of every upload, in order."""
        import base64
        import io
        import zipfile
        texts = []
        for body in list(self.received):
            try:
                archive = json.loads(body).get("fenraLog")
                if not archive:
                    continue
                with zipfile.ZipFile(io.BytesIO(base64.urlsafe_b64decode(archive))) as z:
                    for name in sorted(z.namelist()):
                        texts.append(z.read(name).decode("utf-8", "replace"))
            except (ValueError, zipfile.BadZipFile):
                continue
        return "".join(texts)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Home:
    """Fresh XDG folders for one start (or a few starts of the same user)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kivo_scenario_")
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        self.support = os.path.join(self.data, APP_DIR)
        self.db = os.path.join(self.support, "quarl_database.sqlite")
        self.damaged = os.path.join(self.support, "damaged")
        self.marker = os.path.join(self.support, "db_needs_recovery")
        for d in ("data", "cache", "config"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.uploads = LogEndpoint()

    def env(self):
        env = dict(os.environ)
        env.update(XDG_DATA_HOME=self.data, XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_DOCUMENTS_DIR=os.path.join(self.root, "documents"),
                   KIVO_LOG_ENDPOINT=self.uploads.url)
        return env

    def preferences(self, values):
        os.makedirs(self.support, mode=0o700, exist_ok=True)
        with open(os.path.join(self.support, "shared_preferences.json"), "w") as f:
            json.dump(values, f)

    def report_log(self):
        """What the report log holds, with what the start's upload took from it before."""
        return self.uploads.report_logs() + read(
            os.path.join(self.support, "fenra_logs", "latest.txt"))

    def debug_log(self):
        return read(os.path.join(self.support, "debug_fenra_logs", "latest.txt"))

    def remove(self):
        self.uploads.close()
        shutil.rmtree(self.root, ignore_errors=True)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start_kivo(home, *args, prefix=(), env=None):
    """kivo-desktop with `home`'s folders; `prefix` runs it through another program (unshare,
    setpriv) that ends by executing it, so the process is kivo-desktop's."""
    log = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen([*prefix, KIVO, *args], stdout=log, stderr=subprocess.STDOUT,
                            env=env or home.env())
    proc.log = log
    proc.started = time.monotonic()
    return proc


def output_of(proc):
    proc.log.seek(0)
    return proc.log.read()


def threads_of(pid):
    """The stacks of a process that does not end, for the failure's text: whether it still runs
    its main loop or waits in its exit."""
    try:
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                           capture_output=True, text=True, timeout=60)
        lines = [l for l in r.stdout.splitlines() if l.startswith(("#", "Thread "))]
        return "\n".join(lines)[-6000:]
    except (OSError, subprocess.TimeoutExpired):
        return "(no stacks: gdb is missing or did not answer)"


def wait_exit(proc, what, timeout=WAIT):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        stacks = threads_of(proc.pid)
        proc.kill()
        proc.wait()
        raise Timeout(what + " did not end; its threads:\n" + stacks)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def kivo_windows():
    ids = out("xdotool", "search", "--onlyvisible", "--name", "^kivo$").split()
    return [int(i) for i in ids]


# The controls' accessible names are their ids (one naming helper gives widget and accessible
# name); the fatal dialog's buttons are these.
BUTTON_IDS = {"Exit": "fatal-exit", "Close": "fatal-close"}


def dismiss_welcome(pid=None):
    """Closes the first start's welcome dialog, which is the active window while it shows."""
    for dialog in top_levels(pyatspi.ROLE_DIALOG, pid):
        try:
            if dialog.name != "Welcome to Kivo":
                continue
            for b in descendants(dialog, pyatspi.ROLE_PUSH_BUTTON):
                if b.name == "welcome-close":
                    b.queryAction().doAction(0)
        except GLib.Error:
            continue


def close_window(proc, tries=5):
    """Closes the main window as a person would (the window manager's Alt+F4). The welcome dialog
    of a first start comes with the first frame, which may come late; when it opens between its
    dismissal and the key, it takes the key, so the person looks again and repeats."""
    for _ in range(tries):
        wins = kivo_windows()
        if not wins:
            wins = wait_for("the kivo window", kivo_windows)
        dismiss_welcome(proc.pid)
        subprocess.run(["xdotool", "windowactivate", "--sync", str(wins[0]), "key", "alt+F4"],
                       timeout=WAIT, capture_output=True)
        try:
            proc.wait(timeout=5)
            return
        except subprocess.TimeoutExpired:
            pass
        if not kivo_windows():
            return  # the window went and the process is ending on its own


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name)
    subprocess.run([X11_TOOL, "shot", path], check=True, timeout=WAIT)
    print("      screenshot " + path, flush=True)


# ---- the accessibility tree ----

def descendants(acc, role):
    found = []
    try:
        for child in acc:
            if child is None:
                continue
            if child.getRole() == role:
                found.append(child)
            found.extend(descendants(child, role))
    except GLib.Error:
        pass
    return found


def top_levels(role, pid=None):
    """The top-level accessibles of that role, over all applications (of one process)."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            if pid is not None and app.get_process_id() != pid:
                continue
            for child in app:
                if child is not None and child.getRole() == role:
                    found.append(child)
        except GLib.Error:
            continue  # an application that went away while being read
    return found


def fatal_dialog(pid=None):
    """The fatal dialog's message, and the dialog, once one is on screen."""
    for dialog in top_levels(pyatspi.ROLE_DIALOG, pid):
        buttons = [b.name for b in descendants(dialog, pyatspi.ROLE_PUSH_BUTTON)]
        if "Exit" not in buttons and BUTTON_IDS["Exit"] not in buttons:
            continue
        labels = [l.name for l in descendants(dialog, pyatspi.ROLE_LABEL) if l.name]
        if labels:
            return max(labels, key=len), dialog
    return None


def wait_dialog(proc, timeout=WAIT):
    return wait_for("the fatal dialog", lambda: fatal_dialog(proc.pid), timeout=timeout)


def press(dialog, name):
    for b in descendants(dialog, pyatspi.ROLE_PUSH_BUTTON):
        if b.name in (name, BUTTON_IDS.get(name)):
            b.queryAction().doAction(0)
            return True
    return False


def exit_through_dialog(proc, dialog, what):
    check(press(dialog, "Exit"), what + ": the dialog has \"Exit\"")
    status = wait_exit(proc, what)
    check(status == 0, "%s: \"Exit\" ends the program with status 0 (got %s)" % (what, status))


def frames(pid=None):
    return [f for f in top_levels(pyatspi.ROLE_FRAME, pid) if f.name == "kivo"]


# ---- database files ----

def query(db, sql):
    c = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=10)
    try:
        return c.execute(sql).fetchall()
    finally:
        c.close()


def table_count(db):
    return query(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                     "'sqlite_%'")[0][0]


def builtin_rows(db):
    return query(db, "SELECT (SELECT count(*) FROM outbound_handler_groups WHERE name = 'default')"
                     " + (SELECT count(*) FROM handler_selectors WHERE name = '代理')"
                     " + (SELECT count(*) FROM atomic_domain_sets WHERE name = 'Fallback')")[0][0]


def user_version(db):
    return query(db, "PRAGMA user_version")[0][0]


def make_db(home, nodes=0, groups=()):
    """A database as kivo-desktop makes it, then `nodes` nodes and `groups` added."""
    proc = start_kivo(home)
    try:
        wait_for("the new database", lambda: os.path.exists(home.db) and
                 _ready(home.db), timeout=WAIT)
        close_window(proc)
        wait_exit(proc, "kivo-desktop making the database")
    finally:
        stop(proc)
    c = sqlite3.connect(home.db)
    c.executescript("""WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < %d)
        INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config)
        SELECT i, 0, 'US', 'sni', '10.0.0.1', randomblob(200) FROM k WHERE %d > 0;""" %
                    (max(nodes, 1), nodes))
    for g in groups:
        c.execute("INSERT INTO outbound_handler_groups (name) VALUES (?)", (g,))
    c.commit()
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    c.close()
    for side in ("-wal", "-shm"):
        if os.path.exists(home.db + side):
            os.remove(home.db + side)


def _ready(db):
    try:
        return user_version(db) == 15 and builtin_rows(db) == 3
    except sqlite3.Error:
        return False


def pages_of(db, name, kind=None):
    sql = "SELECT pageno FROM dbstat WHERE name = ?"
    args = [name]
    if kind:
        sql += " AND pagetype = ?"
        args.append(kind)
    c = sqlite3.connect(db)
    try:
        return [r[0] for r in c.execute(sql + " ORDER BY pageno", args)]
    finally:
        c.close()


def overwrite_pages(db, pages, seed):
    rng = random.Random(seed)
    with open(db, "r+b") as f:
        f.seek(16)
        size = int.from_bytes(f.read(2), "big")
        size = 65536 if size == 1 else size
        for p in pages:
            f.seek((p - 1) * size)
            f.write(bytes(rng.getrandbits(8) for _ in range(size)))


def damaged_copies(home):
    if not os.path.isdir(home.damaged):
        return []
    return sorted(n for n in os.listdir(home.damaged) if n.startswith("kivo_db_damaged_"))


def need_root(what):
    if os.geteuid() != 0:
        raise Skip(what + " needs root")


# ---- the cases of open-failures ----

def case_disk_full():
    """A 64 KiB tmpfs over the data folder, in a mount namespace of the program's own."""
    need_root("a tmpfs over the data folder")
    home = Home()
    os.makedirs(home.support, mode=0o700)
    mount = 'mount -t tmpfs -o size=64k,mode=0700 kivo-full "$0" && exec "$@"'
    proc = start_kivo(home, prefix=("unshare", "-m", "--propagation", "private", "sh", "-c",
                                    mount, home.support))
    try:
        text, dialog = wait_dialog(proc)
        check(text.startswith("Failed to initialize database: "), "disk full: the dialog says "
              "\"Failed to initialize database: \": " + repr(text))
        check("database or disk is full" in text, "disk full: with SQLite's \"database or disk "
              "is full\"")
        inside = ["nsenter", "-t", str(proc.pid), "-m", "--"]
        version = out(*inside, "sqlite3", home.db, "PRAGMA user_version").strip()
        check(version == "0", "disk full: user_version stays 0 (got %r)" % version)
        log = home.uploads.report_logs() + out(*inside, "cat", os.path.join(
            home.support, "fenra_logs", "latest.txt"))
        check("init database" in log, "disk full: the report log has \"init database\"")
        copy = os.path.join(home.root, "full.sqlite")
        with open(copy, "wb") as f:
            subprocess.run([*inside, "cat", home.db], stdout=f, timeout=WAIT, check=True)
        shot("disk-full.png")
        exit_through_dialog(proc, dialog, "disk full")
    finally:
        stop(proc)
    # The same file on a normal folder is completed by the next start.
    again = Home()
    os.makedirs(again.support, mode=0o700)
    shutil.copy(copy, again.db)
    proc = start_kivo(again)
    try:
        wait_for("the tables", lambda: _ready(again.db))
        check(table_count(again.db) == 21, "disk full: the same file on a normal folder gets the "
              "21 tables")
        check(builtin_rows(again.db) == 3, "disk full: ... and the 3 built-in rows")
        check(user_version(again.db) == 15, "disk full: ... and version 15")
        check(fatal_dialog(proc.pid) is None, "disk full: ... and no dialog")
        close_window(proc)
        wait_exit(proc, "kivo-desktop on the completed file")
    finally:
        stop(proc)
    home.remove()
    again.remove()


def expect_recovery(proc, home, what, wiped=None, logged="init database"):
    text, dialog = wait_dialog(proc)
    check(text.startswith("Database was corrupted and "),
          what + ": the dialog gives the recovery notice: " + repr(text[:120]))
    check(text.rstrip().endswith("The damaged files are kept in " + home.damaged),
          what + ": its last line names damaged/ under the data folder")
    if wiped is not None:
        check(("could not be fully repaired" in text) == wiped,
              what + (": the data was reset" if wiped else ": the data was salvaged"))
    copies = damaged_copies(home)
    check(len(copies) == 1, what + ": one damaged copy lies in damaged/ (%s)" % copies)
    if copies:
        check(mode(home.damaged) == 0o700, what + ": damaged/ is 0700")
        check(mode(os.path.join(home.damaged, copies[0])) == 0o600,
              what + ": the copy is 0600")
    check(not [n for n in os.listdir(home.support) if n.startswith("kivo_db_recover_")],
          what + ": no salvage copy is left")
    log = home.report_log()
    check(logged in log, what + ": the report log has \"%s\"" % logged)
    check("database vacuum recovery succeeded" in log or "database wipe recovery" in log,
          what + ": the report log names the outcome")
    return text, dialog


def case_random_bytes():
    home = Home()
    os.makedirs(home.support, mode=0o700)
    with open(home.db, "wb") as f:
        f.write(random.Random(1).randbytes(64 * 1024))
    junk = sha(home.db)
    proc = start_kivo(home)
    try:
        _, dialog = expect_recovery(proc, home, "random bytes", wiped=True)
        copies = damaged_copies(home)
        check(copies and sha(os.path.join(home.damaged, copies[0])) == junk,
              "random bytes: the copy holds the damaged bytes")
        shot("random-bytes.png")
        exit_through_dialog(proc, dialog, "random bytes")
        check(_ready(home.db), "random bytes: a new database with the built-in rows follows")
    finally:
        stop(proc)
    home.remove()


def case_cut_in_half():
    home = Home()
    make_db(home, nodes=2000)
    size = os.path.getsize(home.db)
    with open(home.db, "r+b") as f:
        f.truncate(size // 2)
    proc = start_kivo(home)
    try:
        _, dialog = expect_recovery(proc, home, "a 2,000-node file cut in half")
        shot("cut-in-half.png")
        exit_through_dialog(proc, dialog, "a 2,000-node file cut in half")
        check(query(home.db, "PRAGMA quick_check") == [("ok",)],
              "a 2,000-node file cut in half: the file in place passes quick_check")
    finally:
        stop(proc)
    home.remove()


def case_group_index():
    home = Home()
    make_db(home, groups=("work", "home"))
    index = pages_of(home.db, "sqlite_autoindex_outbound_handler_groups_1")
    check(len(index) == 1, "a damaged group index: the index is one page (%s)" % index)
    overwrite_pages(home.db, index, 11)
    proc = start_kivo(home)
    try:
        _, dialog = expect_recovery(proc, home, "a damaged group index")
        shot("group-index.png")
        exit_through_dialog(proc, dialog, "a damaged group index")
        triggers = query(home.db, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'")
        check(triggers == [(12,)], "a damaged group index: the twelve triggers are back")
        check(query(home.db, "PRAGMA foreign_key_check") == [],
              "a damaged group index: no row breaks a foreign key")
        check(user_version(home.db) == 15 and builtin_rows(home.db) == 3,
              "a damaged group index: version 15 and the built-in rows")
    finally:
        stop(proc)
    home.remove()


def case_node_pages():
    home = Home()
    make_db(home, nodes=2000)
    leaves = pages_of(home.db, "outbound_handlers", "leaf")
    overwrite_pages(home.db, [leaves[3], leaves[len(leaves) // 2], leaves[-1]], 5)
    proc = start_kivo(home)
    try:
        text, dialog = wait_dialog(proc)
        check(text.startswith("The database is damaged and will be repaired at the next start. "
                              "Some recent changes may be lost."),
              "damaged node pages: the opening succeeds and the check's dialog says so: " +
              repr(text[:140]))
        check(os.path.exists(home.marker) and mode(home.marker) == 0o600,
              "damaged node pages: the marker db_needs_recovery is written, 0600")
        # The start's log upload may be taking the file meanwhile: its copy arrives a moment later.
        try:
            wait_for("the failed check in the report log",
                     lambda: "database integrity check" in home.report_log(), timeout=WAIT)
            logged = True
        except Timeout:
            logged = False
        check(logged, "damaged node pages: the report log has the failed check")
        shot("node-pages-found.png")
        exit_through_dialog(proc, dialog, "damaged node pages")
    finally:
        stop(proc)
    proc = start_kivo(home)
    try:
        _, dialog = expect_recovery(proc, home, "damaged node pages, next start",
                                    logged="recovery")
        check(not os.path.exists(home.marker), "damaged node pages: the next start removes the "
              "marker")
        shot("node-pages-recovered.png")
        exit_through_dialog(proc, dialog, "damaged node pages, next start")
    finally:
        stop(proc)
    home.remove()


def expect_refusal(proc, what, reason):
    text, dialog = wait_dialog(proc)
    check(text.startswith("Failed to initialize database: "),
          what + ": the dialog says \"Failed to initialize database: \": " + repr(text))
    check(reason in text, what + ": with its reason " + repr(reason))
    return text, dialog


def case_folder_at_path():
    home = Home()
    os.makedirs(home.db)
    proc = start_kivo(home)
    try:
        _, dialog = expect_refusal(proc, "a folder at the database path",
                                   "The database path is not a file: " + home.db)
        shot("folder-at-path.png")
        exit_through_dialog(proc, dialog, "a folder at the database path")
        check("init database" in home.report_log(),
              "a folder at the database path: the report log has \"init database\"")
        check(os.listdir(home.db) == [], "a folder at the database path: nothing is written in it")
        check(not any(os.path.exists(home.db + s) for s in ("-wal", "-shm", "-journal")),
              "a folder at the database path: no side files")
    finally:
        stop(proc)
    home.remove()


def case_read_only_file():
    """A 0400 file, the program run as an ordinary user (root's rights would write it)."""
    need_root("running the program as another user")
    home = Home()
    make_db(home)
    before = sha(home.db)
    os.chmod(home.db, 0o400)
    for dirpath, dirnames, filenames in os.walk(home.root):
        for n in [dirpath] + [os.path.join(dirpath, f) for f in dirnames + filenames]:
            os.chown(n, 65534, 65534)
    # The display's key, readable by that user, and a session bus of its own, on which this script
    # reads the dialog as that user (another user's accessibility bus refuses it).
    xauth = os.path.join(home.root, "xauth")
    shutil.copy(os.environ["XAUTHORITY"], xauth)
    os.chown(xauth, 65534, 65534)
    env = home.env()
    for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
        env.pop(name, None)
    picture = os.path.join(home.root, "read-only-file.png")
    env.update(XAUTHORITY=xauth, HOME=home.root, KIVO_SCENARIO_SHOT=picture)
    inner = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                            "dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                            "--dialog-text", BUILD], env=env, capture_output=True, text=True,
                           timeout=120)
    said = {}
    for line in inner.stdout.splitlines():
        if line.startswith("{"):
            said = json.loads(line)
    what = "a 0400 file as an ordinary user"
    text = said.get("text", "")
    check(text.startswith("Failed to initialize database: "),
          what + ": the dialog says \"Failed to initialize database: \": " + repr(text or
                                                                              inner.stdout[-300:]))
    check(("The database file is read-only: " + home.db) in text, what + ": with its reason")
    check(said.get("status") == 0, what + ": \"Exit\" ends the program with status 0 (%s)" %
          said.get("status"))
    if os.path.exists(picture):
        os.makedirs(SHOTS, exist_ok=True)
        shutil.copy(picture, os.path.join(SHOTS, "read-only-file.png"))
        print("      screenshot " + os.path.join(SHOTS, "read-only-file.png"), flush=True)
    check(sha(home.db) == before and mode(home.db) == 0o400,
          what + ": the file is as it was")
    check(not os.path.exists(home.db + "-wal"), what + ": no -wal")
    check("init database" in home.report_log(), what + ": the report log has \"init database\"")
    home.remove()


def dialog_text_inside():
    """As the ordinary user, on its own session bus: starts kivo-desktop, reads its fatal dialog,
    takes the picture, presses "Exit"; prints {"text", "status"}."""
    proc = subprocess.Popen([KIVO], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = {}
    try:
        text, dialog = wait_dialog(proc)
        result["text"] = text
        if os.environ.get("KIVO_SCENARIO_SHOT"):
            subprocess.run([X11_TOOL, "shot", os.environ["KIVO_SCENARIO_SHOT"]], timeout=WAIT)
        press(dialog, "Exit")
        result["status"] = proc.wait(timeout=WAIT)
    except (Timeout, subprocess.TimeoutExpired) as e:
        result["error"] = str(e)
    finally:
        stop(proc)
    print(json.dumps(result), flush=True)
    return 0


def case_read_only_mount():
    need_root("a read-only bind mount")
    home = Home()
    make_db(home)
    before = sha(home.db)
    names = sorted(os.listdir(home.support))
    mount = ('mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"')
    proc = start_kivo(home, prefix=("unshare", "-m", "--propagation", "private", "sh", "-c",
                                    mount, home.support))
    try:
        _, dialog = expect_refusal(proc, "a read-only bind mount",
                                   "The database file is read-only: " + home.db)
        shot("read-only-mount.png")
        exit_through_dialog(proc, dialog, "a read-only bind mount")
        check(sha(home.db) == before, "a read-only bind mount: the file is as it was")
        check(sorted(os.listdir(home.support)) == names,
              "a read-only bind mount: nothing new in the data folder")
    finally:
        stop(proc)
    home.remove()


def hold_lock(db, seconds, held):
    """Another process's exclusive lock on the file for `seconds`; `held` is set once it holds."""
    code = ("import sqlite3, sys, time\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('PRAGMA locking_mode = EXCLUSIVE')\n"
            "c.execute('BEGIN EXCLUSIVE')\n"
            "c.execute(\"INSERT INTO common_ssh_keys (name) VALUES ('held')\")\n"
            "print('held', flush=True)\n"
            "time.sleep(float(sys.argv[2]))\n"
            "c.execute('COMMIT')\n"
            "c.close()\n")
    p = subprocess.Popen([sys.executable, "-c", code, db, str(seconds)], stdout=subprocess.PIPE,
                         text=True)
    if p.stdout.readline().strip() == "held":
        held.set()
    return p


def case_lock_waited_out():
    home = Home()
    make_db(home)
    home.preferences({"enableDebugLog": True})
    held = threading.Event()
    holder = hold_lock(home.db, 12, held)
    check(held.is_set(), "a 12 s lock: another process holds the file's exclusive lock")
    proc = start_kivo(home)
    try:
        # The opening waits past the busy time-out, then succeeds on the real file: no dialog,
        # and the program keeps the file itself open.
        holder.wait(timeout=WAIT)
        fd_dir = "/proc/%d/fd" % proc.pid

        def has_db():
            try:
                return any(os.readlink(os.path.join(fd_dir, fd)) == home.db
                           for fd in os.listdir(fd_dir))
            except OSError:
                return False
        wait_for("the program's connection", has_db)
        time.sleep(3)  # a dialog would be on screen by now; the wait is for its absence
        check(fatal_dialog(proc.pid) is None, "a 12 s lock: no dialog after the lock is gone")
        check(query(home.db, "SELECT count(*) FROM common_ssh_keys WHERE name = 'held'") ==
              [(1,)], "a 12 s lock: the holder's row is in the real file")
        wait_for("the debug log", lambda: "resourceDirectory: " in home.debug_log())
        log = home.debug_log()
        check("Database locked, waiting 200ms before retry" in log,
              "a 12 s lock: the opening waited past the busy time-out and tried again")
        check("Error initializing database" not in log, "a 12 s lock: and then succeeded")
        shot("lock-waited-out.png")
        close_window(proc)
        wait_exit(proc, "kivo-desktop after the lock")
    finally:
        stop(proc)
        stop(holder)
    home.remove()


def case_close_during_lock():
    home = Home()
    make_db(home)
    held = threading.Event()
    holder = hold_lock(home.db, 25, held)
    proc = start_kivo(home)
    try:
        wait_for("the kivo window", kivo_windows)
        time.sleep(max(0.0, 2 - (time.monotonic() - proc.started)))  # the user waits 2 s
        closed = time.monotonic()
        close_window(proc)
        status = wait_exit(proc, "kivo-desktop closed during the lock", timeout=10)
        took = time.monotonic() - closed
        check(took <= 2.0, "a 25 s lock: a window closed 2 s in ends the process within 2 s "
              "(%.2f s, status %s)" % (took, status))
    finally:
        stop(proc)
        stop(holder)
    home.remove()


OPEN_FAILURES = [
    ("a 64 KiB tmpfs over the data folder", case_disk_full),
    ("random bytes", case_random_bytes),
    ("a 2,000-node file cut in half", case_cut_in_half),
    ("a damaged index page of outbound_handler_groups", case_group_index),
    ("random bytes over three node pages", case_node_pages),
    ("a folder at the database path", case_folder_at_path),
    ("a 0400 file as an ordinary user", case_read_only_file),
    ("a read-only bind mount", case_read_only_mount),
    ("an exclusive lock held 12 s", case_lock_waited_out),
    ("a window closed 2 s into a 25 s lock", case_close_during_lock),
]


def a11y_address():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                          GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0]


def run_cases(cases):
    only = os.environ.get("KIVO_SCENARIO_CASE", "")
    for name, fn in cases:
        if only and only not in name:
            continue
        print("== " + name, flush=True)
        try:
            fn()
        except Skip as e:
            print("skip  %s: %s" % (name, e), flush=True)
        except Timeout as e:
            check(False, "%s: %s" % (name, e))


def open_failures():
    run_cases(OPEN_FAILURES)


# ---- logging ----

def debug_log_on():
    home = Home()
    home.preferences({"enableDebugLog": True, "shareLog": False})
    proc = start_kivo(home)
    try:
        wait_for("the debug log", lambda: "resourceDirectory: " in home.debug_log())
        check(("resourceDirectory: " + home.support) in home.debug_log(),
              "enableDebugLog on: the \"resourceDirectory: \" line reaches the log file")
        close_window(proc)
        wait_exit(proc, "kivo-desktop with the debug log")
    finally:
        stop(proc)
    home.remove()


def logs_off():
    home = Home()
    home.preferences({"enableDebugLog": False, "shareLog": False})
    proc = start_kivo(home)
    try:
        wait_for("the database", lambda: os.path.exists(home.db) and _ready(home.db))
        time.sleep(3)  # past the 2 s flush; the wait is for files that must not come
        close_window(proc)
        wait_exit(proc, "kivo-desktop without logs")
        written = [os.path.join(d, f) for sub in ("fenra_logs", "debug_fenra_logs")
                   for d, _, fs in os.walk(os.path.join(home.support, sub)) for f in fs]
        check(written == [], "both preferences off: no log file is written (%s)" % written)
    finally:
        stop(proc)
    home.remove()


def logging():
    run_cases([("the debug log on", debug_log_on), ("both logs off", logs_off)])


# ---- one instance without a session bus ----

def second_instance():
    home = Home()
    env = home.env()
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["XDG_RUNTIME_DIR"] = os.path.join(home.root, "runtime")  # no bus socket there either
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    env["AT_SPI_BUS_ADDRESS"] = a11y_address()
    first = start_kivo(home, env=env)
    try:
        wait_for("the kivo window", kivo_windows)
        wait_for("the AT-SPI frame", lambda: frames(first.pid))
        lock = os.path.join(home.support, "kivo-desktop.lock")
        check(os.path.exists(lock) and mode(lock) == 0o600,
              "without a bus: the first holds kivo-desktop.lock, 0600")
        second = start_kivo(home, env=env)
        status = wait_exit(second, "the second launch")
        text = output_of(second)
        check(status == 1, "without a bus: the second launch exits 1 (got %s)" % status)
        check("Kivo is already running" in text,
              "without a bus: it says \"Kivo is already running\": " + repr(text.strip()[-200:]))
        check(len(kivo_windows()) == 1, "without a bus: one window (x11)")
        check(len(frames()) == 1, "without a bus: one frame kivo on the accessibility bus")
        shot("second-instance.png")
        close_window(first)
        wait_exit(first, "the first kivo-desktop")
    finally:
        stop(first)
    home.remove()


def shell():
    """The application shell: the window, its three arrangements, history, links, the welcome
    once, language switching, restored geometry and the default routing modes per locale."""
    sys.path.insert(0, HERE)
    import scenario_shell
    scenario_shell.configure(KIVO, X11_TOOL, SHOTS, check)
    scenario_shell.shell()


def standalone(label, function, configure=None, on_timeout=None):
    """The main of a scenario module run as its own script (python3 scenario_dns.py BUILD): the
    program and its tools built, the shell helpers configured, `function` under a window manager,
    a time-out of one of its waits one failed check."""
    for tool in (KIVO, X11_TOOL):
        if not os.access(tool, os.X_OK):
            print("skipped: %s is not built" % tool)
            return 77
    sys.path.insert(0, HERE)
    import scenario_shell
    scenario_shell.configure(KIVO, X11_TOOL, SHOTS, check)
    if configure is not None:
        configure(check)

    def run():
        print("=== " + label, flush=True)
        try:
            function()
        except scenario_shell.Timeout as e:
            if on_timeout is not None:
                on_timeout()
            check(False, "%s: %s" % (label, e))
    with_window_manager(run)
    if failures:
        print("%d failed checks" % len(failures))
        return 1
    print("all checks passed")
    return 0


def run_shell_scenario(module, function, label):
    """Runs `function` of the scenario module `module`, which is built on scenario_shell's helpers
    and takes this script's `check`; a time-out of one of its waits is one failed check."""
    sys.path.insert(0, HERE)
    import importlib
    import scenario_shell
    scenario_shell.configure(KIVO, X11_TOOL, SHOTS, check)
    scenario = importlib.import_module(module)
    scenario.configure(check)
    try:
        getattr(scenario, function)()
    except scenario_shell.Timeout as e:
        check(False, "%s: %s" % (label, e))


def json_editor():
    """The JSON editor on a configuration of a megabyte: the tree, the Raw page, the typing aids
    and the file written back."""
    run_shell_scenario("scenario_json_editor", "json_editor", "json-editor")


def node_editor():
    """The node editors through their test route: the add dialog's tabs, a node typed in by
    field name, ports refused, and the node saved."""
    run_shell_scenario("scenario_node_editor", "node_editor", "node-editor")


def add_manual():
    """A node typed in from the node page's "Add" and "Input Manually": a Trojan node against
    Debian's trojan server, refused ports, a chain of two stored nodes, and "Edit" at 1280 and 599
    keeping the latency and speed of an unchanged address."""
    run_shell_scenario("scenario_add_manual", "add_manual", "add-manual")


def add_wireguard_hysteria():
    """WireGuard and Hysteria 2 nodes through the node editor's test route: three peers, the
    reserved-bytes and MTU errors, realm settings stored as typed."""
    run_shell_scenario("scenario_add_wireguard_hysteria", "add_wireguard_hysteria",
                       "add-wireguard-hysteria")


def file_transfer_page():
    """The File transfer page through the logo's quick actions: its panes at four widths,
    "Minimize", and an earlier run's secret moved out of the preferences at start."""
    run_shell_scenario("scenario_file_transfer", "file_transfer_page", "file-transfer-page")


def file_transfer():
    """Two programs in namespaces behind NATs of their own with the rendezvous stand-in between:
    a 100 MB file from B to A, B's mini bar, "Stop receiving" during a second transfer."""
    run_shell_scenario("scenario_file_transfer_lab", "file_transfer", "file-transfer")


def server():
    """The server screen against an sshd in a namespace of the run's: the host key asked about
    before any password, the status card, quick deploy "All in One" with the build's quarl as the
    server program and a page through one of its nodes, the configuration editor saving to it."""
    run_shell_scenario("scenario_server", "server", "server")


def settings_backup():
    """The settings without a core: the two screens, the bottom buttons, the file backup and the
    reset."""
    run_shell_scenario("scenario_settings", "settings_backup", "settings-backup")


def realm_settings():
    """The realm server's settings page without a core: its password moved out of the
    preferences at start, the switch and the save, the editor as a page and as a dialog, no
    secret in the clear."""
    run_shell_scenario("scenario_realm_settings", "realm_settings", "realm-settings")


def realm_server():
    """A's realm server on the file-transfer lab: registered while A is connected, published to
    the account, imported on B as "Realm device" (a wrong password first), B through it to an
    nginx in A's namespace, and A's card counting the peer."""
    run_shell_scenario("scenario_realm_server", "realm_server", "realm-server")


def sync_two_devices():
    """Two programs of one account against the test backend: a node travels from A to B, another
    password fails, a server and its credential record travel, the cloud backup is uploaded,
    restored on the other device and deleted, no secret in the clear."""
    run_shell_scenario("scenario_sync", "sync_two_devices", "sync-two-devices")


def connect_system_proxy():
    """Connecting from the window in system-proxy mode: the button, the tray, the ports, the
    desktop's proxy settings, and connecting again from the tray."""
    sys.path.insert(0, HERE)
    import scenario_connect
    scenario_connect.configure(KIVO, X11_TOOL, SHOTS, BUILD, SOURCE, check, Skip)
    try:
        scenario_connect.connect_system_proxy()
    except Skip as e:
        print("skipped: %s" % e, flush=True)
        sys.exit(77)


def connect_tun_sudo():
    """Connecting in TUN mode through the real sudo as an ordinary user, with the root core in a
    network namespace: the sudo dialog, a wrong password, the right one remembered."""
    sys.path.insert(0, HERE)
    import scenario_tun_sudo
    scenario_tun_sudo.configure(KIVO, X11_TOOL, SHOTS, BUILD, check, Skip)
    try:
        scenario_tun_sudo.connect_tun_sudo()
    except Skip as e:
        print("skipped: %s" % e, flush=True)
        sys.exit(77)


def settings_core():
    """Settings that reach a running root core: proxy sharing live without a restart, "Sniff"
    and the debug log through a restart, "Delete Debug Logs"."""
    sys.path.insert(0, HERE)
    import scenario_settings_core
    scenario_settings_core.configure(KIVO, X11_TOOL, SHOTS, BUILD, check, Skip)
    try:
        scenario_settings_core.settings_core()
    except Skip as e:
        print("skipped: %s" % e, flush=True)
        sys.exit(77)


def connect_bench():
    """Figures, not checks: press Start to the first byte through the SOCKS port, beside
    `quarl run` with the same "config" file started by hand."""
    sys.path.insert(0, HERE)
    import scenario_connect
    scenario_connect.configure(KIVO, X11_TOOL, SHOTS, BUILD, SOURCE, check, Skip)
    try:
        scenario_connect.connect_bench()
    except Skip as e:
        print("skipped: %s" % e, flush=True)
        sys.exit(77)


def connection_log():
    """The live connection log: a row from a page fetched through the proxy, read through the
    list's table, its details and the one-press addition with the conflict snack."""
    sys.path.insert(0, HERE)
    import scenario_log
    scenario_log.configure(KIVO, X11_TOOL, SHOTS, BUILD, SOURCE, check, Skip)
    try:
        scenario_log.log_scenario()
    except Skip as e:
        print("skipped: %s" % e, flush=True)
        sys.exit(77)


def first_use_journey():
    """A person's whole first use in one run: a share link from the clipboard, the node tested
    and ticked, Start, the log with the node's session and its traffic, the cards, Disconnect."""
    sys.path.insert(0, HERE)
    import scenario_journey
    scenario_journey.configure(KIVO, X11_TOOL, SHOTS, BUILD, SOURCE, check, Skip)
    try:
        scenario_journey.journey()
    except Skip as e:
        print("skipped: %s" % e, flush=True)
        sys.exit(77)


def subscription_page():
    """The Subscription segment: links that ask first, failed downloads, the update settings."""
    sys.path.insert(0, HERE)
    import scenario_shell
    import scenario_subscription
    scenario_shell.configure(KIVO, X11_TOOL, SHOTS, check)
    scenario_subscription.configure(check)
    scenario_subscription.subscription()


def import_and_connect():
    """Nodes into the window: a VLESS link on the clipboard, tested automatically and connected
    through, a QR picture, an empty clipboard, a file of twenty links, a "nodes" link that asks
    before it adds or replaces, and the list and grid at four widths."""
    sys.path.insert(0, HERE)
    import scenario_connect
    import scenario_import
    import scenario_log
    # The peers' helpers: the core beside the program, tests/peers, nginx and the private hosts.
    scenario_log.configure(KIVO, X11_TOOL, SHOTS, BUILD, SOURCE, check, Skip)
    scenario_import.configure(SHOTS, scenario_connect.check)
    for tool in ("xclip", "qrencode"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool, flush=True)
            sys.exit(77)
    scenario_import.import_and_connect()


def api_start():
    """The application API server of the running program: its socket and certificate file, a
    stranger refused, and a failing core told in the fatal dialog."""
    sys.path.insert(0, HERE)
    import scenario_api
    import scenario_shell
    scenario_shell.configure(KIVO, X11_TOOL, SHOTS, check)
    scenario_api.configure(KIVO, X11_TOOL, SHOTS, BUILD, check, Skip)
    try:
        scenario_api.api_start()
    except Skip as e:
        print("skipped: %s" % e, flush=True)
        sys.exit(77)
    except scenario_shell.Timeout as e:
        check(False, "api-start: %s" % e)


def update():
    """The release check of the running program: a newer release offered, downloaded and handed
    to the terminal stand-in; a skipped one stored and not downloaded."""
    sys.path.insert(0, HERE)
    import scenario_shell
    import scenario_update
    scenario_shell.configure(KIVO, X11_TOOL, SHOTS, check)
    scenario_update.configure(SOURCE, BUILD, check, Skip)
    try:
        scenario_update.update()
    except Skip as e:
        print("skipped: %s" % e, flush=True)
        sys.exit(77)
    except scenario_shell.Timeout as e:
        check(False, "update: %s" % e)


def home():
    """The home page and its editor: the cards at four widths, the customizable page and a drag
    of a layout tile through the display."""
    sys.path.insert(0, HERE)
    import scenario_home
    import scenario_shell
    scenario_shell.configure(KIVO, X11_TOOL, SHOTS, check)
    try:
        scenario_home.home()
    except scenario_shell.Timeout as e:
        check(False, "home: %s" % e)


SCENARIOS = {
    "add-manual": add_manual,
    "add-wireguard-hysteria": add_wireguard_hysteria,
    "file-transfer-page": file_transfer_page,
    "file-transfer": file_transfer,
    "home": home,
    "api-start": api_start,
    "connect-bench": connect_bench,
    "connect-system-proxy": connect_system_proxy,
    "connect-tun-sudo": connect_tun_sudo,
    "import-and-connect": import_and_connect,
    "journey": first_use_journey,
    "json-editor": json_editor,
    "log": connection_log,
    "node-editor": node_editor,
    "open-failures": open_failures,
    "logging": logging,
    "realm-settings": realm_settings,
    "realm-server": realm_server,
    "second-instance": second_instance,
    "server": server,
    "settings-backup": settings_backup,
    "settings-core": settings_core,
    "shell": shell,
    "subscription": subscription_page,
    "sync-two-devices": sync_two_devices,
    "update": update,
}


def with_window_manager(fn):
    """Runs `fn` under openbox, which gives windows Alt+F4 as a person has it."""
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    try:
        wait_for("openbox", lambda: _wm_named("Openbox"))
        fn()
    finally:
        stop(wm)


def _wm_named(name):
    text = out("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
    if "#" not in text:
        return False
    return name in out("xprop", "-id", text.split("#", 1)[1].strip(), "_NET_WM_NAME")


def main():
    if NAME == "--dialog-text":
        return dialog_text_inside()
    if NAME != "all" and NAME not in SCENARIOS:
        print(__doc__)
        print("scenarios: " + ", ".join(sorted(SCENARIOS)) + ", all")
        return 2
    for tool in (KIVO, X11_TOOL):
        if not os.access(tool, os.X_OK):
            print("skipped: %s is not built" % tool)
            return 77
    names = sorted(SCENARIOS) if NAME == "all" else [NAME]

    def run():
        for name in names:
            print("=== " + name, flush=True)
            SCENARIOS[name]()
    with_window_manager(run)
    if failures:
        print("%d failed checks" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
