"""The scenario "connect-tun-sudo" of scenario.py: connecting in TUN mode through the real sudo,
with the real kivo-desktop running as an ordinary user and the root core in a network namespace
of the scenario's own.

Run as root, the scenario adds the user "kivotest" (a password and a sudo rule for the core beside
the program) to copies of /etc/passwd, /etc/group, /etc/shadow and /etc/sudoers.d, bind-mounts the
copies over the originals in a mount namespace of its own, and, in a new network namespace (its
loopback only: nothing the core does there reaches the machine's network), and a process namespace (whatever the inside leaves running, a root core
included, ends with it), runs this script again as "kivotest" on a virtual display of that user's
own (with_display.sh). The host's files are never touched: the resolver file the core points at
the TUN and the core's undo record under /var/lib/quarl are the fixture's own inside.

Inside, a person presses Start in TUN mode:
  - the sudo dialog opens; a wrong password ends in "Process exited with code 1" and the button
    goes back to "Start";
  - the right password, with "Remember" on, starts the core as root through sudo and the TUN
    device appears; the button reads "Disconnect";
  - the next Start asks nothing and goes through sudo again with the remembered password.
Then once more on a copy of /etc that marks an RPM-based system (a stand-in firewall-cmd records
its arguments): the reverse-path notice comes before the sudo dialog, "Okay" goes on, the filter
is loose while connected and as it was after, and the next start shows no notice.

Every wait is bounded and waits for the event itself (an accessible object, a process, a device),
polling the peer processes; every outside program has a time limit.
"""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

USER = "kivotest"
UID = 47311
PASSWORD = "Kivo test pass 7"
INNER = "KIVO_TUN_FIXTURE"  # the fixture's folder, set inside only
WAIT = 30.0
APP_ID = "com.halvorn.kivo"

HERE = os.path.dirname(os.path.abspath(__file__))

check = None
Skip = None
KIVO = X11_TOOL = SHOTS = BUILD = None


def configure(kivo, x11_tool, shots, build, check_fn, skip):
    global KIVO, X11_TOOL, SHOTS, BUILD, check, Skip
    KIVO, X11_TOOL, SHOTS, BUILD, check, Skip = kivo, x11_tool, shots, build, check_fn, skip


def run(*cmd, data=None, timeout=WAIT):
    done = subprocess.run(cmd, capture_output=True, text=True, input=data, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd[:3]), done.stderr.strip()))
    return done.stdout


def core_paths():
    link = os.path.join(BUILD, "runner", "data", "fenra_assets", "packages", "tm_linux", "assets",
                        "quarl")
    return link, os.path.realpath(link)


def open_to_others(path):
    """Whether another user can reach and run `path`."""
    try:
        st = os.stat(path)
    except OSError:
        return False
    if st.st_mode & 0o005 != 0o005:
        return False
    d = os.path.dirname(os.path.abspath(path))
    while d != "/":
        if not os.stat(d).st_mode & 0o001:
            return False
        d = os.path.dirname(d)
    return True


# ---- outside: the fixture, as root ----

def fixture_ready():
    """Skips unless this machine can hold the fixture: root, the tools, no user of that name or
    uid, and the programs within reach of another user."""
    if os.geteuid() != 0:
        raise Skip("the sudo fixture needs root")
    for tool in ("sudo", "unshare", "setpriv", "openssl", "ip", "visudo"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed" % tool)
    try:
        pwd.getpwnam(USER)
        raise Skip("the host already has the user %s" % USER)
    except KeyError:
        pass
    try:
        pwd.getpwuid(UID)
        raise Skip("the host already has the uid %d" % UID)
    except KeyError:
        pass
    _, core = core_paths()
    for path in (KIVO, X11_TOOL, core, os.path.join(HERE, "with_display.sh")):
        if not open_to_others(path):
            raise Skip("%s is out of reach of other users" % path)


def make_fixture(prefix):
    """The fixture's folder: copies of the user files with "kivotest" added, its sudo rule for the
    core, the stand-in firewall and a resolver file of its own. The caller removes it."""
    link, core = core_paths()
    f = tempfile.mkdtemp(prefix=prefix)
    os.chmod(f, 0o755)
    try:
        for d in ("etc", "sudoers.d", "bin", "home", "ts", "shots"):
            os.makedirs(os.path.join(f, d))
        for d in ("home", "shots"):
            os.chown(os.path.join(f, d), UID, UID)
        os.chmod(os.path.join(f, "ts"), 0o700)
        with open("/etc/passwd") as src, open(os.path.join(f, "etc", "passwd"), "w") as dst:
            dst.write(src.read() + "%s:x:%d:%d::%s/home:/bin/sh\n" % (USER, UID, UID, f))
        with open("/etc/group") as src, open(os.path.join(f, "etc", "group"), "w") as dst:
            dst.write(src.read() + "%s:x:%d:\n" % (USER, UID))
        hashed = run("openssl", "passwd", "-6", "-stdin", data=PASSWORD + "\n").strip()
        with open("/etc/shadow") as src, open(os.path.join(f, "etc", "shadow"), "w") as dst:
            dst.write(src.read() + "%s:%s:19000:0:99999:7:::\n" % (USER, hashed))
        os.chmod(os.path.join(f, "etc", "shadow"), 0o640)
        for name in os.listdir("/etc/sudoers.d"):
            shutil.copy2(os.path.join("/etc/sudoers.d", name), os.path.join(f, "sudoers.d"))
        # Every trace of sudo stays in the fixture: its log and timestamps, no mail or syslog. No
        # timestamp is kept, so that every start is asked for the password again.
        rule = os.path.join(f, "sudoers.d", "kivotest")
        with open(rule, "w") as r:
            r.write("Defaults:%s logfile=%s/sudo.log, !syslog, !mail_badpass, lecture=never, "
                    "timestamp_timeout=0, timestampdir=%s/ts, passwd_tries=1\n" % (USER, f, f))
            r.write("Defaults:%s secure_path=%s/bin:/usr/sbin:/usr/bin:/sbin:/bin\n" % (USER, f))
            r.write("%s ALL=(root) %s, %s, /usr/sbin/sysctl, %s/bin/firewall-cmd\n"
                    % (USER, link, core, f))
        os.chmod(rule, 0o440)
        run("visudo", "-c", "-f", rule)

        # The firewall of an RPM-based system, as a stand-in that records its arguments.
        firewall = os.path.join(f, "bin", "firewall-cmd")
        with open(firewall, "w") as fw:
            fw.write("#!/bin/sh\necho \"$*\" >> %s/firewall.log\n" % f)
        os.chmod(firewall, 0o755)
        # The core points the resolver file at the TUN while connected and keeps its undo record
        # under /var/lib/quarl: both are the fixture's own inside.
        with open(os.path.join(f, "etc", "resolv.conf"), "w") as r:
            r.write("nameserver 127.0.0.1\n")
        os.makedirs(os.path.join(f, "varlib"))
    except BaseException:
        shutil.rmtree(f, ignore_errors=True)
        raise
    return f


def connect_tun_sudo():
    fixture_ready()
    link, core = core_paths()
    f = make_fixture("kivo_tun_sudo_")
    try:
        text = ""
        for rpm in (False, True):
            text += run_inside(f, rpm)
        sudo_log = ""
        if os.path.exists(os.path.join(f, "sudo.log")):
            with open(os.path.join(f, "sudo.log"), errors="replace") as log:
                sudo_log = log.read()
        check(USER in sudo_log and (core in sudo_log or link in sudo_log),
              "sudo's log names the user and the core")
        check(PASSWORD not in sudo_log and PASSWORD not in text,
              "the password is in neither sudo's log nor the program's output")
        with open("/etc/passwd") as p:
            check(USER not in p.read(), "the host's /etc/passwd is as it was")
        copy_shots(f)
    finally:
        shutil.rmtree(f, ignore_errors=True)


def copy_shots(f):
    """The pictures taken inside, where that user could write them."""
    if os.path.isdir(os.path.join(f, "shots")):
        os.makedirs(SHOTS, exist_ok=True)
        for name in sorted(os.listdir(os.path.join(f, "shots"))):
            shutil.copy(os.path.join(f, "shots", name), SHOTS)
            print("      screenshot " + os.path.join(SHOTS, name), flush=True)


def user_file_mounts(f):
    """The mounts that lay the fixture's passwd, group and shadow over the machine's. Each goes on
    a file of an overlay of /etc, not on the machine's own file: a bind on the machine's file is
    undone in this namespace the moment the machine replaces that file (useradd and userdel write
    a new one and rename it over the old), and sudo inside then no longer knows the user."""
    ov = os.path.join(f, "ov")
    mounts = ("mkdir -p %(ov)s; mount -t tmpfs tmpfs %(ov)s; mkdir %(ov)s/up %(ov)s/work; "
              "mount -t overlay overlay -o lowerdir=/etc,upperdir=%(ov)s/up,workdir=%(ov)s/work "
              "/etc;" % {"ov": ov})
    return mounts + " " + user_file_binds(f)


def user_file_binds(f):
    """The binds of the fixture's passwd, group and shadow over those of the /etc in place."""
    return " ".join("mount --bind %s/etc/%s /etc/%s;" % (f, n, n)
                    for n in ("passwd", "group", "shadow"))


def private_state_mounts(f):
    """The mounts that give the core inside the fixture's own resolver file and undo record. The
    record's folder is made on the machine when it is missing, so that it can always be covered:
    a record written into the machine's folder outlives the fixture, and the next core started on
    the machine would "restore" the fixture's resolver file over the machine's."""
    mounts = ""
    if os.path.exists("/etc/resolv.conf"):
        mounts += " mount --bind %s/etc/resolv.conf /etc/resolv.conf;" % f
    os.makedirs("/var/lib/quarl", exist_ok=True)
    mounts += " mount --bind %s/varlib /var/lib/quarl;" % f
    return mounts


def run_inside(f, rpm, script=None, as_root="", label=None):
    """Runs the inside once as "kivotest" in fresh namespaces; with `rpm`, /etc is a copy that
    marks an RPM-based system. `script` is the Python file run inside (this one by default),
    `as_root` shell commands run in the namespaces before the user takes over. Returns what it
    printed."""
    if rpm:
        etc = os.path.join(f, "etcroot")
        if not os.path.isdir(etc):
            run("cp", "-a", "/etc", etc)
            open(os.path.join(etc, "redhat-release"), "w").close()
        # A strict filter to begin with, so that "as it was" differs from what a stop without the
        # saved value writes (0). The copy is the fixture's own: nothing replaces its files.
        mounts = "mount --bind %s /etc; sysctl -qw net.ipv4.conf.all.rp_filter=1; " % etc
        mounts += user_file_binds(f)
    else:
        mounts = user_file_mounts(f)
    mounts += " " + private_state_mounts(f)
    script_text = (
        "set -e; %s mount --bind %s/sudoers.d /etc/sudoers.d; "
        "ip link set lo up; %s "
        "cd %s/home; exec setpriv --reuid=%d --regid=%d --init-groups env -i HOME=%s/home "
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 %s=%s KIVO_TUN_RPM=%d \"$0\" "
        "/usr/bin/python3 \"$1\" --inside \"$2\"" % (mounts, f, as_root, f, UID, UID, f, INNER, f,
                                                      rpm))
    inner = subprocess.Popen(
        ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--propagation",
         "private", "--", "/bin/sh", "-c",
         script_text, os.path.join(HERE, "with_display.sh"), script or os.path.abspath(__file__),
         BUILD],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    deadline = time.monotonic() + 480
    for line in inner.stdout:
        lines.append(line)
        print("  | " + line.rstrip(), flush=True)
        if time.monotonic() > deadline:
            inner.kill()
            break
    status = inner.wait(timeout=WAIT)
    check(status == 0, "inside the fixture, as %s%s: every check passed (status %s)"
          % (USER, label or (" on an RPM-based system" if rpm else ""), status))
    return "".join(lines)


# ---- inside: the person at the window, as "kivotest" ----

def inside(build):
    sys.path.insert(0, HERE)
    global BUILD
    BUILD = build
    import scenario as sc  # noqa: E402  the checks and the window manager
    import scenario_shell as sh  # noqa: E402  waits and the accessibility tree
    sh.configure(sc.KIVO, sc.X11_TOOL, os.path.join(os.environ[INNER], "shots"), sc.check)

    def body():
        print("=== connect-tun-sudo (inside, uid %d)" % os.getuid(), flush=True)
        try:
            if os.environ.get("KIVO_TUN_RPM") == "1":
                tun_rpm(sc, sh)
            else:
                tun_sudo(sc, sh)
        except sh.Timeout as e:
            sc.check(False, "connect-tun-sudo: %s" % e)
    sc.with_window_manager(body)
    return 1 if sc.failures else 0


def root_cores(core):
    """The processes running the core as root, with their parent's command line."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/status" % pid) as s:
                status = s.read()
            with open("/proc/%s/cmdline" % pid, "rb") as c:
                argv = c.read().split(b"\0")
            uid = [l.split()[1] for l in status.splitlines() if l.startswith("Uid:")][0]
            ppid = [l.split()[1] for l in status.splitlines() if l.startswith("PPid:")][0]
            with open("/proc/%s/cmdline" % ppid, "rb") as c:
                parent = c.read().split(b"\0")
        except (OSError, IndexError):
            continue
        if uid == "0" and argv and os.path.realpath(argv[0].decode()) == core and \
                b"run" in argv:
            found.append((int(pid), os.path.basename(parent[0].decode())))
    return found


def tun_devices():
    """The TUN devices of this network namespace (from netlink: /sys shows the host's)."""
    text = subprocess.run(["ip", "-o", "-d", "link", "show"], capture_output=True, text=True,
                          timeout=10).stdout
    return [line.split(":")[1].strip() for line in text.splitlines() if " tun " in line]


def controls(sc, sh, button):
    """What the person reads and presses: a control's text, any window's control by name, the
    window's labels, the sudo dialog answered, the connect button pressed."""
    import pyatspi

    def text_of(name):
        found = [a for f in sh.frames("kivo") for a in sh.walk(f)
                 if a.name == name and sh.showing(a)]
        return found[0].description if found else None

    def anywhere(name):
        found = []
        for app in pyatspi.Registry.getDesktop(0):
            if app is None:
                continue
            for w in app:
                if w is not None:
                    found.extend(a for a in sh.walk(w) if a.name == name and sh.showing(a))
        return found

    def labels():
        return [a.name for f in sh.frames("kivo") for a in sh.walk(f)
                if a.getRole() == pyatspi.ROLE_LABEL and sh.showing(a) and a.name]

    def answer_sudo(password, remember):
        field = sh.wait_for("the sudo dialog", lambda: anywhere("sudo-password"))[0]
        sc.check(True, "Start in TUN mode opens the sudo dialog")
        field.queryEditableText().setTextContents(password)
        if remember:
            switch = anywhere("sudo-remember")[0]
            if not switch.getState().contains(pyatspi.STATE_CHECKED):
                switch.queryAction().doAction(0)
            sh.wait_for("Remember on",
                        lambda: anywhere("sudo-remember")[0].getState().contains(
                            pyatspi.STATE_CHECKED))
        confirm = sh.wait_for("the confirm button",
                              lambda: anywhere("dialog-save") or anywhere("page-save"))[0]
        confirm.queryAction().doAction(0)

    def press():
        sh.wait_for("the connect button", lambda: text_of(button))
        target = [a for f in sh.frames("kivo") for a in sh.walk(f)
                  if a.name == button and sh.showing(a)][0]
        target.queryAction().doAction(0)

    return text_of, anywhere, labels, answer_sudo, press


def tun_sudo(sc, sh):
    import pyatspi

    _, core = core_paths()
    sh.fresh_folders()
    sh.write_prefs({"welcomeShown": True, "enableDebugLog": True, "inboundMode": 0,
                    "windowWidth": 1280, "windowHeight": 720})
    kivo = sh.Kivo()
    button = "start-close-small"

    text_of, anywhere, labels, answer_sudo, press = controls(sc, sh, button)

    try:
        sh.wait_for("the frame", lambda: sh.frames("kivo"), timeout=60)
        sh.wait_for("the connect button", lambda: text_of(button) == "Start", timeout=60)
        # A first start stores its built-in routing modes a moment after the window shows.
        sh.wait_for("the default routing mode", lambda: "customRoutingMode" in sh.read_prefs())

        # A wrong password: sudo gives up after one try and the core never starts.
        press()
        answer_sudo("Kivo test pass 8", remember=False)
        failed = sh.wait_for("the start failure", lambda: [t for t in labels()
                                                          if "Process exited with code 1" in t],
                             timeout=60)
        sc.check(bool(failed), "a wrong password ends in \"Process exited with code 1\" (%s)"
                 % failed[:1])
        sc.check(sh.wait_for("Start again", lambda: text_of(button) == "Start"),
                 "and the button reads \"Start\" (disconnected)")
        sc.check(not root_cores(core), "no core runs as root")
        sh.shot("tun-sudo-wrong-1280.png")

        # The right password, remembered: the core runs as root under sudo, with its TUN device.
        press()
        answer_sudo(PASSWORD, remember=True)
        sh.wait_for("Disconnect", lambda: text_of(button) == "Disconnect", timeout=90)
        cores = root_cores(core)
        sc.check(len(cores) == 1 and cores[0][1] == "sudo",
                 "the right password starts the core as root under sudo (%s)" % cores)
        devices = sh.wait_for("the TUN device", tun_devices, timeout=10)
        sc.check(bool(devices), "the core's TUN device is up in the namespace (%s)" % devices)
        sh.shot("tun-sudo-connected-1280.png")
        press()
        sh.wait_for("Start after the stop", lambda: text_of(button) == "Start", timeout=60)
        sh.wait_for("the root core to end", lambda: not root_cores(core))
        sc.check(True, "Disconnect ends the root core")

        # The remembered password: no dialog, and the core goes through sudo again.
        press()
        sh.wait_for("Disconnect", lambda: text_of(button) == "Disconnect" or
                    anywhere("sudo-password"), timeout=90)
        sc.check(not anywhere("sudo-password"), "with \"Remember\" the next start asks nothing")
        sh.wait_for("Disconnect", lambda: text_of(button) == "Disconnect", timeout=90)
        cores = root_cores(core)
        sc.check(len(cores) == 1 and cores[0][1] == "sudo",
                 "and runs the core through sudo again (%s)" % cores)
        press()
        sh.wait_for("Start after the stop", lambda: text_of(button) == "Start", timeout=60)
        sh.wait_for("the root core to end", lambda: not root_cores(core))
        log = kivo.output()
        sc.check(PASSWORD not in log, "the password is in no line of the program's output")
        support = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID)
        for sub in ("fenra_logs", "debug_fenra_logs"):
            for d, _, files in os.walk(os.path.join(support, sub)):
                for name in files:
                    with open(os.path.join(d, name), errors="replace") as fl:
                        sc.check(PASSWORD not in fl.read(), "the password is not in %s" % name)
    except sh.Timeout:
        sh.shot("tun-sudo-timeout.png")
        print("---- the button reads %r" % text_of(button), flush=True)
        print("---- kivo-desktop output\n" + kivo.output()[-6000:], flush=True)
        debug = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID, "debug_fenra_logs",
                             "latest.txt")
        if os.path.exists(debug):
            with open(debug, errors="replace") as fl:
                print("---- debug log\n" + fl.read()[-6000:], flush=True)
        raise
    finally:
        kivo.stop()


def rp_filter():
    with open("/proc/sys/net/ipv4/conf/all/rp_filter") as f:
        return f.read().strip()


def firewall_calls():
    try:
        with open(os.path.join(os.environ[INNER], "firewall.log")) as f:
            return f.read().splitlines()
    except OSError:
        return []


def tun_rpm(sc, sh):
    """On an RPM-based system: the reverse-path notice before the first TUN start only; "Okay"
    goes on to sudo, the filter is loose while connected and as it was after."""
    _, core = core_paths()
    sh.fresh_folders()
    sh.write_prefs({"welcomeShown": True, "enableDebugLog": True, "inboundMode": 0,
                    "windowWidth": 1280, "windowHeight": 720})
    kivo = sh.Kivo()
    button = "start-close-small"
    text_of, anywhere, labels, answer_sudo, press = controls(sc, sh, button)
    before = rp_filter()
    try:
        sh.wait_for("the frame", lambda: sh.frames("kivo"), timeout=60)
        sh.wait_for("the connect button", lambda: text_of(button) == "Start", timeout=60)
        # A first start stores its built-in routing modes a moment after the window shows.
        sh.wait_for("the default routing mode", lambda: "customRoutingMode" in sh.read_prefs())
        press()
        okay = sh.wait_for("the reverse-path notice", lambda: anywhere("rpm-notice-okay"))[0]
        sc.check(not anywhere("sudo-password"), "the notice comes before the sudo dialog")
        sh.shot("tun-rpm-notice-1280.png")
        okay.queryAction().doAction(0)
        answer_sudo(PASSWORD, remember=True)
        sh.wait_for("Disconnect", lambda: text_of(button) == "Disconnect", timeout=90)
        sc.check(rp_filter() == "2", "connected, the reverse-path filter is loose (2)")
        calls = firewall_calls()
        sc.check(sum("--add-rich-rule" in c for c in calls) == 2,
                 "the firewall lets the TUN's addresses in (%s)" % calls)
        press()
        sh.wait_for("Start after the stop", lambda: text_of(button) == "Start", timeout=60)
        sh.wait_for("the root core to end", lambda: not root_cores(core))
        sc.check(before == "1" and rp_filter() == before,
                 "after the stop the filter is as it was (%s)" % before)
        sc.check(sum("--remove-rich-rule" in c for c in firewall_calls()) == 2,
                 "and the firewall rules are taken back")
        # The notice comes once.
        press()
        sh.wait_for("Disconnect", lambda: text_of(button) == "Disconnect" or
                    anywhere("rpm-notice-okay"), timeout=90)
        sc.check(not anywhere("rpm-notice-okay"), "the next start shows no notice")
        sh.wait_for("Disconnect", lambda: text_of(button) == "Disconnect", timeout=90)
        press()
        sh.wait_for("Start after the stop", lambda: text_of(button) == "Start", timeout=60)
        sh.wait_for("the root core to end", lambda: not root_cores(core))
    except sh.Timeout:
        sh.shot("tun-rpm-timeout.png")
        print("---- kivo-desktop output\n" + kivo.output()[-6000:], flush=True)
        raise
    finally:
        kivo.stop()


if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "--inside":
    # scenario.py reads its name and build folder from the arguments.
    build = sys.argv[2]
    sys.argv = [sys.argv[0], "connect-tun-sudo", build]
    if os.environ.get(INNER) is None:
        print("runs inside the sudo fixture only")
        sys.exit(77)
    sys.exit(inside(build))
