"""The scenario "connect-system-proxy" of scenario.py: connecting from the window in system-proxy
mode, against the real kivo-desktop and the real core beside it, on a virtual display.

A person chooses "System Proxy" on the control panel and presses the connect button; the button
goes through its states to "Disconnect", the tray (read by a stand-in StatusNotifierWatcher on
the scenario's session bus) says "Disconnect" with the connected icon, pages of an nginx the
scenario starts on loopback come through the HTTP and the SOCKS port, and GNOME's proxy settings
(gsettings on a keyfile backend in the scenario's folders) read 'manual' with those ports.
"Disconnect" closes the ports and sets 'none'; "Connect" in the tray connects again. A
"Disconnect" pressed as soon as it shows, while the start still writes the desktop's settings,
leaves them at 'none' once that start is done.

scenario.py calls `configure` with its paths and `check`, then `connect_system_proxy()`, under
its window manager. `connect_bench()` (scenario "connect-bench", not a test) prints how long a
press of Start takes to the first byte through the SOCKS port, beside `quarl run` on the same
"config" file started by hand, with the time each took until its SOCKS port took a connection:
  runner/testing/with_display.sh /usr/bin/python3 runner/testing/scenario.py connect-bench build

Every wait is bounded and waits for the event itself (a port in the kernel's table, an accessible
object, a process's answer), polling the peer processes.
"""

import json
import os
import shutil
import socket
import subprocess
import queue
import random
import tempfile
import threading
import time

import pyatspi
from gi.repository import GLib

# Waiting and the accessibility tree, read the same way as the shell scenario does.
import scenario_shell
from scenario_shell import Timeout, shot, showing, wait_for, walk

KIVO = X11_TOOL = SHOTS = BUILD = SOURCE = None
APP_ID = "com.halvorn.kivo"
WAIT = 30.0
check = None
Skip = None


_failed = []


def configure(kivo, x11_tool, shots, build, source, check_fn, skip):
    global KIVO, X11_TOOL, SHOTS, BUILD, SOURCE, check, Skip
    KIVO, X11_TOOL, SHOTS, BUILD, SOURCE, Skip = kivo, x11_tool, shots, build, source, skip

    def recorded(ok, what):
        if not ok:
            _failed.append(what)
        return check_fn(ok, what)
    check = recorded
    scenario_shell.configure(kivo, x11_tool, shots, recorded)


def out(*cmd, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT, env=env).stdout


# --- ports, as the kernel shows them ---

def listening(port):
    """Whether something listens on TCP `port` (IPv4 or IPv6), from /proc/net/tcp*."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            continue
    return False


def free_ports(n):
    """`n` distinct loopback ports free now, each for a listener a scenario starts later. They are
    picked below the kernel's range for the local ports of outgoing connections: a port the kernel
    hands out (port 0) is one that any connection on the machine may take meanwhile, which then
    keeps the listener from binding it. Below the end-to-end tests' range (20000 to 31999) too."""
    socks, ports = [], []
    while len(ports) < n:
        port = random.randrange(10000, 20000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        socks.append(s)
        ports.append(port)
    for s in socks:
        s.close()
    return ports


def free_port():
    return free_ports(1)[0]


# --- the peers ---

PAGE = "kivo scenario page through the proxy\n"


def write_nginx_conf(d, servers, access_log="access.log", http=""):
    """An nginx configuration in folder `d` for a scenario's server blocks: everything nginx
    writes stays in `d`. Returns its path."""
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 64; }
http {
%(http)s  access_log %(d)s/%(log)s;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  %(servers)s
}
""" % {"d": d, "http": http, "log": access_log, "servers": servers})
    return conf


class Nginx:
    """nginx on 127.0.0.1:`port` serving one page, in a folder of its own."""

    def __init__(self, port):
        self.dir = tempfile.mkdtemp(prefix="kivo_nginx_")
        # nginx's workers give up root's rights: the page must be readable to others.
        os.chmod(self.dir, 0o755)
        self.port = port
        root = os.path.join(self.dir, "www")
        os.makedirs(root)
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write(PAGE)
        conf = write_nginx_conf(self.dir, "server { listen 127.0.0.1:%d; root %s; }" % (port, root))
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("nginx on port %d" % port, lambda: listening(port))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)
        shutil.rmtree(self.dir, ignore_errors=True)


class Watcher:
    """The stand-in tray host (ui/app/tray/testdata/fake_watcher.py), driven by lines."""

    def __init__(self):
        script = os.path.join(SOURCE, "ui", "app", "tray", "testdata", "fake_watcher.py")
        self.proc = subprocess.Popen(["/usr/bin/python3", script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("READY")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def line(self, what):
        try:
            got = self.lines.get(timeout=WAIT)
        except queue.Empty:
            raise Timeout("the watcher's answer: " + what)
        if got is None:
            raise Timeout("the watcher ended before " + what)
        return got

    def expect(self, word):
        while self.line(word) != word:
            pass

    def dump(self):
        self.proc.stdin.write("dump\n")
        icon, items = None, []
        while True:
            line = self.line("the menu")
            if line.startswith("ICON "):
                icon = line[5:]
            elif line.startswith("ITEM "):
                items.append(line[5:])
            elif line == "END":
                return icon, items

    def click(self, label):
        self.proc.stdin.write("click %s\n" % label)
        self.expect("CLICKED")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# --- the window ---

def frames():
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            for child in app:
                if child is not None and child.name == "kivo" and child.getRole() == \
                        pyatspi.ROLE_FRAME:
                    found.append(child)
        except GLib.Error:
            continue
    return found


def windows():
    """Every top-level window of every application (the main window and its dialogs)."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            found.extend(child for child in app if child is not None)
        except GLib.Error:
            continue
    return found


def named(name):
    return [a for w in windows() for a in walk(w) if a.name == name and showing(a)]


def press(name):
    target = wait_for(name, lambda: named(name))[0]
    target.queryAction().doAction(0)


def button_text(name):
    """The connect button's text: its tooltip, which is its accessible description."""
    found = named(name)
    return found[0].description if found else None


def kivo_window():
    ids = out("xdotool", "search", "--onlyvisible", "--name", "^kivo$").split()
    return int(ids[0]) if len(ids) == 1 else None


def extents(acc):
    return acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)


def resize(win, width, height):
    out("xdotool", "windowsize", str(win), str(width), str(height))
    wait_for("the window %d wide" % width,
             lambda: frames() and abs(extents(frames()[0]).width - width) <= 8)
    # Laid out for the new width: the top bar's last button inside the window.
    tune = "compact-top-bar-tune" if width < 600 else "top-bar-tune"

    def laid_out():
        found, frame = named(tune), frames()
        if not found or not frame:
            return False
        f, b = extents(frame[0]), extents(found[0])
        return b.x + b.width <= f.x + f.width

    wait_for("the arrangement for %d" % width, laid_out)


def settled(probe, want, timeout=10):
    """What `probe` gives once it equals `want`, or its last answer when the time runs out."""
    got = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = probe()
        if got == want:
            break
        time.sleep(0.05)
    return got


def button_for(width):
    if width < 600:
        return "start-close-middle"
    return "start-close-large" if width >= 1600 else "start-close-small"


def shots_of(state, win):
    for width in (599, 600, 1280, 1600):
        # The content at each width, as the other scenarios picture it.
        scenario_shell.resize(win, width, 720)
        wait_for("the %s button at %d" % (state, width),
                 lambda: button_text(button_for(width)) is not None)
        shot("connect-%s-%d.png" % (state.lower(), width))
    resize(win, 1280, 720)


# --- the desktop's settings ---

def gsettings(env, schema, key):
    return out("gsettings", "get", schema, key, env=env).strip()


def curl(args):
    done = subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True,
                          text=True, timeout=WAIT, env=clean_env())
    if done.returncode != 0 or done.stdout != PAGE:
        print("      curl %s: %d %r %s" % (" ".join(args), done.returncode, done.stdout[:200],
                                         done.stderr.strip()), flush=True)
    return done.stdout


def clean_env():
    env = dict(os.environ)
    for k in list(env):
        if k.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
            del env[k]
    return env


# --- the scenario ---

# The button's texts in the order a start goes through them.
START_ORDER = ["Start", "Preparing", "Connecting", "Disconnect"]
STOP_ORDER = ["Disconnect", "Disconnecting", "Start"]


def in_order(seen, order):
    """Whether every text seen is one of `order`'s, in its order. A step of a few milliseconds
    may pass between two deliveries of the accessibility bus; the log below has every one."""
    if not all(s in order for s in seen):
        return False
    positions = [order.index(s) for s in seen]
    return positions == sorted(positions)


# The tray's menus, as the debug log records each new one, for the whole run: connect from the
# window, disconnect, connect from the tray. Preparing and connecting share one menu.
LOGGED_STATUSES = ["Disconnected", "Preparing", "Connected", "Disconnecting", "Disconnected",
                   "Preparing", "Connected"]


def logged_statuses(support):
    statuses = []
    for line in read_text(os.path.join(support, "debug_fenra_logs", "latest.txt")).splitlines():
        if "update menu status: " in line:
            statuses.append(line.rsplit("update menu status: ", 1)[1].strip())
    return statuses


def log_count(support, text):
    """How many lines of the debug logs of every start of the program hold `text` (written out
    every few seconds; a start moves the last one's file aside)."""
    logs = os.path.join(support, "debug_fenra_logs")
    try:
        names = os.listdir(logs)
    except OSError:
        return 0
    return sum(text in line for name in names
               for line in read_text(os.path.join(logs, name)).splitlines())


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class ButtonTexts:
    """The texts the connect buttons announce (their accessible description, the tooltip), as the
    accessibility bus delivers the changes: the short steps between the polls are heard too."""

    def __init__(self):
        self.seen = []
        pyatspi.Registry.registerEventListener(self._on_change,
                                               "object:property-change:accessible-description")

    def _on_change(self, event):
        # The new text as the event carries it: by the time the source is asked, it may show the
        # next one already.
        try:
            if not event.source.name.startswith("start-close-"):
                return
            text = event.any_data if isinstance(event.any_data, str) else None
        except GLib.Error:
            return
        if text and (not self.seen or self.seen[-1] != text):
            self.seen.append(text)

    def until(self, name, want, timeout=WAIT):
        """The distinct texts from now on until the button `name` shows `want`, in order."""
        self.seen = []
        context = GLib.MainContext.default()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while context.pending():
                context.iteration(False)
            try:
                text = button_text(name)
            except GLib.Error:
                text = None
            if text and (not self.seen or self.seen[-1] != text):
                self.seen.append(text)
            if text == want:
                return list(self.seen)
            time.sleep(0.01)
        raise Timeout("the button to read %r (seen %s)" % (want, self.seen))

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._on_change,
                                                 "object:property-change:accessible-description")


def assets_built():
    assets = os.path.join(BUILD, "runner", "data", "fenra_assets", "packages", "tm_linux",
                          "assets", "quarl.so")
    return os.path.exists(assets)


def fresh_home(prefix):
    """A new folder with the XDG folders of one user, the environment that names them (settings in
    a key file, not the session's), and the program's data folder inside."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = clean_env()
    env.update(XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"),
               GSETTINGS_BACKEND="keyfile")
    for sub in ("data", "cache", "config", "run"):
        os.makedirs(os.path.join(home, sub), mode=0o700)
    support = os.path.join(env["XDG_DATA_HOME"], APP_ID)
    os.makedirs(support, mode=0o700)
    return home, env, support


def connect_system_proxy():
    for tool in ("nginx", "curl", "gsettings"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed (scripts/packages.txt)" % tool)
    if not assets_built():
        raise Skip("the core beside the program is not built (target kivo_core_assets)")
    schemas = out("gsettings", "list-schemas")
    if "org.gnome.system.proxy" not in schemas:
        raise Skip("the GNOME proxy schema is not installed (gsettings-desktop-schemas)")

    home, env, support = fresh_home("kivo_connect_")
    web, http_port, socks_port = free_ports(3)
    # Fixed ports the scenario chose; the inbound mode starts at TUN, so the panel's choice counts.
    with open(os.path.join(support, "shared_preferences.json"), "w") as f:
        json.dump({"httpPort": http_port, "socksPort": socks_port, "inboundMode": 0,
                   "enableDebugLog": True}, f)

    nginx = Nginx(web)
    watcher = Watcher()
    log = tempfile.TemporaryFile(mode="w+")
    kivo = subprocess.Popen([KIVO], stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        watcher.expect("REGISTERED")
        check(True, "the tray registers its item with the watcher")
        win = wait_for("the kivo window", kivo_window)
        # The welcome dialog of a first start.
        wait_for("the welcome dialog", lambda: named("welcome-close"))
        press("welcome-close")
        resize(win, 1280, 720)
        icon, items = watcher.dump()
        check(icon == "kivo-tray-disconnected" and items and items[0] == "Connect|enabled",
              "the tray starts disconnected: %s %s" % (icon, items))
        button = "start-close-small"
        wait_for("the connect button", lambda: button_text(button) == "Start")
        shots_of("Start", win)

        # The control panel: the side panel at this width.
        press("top-bar-tune")
        press("inbound-system-proxy")
        wait_for("the inbound mode stored",
                 lambda: read_prefs(support).get("inboundMode") == 1, timeout=10)
        check(True, "choosing System Proxy on the control panel stores the mode")
        press("top-bar-tune")

        texts = ButtonTexts()
        press(button)
        seen = texts.until(button, "Disconnect")
        check(in_order(seen, START_ORDER) and seen[-1] == "Disconnect",
              "Start goes through the states in order to \"Disconnect\": %s" % seen)
        shots_of("Disconnect", win)
        icon, items = watcher.dump()
        check(icon == "kivo-tray-connected", "the tray shows the connected icon (%s)" % icon)
        check(items[:1] == ["Disconnect|enabled"], "the tray menu reads \"Disconnect\": %s" % items)

        expect_connected(env, web, http_port, socks_port, "connected from the window")

        press(button)
        seen = texts.until(button, "Start")
        check(in_order(seen, STOP_ORDER) and seen[-1] == "Start",
              "Disconnect goes back to \"Start\": %s" % seen)
        expect_disconnected(env, watcher, http_port, socks_port, "disconnected from the window")

        watcher.click("Connect")
        seen = texts.until(button, "Disconnect")
        check(in_order(seen, START_ORDER) and seen[-1] == "Disconnect",
              "the tray's Connect goes through the same states: %s" % seen)
        texts.close()
        expect_connected(env, web, http_port, socks_port, "connected from the tray")
        icon, items = watcher.dump()
        check(items[:1] == ["Disconnect|enabled"], "after the tray's Connect it reads "
              "\"Disconnect\": %s" % items)

        # The log is written out every few seconds.
        statuses = settled(lambda: logged_statuses(support), LOGGED_STATUSES, timeout=WAIT)
        check(statuses == LOGGED_STATUSES,
              "the tray followed every status, in the order of the controller: %s" % statuses)
        admin = "isRunningAsAdmin: %s" % ("true" if os.geteuid() == 0 else "false")
        check(admin in read_text(os.path.join(support, "debug_fenra_logs", "latest.txt")),
              "the start-up's root check logs \"%s\"" % admin)

        # "Quit" in the tray leaves the application (as closing the window does) and takes the
        # system proxy back.
        watcher.click("Quit")
        status = kivo.wait(timeout=WAIT)
        check(status == 0, "the tray's Quit ends the program with 0 (got %s)" % status)
        check(settled(lambda: gsettings(env, "org.gnome.system.proxy", "mode"), "'none'") ==
              "'none'",
              "leaving the application sets the mode back to 'none'")
        # "Quit" while disconnected: nothing to take back, the same way out.
        again = subprocess.Popen([KIVO], stdout=log, stderr=subprocess.STDOUT, env=env)
        try:
            watcher.expect("REGISTERED")
            watcher.click("Quit")
            status = again.wait(timeout=WAIT)
            check(status == 0, "the tray's Quit while disconnected ends the program with 0 "
                  "(got %s)" % status)
        finally:
            if again.poll() is None:
                again.kill()
                again.wait()
        # A logout (SIGTERM) while connected: the same way out as closing the window, the core
        # stopped and the system proxy taken back, not a core left serving behind a dead window.
        third = subprocess.Popen([KIVO], stdout=log, stderr=subprocess.STDOUT, env=env)
        try:
            watcher.expect("REGISTERED")
            wait_for("the connect button", lambda: button_text(button) == "Start")
            # "Disconnect" as soon as it shows, while the start still writes the desktop's
            # settings one program at a time: once the start is done they read 'none'.
            done = log_count(support, "start done")
            press(button)
            wait_for("connected again", lambda: button_text(button) == "Disconnect")
            press(button)
            wait_for("disconnected at once", lambda: button_text(button) == "Start")
            check(settled(lambda: log_count(support, "start done"), done + 1, timeout=WAIT) ==
                  done + 1, "the start pressed away finishes")
            check(gsettings(env, "org.gnome.system.proxy", "mode") == "'none'",
                  "a Disconnect while the start sets the desktop's proxy leaves the mode 'none' "
                  "(stopped while setting: %s)" % (log_count(support, "stopped while setting the "
                                                             "system proxy") > 0))
            press(button)
            wait_for("connected again", lambda: button_text(button) == "Disconnect")
            expect_connected(env, web, http_port, socks_port, "connected before the signal")
            third.terminate()
            status = third.wait(timeout=WAIT)
            check(status == 0, "SIGTERM while connected ends the program with 0 (got %s)" % status)
            wait_for("the ports to close after the signal",
                     lambda: not listening(http_port) and not listening(socks_port), timeout=10)
            check(True, "after SIGTERM the core's ports are closed")
            check(settled(lambda: gsettings(env, "org.gnome.system.proxy", "mode"), "'none'") ==
                  "'none'", "after SIGTERM the mode is back to 'none'")
        finally:
            if third.poll() is None:
                third.kill()
                third.wait()
    except Timeout as e:
        check(False, str(e))
    finally:
        end_kivo(kivo, log, False)
        watcher.stop()
        nginx.stop()
        shutil.rmtree(home, ignore_errors=True)


def varint(n):
    """Protocol-buffer wire encoding, enough to store node configurations the way the program does."""
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, data):
    if isinstance(data, int):
        return varint(number << 3) + varint(data)
    return varint(number << 3 | 2) + varint(len(data)) + data


def socks_node(tag, port):
    """A stored node's config: a HandlerConfig holding a SOCKS client to 127.0.0.1:`port`."""
    protocol = field(1, b"type.googleapis.com/kivo.proxy.socks.SocksClientConfig")
    outbound = (field(1, tag.encode()) + field(5, b"127.0.0.1") + field(6, port) +
                field(8, protocol))
    return field(1, outbound)


def end_kivo(kivo, log, failed):
    """Ends kivo-desktop (killed when it does not leave in time) and, after a failed check, shows
    the end of what it wrote."""
    if kivo is not None and kivo.poll() is None:
        kivo.terminate()
        try:
            kivo.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            kivo.kill()
            kivo.wait()
    if failed or failures_seen():
        log.seek(0)
        print("---- kivo-desktop output\n" + log.read()[-6000:])


def failures_seen():
    return bool(_failed)


def expect_connected(env, web, http_port, socks_port, what):
    ok = check(listening(http_port) and listening(socks_port),
               "%s: the HTTP (%d) and SOCKS (%d) ports listen" % (what, http_port, socks_port))
    url = "http://127.0.0.1:%d/" % web
    page = curl(["-x", "http://127.0.0.1:%d" % http_port, url])
    ok &= check(page == PAGE, "%s: the page comes through the HTTP port" % what)
    page = curl(["--socks5-hostname", "127.0.0.1:%d" % socks_port, url])
    ok &= check(page == PAGE, "%s: the page comes through the SOCKS port" % what)
    # The desktop is pointed at the core once the core runs, so a moment after the button says so.
    mode = settled(lambda: gsettings(env, "org.gnome.system.proxy", "mode"), "'manual'")
    ok &= check(mode == "'manual'", "%s: gsettings reads mode %s" % (what, mode))
    http = settled(lambda: gsettings(env, "org.gnome.system.proxy.http", "port"), str(http_port))
    socks = settled(lambda: gsettings(env, "org.gnome.system.proxy.socks", "port"),
                    str(socks_port))
    host = gsettings(env, "org.gnome.system.proxy.http", "host")
    ok &= check(http == str(http_port) and socks == str(socks_port) and host == "'127.0.0.1'",
                "%s: the proxy keys name the ports (http %s %s, socks %s)" % (what, host, http,
                                                                              socks))
    return ok


def expect_disconnected(env, watcher, http_port, socks_port, what):
    wait_for("the ports to close",
             lambda: not listening(http_port) and not listening(socks_port), timeout=10)
    check(True, "%s: the ports are closed" % what)
    # The desktop's settings are taken back once the core has stopped.
    mode = settled(lambda: gsettings(env, "org.gnome.system.proxy", "mode"), "'none'")
    ok = check(mode == "'none'", "%s: gsettings reads mode %s" % (what, mode))
    icon, items = watcher.dump()
    ok &= check(items[:1] == ["Connect|enabled"] and icon == "kivo-tray-disconnected",
                "%s: the tray shows \"Connect\" (%s %s)" % (what, icon, items))
    return ok


def read_prefs(support):
    try:
        with open(os.path.join(support, "shared_preferences.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


# --- the benchmark ---

def socks_first_byte(socks_port, web_port, seen):
    """One GET through the SOCKS port; true once the first byte of the answer is there. The time
    the port first took a connection goes into `seen["listening"]`."""
    try:
        with socket.create_connection(("127.0.0.1", socks_port), timeout=5) as s:
            seen.setdefault("listening", time.monotonic())
            s.sendall(b"\x05\x01\x00")
            if s.recv(2) != b"\x05\x00":
                return False
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                      web_port.to_bytes(2, "big"))
            reply = s.recv(10)
            if len(reply) < 2 or reply[1] != 0:
                return False
            s.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            return len(s.recv(1)) == 1
    except OSError:
        return False


def until_first_byte(socks_port, web_port, t0, timeout=WAIT):
    """Polls the core until a GET through the SOCKS port gets its first byte. Returns the seconds
    from `t0` until the port took a connection and until that first byte."""
    seen = {}
    while time.monotonic() - t0 < timeout:
        if socks_first_byte(socks_port, web_port, seen):
            return seen["listening"] - t0, time.monotonic() - t0
        time.sleep(0.002)
    raise Timeout("the first byte through the SOCKS port")


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def connect_bench(rounds=7):
    """Press Start to the first byte through the SOCKS port, in-process, beside `quarl run` with
    the same "config" file started by hand. Figures only.

    The clock starts when the press is sent: the button is found in the accessibility tree before
    (a walk of the whole tree, about 50 ms, which is the test's and not the program's). Each round
    begins once the one before has finished all it does: the desktop's proxy settings set after a
    start and taken back after a stop; a second series presses Start as soon as it shows again
    after a Disconnect, while the settings are still being taken back."""
    if not assets_built():
        raise Skip("the core beside the program is not built (target kivo_core_assets)")
    quarl = os.path.join(BUILD, "cmd", "client", "quarl")
    home, env, support = fresh_home("kivo_connect_bench_")
    web, http_port, socks_port = free_ports(3)
    with open(os.path.join(support, "shared_preferences.json"), "w") as f:
        json.dump({"httpPort": http_port, "socksPort": socks_port, "inboundMode": 1}, f)
    nginx = Nginx(web)
    log = tempfile.TemporaryFile(mode="w+")
    kivo = subprocess.Popen([KIVO], stdout=log, stderr=subprocess.STDOUT, env=env)
    window, by_hand = [], []

    def mode_is(want):
        return lambda: gsettings(env, "org.gnome.system.proxy", "mode") == want
    try:
        wait_for("the welcome dialog", lambda: named("welcome-close"))
        press("welcome-close")
        button = "start-close-small"
        wait_for("the connect button", lambda: button_text(button) == "Start")
        # The first round warms up; then settled rounds, and rounds pressed as soon as "Start"
        # shows again after a Disconnect, while the desktop's proxy is still being taken back.
        again = []
        for n in range(2 * rounds + 1):
            if n <= rounds:
                # Found again while nothing runs; the second series presses the object it has,
                # since the walk would give the removal that much time.
                target = wait_for(button, lambda: named(button))[0]
            t0 = time.monotonic()
            target.queryAction().doAction(0)
            try:
                (window if n <= rounds else again).append(until_first_byte(socks_port, web, t0))
            except Timeout:
                print("round %d: the button reads %r" % (n, button_text(button)))
                log.seek(0)
                print("---- kivo-desktop output\n" + log.read()[-4000:])
                raise
            wait_for("connected", lambda: button_text(button) == "Disconnect")
            wait_for("the desktop pointed at the core", mode_is("'manual'"))
            target.queryAction().doAction(0)
            wait_for("disconnected", lambda: button_text(button) == "Start" and
                     not listening(socks_port), interval=0.005)
            if n < rounds:
                wait_for("the desktop's proxy taken back", mode_is("'none'"))
        wait_for("the desktop's proxy taken back", mode_is("'none'"))
        win = wait_for("the kivo window", kivo_window)
        out("xdotool", "windowactivate", "--sync", str(win), "key", "alt+F4")
        kivo.wait(timeout=WAIT)
        config = os.path.join(support, "config")
        for _ in range(rounds + 1):
            t0 = time.monotonic()
            core = subprocess.Popen([quarl, "run", "--config", config], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env)
            try:
                by_hand.append(until_first_byte(socks_port, web, t0))
            finally:
                core.terminate()
                core.wait(timeout=WAIT)
            wait_for("the port to close", lambda: not listening(socks_port))

        def line(name, figures):
            figures = figures[1:]
            print("%-40s listening median %6.1f ms, first byte median %6.1f ms  %s" % (
                name, median([a for a, _ in figures]) * 1000,
                median([b for _, b in figures]) * 1000,
                ["%.1f" % (b * 1000) for _, b in figures]))
        print("%d rounds each after one warm-up, load average %s" % (
            rounds, open("/proc/loadavg").read().split()[0]))
        line("press Start (in-process):", window)
        line("press Start right after Disconnect:", [None] + again)
        line("quarl run --config (by hand):", by_hand)
        w, h = median([b for _, b in window[1:]]), median([b for _, b in by_hand[1:]])
        print("ratio window / by hand: %.2f" % (w / h if h > 0 else float("inf")))
    finally:
        if kivo.poll() is None:
            kivo.terminate()
            kivo.wait(timeout=WAIT)
        nginx.stop()
        shutil.rmtree(home, ignore_errors=True)
