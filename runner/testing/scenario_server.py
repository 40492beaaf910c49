"""The scenario "server" of scenario.py: the server screen of the real kivo-desktop against an
OpenSSH sshd the scenario starts in a network namespace of its own (10.213.N.2, port 22, a fresh
host key), driven through AT-SPI by the controls' names:

- "Add Server" by password shows the fingerprint that `ssh-keygen -lf` prints for the host key;
- "No" stores nothing and sshd's log shows no authentication attempt (only the key exchange);
- "Yes" stores the row, and the credential record carries the host key as its pin; the row's
  country comes from an IP-geolocation stand-in on loopback, asked for the server's address;
- the detail's status card shows CPU, memory, disk and network sampled over SSH as the lab's
  own user (an account that exists only in copies of /etc/passwd, /etc/group and /etc/shadow
  bind-mounted in sshd's own mount namespace, where /etc is an overlay and /usr/local a tmpfs;
  the host's files are untouched);
- quick deploy "All in One": the install script (a file the desktop is pointed at, its SHA-256
  checked) installs the build's quarl as the server program; a second "Deploy" while the first
  runs shows "Server is under deployment"; the service runs the written configuration, the nodes
  are in group "default", and one of them carries curl through the desktop's HTTP port to nginx
  on the server, which only the server knows by name;
- the configuration editor adds a multi-inbound made in the inbound form and saves: the service
  restarts on the saved file and the new port carries a page; the raw file edited in the JSON
  editor and saved reads back as JSON;
- "Reboot" brings the server down and the detail samples again once its sshd is back;
- a new host key on the same address fails the next call, and sshd sees no password for it;
- a changed address clears the pin: saving asks about the key again and pins the new one;
- "Delete" removes the row and its credential record at once;
- screenshots of the list, the detail, the configuration segment and the quick-deploy form at
  599, 600, 1280 and 1600.

With KIVO_SERVER_BENCH=N (N rounds, 1 for one) the scenario also measures the CPU time the program
(and every process under it) spends while the status card samples for 60 s, the same on the list
without sampling, a plain `ssh` run of the same commands every 5 s for 60 s, and the longest time
the window's main loop took to answer a window manager's ping meanwhile (its longest stall); no
accessibility query reaches the program while it is measured. Figures only; nothing is asserted on
them.

Every wait is bounded and waits for the event itself (an accessible object, a line in a file).
"""

import hashlib
import json
import os
import pwd
import secrets
import time
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile

import pyatspi

import scenario_node_editor as ui
import scenario_shell as s
from scenario_connect import free_port

check = None
USER = "kivolab"
UID = 47313
WIDTHS = (599, 600, 1280, 1600)


def configure(check_fn):
    global check
    check = check_fn
    ui.configure(check_fn)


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
    # The lab's user runs sudo with its password, logged in the lab; "Reboot" runs `sudo -S
    # reboot`, whose stand-in records the call and then ends the lab's sshd (the server going
    # down), once the command has answered.
    sudoers = os.path.join(lab, "sudoers.d")
    os.makedirs(sudoers)
    rule = os.path.join(sudoers, USER)
    with open(rule, "w") as r:
        r.write("Defaults:%s logfile=%s/sudo.log, !syslog, !mail_badpass, lecture=never, "
                "timestamp_timeout=0, timestampdir=%s/ts, passwd_tries=1\n" % (USER, lab, lab))
        # Deploying runs the install script, moves configuration files and drives the service
        # as root; every path it writes is the namespace's (see start_sshd).
        r.write("%s ALL=(root) ALL\n" % USER)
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


class Net:
    """A network namespace of the run's, joined to the host by a veth pair: the host's end
    10.213.N.1, the server's 10.213.N.2 (`addr`) and 10.213.N.3 (`alt`). What runs as root on the
    server (its firewall, its sysctl settings, its listeners) acts on the namespace alone."""

    def __init__(self):
        tag = secrets.token_hex(3)
        self.name = "kivo-srv-" + tag
        self.host_if, self.ns_if = "kvs%sh" % tag, "kvs%sn" % tag
        taken = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True).stdout
        free = [n for n in range(2, 250) if " 10.213.%d." % n not in taken]
        self.net = "10.213.%d" % free[secrets.randbelow(len(free))]
        self.addr, self.alt = self.net + ".2", self.net + ".3"
        self.made = False
        self.run("ip", "netns", "add", self.name)
        self.made = True
        try:
            self.run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name",
                     self.ns_if)
            self.run("ip", "link", "set", self.ns_if, "netns", self.name)
            self.run("ip", "addr", "add", self.net + ".1/24", "dev", self.host_if)
            self.run("ip", "link", "set", self.host_if, "up")
            for args in (("addr", "add", self.addr + "/24", "dev", self.ns_if),
                         ("addr", "add", self.alt + "/24", "dev", self.ns_if),
                         ("link", "set", self.ns_if, "up"), ("link", "set", "lo", "up")):
                self.run("ip", "netns", "exec", self.name, "ip", *args)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def run(*cmd):
        subprocess.run(cmd, check=True, timeout=30, capture_output=True)

    def inside(self, cmd):
        return ["ip", "netns", "exec", self.name, *cmd]

    def close(self):
        if not self.made:
            return
        subprocess.run(["ip", "link", "del", self.host_if], capture_output=True, timeout=30)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)
        self.made = False


def built_quarl():
    """The build's quarl, beside the program under test."""
    return os.path.join(os.path.dirname(os.path.dirname(s.KIVO)), "cmd", "client", "quarl")


def write_standins(lab):
    """systemctl, sysctl and the install script of the server program, as the server's own.

    systemctl drives the one service "kivo" (the lab's stand-in for a unit: the program started
    in the background, its pid in the namespace's /usr/local) and records every call; sysctl
    records its calls and reads, but never writes, the namespace's settings (one of those the
    deployment sets, the queueing discipline, is the machine's own). The install script installs
    the build's quarl as the server program, the wrapper that turns the written configuration into
    the core's, and the unit file; while LAB/gate exists it waits (at most 120 s), so that the
    scenario can try a second deployment during the first."""
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server_core_config.py")
    quarl = built_quarl()
    files = {
        "systemctl": r"""#!/bin/sh
# reboot may be a link to systemctl, whose stand-in this is: the lab's reboot then.
[ "$(basename "$0")" = reboot ] && exec LAB/reboot "$@"
echo "systemctl $*" >> LAB/systemctl.calls
unit=${2:-}
unit=${unit%.service}
state=/usr/local/lab
mkdir -p $state 2>/dev/null
running() { [ "$unit" = kivo ] && [ -f $state/kivo.pid ] && kill -0 "$(cat $state/kivo.pid)" 2>/dev/null; }
start() {
  [ "$unit" = kivo ] || return 0
  cp /usr/local/etc/kivo/config.json "LAB/started/$(date +%s%N).json"
  setsid /usr/local/bin/kivo run --config /usr/local/etc/kivo/config.json >>LAB/kivo.log 2>&1 </dev/null &
  echo $! > $state/kivo.pid
  date +%s > $state/kivo.since
}
stop() {
  if running; then
    pid=$(cat $state/kivo.pid)
    kill "$pid"
    n=0
    while kill -0 "$pid" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f $state/kivo.pid
}
case "${1:-}" in
start) running || start ;;
stop) stop ;;
restart) stop; start ;;
is-active) if running; then echo active; else echo inactive; exit 3; fi ;;
show)
  running || { echo; exit 0; }
  case "${3:-}" in
  --property=ActiveEnterTimestampMonotonic) echo 1 ;;
  --property=ActiveEnterTimestamp) date -d "@$(cat $state/kivo.since)" ;;
  --property=MemoryCurrent) echo $(( $(awk '/VmRSS/ {print $2}' /proc/$(cat $state/kivo.pid)/status) * 1024 )) ;;
  *) echo ;;
  esac ;;
esac
exit 0
""",
        "sysctl": r"""#!/bin/sh
echo "sysctl $*" >> LAB/sysctl.calls
case "${1:-}" in
-p|--system|-w) exit 0 ;;
esac
for key in "$@"; do
  case "$key" in -*) continue ;; esac
  f=/proc/sys/$(echo "$key" | tr . /)
  [ -r "$f" ] && echo "$key = $(cat "$f")"
done
exit 0
""",
        "kivo": r"""#!/bin/sh
# The lab's server program: the build's quarl on the core configuration made from the one the
# deployment wrote.
if [ "${1:-}" = --version ]; then echo "kivo version 2.0.0"; exit 0; fi
[ "${1:-}" = run ] && [ "${2:-}" = --config ] || { echo "kivo run --config FILE" >&2; exit 2; }
python3 HELPER "$3" /usr/local/etc/kivo/core.json || exit 1
exec /usr/local/bin/quarl-core run --config /usr/local/etc/kivo/core.json
""",
        "install-kivo.sh": r"""#!/bin/bash
set -eu
echo "$(id -u) $*" >> LAB/installs
case "${1:-}" in
install)
  n=0
  while [ -e LAB/gate ] && [ $n -lt 1200 ]; do touch LAB/waiting; sleep 0.1; n=$((n+1)); done
  install -D -m 0755 QUARL /usr/local/bin/quarl-core
  install -D -m 0755 LAB/kivo /usr/local/bin/kivo
  mkdir -p /usr/local/etc/kivo /etc/systemd/system
  printf '[Service]
ExecStart=/usr/local/bin/kivo run --config /usr/local/etc/kivo/config.json
'     > /etc/systemd/system/kivo.service
  ;;
remove)
  systemctl stop kivo
  rm -f /usr/local/bin/kivo /usr/local/bin/quarl-core /etc/systemd/system/kivo.service
  ;;
*) echo "install-kivo.sh install|remove" >&2; exit 2 ;;
esac
""",
    }
    os.makedirs(os.path.join(lab, "started"), exist_ok=True)
    os.chmod(os.path.join(lab, "started"), 0o755)
    for name, text in files.items():
        path = os.path.join(lab, name)
        with open(path, "w") as f:
            f.write(text.replace("LAB", lab).replace("HELPER", helper).replace("QUARL", quarl))
        os.chmod(path, 0o755)
    for name in ("systemctl.calls", "sysctl.calls", "installs", "kivo.log"):
        open(os.path.join(lab, name), "a").close()
        os.chmod(os.path.join(lab, name), 0o666)


def start_sshd(lab, net, log_name="sshd.log", fresh_key=True):
    """sshd on port 22 of the run's network namespace with a fresh host key (or the last one),
    in a mount and process namespace of its own: /etc is an overlay whose changes go to a tmpfs,
    with the lab's copies of the user files and its sudo rule over it; /usr/local is a tmpfs; the
    stand-ins of reboot, systemctl and sysctl stand over the originals. The host's files stay as
    they are."""
    if fresh_key:
        key, fingerprint, blob = new_host_key(lab)
    else:
        key = os.path.join(lab, "host_key")
        fingerprint = subprocess.run(["ssh-keygen", "-lf", key + ".pub"], capture_output=True,
                                     text=True, check=True).stdout.split()[1]
        blob = open(key + ".pub").read().split()[1]
    port = 22
    config = os.path.join(lab, "sshd_config")
    with open(config, "w") as f:
        f.write("ListenAddress 0.0.0.0\nPort %d\nHostKey %s\nPidFile none\nLogLevel DEBUG1\n"
                "UsePAM no\nPasswordAuthentication yes\nPermitRootLogin no\nAllowUsers %s\n"
                # Deploying copies files over SFTP.
                "Subsystem sftp internal-sftp\n"
                % (port, key, USER))
    log = os.path.join(lab, log_name)
    etc = os.path.join(lab, "etc")
    ov = os.path.join(lab, "ov")
    os.makedirs(ov, exist_ok=True)
    mounts = ("mount -t tmpfs tmpfs %(ov)s && mkdir %(ov)s/up %(ov)s/work && "
              "mount -t overlay overlay -o lowerdir=/etc,upperdir=%(ov)s/up,workdir=%(ov)s/work "
              "/etc && mount -t tmpfs -o mode=0755 tmpfs /usr/local && mkdir -p /run/sshd && "
              % {"ov": ov})
    # The server knows the lab's web site by name; the desktop's machine does not.
    with open("/etc/hosts") as src, open(os.path.join(etc, "hosts"), "w") as dst:
        dst.write(src.read() + "\n%s %s\n" % (net.addr, WEB_NAME))
    os.chmod(os.path.join(etc, "hosts"), 0o644)
    mounts += " ".join("mount --bind %s/%s /etc/%s &&" % (etc, n, n)
                       for n in ("passwd", "group", "shadow", "hosts"))
    mounts += " mount --bind %s/sudoers.d /etc/sudoers.d &&" % lab
    # A bind over a link covers the file it leads to: reboot, where it is a link to systemctl,
    # is covered by systemctl's stand-in, which hands it on to the lab's reboot.
    for standin, original in (("reboot", "/usr/sbin/reboot"), ("systemctl", "/usr/bin/systemctl"),
                              ("sysctl", "/usr/sbin/sysctl")):
        mounts += " mount --bind %s/%s %s &&" % (lab, standin, original)
    proc = subprocess.Popen(net.inside(
        # A process namespace too: stopping it ends the sessions sshd forked (and the service the
        # deployment started), so that a client still connected sees the server go.
        ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "--propagation",
         "private", "--", "/bin/sh", "-c",
         "%s exec /usr/sbin/sshd -D -e -f \"$0\"" % mounts, config]),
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


def country_of(db):
    try:
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
            found = c.execute("SELECT country FROM ssh_servers").fetchall()
    except sqlite3.Error:
        return None
    return found[0][0] if found else None


def stored_record(key):
    path = os.path.join(os.environ["XDG_CONFIG_HOME"], "kivo", "secure_storage.json")
    if os.path.exists(path):
        return json.load(open(path)).get(key)
    found = subprocess.run(["secret-tool", "lookup", "key", key], capture_output=True, text=True)
    return found.stdout or None


def fill(address, port, password):
    ui.type_into("server-name", "lab")
    ui.type_into("server-address", address)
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


def sessions(log):
    """The commands sshd has started so far: one for each sample the status card takes, and
    those of the service card's refresh every 10 s."""
    return open(log).read().count("Starting session: command")


def quiet_window(kivo_pid, win, seconds):
    """The program's CPU seconds over `seconds` in which nothing asks it anything but a window
    manager's ping every 0.2 s (answered from its main loop, one X event each), and the longest
    round trip of those pings: how long the main loop was busy. An accessibility query instead
    would cost the program more than the sampling being measured."""
    start = tree_cpu(kivo_pid)
    pinger = subprocess.Popen([s.X11_TOOL, "ping", str(win), str(seconds), "200"],
                              stdout=subprocess.PIPE, text=True)
    answer = pinger.communicate(timeout=seconds + 30)[0]
    cpu = tree_cpu(kivo_pid) - start
    figures = dict(line.split() for line in answer.splitlines() if len(line.split()) == 2)
    return cpu, float(figures.get("longest_ms", "nan")), int(figures.get("lost", "-1"))


def ssh_run(cmd, env):
    """One run of the plain loop: its CPU seconds (ssh, and the askpass it starts) and its
    wall time."""
    t = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        proc.returncode = 0  # reaped above
    return (usage.ru_utime + usage.ru_stime, time.monotonic() - t,
            os.waitstatus_to_exitcode(status))


def ssh_loop(cmd, env, seconds, out):
    """The same commands as the status card, by plain ssh every SAMPLE_EVERY seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.monotonic()
        cpu, took, code = ssh_run(cmd, env)
        out["cpu"] += cpu
        out["runs"] += 1
        out["failed"] += code != 0
        out["longest"] = max(out["longest"], took)
        time.sleep(max(0.0, SAMPLE_EVERY - (time.monotonic() - t)))


def bench(lab, log, address, port, password, kivo_pid, win, card, rounds):
    """The desktop sampling for a minute, then the same minute on the server list (no sampling:
    what the program spends anyway) with a plain ssh loop of the same commands beside it; `rounds`
    times. Expects the detail sampling; leaves it so."""
    import threading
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
        key_line = " ".join(open(os.path.join(lab, "host_key.pub")).read().split()[:2])
        f.write("%s %s\n[%s]:%d %s\n" % (address, key_line, address, port, key_line))
    env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
    cmd = ["ssh", "-p", str(port), "-o", "UserKnownHostsFile=" + known,
           "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=no",
           "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
           "%s@%s" % (USER, address), STATUS_SCRIPT]
    figures = []
    for n in range(rounds):
        # A sample first, so that the window holds sampling only, not the detail's opening.
        s.wait_for("a sample", lambda: text_of("server-cpu").startswith("CPU "), timeout=60)
        taken = sessions(log)
        desktop, stall, lost = quiet_window(kivo_pid, win, BENCH_SECONDS)
        taken = sessions(log) - taken
        check(taken >= BENCH_SECONDS // SAMPLE_EVERY - 1,
              "the card sampled through the bench's minute (%d commands run)" % taken)
        ui.press("server-detail-back")
        s.wait_for("the list", lambda: [a for a in ui.anywhere(card) if ui.live(a)])
        loop = {"cpu": 0.0, "runs": 0, "failed": 0, "longest": 0.0}
        beside = threading.Thread(target=ssh_loop, args=(cmd, env, BENCH_SECONDS, loop))
        beside.start()
        idle, idle_stall, idle_lost = quiet_window(kivo_pid, win, BENCH_SECONDS)
        beside.join()
        mouse(ui.one(card), 1)
        s.wait_for("the detail again", lambda: [a for a in ui.anywhere("server-detail-back")
                                                if ui.live(a)], timeout=60)
        share = (desktop - idle) / loop["cpu"] if loop["cpu"] else 0.0
        ratio = desktop / loop["cpu"] if loop["cpu"] else 0.0
        figures.append((desktop, idle, loop["cpu"], ratio, share))
        print("      bench %d: desktop %.3f s CPU in %d s of sampling, %d commands run (%.3f s on "
              "the list without it); ssh loop %.3f s CPU for %d runs (%d failed, longest run %.0f ms); "
              "ratio %.2f, sampling's own share %.2f; longest main-loop stall %.0f ms sampling "
              "(%d pings lost), %.0f ms on the list (%d lost)"
              % (n + 1, desktop, BENCH_SECONDS, taken, idle, loop["cpu"], loop["runs"],
                 loop["failed"], loop["longest"] * 1000, ratio, share, stall, lost, idle_stall,
                 idle_lost),
              flush=True)
    if len(figures) > 1:
        mid = lambda i: sorted(f[i] for f in figures)[len(figures) // 2]
        print("      bench median of %d: desktop %.3f s, list %.3f s, ssh loop %.3f s, ratio %.2f, "
              "own share %.2f" % (len(figures), mid(0), mid(1), mid(2), mid(3), mid(4)),
              flush=True)


class Web:
    """nginx on the server's address, port 8080, in the run's network namespace, named web.test
    in the server's hosts file alone: a page reached from the server's own address came through
    the server, one from 10.213.N.1 came from the host directly."""

    PORT = 8080

    def __init__(self, net):
        self.dir = tempfile.mkdtemp(prefix="kivo_server_web_")
        os.chmod(self.dir, 0o755)
        root = os.path.join(self.dir, "www")
        os.makedirs(root)
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write(PAGE)
        os.chmod(os.path.join(root, "index.html"), 0o644)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nworker_processes 1;\npid %(d)s/nginx.pid;\n"
                    "error_log %(d)s/error.log;\nevents { worker_connections 64; }\n"
                    "http {\n  access_log %(d)s/access.log;\n"
                    "  client_body_temp_path %(d)s/body;\n  proxy_temp_path %(d)s/proxy;\n"
                    "  fastcgi_temp_path %(d)s/fastcgi;\n  uwsgi_temp_path %(d)s/uwsgi;\n"
                    "  scgi_temp_path %(d)s/scgi;\n"
                    "  server { listen %(a)s:%(p)d; root %(r)s; }\n}\n"
                    % {"d": self.dir, "a": net.addr, "p": self.PORT, "r": root})
        self.url = "http://%s:%d/" % (WEB_NAME, self.PORT)
        self.server = net.addr
        self.proc = subprocess.Popen(net.inside(["nginx", "-c", conf, "-p", self.dir]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.wait_for("nginx in the namespace", lambda: reachable(net.addr, self.PORT))

    def clients(self):
        """The address of each request's client, in order."""
        path = os.path.join(self.dir, "access.log")
        return [l.split()[0] for l in open(path)] if os.path.exists(path) else []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


PAGE = "the lab server's page\n"
WEB_NAME = "web.test"


class Geolocation:
    """The IP-geolocation service on loopback: every address is in Germany ("DE"); the paths
    asked are kept, so that the scenario sees which address the program sent."""

    def __init__(self):
        import http.server
        import threading
        asked = self.asked = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                asked.append(self.path)
                body = json.dumps({"ipAddress": self.path.rsplit("/", 1)[-1],
                                   "countryCode": "DE"}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/json/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def udp_bound(net, port):
    """Whether a socket of the namespace's is bound to UDP `port`."""
    found = subprocess.run(net.inside(["ss", "-Hlun", "sport = :%d" % port]), capture_output=True,
                           text=True, timeout=30).stdout
    return bool(found.strip())


def reachable(address, port):
    try:
        with socket.create_connection((address, port), timeout=1):
            return True
    except OSError:
        return False


def told(name):
    """Whether the message dialog named `name` shows: its close button does."""
    return bool([a for a in ui.anywhere(name + "-close") if ui.live(a)])


def dialog_text(name):
    """The texts of the labels in the message dialog named `name`, found by its close button."""
    found = [a for a in ui.anywhere(name + "-close") if ui.live(a)]
    if not found:
        return ""
    top = found[-1]
    while top.parent is not None and top.parent.getRole() != pyatspi.ROLE_APPLICATION:
        top = top.parent
    return "\n".join(a.name for a in s.walk(top)
                     if a.getRole() == pyatspi.ROLE_LABEL and a.name)


def ui_windows():
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            found.extend(w for w in app if w is not None)
        except Exception:
            continue
    return found


def open_deploy_form():
    ui.press("deploy-all-in-one")
    s.wait_for("the All in One form", lambda: [a for a in ui.anywhere("deploy-port")
                                               if ui.live(a)])


def deploy(lab, net, db):
    """Quick deploy "All in One" on the detail: the install script (held at its gate) installs
    the build's quarl, a second "Deploy" meanwhile is refused, and once the gate opens the
    service runs the configuration the deployment wrote and its nodes are in group "default".
    Returns the port the nodes use."""
    port = 20000 + secrets.randbelow(20000)
    gate = os.path.join(lab, "gate")
    open(gate, "w").close()
    open_deploy_form()
    ui.type_into("deploy-port", str(port))
    ui.press("dialog-save")
    s.wait_for("the install script at its gate", lambda: os.path.exists(
        os.path.join(lab, "waiting")), timeout=120)
    open_deploy_form()
    s.shot("server-deploy-second-form-1280.png")
    ui.press("dialog-save")
    try:
        s.wait_for("the second deployment's answer", lambda: told("deploy-failed-dialog"))
    except s.Timeout:
        s.shot("server-deploy-second-stuck.png")
        print("      windows: %s" % [(w.name, w.getRoleName()) for w in ui_windows()])
        raise
    refused = dialog_text("deploy-failed-dialog")
    check("Server is under deployment" in refused,
          "a second \"Deploy\" during the first shows \"Server is under deployment\" (%r)" % refused)
    shots(s.kivo_window(), "server-deploy-busy", lambda: told("deploy-failed-dialog"))
    ui.press("deploy-failed-dialog-close")
    s.wait_for("the refusal to close", lambda: not told("deploy-failed-dialog"))
    os.remove(gate)
    try:
        outcome = s.wait_for("the deployment's outcome", lambda: (
            "done" if told("deploy-result-dialog") else
            "failed" if told("deploy-failed-dialog") else None), timeout=180)
    except s.Timeout:
        print("      installs: %r" % open(os.path.join(lab, "installs")).read())
        print("      systemctl: %r" % open(os.path.join(lab, "systemctl.calls")).read())
        raise
    name = "deploy-result-dialog" if outcome == "done" else "deploy-failed-dialog"
    text = dialog_text(name)
    print("      deployment: %r" % text, flush=True)
    check(outcome == "done", "the deployment succeeds (%r)" % text)
    shots(s.kivo_window(), "server-deploy-result", lambda: told(name))
    ui.press(name + "-close")
    installs = open(os.path.join(lab, "installs")).read().split("\n")
    check(installs[0] == "0 install -u %s" % USER,
          "the install script ran once, as root, for the lab's user (%r)" % installs)
    started = sorted(os.listdir(os.path.join(lab, "started")))
    check(bool(started), "the deployment started the service")
    if started:
        written = json.load(open(os.path.join(lab, "started", started[-1])))
        ports = [p for m in written.get("multiInbounds", []) for p in m.get("ports", [])]
        check(ports == [port], "the service runs the written configuration (ports %s)" % ports)
    listening = False
    try:
        listening = bool(s.wait_for("the server program's port", lambda: udp_bound(
            net, port), timeout=30))
    except s.Timeout:
        print("      kivo.log: %s" % open(os.path.join(lab, "kivo.log")).read()[-2000:])
    check(listening, "the build's quarl serves Hysteria 2 on UDP port %d" % port)
    calls = open(os.path.join(lab, "sysctl.calls")).read()
    print("      sysctl calls: %r" % calls, flush=True)

    def in_default():
        try:
            with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
                return c.execute("SELECT count(*) FROM outbound_handler_group_relations "
                                 "WHERE group_name = 'default'").fetchone()[0]
        except sqlite3.Error:
            return 0
    count = s.wait_for("the nodes in group default", in_default, timeout=30)
    check(count > 0, "the deployment's nodes are in group \"default\" (%d)" % count)
    return port


def node_rows():
    """The first cell's text of each row of the node table, or None while it is not showing."""
    found = [a for a in ui.anywhere("node-table") if ui.live(a)]
    if not found:
        return None
    try:
        table = found[-1].queryTable()
    except NotImplementedError:
        return None
    rows = []
    for r in range(table.nRows):
        texts = []
        for c in range(table.nColumns):
            cell = table.getAccessibleAt(r, c)
            texts.append(cell.name if cell is not None else "")
        rows.append(texts)
    return rows, [(table.getColumnHeader(c).name if table.getColumnHeader(c) else "")
                  for c in range(table.nColumns)], table


def connect_through(web, http_port, db):
    """A node of the deployment ticked on the node page, Start, and curl through the desktop's
    HTTP port to nginx on the server's address: the request reaches nginx from the server's own
    address, so it went through the server program. Then Disconnect."""
    frame = s.frames("kivo")[0]
    s.click(frame, "rail-node")
    got = s.wait_for("the node table with the deployment's nodes",
                     lambda: (lambda t: t if t and t[0] else None)(node_rows()), timeout=60)
    rows, headers, table = got
    print("      nodes: %s %s" % (headers, rows), flush=True)
    # Of the deployment's protocols the lab's server program (the build's quarl) serves
    # Hysteria 2 (see server_core_config.py): that node.
    protocol = headers.index("Protocol") if "Protocol" in headers else 3
    pick = next((i for i, r in enumerate(rows) if r[protocol] == "Hysteria2"), 0)
    column = headers.index("Select") if "Select" in headers else len(headers) - 1
    cell = table.getAccessibleAt(pick, column)
    mouse(cell, 1)

    def selected():
        try:
            with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
                return c.execute("SELECT count(*) FROM outbound_handlers WHERE selected = 1"
                                 ).fetchone()[0]
        except sqlite3.Error:
            return 0
    s.wait_for("the node ticked", selected, timeout=20)
    button = "start-close-small"
    text = lambda: [a.description for a in ui.anywhere(button) if ui.live(a)][-1:]
    s.wait_for("the connect button", lambda: text() == ["Start"])
    ui.press(button)
    s.wait_for("connected", lambda: text() == ["Disconnect"], timeout=60)
    before = len(web.clients())
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    page = subprocess.run(["curl", "-sS", "--max-time", "20", "-x",
                           "http://127.0.0.1:%d" % http_port, web.url],
                          capture_output=True, text=True, timeout=40, env=env)
    clients = web.clients()[before:]
    check(page.stdout == PAGE and clients and clients[-1] == web.server,
          "curl through the desktop reaches nginx by way of node %r: the page (%r %r) and the "
          "request from the server's own address (%s)" % (rows[pick][:2], page.stdout[:60],
                                                          page.stderr.strip()[-200:], clients))
    ui.press(button)
    s.wait_for("disconnected", lambda: text() == ["Start"], timeout=60)
    s.click(frame, "rail-server")


def add_multi_inbound(form_open, picture=None):
    """"Add Multi Inbound" from the configuration editor's "Add" menu, by the entry's name; with
    `picture`, a screenshot of the open menu first."""
    ui.press("kivo-inbound-add")
    if picture:
        ui.one("kivo-add-multi-inbound")
        s.shot(picture)
    try:
        ui.press("kivo-add-multi-inbound")
    except s.Timeout:
        s.shot("server-kivo-add-menu-missing.png")
        raise
    s.wait_for("the multi inbound editor", form_open, timeout=30)


def close_form(gone):
    """Closes the open form or dialog by its kit's cancel or close button."""
    closer = [a for n in ("dialog-cancel", "page-close") for a in ui.anywhere(n) if ui.live(a)]
    check(bool(closer), "the form can be closed")
    if closer:
        closer[-1].queryAction().doAction(0)
    s.wait_for("the form to close", gone)


def started_configs(lab):
    """The configuration files the service was started on, oldest first."""
    folder = os.path.join(lab, "started")
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]


def edit_config(lab, net, web):
    """The configuration editor against the service the deployment started. A multi-inbound
    made in the inbound form (one SOCKS entry, no security) is added and saved: the service
    restarts on the saved file and its port carries a page. Then the raw file, edited in the JSON
    editor and saved: the service restarts on it, and the file reads as JSON."""
    import scenario_add_wireguard_hysteria as wh
    ui.press("server-detail-kivo")
    s.wait_for("the inbound cards", lambda: [a for a in ui.anywhere("kivo-multi-inbound-0")
                                             if ui.live(a)], timeout=60)
    win = s.kivo_window()
    shots(win, "server-kivo-config-deployed",
          lambda: [a for a in ui.anywhere("kivo-multi-inbound-0") if ui.live(a)])
    form_open = lambda: wh.present("form/inbound/name")
    for width in WIDTHS:
        s.resize(win, width, 900)
        add_multi_inbound(form_open)
        s.shot("server-kivo-inbound-form-%d.png" % width)
        close_form(lambda: not form_open())
    s.resize(win, 1280, 900)
    socks_port = 20000 + secrets.randbelow(20000)
    add_multi_inbound(form_open, "server-kivo-add-menu-1280.png")
    ui.type_into("form/inbound/name", "multi-scenario")
    ui.type_into("form/inbound/port", str(socks_port))
    wh.choose_any("form/multi/protocols/add", "Socks")
    s.wait_for("the SOCKS entry", lambda: wh.present("form/multi/protocols/remove"))
    wh.choose_any("form/multi/protocols/selected", "Hysteria2")
    wh.press_any("form/multi/protocols/remove")
    s.wait_for("one entry", lambda: not wh.present("form/multi/protocols/remove"))
    s.shot("server-kivo-inbound-form-filled-1280.png")
    ui.press("dialog-save")
    s.wait_for("the editor to close", lambda: not wh.present("form/inbound/name"))
    s.wait_for("the new card", lambda: [a for a in ui.anywhere("kivo-multi-inbound-1")
                                        if ui.live(a)])
    s.shot("server-kivo-config-unsaved-1280.png")
    before = len(started_configs(lab))
    ui.press("kivo-config-save")
    try:
        s.wait_for("the service to restart", lambda: len(started_configs(lab)) > before,
                   timeout=60)
    except s.Timeout:
        print("      systemctl: %r" % open(os.path.join(lab, "systemctl.calls")).read()[-600:])
        raise
    written = json.load(open(started_configs(lab)[-1]))
    tags = [m.get("tag") for m in written.get("multiInbounds", [])]
    check(tags == ["multi", "multi-scenario"],
          "\"Save\" wrote the added inbound and the service restarted on it (%s)" % tags)
    s.wait_for("the new inbound's port", lambda: reachable(net.addr, socks_port), timeout=30)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    seen = len(web.clients())
    page = subprocess.run(["curl", "-sS", "--max-time", "20", "--socks5-hostname",
                           "%s:%d" % (net.addr, socks_port), web.url],
                          capture_output=True, text=True, timeout=40, env=env)
    check(page.stdout == PAGE and web.clients()[seen:] == [web.server],
          "the restarted service carries a page through the saved SOCKS inbound (%r %r)"
          % (page.stdout[:60], page.stderr.strip()[-200:]))

    # The raw file: the new inbound's tag changed in the JSON editor's text, then saved.
    ui.press("kivo-config-others")
    # The raw file sits in the "Advanced" panel, read when the panel first opens; the editor
    # shows its tree first.
    ui.press("kivo-raw-panel")
    s.wait_for("the raw editor", lambda: [a for a in ui.anywhere("json-page-raw")
                                          if ui.live(a)], timeout=60)
    ui.press("json-page-raw")
    try:
        view = s.wait_for("the raw text", lambda: [a for a in ui.anywhere("json-raw-text")
                                                   if ui.live(a)], timeout=60)[-1]
    except s.Timeout:
        s.shot("server-kivo-raw-missing.png")
        raise
    s.wait_for("the file in the raw text",
               lambda: '"multi-scenario"' in view.queryText().getText(0, -1), timeout=60)
    shots(win, "server-kivo-raw", lambda: [a for a in ui.anywhere("json-raw-text")
                                           if ui.live(a)])
    view = s.wait_for("the raw text", lambda: [a for a in ui.anywhere("json-raw-text")
                                               if ui.live(a)], timeout=60)[-1]
    text = view.queryText().getText(0, -1)
    check('"multi-scenario"' in text, "the raw file shows the saved inbound")
    # Typed as a user types: "scenario" of the tag taken back and "raw" put in its place.
    at = text.index('"multi-scenario"') + len('"multi-scenario')
    view.queryComponent().grabFocus()
    view.queryText().setCaretOffset(at)
    subprocess.run(["xdotool", "key", "--clearmodifiers"] + ["BackSpace"] * len("scenario"),
                   check=True, timeout=30)
    subprocess.run(["xdotool", "type", "--delay", "30", "--clearmodifiers", "raw"], check=True,
                   timeout=30)
    s.wait_for("the edit in the raw text",
               lambda: '"multi-raw"' in view.queryText().getText(0, -1), timeout=20)
    save = ui.one("kivo-raw-save")
    s.wait_for("the raw file's Save", lambda: save.getState().contains(pyatspi.STATE_SENSITIVE),
               timeout=20)
    s.shot("server-kivo-raw-edited-1280.png")
    before = len(started_configs(lab))
    ui.press("kivo-raw-save")
    s.wait_for("the service to restart on the raw file", lambda: len(started_configs(lab)) >
               before, timeout=60)
    path = started_configs(lab)[-1]
    reads = subprocess.run([sys.executable, "-m", "json.tool", path], capture_output=True,
                           text=True, timeout=30)
    tags = [m.get("tag") for m in json.load(open(path)).get("multiInbounds", [])]
    check(reads.returncode == 0 and tags == ["multi", "multi-raw"],
          "the raw editor's save is a file python3 -m json.tool reads, with the edit (%s %s)"
          % (reads.returncode, tags))
    ui.press("server-detail-overview")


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
    for tool in ("unshare", "openssl", "xdotool", "ip", "nginx", "curl"):
        if shutil.which(tool) is None:
            print("      skipped: %s is missing" % tool)
            return
    lab = tempfile.mkdtemp(prefix="kivo_server_lab_")
    os.chmod(lab, 0o755)
    sshd = None
    kivo = None
    net = None
    web = None
    geo = None
    try:
        password = make_user(lab)
        if password is None:
            print("      skipped: the user %s or uid %d exists on this machine" % (USER, UID))
            return
        net = Net()
        write_standins(lab)
        sshd, port, log, fingerprint, blob = start_sshd(lab, net)
        web = Web(net)
        geo = Geolocation()
        s.fresh_folders()
        http_port, socks_port = free_port(), free_port()
        # The machine's default proxy ports may be taken; system-proxy mode needs no root route.
        s.write_prefs({"welcomeShown": True, "initialLocation": "/server", "httpPort": http_port,
                       "socksPort": socks_port, "inboundMode": 1})
        db = os.path.join(s.data_dir(), "quarl_database.sqlite")
        script = os.path.join(lab, "install-kivo.sh")
        with open(script, "rb") as f:
            script_hash = hashlib.sha256(f.read()).hexdigest()
        kivo = s.Kivo(env={"KIVO_KIVO_SCRIPT_URL": "file://" + script,
                           "KIVO_KIVO_SCRIPT_SHA256": script_hash,
                           "KIVO_IP_GEOLOCATION_URL": geo.url,
                           "GSETTINGS_BACKEND": "keyfile"})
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
        fill(net.addr, port, password)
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
        check(bool(saved) and saved[0][:2] == ("lab", net.addr), "\"Yes\" saves the server")
        key = saved[0][2] if saved else ""
        record = s.wait_for("the credential record", lambda: stored_record(key))
        pinned = json.loads(record).get("pubKey") if record else None
        check(pinned == blob, "the record pins the host key (%s)" % pinned)
        check(password not in open(db, "rb").read().decode("latin-1"),
              "the password is not in the database file")
        # The country is looked up after the save, by the address alone, for the card's flag.
        country = s.wait_for("the server's country", lambda: country_of(db))
        check(country == "DE" and geo.asked[:1] == ["/json/" + net.addr],
              "the server's country comes from the geolocation service (%s, asked %s)"
              % (country, geo.asked))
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

        # Quick deploy "All in One" with the build's quarl as the server program, then a page
        # through one of its nodes, then the configuration editor saving to the service. (On
        # the server's first address: its Hysteria 2 replies come from that one.)
        if os.access(built_quarl(), os.X_OK):
            deploy(lab, net, db)
            s.shot("server-detail-deployed-1280.png")
            connect_through(web, http_port, db)
            if not [a for a in ui.anywhere("server-reboot") if ui.live(a)]:
                mouse(ui.one(card), 1)
            edit_config(lab, net, web)
        else:
            print("      skipped: quick deploy, the build's quarl is not built", flush=True)
        ui.press("server-detail-back")
        mouse(ui.one(card), 1)
        s.wait_for("the detail again", lambda: text_of("server-cpu").startswith("CPU "),
                   timeout=60)

        rounds = os.environ.get("KIVO_SERVER_BENCH", "0")
        if rounds.isdigit() and int(rounds) > 0:
            bench(lab, log, net.addr, port, password, kivo.proc.pid, win, card, int(rounds))

        # "Reboot": sudo runs the lab's reboot as root, the server goes down, and once its sshd
        # is back (same key) Retry samples again.
        ui.press("server-reboot")
        try:
            s.wait_for("the server to go down", lambda: sshd.poll() is not None, timeout=60)
        except s.Timeout:
            s.shot("server-reboot-stuck.png")
            for name in ("sudo.log", "rebooted"):
                path = os.path.join(lab, name)
                if os.path.exists(path):
                    print("      %s: %s" % (name, open(path).read()[-1500:]))
            print("      sshd: " + "\n      sshd: ".join(open(log).read().splitlines()[-20:]))
            raise
        rebooted = open(os.path.join(lab, "rebooted")).read().split() \
            if os.path.exists(os.path.join(lab, "rebooted")) else []
        check(rebooted == ["0"], "\"Reboot\" ran reboot as root through sudo (%s)" % rebooted)
        sshd, _, log, _, _ = start_sshd(lab, net, "sshd-after-reboot.log", fresh_key=False)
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
        sshd, _, log2, new_fingerprint, new_blob = start_sshd(lab, net, "sshd-new-key.log")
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
        ui.type_into("server-address", net.alt)
        ui.press("dialog-save")
        shown = s.wait_for("the fingerprint dialog for the new address", fingerprint_shown)
        check(shown == new_fingerprint, "the new address asks about its key (%s)" % shown)
        ui.press("host-key-accept")
        s.wait_for("the new address", lambda: rows(db) and rows(db)[0][1] == net.alt)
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
        if web is not None:
            web.stop()
        if geo is not None:
            geo.stop()
        if net is not None:
            net.close()
        shutil.rmtree(lab, ignore_errors=True)
