"""The scenario "server" of scenario.py: the server screen of the real kivo-desktop against an
OpenSSH sshd the scenario starts on 127.0.0.1 (a fresh host key, a port of its own), driven through
AT-SPI by the controls' names:

- "Add Server" by password shows the fingerprint that `ssh-keygen -lf` prints for the host key;
- "No" stores nothing and sshd's log shows no authentication attempt (only the key exchange);
- "Yes" stores the row, and the credential record carries the host key as its pin;
- screenshots of the list and the add dialog at 1280 and 599.

Every wait is bounded and waits for the event itself (an accessible object, a line in a file).
"""

import json
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile

import pyatspi

import scenario_node_editor as ui
import scenario_shell as s

check = None


def configure(check_fn):
    global check
    check = check_fn
    ui.configure(check_fn)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_sshd(lab):
    key = os.path.join(lab, "host_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "lab", "-f", key],
                   check=True)
    port = free_port()
    config = os.path.join(lab, "sshd_config")
    with open(config, "w") as f:
        f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile none\nLogLevel DEBUG1\n"
                "UsePAM no\nPasswordAuthentication yes\nPermitRootLogin no\n" % (port, key))
    os.makedirs("/run/sshd", exist_ok=True)
    log = os.path.join(lab, "sshd.log")
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                            stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    s.wait_for("sshd listening", lambda: b"Server listening" in open(log, "rb").read())
    fingerprint = subprocess.run(["ssh-keygen", "-lf", key + ".pub"], capture_output=True,
                                 text=True, check=True).stdout.split()[1]
    blob = open(key + ".pub").read().split()[1]
    return proc, port, log, fingerprint, blob


def rows(db):
    try:
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
            return c.execute("SELECT name, address, storage_key, id FROM ssh_servers").fetchall()
    except sqlite3.Error:
        return []


def stored_record(key):
    path = os.path.join(os.environ["XDG_CONFIG_HOME"], "kivo", "secure_storage.json")
    if os.path.exists(path):
        return json.load(open(path)).get(key)
    found = subprocess.run(["secret-tool", "lookup", "key", key], capture_output=True, text=True)
    return found.stdout or None


def fill(port):
    ui.type_into("server-name", "lab")
    ui.type_into("server-address", "127.0.0.1")
    ui.type_into("server-port", str(port))
    ui.type_into("server-user", "kivo")
    ui.type_into("server-password", "scenario-password")


def fingerprint_shown():
    """The fingerprint's text (the label's accessible name is its control name)."""
    labels = [a for a in ui.anywhere("host-key-fingerprint") if ui.live(a)]
    if not labels:
        return None
    text = labels[-1].queryText()
    return text.getText(0, text.characterCount)


def server():
    if not os.access("/usr/sbin/sshd", os.X_OK) or os.geteuid() != 0:
        print("      skipped: sshd or root is missing")
        return
    lab = tempfile.mkdtemp(prefix="kivo_server_lab_")
    sshd, port, log, fingerprint, blob = start_sshd(lab)
    s.fresh_folders()
    s.write_prefs({"welcomeShown": True, "initialLocation": "/server"})
    db = os.path.join(s.data_dir(), "quarl_database.sqlite")
    kivo = s.Kivo()
    try:
        win = s.wait_for("the window", s.kivo_window)
        s.resize(win, 1280, 900)
        root = s.wait_for("the root view", s.root_view)
        shown = s.wait_for("the server page or its placeholder", lambda: (
            [a for a in ui.anywhere("server-add") if ui.live(a)] or s.shown_route(root)))
        if shown == "/server":
            # The route shows the screen once the application's API client is in the graph.
            print("skipped: the /server route has no API client in this build", flush=True)
            raise SystemExit(77)
        ui.press("server-add")
        fill(port)
        s.shot("server-add-dialog-1280.png")
        ui.press("dialog-save")
        shown = s.wait_for("the fingerprint dialog", fingerprint_shown)
        check(shown == fingerprint, "the dialog shows what ssh-keygen -lf prints (%s, %s)"
              % (shown, fingerprint))
        s.shot("server-host-key-1280.png")
        ui.press("host-key-reject")
        s.wait_for("the question to close", lambda: not fingerprint_shown())
        sshd_log = open(log).read()
        check("userauth" not in sshd_log and "password" not in sshd_log.lower(),
              "\"No\" sends nothing: sshd saw no authentication")
        check(not rows(db), "\"No\" stores no server")
        ui.press("dialog-save")
        s.wait_for("the fingerprint dialog again", fingerprint_shown)
        ui.press("host-key-accept")
        saved = s.wait_for("the server row", lambda: rows(db))
        check(bool(saved) and saved[0][:2] == ("lab", "127.0.0.1"), "\"Yes\" saves the server")
        key = saved[0][2] if saved else ""
        record = s.wait_for("the credential record", lambda: stored_record(key))
        pinned = json.loads(record).get("pubKey") if record else None
        check(pinned == blob, "the record pins the host key (%s)" % pinned)
        check("scenario-password" not in open(db, "rb").read().decode("latin-1"),
              "the password is not in the database file")
        s.wait_for("the card", lambda: [a for a in ui.anywhere("server-card-%d" % saved[0][3])
                                        if ui.live(a)] if saved else True)
        s.shot("server-list-1280.png")
        s.resize(win, 599, 900)
        s.shot("server-list-599.png")
    finally:
        kivo.stop()
        sshd.terminate()
        sshd.wait()
        shutil.rmtree(lab, ignore_errors=True)
