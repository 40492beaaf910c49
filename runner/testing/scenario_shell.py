"""The scenario "shell" of scenario.py: the application shell of kivo-desktop as a person meets
it, on a virtual display: the window (X11 tools, xdotool), its accessibility tree (AT-SPI), its
files, and screenshots at the four widths.

scenario.py calls `configure` with the program, its X tool, the screenshot folder and its
`check`, then `shell()`, under its window manager.

Every wait is bounded and waits for the event itself (a window, an accessible object, a process
end), polling the peer processes.
"""

import atexit
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time

import pyatspi
from gi.repository import GLib

KIVO = X11_TOOL = SHOTS = None
APP_ID = "com.halvorn.kivo"
WAIT = 30.0
check = None


def configure(kivo, x11_tool, shots, check_fn):
    global KIVO, X11_TOOL, SHOTS, check
    KIVO, X11_TOOL, SHOTS, check = kivo, x11_tool, shots, check_fn


class Timeout(Exception):
    pass


def wait_for(what, probe, timeout=WAIT, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        try:
            got = probe()
        except GLib.Error:
            got = None  # an object that went away while being read
        if got:
            return got
        if time.monotonic() > deadline:
            raise Timeout("timed out waiting for " + what)
        time.sleep(interval)


def settled(what, probe, want, timeout=WAIT):
    """What `probe` gives once it equals `want`, or its last answer when the time runs out: a
    navigation rebuilt after a resize shows its entries one by one, and the first non-empty read
    may be half of them."""
    got = None
    try:
        wait_for(what, lambda: probe() == want or None, timeout=timeout)
    except Timeout:
        pass
    try:
        got = probe()
    except GLib.Error:
        pass
    return got


def out(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT).stdout


# --- the program and its folders ---

def data_dir():
    return os.path.join(os.environ["XDG_DATA_HOME"], APP_ID)


def prefs_path():
    return os.path.join(data_dir(), "shared_preferences.json")


def read_prefs():
    try:
        with open(prefs_path(), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def write_prefs(values):
    os.makedirs(data_dir(), mode=0o700, exist_ok=True)
    with open(prefs_path(), "w", encoding="utf-8") as f:
        json.dump(values, f)


def fresh_folders():
    """New empty data, cache and configuration folders for the next start; they go when the
    scenario ends."""
    home = tempfile.mkdtemp(prefix="kivo_scenario_")
    atexit.register(shutil.rmtree, home, True)
    for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_CONFIG_HOME", "config")):
        os.environ[var] = os.path.join(home, sub)


class Kivo:
    def __init__(self, *args, env=None, wrap=None):
        """`wrap`, when given, turns the command line into the one started (a namespace of its
        own, say)."""
        self.log = tempfile.TemporaryFile(mode="w+")
        full = dict(os.environ)
        full.update(env or {})
        cmd = [KIVO, *args]
        self.proc = subprocess.Popen(wrap(cmd) if wrap else cmd, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=full)

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def wait(self, what, timeout=WAIT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Timeout(what + " did not end")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def launch(*args, env=None):
    """A second launch: its exit status and how long it took."""
    start = time.monotonic()
    full = dict(os.environ)
    full.update(env or {})
    done = subprocess.run([KIVO, *args], capture_output=True, text=True, timeout=WAIT, env=full)
    return done.returncode, time.monotonic() - start


# --- X11 ---

def kivo_window():
    ids = out("xdotool", "search", "--onlyvisible", "--name", "^kivo$").split()
    return int(ids[0]) if len(ids) == 1 else None


def xwininfo(win):
    info = {}
    for line in out("xwininfo", "-id", str(win)).splitlines():
        key, _, value = line.strip().partition(":")
        info[key] = value.strip()
    return info


def frame_extents(win):
    text = out("xprop", "-id", str(win), "_GTK_FRAME_EXTENTS").strip()
    if "=" not in text:
        return None
    return [int(v) for v in text.split("=", 1)[1].split(",")]


def root_view():
    roots = [a for f in frames("kivo") for a in walk(f) if a.name == "corvane-root"]
    return roots[0] if roots else None


def content_geometry(win):
    """Position and size of Corvane's root view on screen. GTK keeps a 4-pixel resize border
    around a client-side decorated window on a display without compositing, so the X window is
    that much larger than its content."""
    root = root_view()
    if root is None:
        info = xwininfo(win)
        return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]),
                int(info["Width"]), int(info["Height"]))
    ext = root.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (ext.x, ext.y, ext.width, ext.height)


def border(win):
    """What the X window has around the content: (left, top, extra width, extra height)."""
    info = xwininfo(win)
    x, y, w, h = content_geometry(win)
    return (x - int(info["Absolute upper-left X"]), y - int(info["Absolute upper-left Y"]),
            int(info["Width"]) - w, int(info["Height"]) - h)


def resize(win, width, height):
    _, _, extra_w, extra_h = border(win)
    out("xdotool", "windowsize", str(win), str(width + extra_w), str(height + extra_h))
    wait_for("the window at %dx%d" % (width, height),
             lambda: content_geometry(win)[2:] == (width, height))


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name)
    subprocess.run([X11_TOOL, "shot", path], check=True, timeout=WAIT)
    print("      screenshot " + path, flush=True)


# --- AT-SPI ---

def frames(name):
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            for child in app:
                if child is not None and child.name == name and child.getRole() in (
                        pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG):
                    found.append(child)
        except GLib.Error:
            continue
    return found


def walk(acc):
    try:
        for child in acc:
            if child is None:
                continue
            yield child
            yield from walk(child)
    except GLib.Error:
        return


def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except GLib.Error:
        return False


def named(root, name):
    """The showing objects under `root` whose accessible name is `name`."""
    return [a for a in walk(root) if a.name == name and showing(a)]


def labels_in(acc):
    """What a control shows: its description (the visible text of a named control)."""
    return [acc.description]


def click(root, name):
    target = wait_for(name, lambda: named(root, name))[0]
    action = target.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            action.doAction(i)
            return
    action.doAction(0)


def nav_labels(root, prefix):
    """The texts of the showing navigation entries named prefix-*, in their order."""
    entries = [a for a in walk(root) if a.name.startswith(prefix) and showing(a)]
    return [" ".join(labels_in(e)) for e in entries]


def shown_route(root):
    """The route on screen: "/node" and "/route" for their pages, else the one the placeholder
    names (the text ends with it)."""
    if any(a.name == "node-page" and showing(a) for a in walk(root)):
        return "/node"
    if any(a.name == "log-page" and showing(a) for a in walk(root)):
        return "/log"
    if any(a.name == "route-page" and showing(a) for a in walk(root)):
        return "/route"
    texts = [a.name for a in walk(root)
             if a.getRole() == pyatspi.ROLE_LABEL and showing(a) and ": /" in a.name]
    return texts[0].rsplit(": ", 1)[1] if len(texts) == 1 else None


# --- the scenario ---

RAIL = ["Home", "Node", "Log", "Routing", "Server", "Settings"]
RAIL_RU = ["Главная", "Узлы", "Журнал", "Маршрутизация", "Серверы", "Настройки"]


def decline_subscription():
    """A subscription link asks before it adds anything; the person says "No"."""
    ask = wait_for("the subscription question", lambda: frames("Add subscription"))[0]
    click(ask, "sub-link-no")
    wait_for("the question to close", lambda: not frames("Add subscription"))


def snaps(win, frame):
    """A window manager snapping the window (half the screen, a tiling layout) asks for the new
    width once, from the widest arrangement; the window takes it and the arrangement follows."""
    def arranged(width):
        return nav_labels(frame, "bottom-" if width < 600 else "rail-")

    for width in (599, 600, 1280):
        resize(win, 1600, 900)
        wait_for("the drawer", lambda: nav_labels(frame, "drawer-"))
        resize(win, width, 720)
        check(bool(wait_for("the arrangement for %d" % width, lambda: arranged(width))),
              "one request from 1600 gives %d" % width)
        shot("shell-snap-%d.png" % width)
    # A settings page in the wide pane, shown beside the list, in the widest arrangement.
    resize(win, 1600, 900)
    click(frame, "drawer-setting")
    click(frame, "setting-general")
    wait_for("the general page in the pane", lambda: [
        a for a in named(frame, "general-language") if showing(a)])
    shot("shell-snap-settings-1600.png")
    for width in (1280, 599):
        resize(win, 1600, 900)
        wait_for("the drawer", lambda: nav_labels(frame, "drawer-"))
        resize(win, width, 720)
        # Below 600 the entry's page is pushed over the whole window, without the shell's bars.
        check(bool(wait_for("the arrangement for %d" % width, lambda: arranged(width) if
                            width >= 600 else not nav_labels(frame, "rail-") and [
                                a for a in named(frame, "general-language") if showing(a)])),
              "with a settings page in the wide pane, one request from 1600 gives %d" % width)
        shot("shell-snap-settings-%d.png" % width)


def first_start():
    # Debug logging on, so that the primary's log shows what reached the deep-link port.
    write_prefs({"enableDebugLog": True})
    kivo = Kivo(env={"KIVO_TEST_ROUTES": "1"})
    try:
        win = wait_for("the window", kivo_window)
        frame = wait_for("the frame on the accessibility bus", lambda: frames("kivo"))[0]
        wait_for("the root view", root_view)
        x, y, w, h = content_geometry(win)
        info = xwininfo(win)
        check((w, h) == (800, 600), "the window opens at 800x600 (got %dx%d; the X window %sx%s)"
              % (w, h, info["Width"], info["Height"]))
        hints = out("xprop", "-id", str(win), "_MOTIF_WM_HINTS")
        check("0x2, 0x0, 0x0" in hints,
              "the window manager draws no title bar (%s)" % hints.strip())
        check(bool(named(frame, "top-bar")), "Corvane's top bar is the title bar")
        check(bool(named(frame, "window-close")), "the title bar has the window buttons")
        welcome = wait_for("the welcome dialog", lambda: frames("Welcome to Kivo"))[0]
        stored = wait_for("welcomeShown in the file",
                          lambda: read_prefs().get("welcomeShown") is True, timeout=10)
        check(stored, "welcomeShown is stored as it opens")
        click(welcome, "welcome-close")
        wait_for("the welcome dialog to close", lambda: not frames("Welcome to Kivo"))

        resize(win, 1280, 720)
        labels = settled("the rail", lambda: nav_labels(frame, "rail-"), RAIL)
        check(labels == RAIL, "at 1280 the rail holds %s (got %s)" % (RAIL, labels))
        route = wait_for("a page", lambda: shown_route(frame))
        check(route == "/node", "/node is shown (got %s)" % route)
        shot("shell-1280.png")

        resize(win, 599, 720)
        bottom = settled("the bottom bar", lambda: nav_labels(frame, "bottom-"), RAIL[:5])
        check(bottom == RAIL[:5], "at 599 the bottom bar shows five entries (got %s)" % bottom)
        check(bool(named(frame, "compact-top-bar-settings")), "and the settings button")
        check(not nav_labels(frame, "rail-"), "and no rail")
        shot("shell-599.png")
        resize(win, 600, 720)
        wait_for("the rail at 600", lambda: nav_labels(frame, "rail-"))
        shot("shell-600.png")
        resize(win, 1600, 900)
        drawer = settled("the drawer", lambda: nav_labels(frame, "drawer-"), RAIL)
        check(drawer == RAIL, "at 1600 the permanent drawer (got %s)" % drawer)
        check(not nav_labels(frame, "rail-"), "and no rail")
        shot("shell-1600.png")

        resize(win, 1280, 720)
        click(frame, "rail-log")
        wait_for("/log", lambda: shown_route(frame) == "/log")
        x, y, w, h = content_geometry(win)
        out("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
        out("xdotool", "click", "8")
        back = wait_for("back", lambda: shown_route(frame) == "/node" or None, timeout=10)
        check(bool(back), "mouse button 8 goes back to /node")
        out("xdotool", "click", "9")
        fwd = wait_for("forward", lambda: shown_route(frame) == "/log" or None, timeout=10)
        check(bool(fwd), "mouse button 9 goes forward to /log")

        link = "kivo://install-config?url=https://a.test/s?token=x"
        status, _ = launch(link)
        check(status == 0, "a second launch with a link exits 0 (got %d)" % status)
        wait_for("the link at its port", lambda: "deep link reached its port" in kivo.output(),
                 timeout=10)
        lines = [l for l in kivo.output().splitlines() if "app link" in l]
        check(any("kivo://install-config" in l for l in lines),
              "the log names the link's scheme and host")
        check("token" not in kivo.output(), "the log never has the link's query")
        decline_subscription()

        long_link = "kivo://install-config?url=https://a.test/" + "a" * 120000
        status, spent = launch(long_link)
        check(status == 0 and spent < 2.0,
              "a 120,000-character link returns within 2 s (%.2f s, status %d)" % (spent, status))
        decline_subscription()
        click(frame, "rail-route")
        wait_for("the window to answer after it", lambda: shown_route(frame) == "/route",
                 timeout=5)
        check(True, "the window stays responsive")

        snaps(win, frame)

        # Size and place for the next start.
        resize(win, 1000, 700)
        left, top, _, _ = border(win)
        out("xdotool", "windowmove", str(win), str(100 - left), str(80 - top))
        wait_for("the window moved", lambda: content_geometry(win)[:2] == (100, 80))
        click(frame, "window-close")
        status = kivo.wait("closing")
        check(status == 0, "closing exits 0 (got %d)" % status)
        prefs = read_prefs()
        check((prefs.get("windowWidth"), prefs.get("windowHeight")) == (1000, 700),
              "the size is stored at exit (%s x %s)" % (prefs.get("windowWidth"),
                                                        prefs.get("windowHeight")))
    finally:
        kivo.stop()


def second_start():
    prefs = read_prefs()
    prefs["initialLocation"] = "/test/language"
    write_prefs(prefs)
    kivo = Kivo(env={"KIVO_TEST_ROUTES": "1"})
    try:
        win = wait_for("the window", kivo_window)
        frame = wait_for("the frame", lambda: frames("kivo"))[0]
        wait_for("the test page", lambda: named(frame, "test-language-ru"))
        geo = content_geometry(win)
        check(geo == (100, 80, 1000, 700),
              "the next start restores size and position (got %s)" % (geo,))
        check(not frames("Welcome to Kivo"), "the welcome dialog appears once")
        click(frame, "test-language-ru")
        click(frame, "test-back")
        labels = wait_for("the rail in Russian",
                          lambda: nav_labels(frame, "rail-") == RAIL_RU or None, timeout=10)
        check(bool(labels), "switching to Russian relabels the rail without a restart")
        check(not frames("Welcome to Kivo"), "still no welcome dialog")
        click(frame, "window-close")
        check(kivo.wait("closing") == 0, "closing exits 0 again")
    finally:
        kivo.stop()


def route_modes_for(lang):
    fresh_folders()
    env = {"LANG": lang, "LC_ALL": "", "LC_MESSAGES": ""}
    rows = []
    for start in (1, 2):
        kivo = Kivo(env=env)
        try:
            wait_for("the window", kivo_window)
            frame = wait_for("the frame", lambda: frames("kivo"))[0]
            welcome = frames("Welcome to Kivo")
            if welcome:
                click(welcome[0], "welcome-close")
            wait_for("the default routing modes", lambda: "customRoutingMode" in read_prefs())
            click(frame, "window-close")
            kivo.wait("closing")
        finally:
            kivo.stop()
        db = sqlite3.connect(os.path.join(data_dir(), "quarl_database.sqlite"))
        rows.append(sorted(db.execute("SELECT id, name FROM custom_route_modes").fetchall()))
        db.close()
    return rows, read_prefs().get("customRoutingMode")


def route_modes():
    want = {"zh_CN.UTF-8": 3, "ru_RU.UTF-8": 3, "C": 1}
    for lang, count in want.items():
        rows, chosen = route_modes_for(lang)
        names = [name for _, name in rows[0]]
        check(len(rows[0]) == count,
              "%s: custom_route_modes holds the locale's %d built-in modes (got %s)" %
              (lang, count, names))
        check(chosen in names, "%s: customRoutingMode is one of them (%s)" % (lang, chosen))
        check(rows[1] == rows[0], "%s: a second start inserts nothing" % lang)


def shell():
    # Fresh folders of this scenario's own.
    fresh_folders()
    try:
        first_start()
        second_start()
        route_modes()
    except Timeout as e:
        check(False, "shell: %s" % e)
