"""The scenario "server" of scenario.py: the server screen of the real kivo-desktop against an
OpenSSH sshd the scenario starts on 127.0.0.1 (a fresh host key, a port of its own), driven through
AT-SPI by the controls' names:

- "Add Server" by password shows the fingerprint that `ssh-keygen -lf` prints for the host key;
- "No" stores nothing and sshd's log shows no authentication attempt (only the key exchange);
- "Yes" stores the row, and the credential record carries the host key as its pin;
- the detail's status card shows CPU, memory, disk and network sampled over SSH as the lab's
  own user (an account that exists only in copies of /etc/passwd, /etc/group and /etc/shadow
  bind-mounted over the originals in sshd's own mount namespace; the host's files are untouched);
- a new host key on the same address fails the next call, and sshd sees no password for it;
- a changed address clears the pin: saving asks about the key again and pins the new one;
- "Delete" removes the row and its credential record at once;
- screenshots of the list, the detail, the configuration segment and the quick-deploy form at
  599, 600, 1280 and 1600.

With KIVO_SERVER_BENCH=1 the scenario also measures, once, the CPU time the program (and every
process under it) spends while the status card samples for 60 s, beside a plain `ssh` run of the
same commands every 5 s for 60 s, and the longest time the window took to answer an accessibility
query meanwhile (its main loop stalled). Figures only; nothing is asserted on them.

Every wait is bounded and waits for the event itself (an accessible object, a line in a file).
"""

import json
import os
import pwd
import resource
import secrets
import time
import shutil
import socket
import sqlite3
import subprocess
import tempfile

import pyatspi

import scenario_node_editor as ui
import scenario_shell as s

check = None
USER = "kivolab"
UID = 47313
WIDTHS = (599, 600, 1280, 1600)


def configure(check_fn):
    global check
    check = check_fn
    ui.configure(check_fn)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def make_user(lab):
    """Copies of the user files with the lab's user and a password made for this run; none when
    the name or the uid is taken on this machine."""
    for probe in (lambda: pwd.getpwnam(USER), lambda: pwd.getpwuid(UID)):
        try:
            probe()
            return None
        except KeyError:
            pass
    password = "Lab " + secrets.token_urlsafe(12)
    etc = os.path.join(lab, "etc")
    os.makedirs(etc)
    with open("/etc/passwd") as src, open(os.path.join(etc, "passwd"), "w") as dst:
        dst.write(src.read() + "%s:x:%d:%d::%s:/bin/sh\n" % (USER, UID, UID, lab))
    with open("/etc/group") as src, open(os.path.join(etc, "group"), "w") as dst:
        dst.write(src.read() + "%s:x:%d:\n" % (USER, UID))
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n",
                            capture_output=True, text=True, check=True).stdout.strip()
    with open("/etc/shadow") as src, open(os.path.join(etc, "shadow"), "w") as dst:
        dst.write(src.read() + "%s:%s:19000:0:99999:7:::\n" % (USER, hashed))
    os.chmod(os.path.join(etc, "shadow"), 0o640)
    # "Reboot" runs `sudo -S reboot` as the lab's user: a rule for that one command, its log in
    # the lab, and a stand-in that records the call and then ends the lab's sshd (the server
    # going down), once the command has answered.
    sudoers = os.path.join(lab, "sudoers.d")
    os.makedirs(sudoers)
    rule = os.path.join(sudoers, USER)
    with open(rule, "w") as r:
        r.write("Defaults:%s logfile=%s/sudo.log, !syslog, !mail_badpass, lecture=never, "
                "timestamp_timeout=0, timestampdir=%s/ts, passwd_tries=1\n" % (USER, lab, lab))
        r.write("%s ALL=(root) /usr/sbin/reboot\n" % USER)
    os.chmod(rule, 0o440)
    subprocess.run(["visudo", "-c", "-q", "-f", rule], check=True, timeout=30)
    reboot = os.path.join(lab, "reboot")
    with open(reboot, "w") as f:
        f.write("#!/bin/sh\necho \"$(id -u)\" >> %s/rebooted\n"
                "(sleep 1; kill -TERM 1) >/dev/null 2>&1 &\nexit 0\n" % lab)
    os.chmod(reboot, 0o755)
    return password


def new_host_key(lab):
    key = os.path.join(lab, "host_key")
    for f in (key, key + ".pub"):
        if os.path.exists(f):
            os.remove(f)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "lab", "-f", key],
                   check=True)
    fingerprint = subprocess.run(["ssh-keygen", "-lf", key + ".pub"], capture_output=True,
                                 text=True, check=True).stdout.split()[1]
    blob = open(key + ".pub").read().split()[1]
    return key, fingerprint, blob


def start_sshd(lab, port=None, log_name="sshd.log", fresh_key=True):
    """sshd on 127.0.0.1 with a fresh host key (or the last one), in a mount namespace of its own
    where the lab's copies of the user files, its sudo rule and its stand-in reboot stand over the
    originals."""
    if fresh_key:
        key, fingerprint, blob = new_host_key(lab)
    else:
        key = os.path.join(lab, "host_key")
        fingerprint = subprocess.run(["ssh-keygen", "-lf", key + ".pub"], capture_output=True,
                                     text=True, check=True).stdout.split()[1]
        blob = open(key + ".pub").read().split()[1]
    port = port or free_port()
    config = os.path.join(lab, "sshd_config")
    with open(config, "w") as f:
        f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile none\nLogLevel DEBUG1\n"
                "UsePAM no\nPasswordAuthentication yes\nPermitRootLogin no\nAllowUsers %s\n"
                % (port, key, USER))
    os.makedirs("/run/sshd", exist_ok=True)
    log = os.path.join(lab, log_name)
    etc = os.path.join(lab, "etc")
    mounts = " ".join("mount --bind %s/%s /etc/%s &&" % (etc, n, n)
                      for n in ("passwd", "group", "shadow"))
    mounts += " mount --bind %s/sudoers.d /etc/sudoers.d &&" % lab
    mounts += " mount --bind %s/reboot /usr/sbin/reboot &&" % lab
    proc = subprocess.Popen(
        # A process namespace too: stopping it ends the sessions sshd forked, so that a client
        # still connected sees the server go.
        ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "--propagation",
         "private", "--", "/bin/sh", "-c",
         "%s exec /usr/sbin/sshd -D -e -f \"$0\"" % mounts, config],
        stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    s.wait_for("sshd listening", lambda: b"Server listening" in open(log, "rb").read())
    return proc, port, log, fingerprint, blob


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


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


def fill(port, password):
    ui.type_into("server-name", "lab")
    ui.type_into("server-address", "127.0.0.1")
    ui.type_into("server-port", str(port))
    ui.type_into("server-user", USER)
    ui.type_into("server-password", password)


def mouse(acc, button):
    box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
                    str(box.y + box.height // 2), "click", str(button)], check=True, timeout=30)


def card_menu(card, entry):
    mouse(ui.one(card), 3)
    ui.press(entry)


def text_of(name):
    labels = [a for a in ui.anywhere(name) if ui.live(a)]
    if not labels:
        return ""
    text = labels[-1].queryText()
    return text.getText(0, text.characterCount)


# What the status card runs on a Linux server per sample, one command a line.
STATUS_SCRIPT = "\necho zqzqzqzq\n".join([
    "export LANG=en_US.UTF-8", "cat /proc/stat | grep cpu", "df",
    "cat /proc/meminfo | grep -E 'Mem|Swap'", "cat /proc/net/dev"])
BENCH_SECONDS = 60
SAMPLE_EVERY = 5


def tree_cpu(pid):
    """User and system seconds of `pid` and every live process under it."""
    tick = os.sysconf("SC_CLK_TCK")
    children = {}
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        own = int(fields[11]) + int(fields[12])
        if int(entry) == pid:  # and what its children that ended took
            own += int(fields[13]) + int(fields[14])
        stats[int(entry)] = own / tick
        children.setdefault(int(fields[1]), []).append(int(entry))
    total, todo = 0.0, [pid]
    while todo:
        p = todo.pop()
        total += stats.get(p, 0.0)
        todo.extend(children.get(p, []))
    return total


def watch(kivo_pid):
    """The program's CPU seconds over a minute of polling its window every 0.2 s through the
    accessibility bus, and the longest answer."""
    stall = 0.0
    start = tree_cpu(kivo_pid)
    end = time.monotonic() + BENCH_SECONDS
    while time.monotonic() < end:
        t = time.monotonic()
        text_of("server-cpu")
        stall = max(stall, time.monotonic() - t)
        time.sleep(0.2)
    return tree_cpu(kivo_pid) - start, stall


def bench(lab, port, password, kivo_pid, card):
    """The desktop sampling for a minute beside a plain ssh loop of the same commands; the same
    minute on the server list (no sampling) tells what the program spends anyway."""
    desktop, stall = watch(kivo_pid)
    ui.press("server-detail-back")
    s.wait_for("the list", lambda: [a for a in ui.anywhere(card) if ui.live(a)])
    idle, idle_stall = watch(kivo_pid)
    mouse(ui.one(card), 1)
    s.wait_for("the detail again", lambda: text_of("server-cpu").startswith("CPU "), timeout=60)
    # The loop logs in by password through an askpass helper reading a file only root can read,
    # and checks the host key against the one the lab made.
    secret = os.path.join(lab, "askpass.secret")
    with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(password)
    askpass = os.path.join(lab, "askpass")
    with open(askpass, "w") as f:
        f.write("#!/bin/sh\ncat %s\n" % secret)
    os.chmod(askpass, 0o700)
    known = os.path.join(lab, "known_hosts")
    with open(known, "w") as f:
        f.write("[127.0.0.1]:%d %s\n" % (port, " ".join(
            open(os.path.join(lab, "host_key.pub")).read().split()[:2])))
    env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    runs, failed = 0, 0
    end = time.monotonic() + BENCH_SECONDS
    while time.monotonic() < end:
        t = time.monotonic()
        r = subprocess.run(["ssh", "-p", str(port), "-o", "UserKnownHostsFile=" + known,
                            "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=no",
                            "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                            "%s@127.0.0.1" % USER, STATUS_SCRIPT],
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        runs += 1
        failed += r.returncode != 0
        time.sleep(max(0.0, SAMPLE_EVERY - (time.monotonic() - t)))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    loop = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print("      bench: desktop %.3f s CPU in %d s of sampling (%.3f s on the list without it); "
          "ssh loop %.3f s CPU for %d runs (%d failed); ratio %.2f, sampling's own share %.2f; "
          "longest main-loop answer %.0f ms sampling, %.0f ms on the list"
          % (desktop, BENCH_SECONDS, idle, loop, runs, failed, desktop / loop if loop else 0.0,
             (desktop - idle) / loop if loop else 0.0, stall * 1000, idle_stall * 1000),
          flush=True)


def shots(win, name, ready):
    for width in WIDTHS:
        s.resize(win, width, 900)
        s.wait_for("%s at %d" % (name, width), ready)
        s.shot("%s-%d.png" % (name, width))
    s.resize(win, 1280, 900)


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
    for tool in ("unshare", "openssl", "xdotool"):
        if shutil.which(tool) is None:
            print("      skipped: %s is missing" % tool)
            return
    lab = tempfile.mkdtemp(prefix="kivo_server_lab_")
    os.chmod(lab, 0o755)
    sshd = None
    kivo = None
    try:
        password = make_user(lab)
        if password is None:
            print("      skipped: the user %s or uid %d exists on this machine" % (USER, UID))
            return
        sshd, port, log, fingerprint, blob = start_sshd(lab)
        s.fresh_folders()
        s.write_prefs({"welcomeShown": True, "initialLocation": "/server"})
        db = os.path.join(s.data_dir(), "quarl_database.sqlite")
        kivo = s.Kivo()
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
        fill(port, password)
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
        check(password not in open(db, "rb").read().decode("latin-1"),
              "the password is not in the database file")
        card = "server-card-%d" % saved[0][3]
        s.wait_for("the card", lambda: [a for a in ui.anywhere(card) if ui.live(a)])
        shots(win, "server-list", lambda: [a for a in ui.anywhere(card) if ui.live(a)])

        # The detail: gauges sampled over SSH as the lab's user.
        mouse(ui.one(card), 1)
        s.wait_for("the detail", lambda: [a for a in ui.anywhere("server-detail-back")
                                          if ui.live(a)])
        try:
            state = s.wait_for("the first sample or a failure", lambda: (
                "sampled" if text_of("server-cpu").startswith("CPU ") else
                "failed" if [a for a in ui.anywhere("server-status-retry") if ui.live(a)] else
                None), timeout=60)
        except s.Timeout:
            s.shot("server-detail-stuck.png")
            print("      cpu label: %r" % text_of("server-cpu"))
            print("      sshd: " + "\n      sshd: ".join(open(log).read().splitlines()[-25:]))
            raise
        if state == "failed":
            print("      sshd: " + "\n      sshd: ".join(open(log).read().splitlines()[-15:]))
        check(state == "sampled", "the status card got a sample")
        cpu = text_of("server-cpu")
        check(cpu.endswith("%"), "the status card shows the CPU (%s)" % cpu)
        for name in ("server-memory", "server-storage"):
            check(text_of(name).endswith("%"), "the status card shows %s (%s)"
                  % (name, text_of(name)))
        check("↑" in text_of("server-traffic") and "↓" in text_of("server-traffic"),
              "the status card shows the network (%s)" % text_of("server-traffic"))
        check("Accepted password for %s" % USER in open(log).read(),
              "sshd took the lab user's password")
        shots(win, "server-detail", lambda: text_of("server-cpu").startswith("CPU "))
        ui.press("server-detail-kivo")
        shots(win, "server-kivo-config",
              lambda: [a for a in ui.anywhere("kivo-config-not-installed") if ui.live(a)]
              or [a for a in ui.anywhere("kivo-inbound-add") if ui.live(a)])
        ui.press("server-detail-overview")
        for width in WIDTHS:
            s.resize(win, width, 900)
            ui.press("deploy-all-in-one")
            s.wait_for("the All in One form at %d" % width,
                       lambda: [a for a in ui.anywhere("deploy-port") if ui.live(a)])
            s.shot("server-deploy-all-in-one-%d.png" % width)
            closer = [a for n in ("dialog-cancel", "page-close") for a in ui.anywhere(n)
                      if ui.live(a)]
            check(bool(closer), "the deploy form can be closed at %d" % width)
            if closer:
                closer[-1].queryAction().doAction(0)
            s.wait_for("the form to close", lambda: not [
                a for a in ui.anywhere("deploy-port") if ui.live(a)])
        s.resize(win, 1280, 900)

        if os.environ.get("KIVO_SERVER_BENCH") == "1":
            bench(lab, port, password, kivo.proc.pid, card)

        # "Reboot": sudo runs the lab's reboot as root, the server goes down, and once its sshd
        # is back (same key) Retry samples again.
        ui.press("server-reboot")
        s.wait_for("the server to go down", lambda: sshd.poll() is not None, timeout=60)
        rebooted = open(os.path.join(lab, "rebooted")).read().split() \
            if os.path.exists(os.path.join(lab, "rebooted")) else []
        check(rebooted == ["0"], "\"Reboot\" ran reboot as root through sudo (%s)" % rebooted)
        sshd, _, log, _, _ = start_sshd(lab, port, "sshd-after-reboot.log", fresh_key=False)
        # The detail opened again samples anew.
        ui.press("server-detail-back")
        mouse(ui.one(card), 1)
        s.wait_for("a login after the reboot",
                   lambda: "Accepted password for %s" % USER in open(log).read(), timeout=60)
        s.wait_for("a sample after the reboot", lambda: text_of("server-cpu").startswith("CPU "),
                   timeout=60)
        check("Accepted password for %s" % USER in open(log).read(),
              "the status card logged in again after the reboot")

        # A new host key on the same address: the next call fails and sends no password.
        stop(sshd)
        sshd, _, log2, new_fingerprint, new_blob = start_sshd(lab, port, "sshd-new-key.log")
        # The detail opened again makes a new call.
        ui.press("server-detail-back")
        mouse(ui.one(card), 1)
        s.wait_for("the retry to reach the new server",
                   lambda: "Connection from" in open(log2).read(), timeout=60)
        s.wait_for("the call to fail", lambda: [
            a for a in ui.anywhere("server-status-retry") if ui.live(a)], timeout=60)
        s.shot("server-detail-host-key-changed-1280.png")
        new_log = open(log2).read()
        check("Accepted password" not in new_log and "Failed password" not in new_log,
              "no password went to the server with the new key")
        record = json.loads(stored_record(key) or "{}")
        check(record.get("pubKey") == blob, "the pin stays the first key")
        ui.press("server-detail-back")

        # A changed address clears the pin: the key is asked about again and the new one pinned.
        card_menu(card, "server-%d-edit" % saved[0][3])
        s.wait_for("the edit dialog", lambda: [a for a in ui.anywhere("server-address")
                                              if ui.live(a)])
        ui.type_into("server-address", "localhost")
        ui.press("dialog-save")
        shown = s.wait_for("the fingerprint dialog for the new address", fingerprint_shown)
        check(shown == new_fingerprint, "the new address asks about its key (%s)" % shown)
        ui.press("host-key-accept")
        s.wait_for("the new address", lambda: rows(db) and rows(db)[0][1] == "localhost")
        s.wait_for("the new pin", lambda: json.loads(stored_record(key) or "{}").get("pubKey")
                   == new_blob)
        check(True, "the changed address pinned the new key")

        # Delete: the row and its record go at once.
        s.wait_for("the card again", lambda: [a for a in ui.anywhere(card) if ui.live(a)])
        card_menu(card, "server-%d-delete" % saved[0][3])
        s.wait_for("the row to go", lambda: not rows(db))
        check(stored_record(key) is None, "\"Delete\" removed the credential record")
    finally:
        if kivo is not None:
            kivo.stop()
        if sshd is not None:
            stop(sshd)
        shutil.rmtree(lab, ignore_errors=True)
