"""The scenario "settings-core" of scenario.py: settings that reach a running core, against the
real kivo-desktop and the real root core beside it, on a virtual display.

Run as root, the scenario builds the same fixture as connect-tun-sudo (the user "kivotest" with a
sudo rule for the core, on copies of /etc bind-mounted in a mount namespace of its own) and runs
the person's side in a new network and process namespace (loopback only). Inside it, a second
network namespace joined to the first by a veth pair stands for another device of the local
network: a helper in it runs curl on request, over a Unix socket of the fixture.

The person connects once in TUN mode (the sudo password remembered), then in system-proxy mode,
which goes through sudo with the remembered password, so that the core is a process of its own
with a PID that tells a restart from a live change. The node is a Shadowsocks 2022 server of
tests/peers; the page comes from an nginx on the first namespace's loopback. Then:
  - "Proxy Share" on and saved while connected: the page warns that other devices can use the
    proxy without a password, the device fetches the page through port 1080 of the machine, and
    the core's PID is unchanged; off and saved: the device's fetch is refused, the same PID;
  - "Sniff" off while connected: a new core PID, and sniffing off in its configuration file;
  - "Debug Log" on: a new core PID, the configuration at DEBUG and the core's standard error in
    "debug_tunnel_logs", where sharing switched on again shows the core's warning of a proxy open
    beyond loopback; "Save to Download" copies the logs into a new folder of the downloads
    folder; "Delete Debug Logs" removes "debug_tunnel_logs" and "debug_fenra_logs".
Each switch waits for the end of the start before it: a restart still under way takes no second
one (the restart rule), so a switch flipped during it would reach the core only at its next start.

Every wait is bounded and waits for the event itself (an accessible object, a process, a port in
the kernel's table, a file), polling the peer processes; every outside program has a time limit.
"""

import base64
import json
import os
import pwd
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import threading
import time

import scenario_tun_sudo as fixture

USER, UID, PASSWORD = fixture.USER, fixture.UID, fixture.PASSWORD
INNER = "KIVO_SETTINGS_CORE_FIXTURE"  # the fixture's folder, set inside only
WAIT = 30.0
APP_ID = "com.halvorn.kivo"
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# The other device's side of the veth pair, and the machine's.
MACHINE, DEVICE = "10.213.0.1", "10.213.0.2"
SHARE_PORT = 1080
SS_METHOD = "2022-blake3-aes-128-gcm"
SS_KEY = base64.b64encode(bytes(range(16))).decode()
NODE_ID = 4242001
WARNING = "Other devices on your network can use this proxy without a password."
OPEN_WARNING = "proxy reachable beyond loopback without authentication"

check = None
Skip = None
KIVO = X11_TOOL = SHOTS = BUILD = None


def configure(kivo, x11_tool, shots, build, check_fn, skip):
    global KIVO, X11_TOOL, SHOTS, BUILD, check, Skip
    KIVO, X11_TOOL, SHOTS, BUILD, check, Skip = kivo, x11_tool, shots, build, check_fn, skip
    fixture.configure(kivo, x11_tool, shots, build, check_fn, skip)


# ---- outside: the fixture, as root ----

def settings_core():
    if os.geteuid() != 0:
        raise Skip("the sudo fixture needs root")
    for tool in ("sudo", "unshare", "nsenter", "setpriv", "openssl", "ip", "visudo", "nginx",
                 "curl"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed" % tool)
    for taken in (lambda: pwd.getpwnam(USER), lambda: pwd.getpwuid(UID)):
        try:
            taken()
            raise Skip("the host already has the user %s or the uid %d" % (USER, UID))
        except KeyError:
            pass
    core = fixture.core_paths()[1]
    if not os.path.exists(core):
        raise Skip("the core beside the program is not built (target kivo_core_assets)")
    for path in (KIVO, X11_TOOL, core, os.path.join(HERE, "with_display.sh")):
        if not fixture.open_to_others(path):
            raise Skip("%s is out of reach of other users" % path)
    peer = os.path.join(SOURCE, "tests", "peers", "ss2022_server.py")
    if not os.stat(peer).st_mode & 0o004 or not fixture.open_to_others(os.path.dirname(peer)):
        raise Skip("%s is out of reach of other users" % peer)

    f = fixture.make_fixture("kivo_settings_core_")
    try:
        run_inside(f)
        fixture.copy_shots(f)
    finally:
        shutil.rmtree(f, ignore_errors=True)


def run_inside(f):
    """The root stage in fresh namespaces (it joins the other device's namespace and drops to
    "kivotest"); every check inside prints its own line, the status sums them up."""
    mounts = fixture.user_file_mounts(f)
    # The core points the resolver file at the TUN while connected and keeps its undo record
    # under /var/lib/quarl: the fixture's own copies, never the machine's.
    mounts += " " + fixture.private_state_mounts(f)
    script = ("set -e; %s mount --bind %s/sudoers.d /etc/sudoers.d; ip link set lo up; "
              "exec /usr/bin/python3 \"$0\" --network \"$1\" \"$2\"" % (mounts, f))
    inner = subprocess.Popen(
        ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--propagation",
         "private", "--", "/bin/sh", "-c", script, os.path.abspath(__file__), f, BUILD],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 480
    for line in inner.stdout:
        print("  | " + line.rstrip(), flush=True)
        if time.monotonic() > deadline:
            inner.kill()
            break
    status = inner.wait(timeout=WAIT)
    check(status == 0, "inside the fixture, as %s: every check passed (status %s)"
          % (USER, status))


def network(f, build):
    """Root, in the machine's namespace: the other device's namespace with its curl helper, the
    veth pair between the two, then the person's side as "kivotest"."""
    sock = os.path.join(f, "device.sock")
    device = subprocess.Popen(["unshare", "--net", "--", "/usr/bin/python3",
                               os.path.abspath(__file__), "--device", sock])
    deadline = time.monotonic() + WAIT
    while not os.path.exists(sock):
        if device.poll() is not None or time.monotonic() > deadline:
            print("the device's helper did not start")
            return 1
        time.sleep(0.05)
    pid = str(device.pid)
    for cmd in (["ip", "link", "add", "kvmachine", "type", "veth", "peer", "name", "kvdevice",
                 "netns", pid],
                ["ip", "addr", "add", MACHINE + "/24", "dev", "kvmachine"],
                ["ip", "link", "set", "kvmachine", "up"],
                ["nsenter", "-t", pid, "-n", "ip", "addr", "add", DEVICE + "/24", "dev",
                 "kvdevice"],
                ["nsenter", "-t", pid, "-n", "ip", "link", "set", "kvdevice", "up"],
                ["nsenter", "-t", pid, "-n", "ip", "link", "set", "lo", "up"]):
        fixture.run(*cmd)
    os.chown(sock, UID, UID)
    person = subprocess.run(
        ["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--init-groups", "env", "-i",
         "HOME=%s/home" % f, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
         "%s=%s" % (INNER, f), os.path.join(HERE, "with_display.sh"), "/usr/bin/python3",
         os.path.abspath(__file__), "--inside", build], cwd=os.path.join(f, "home"),
        timeout=460)
    device.terminate()
    device.wait(timeout=WAIT)
    return person.returncode


def device_helper(sock):
    """Root in the other device's namespace: answers {"proxy", "url"} with curl's outcome. It
    runs nothing but curl through the given proxy."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(sock)
    server.listen(4)
    while True:
        conn, _ = server.accept()
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            try:
                ask = json.loads(data)
                done = subprocess.run(["curl", "-sS", "--max-time", "10", "-x", str(ask["proxy"]),
                                       str(ask["url"])], capture_output=True, text=True,
                                      timeout=WAIT, env={"PATH": "/usr/bin:/bin"})
                answer = {"rc": done.returncode, "out": done.stdout, "err": done.stderr.strip()}
            except (ValueError, KeyError, subprocess.TimeoutExpired) as e:
                answer = {"rc": -1, "out": "", "err": str(e)}
            conn.sendall(json.dumps(answer).encode() + b"\n")


# ---- inside: the person at the window, as "kivotest" ----

def from_device(proxy, url):
    """The other device's curl through `proxy`: (exit status, page, error)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT)
        s.connect(os.path.join(os.environ[INNER], "device.sock"))
        s.sendall(json.dumps({"proxy": proxy, "url": url}).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    got = json.loads(data)
    return got["rc"], got["out"], got["err"]


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, value):
    """One protobuf field: an int as a varint, bytes or str length-delimited."""
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    if isinstance(value, str):
        value = value.encode()
    return varint(number << 3 | 2) + varint(len(value)) + value


def fields(data):
    """The top-level fields of a protobuf message: {number: [value, ...]} (varints as ints,
    length-delimited as bytes)."""
    found, i = {}, 0

    def read_varint():
        nonlocal i
        shift = value = 0
        while True:
            b = data[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value
    while i < len(data):
        key = read_varint()
        kind = key & 7
        if kind == 0:
            value = read_varint()
        elif kind == 2:
            n = read_varint()
            value = data[i:i + n]
            i += n
        elif kind == 1:
            value, i = data[i:i + 8], i + 8
        elif kind == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % kind)
        found.setdefault(key >> 3, []).append(value)
    return found


def node_config(port):
    """The HandlerConfig of a Shadowsocks 2022 node on 127.0.0.1:`port`, as a link would give."""
    protocol = field(3, SS_METHOD) + field(4, SS_KEY)
    any_value = field(1, "type.googleapis.com/kivo.proxy.shadowsocks2022."
                         "Shadowsocks2022ClientConfig") + field(2, protocol)
    outbound = (field(1, "ss-peer") + field(5, "127.0.0.1") + field(6, port) +
                field(8, any_value))
    return field(1, outbound)


def core_config(support):
    """(sniff, log level) of the configuration file the core was started with."""
    with open(os.path.join(support, "config"), "rb") as c:
        top = fields(c.read())
    dispatcher = fields(top.get(8, [b""])[0])
    log = fields(top.get(7, [b""])[0])
    return bool(dispatcher.get(5, [0])[0]), log.get(1, [0])[0]


def files_in(folder):
    try:
        return sorted(os.listdir(folder))
    except OSError:
        return []


def read_text(path):
    try:
        with open(path, errors="replace") as fl:
            return fl.read()
    except OSError:
        return ""


def plain_lines(path):
    """The lines of a log file without the console's colour codes."""
    return re.sub(r"\x1b\[[0-9;]*m", "", read_text(path)).splitlines()


def inside(build):
    global BUILD
    BUILD = fixture.BUILD = build
    sys.path.insert(0, HERE)
    import scenario as sc  # noqa: E402  the checks and the window manager
    import scenario_shell as sh  # noqa: E402  waits and the accessibility tree
    sh.configure(sc.KIVO, sc.X11_TOOL, os.path.join(os.environ[INNER], "shots"), sc.check)

    def body():
        print("=== settings-core (inside, uid %d)" % os.getuid(), flush=True)
        try:
            person(sc, sh)
        except sh.Timeout as e:
            sc.check(False, "settings-core: %s" % e)
    sc.with_window_manager(body)
    return 1 if sc.failures else 0


def person(sc, sh):
    import scenario_connect as conn

    _, core = fixture.core_paths()
    web, http_port, socks_port = conn.free_ports(3)
    nginx = conn.Nginx(web)
    peer = subprocess.Popen(["/usr/bin/python3",
                             os.path.join(SOURCE, "tests", "peers", "ss2022_server.py"),
                             "--method", SS_METHOD, "--psk", SS_KEY],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peer_log = []
    kivo = None
    home = None  # the folders fresh_folders makes, removed at the end
    try:
        line = peer.stdout.readline().split()
        if len(line) != 2 or line[0] != "listening":
            raise sh.Timeout("the Shadowsocks 2022 server to listen")
        ss_port = int(line[1])
        threading.Thread(target=lambda: [peer_log.append(l) for l in peer.stderr],
                         daemon=True).start()

        sh.fresh_folders()
        home = os.path.dirname(os.environ["XDG_DATA_HOME"])
        sh.write_prefs({"welcomeShown": True, "inboundMode": 0, "windowWidth": 1280,
                        "windowHeight": 720, "httpPort": http_port, "socksPort": socks_port,
                        "proxySelectorMode": 1, "proxySelectorManualMode": 0})
        support = sh.data_dir()
        # The downloads folder "Save to Download" copies into.
        downloads = os.path.join(os.path.dirname(os.environ["XDG_CONFIG_HOME"]), "Downloads")
        os.makedirs(downloads)
        os.makedirs(os.environ["XDG_CONFIG_HOME"], exist_ok=True)
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="%s"\n' % downloads)
        kivo = sh.Kivo()
        button = "start-close-small"
        text_of, anywhere, labels, answer_sudo, press_button = fixture.controls(sc, sh, button)

        def click(name):
            target = sh.wait_for(name, lambda: anywhere(name))[0]
            action = target.queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
            for want in ("click", "press", "activate", "toggle"):
                if want in names:
                    action.doAction(names.index(want))
                    return
            action.doAction(0)

        def started(n):
            """Waits for the end of the core's `n`-th start: its last step, the DNS cache flush
            through sudo (which the fixture's rule refuses), ends after the button reads
            "Disconnect"; a switch flipped before it ends finds the restart still under way."""
            sh.wait_for("the end of start %d" % n, lambda: kivo.output().count(
                "systemctl restart dnsmasq") >= n, timeout=60)

        def core_pid(what):
            cores = sh.wait_for(what, lambda: (lambda c: c if len(c) == 1 else None)(
                fixture.root_cores(core)), timeout=60)
            return cores[0][0]

        sh.wait_for("the frame", lambda: sh.frames("kivo"), timeout=60)
        sh.wait_for("the connect button", lambda: text_of(button) == "Start", timeout=60)
        sh.wait_for("the default routing mode", lambda: "customRoutingMode" in sh.read_prefs())
        db = sqlite3.connect(os.path.join(support, "quarl_database.sqlite"), timeout=10)
        try:
            db.execute("INSERT INTO outbound_handlers (id, selected, country_code, sni, "
                       "server_ip, config) VALUES (?, 1, '', '', '127.0.0.1', ?)",
                       (NODE_ID, node_config(ss_port)))
            db.commit()
        finally:
            db.close()

        # TUN mode asks for the password once; remembered, every later start goes through sudo.
        press_button()
        answer_sudo(PASSWORD, remember=True)
        sh.wait_for("Disconnect", lambda: text_of(button) == "Disconnect", timeout=90)
        started(1)
        press_button()
        sh.wait_for("Start after the stop", lambda: text_of(button) == "Start", timeout=60)
        sh.wait_for("the root core to end", lambda: not fixture.root_cores(core))
        click("top-bar-tune")
        click("inbound-system-proxy")
        sh.wait_for("the system-proxy mode stored",
                    lambda: sh.read_prefs().get("inboundMode") == 1)
        click("top-bar-tune")
        press_button()
        sh.wait_for("Disconnect", lambda: text_of(button) == "Disconnect" or
                    anywhere("sudo-password"), timeout=90)
        sc.check(not anywhere("sudo-password"), "the remembered password asks nothing")
        sh.wait_for("Disconnect", lambda: text_of(button) == "Disconnect", timeout=90)
        first = core_pid("the root core in system-proxy mode")
        started(2)
        sh.wait_for("the HTTP port", lambda: conn.listening(http_port))
        url = "http://127.0.0.1:%d/" % web
        page = conn.curl(["-x", "http://127.0.0.1:%d" % http_port, url])
        sc.check(page == conn.PAGE, "connected through sudo: the page comes through the HTTP "
                 "port (core %d)" % first)
        relayed = sh.settled("the node's relay", lambda: any(
            "ss2022_server:" in l for l in list(peer_log)), True, timeout=10)
        sc.check(relayed, "the page went through the Shadowsocks 2022 node")

        # Proxy sharing on: a live change, no restart.
        click("rail-setting")
        click("setting-advanced")
        click("adv-proxy-share")
        sh.wait_for("the sharing page", lambda: anywhere("share-save"))
        click("share-enabled")
        warned = sh.wait_for("the warning", lambda: WARNING in labels() or None, timeout=10)
        sc.check(bool(warned), "sharing on 0.0.0.0 warns: %r" % WARNING)
        sh.shot("settings-core-share-1280.png")
        click("share-save")
        sh.wait_for("the shared port", lambda: conn.listening(SHARE_PORT), timeout=30)
        rc, got, err = from_device("socks5h://%s:%d" % (MACHINE, SHARE_PORT), url)
        sc.check(rc == 0 and got == conn.PAGE,
                 "the other device fetches the page through SOCKS on port 1080 (%d %s)" % (rc, err))
        rc, got, err = from_device("http://%s:%d" % (MACHINE, SHARE_PORT), url)
        sc.check(rc == 0 and got == conn.PAGE,
                 "and through HTTP on the same port (%d %s)" % (rc, err))
        sc.check(fixture.root_cores(core) == [(first, "sudo")],
                 "sharing on keeps the core's PID (%s)" % fixture.root_cores(core))

        # Proxy sharing off: the inbound goes, the core stays.
        click("adv-proxy-share")
        sh.wait_for("the sharing page", lambda: anywhere("share-save"))
        click("share-enabled")
        sh.wait_for("the warning to go", lambda: WARNING not in labels(), timeout=10)
        click("share-save")
        sh.wait_for("the shared port to close", lambda: not conn.listening(SHARE_PORT))
        rc, got, err = from_device("socks5h://%s:%d" % (MACHINE, SHARE_PORT), url)
        sc.check(rc != 0 and got != conn.PAGE,
                 "sharing off: the other device is refused (%d %s)" % (rc, err))
        sc.check(fixture.root_cores(core) == [(first, "sudo")],
                 "sharing off keeps the core's PID")

        # "Sniff" off: a restart with the new configuration.
        sniff_before, _ = core_config(support)
        sh.wait_for("the Advanced list", lambda: anywhere("adv-sniff"))
        click("adv-sniff")
        sh.wait_for("sniff stored", lambda: sh.read_prefs().get("sniff") is False)
        second = sh.wait_for("a new core", lambda: (lambda c: c[0][0] if len(c) == 1 and
                                                    c[0][0] != first else None)(
            fixture.root_cores(core)), timeout=60)
        sh.wait_for("Disconnect after the restart", lambda: text_of(button) == "Disconnect",
                    timeout=60)
        started(3)
        sniff_after, _ = core_config(support)
        sc.check(sniff_before and not sniff_after,
                 "\"Sniff\" off restarts the core (PID %d, then %d), sniffing off in its "
                 "configuration" % (first, second))

        # The debug log: DEBUG and the standard error in "debug_tunnel_logs".
        _, level_before = core_config(support)
        click("setting-debugLog")
        click("debug-log-switch")
        sh.wait_for("enableDebugLog stored", lambda: sh.read_prefs().get("enableDebugLog"))
        third = sh.wait_for("a new core", lambda: (lambda c: c[0][0] if len(c) == 1 and
                                                   c[0][0] != second else None)(
            fixture.root_cores(core)), timeout=60)
        sh.wait_for("Disconnect after the restart", lambda: text_of(button) == "Disconnect",
                    timeout=60)
        started(4)
        _, level = core_config(support)
        tunnel = os.path.join(support, "debug_tunnel_logs")
        written = sh.wait_for("the core's standard error", lambda: [
            n for n in files_in(tunnel) if os.path.getsize(os.path.join(tunnel, n)) > 0],
            timeout=30)
        log_file = os.path.join(tunnel, written[0])
        # A connection gives the core something to say at DEBUG.
        sh.wait_for("the HTTP port", lambda: conn.listening(http_port))
        conn.curl(["-x", "http://127.0.0.1:%d" % http_port, url])
        debug_lines = sh.wait_for("a debug line of the core", lambda: [
            l for l in plain_lines(log_file) if " DBG " in l], timeout=30)
        sc.check(level_before == 5 and level == 0 and bool(debug_lines),
                 "debug log on restarts the core (PID %d) at DEBUG (level %d, then %d), its "
                 "standard error in debug_tunnel_logs (%s): %s" % (
                     third, level_before, level, written, debug_lines[0][:100]))
        # At DEBUG the core's own log shows the warning of an open shared proxy.
        click("setting-advanced")
        click("adv-proxy-share")
        sh.wait_for("the sharing page", lambda: anywhere("share-save"))
        click("share-enabled")
        click("share-save")
        sh.wait_for("the shared port", lambda: conn.listening(SHARE_PORT), timeout=30)
        warned = sh.wait_for("the core's warning", lambda: [
            l for l in plain_lines(log_file) if OPEN_WARNING in l], timeout=30)
        sc.check(fixture.root_cores(core) == [(third, "sudo")],
                 "the core warns of the shared proxy open beyond loopback: %s" % warned[0][:120])
        click("setting-debugLog")
        sh.wait_for("the debug page", lambda: anywhere("debug-log-delete"))
        sh.shot("settings-core-debug-1280.png")
        click("debug-log-save")
        copies = sh.wait_for("the copy in the downloads folder", lambda: [
            n for n in files_in(downloads) if n.startswith("kivo_debug_logs_")])
        copied = sh.wait_for("the core's log in the copy", lambda: (lambda names: names if any(
            n == written[0] for n in names) else None)(files_in(os.path.join(downloads,
                                                                              copies[0]))))
        sc.check(len(copies) == 1 and copies[0][len("kivo_debug_logs_"):].isdigit(),
                 "\"Save to Download\" copies the debug logs into %s (%s)" % (copies[0], copied))
        fenra = os.path.join(support, "debug_fenra_logs")
        sh.wait_for("the debug folder of the program", lambda: os.path.isdir(fenra))
        click("debug-log-delete")
        sh.wait_for("both debug folders gone", lambda: not os.path.exists(tunnel) and
                    not os.path.exists(fenra), timeout=60)
        sc.check(not sh.read_prefs().get("enableDebugLog"),
                 "\"Delete Debug Logs\" turns the debug log off and removes debug_tunnel_logs "
                 "and debug_fenra_logs")
        started(5)

        press_button()
        sh.wait_for("Start after the stop", lambda: text_of(button) == "Start", timeout=60)
        sh.wait_for("the root core to end", lambda: not fixture.root_cores(core))
    except sh.Timeout:
        sh.shot("settings-core-timeout.png")
        if kivo is not None:
            print("---- kivo-desktop output\n" + kivo.output()[-6000:], flush=True)
        for sub in ("debug_tunnel_logs", "tunnel_logs"):
            folder = os.path.join(sh.data_dir(), sub)
            for name in files_in(folder):
                print("---- %s/%s\n%s" % (sub, name, read_text(os.path.join(folder, name))[-3000:]),
                      flush=True)
        raise
    finally:
        if kivo is not None:
            kivo.stop()
        if home is not None:
            shutil.rmtree(home, ignore_errors=True)
        if peer.poll() is None:
            peer.terminate()
            peer.wait(timeout=WAIT)
        nginx.stop()


if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "--device":
    device_helper(sys.argv[2])
elif __name__ == "__main__" and len(sys.argv) > 3 and sys.argv[1] == "--network":
    sys.exit(network(sys.argv[2], sys.argv[3]))
elif __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "--inside":
    # scenario.py reads its name and build folder from the arguments.
    build = sys.argv[2]
    sys.argv = [sys.argv[0], "settings-core", build]
    if os.environ.get(INNER) is None:
        print("runs inside the fixture only")
        sys.exit(77)
    sys.exit(inside(build))
