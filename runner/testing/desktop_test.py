"""kivo-desktop on a virtual display, checked as a person would see it: the window (X11 tools),
its accessibility tree (AT-SPI) and screenshots.

Run by with_display.sh (Xvfb, a session bus of its own):
  desktop_test.py KIVO_DESKTOP X11_TOOL SCREENSHOT_DIR

Every wait is bounded and waits for the event itself (a window, a process end, an accessible
object), polling the peer processes.
"""

import os
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import Gio, GLib

KIVO, X11_TOOL, SHOTS = sys.argv[1:4]
APP_ID = "com.halvorn.kivo"
WAIT = 30.0

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


class Timeout(Exception):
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


def kivo_windows():
    """The ids of the visible top-level windows titled exactly "kivo"."""
    ids = out("xdotool", "search", "--onlyvisible", "--name", "^kivo$").split()
    return [int(i) for i in ids]


def geometry(win):
    info = {}
    for line in out("xwininfo", "-id", str(win)).splitlines():
        key, _, value = line.strip().partition(":")
        info[key] = value.strip()
    return int(info["Width"]), int(info["Height"])


def prop(win, name):
    return out("xprop", "-id", str(win), name).strip()


def frame_extents(win):
    """_GTK_FRAME_EXTENTS (left, right, top, bottom) of a client-side decorated window, or None."""
    text = prop(win, "_GTK_FRAME_EXTENTS")
    if "=" not in text:
        return None
    return [int(v) for v in text.split("=", 1)[1].split(",")]


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name)
    subprocess.run([X11_TOOL, "shot", path], check=True, timeout=WAIT)
    print("      screenshot " + path, flush=True)


def frames(name="kivo"):
    """The AT-SPI frames of that name, over all applications on the accessibility bus."""
    found = []
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        try:
            for child in app:
                if child is not None and child.getRole() == pyatspi.ROLE_FRAME and child.name == name:
                    found.append(child)
        except GLib.Error:
            continue  # an application that went away while being read
    return found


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


def label_texts(frame):
    return [label.name for label in descendants(frame, pyatspi.ROLE_LABEL)]


def view_size(frame):
    """The size of Corvane's root view (the frame's scroll pane) on screen."""
    panes = descendants(frame, pyatspi.ROLE_SCROLL_PANE)
    if not panes:
        return (0, 0)
    ext = panes[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (ext.width, ext.height)


def close_buttons(frame):
    return [b for b in descendants(frame, pyatspi.ROLE_PUSH_BUTTON) if b.name == "Close"]


def start_kivo(*args):
    log = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen([KIVO, *args], stdout=log, stderr=subprocess.STDOUT)
    proc.log = log
    return proc


def output_of(proc):
    proc.log.seek(0)
    return proc.log.read()


def wait_exit(proc, what):
    try:
        return proc.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise Timeout(what + " did not end")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def root_wm_check():
    text = out("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
    return text.split("#", 1)[1].strip() if "#" in text else None


def wm_gone():
    """The root window's check property names no window that still exists (the display never
    resets, so the property of a window manager that left stays behind)."""
    check_win = root_wm_check()
    if check_win is None or "0x0" in check_win:
        return True
    probe = subprocess.run(["xprop", "-id", check_win, "_NET_WM_NAME"], capture_output=True,
                           timeout=WAIT)
    return probe.returncode != 0


def wait_no_wm():
    wait_for("the window manager to go", wm_gone)


def test_registration_failure():
    """Another program holds the application's bus name without being a GApplication."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", (APP_ID, 4)), None,
                          Gio.DBusCallFlags.NONE, -1, None)
    check(reply.unpack()[0] == 1, "the test holds the bus name " + APP_ID)
    proc = start_kivo("a")
    status = wait_exit(proc, "kivo-desktop with the bus name taken")
    text = output_of(proc)
    check(status == 1, "a failed registration exits with status 1 (got %d)" % status)
    check("Failed to register: " in text, "it logs \"Failed to register: ...\": " + text.strip())
    check(not kivo_windows(), "it opens no window")
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "ReleaseName", GLib.Variant("(s)", (APP_ID,)), None, Gio.DBusCallFlags.NONE, -1,
                  None)


def test_under_openbox():
    wm_log = tempfile.TemporaryFile()
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=wm_log, stderr=subprocess.STDOUT)
    first = None
    try:
        try:
            check_win = wait_for("openbox", root_wm_check)
        except Timeout:
            wm_log.seek(0)
            said = wm_log.read().decode(errors="replace")
            print("openbox: exit status %s, said: %s" % (wm.poll(), said), flush=True)
            raise
        wait_for("openbox's name", lambda: "Openbox" in prop(int(check_win, 16), "_NET_WM_NAME"))
        first = start_kivo("a", "b c")
        wins = wait_for("the kivo window", kivo_windows)
        check(len(wins) == 1, "one window titled kivo (got %d)" % len(wins))
        win = wins[0]
        check(geometry(win) == (1280, 720), "the window is 1280x720 (got %dx%d)" % geometry(win))
        check('"kivo"' in prop(win, "_NET_WM_NAME"), "its _NET_WM_NAME is \"kivo\"")
        check('"kivo"' in prop(win, "WM_NAME"), "its WM_NAME is \"kivo\"")
        check(frame_extents(win) is None, "under openbox the window manager draws the title bar")
        frame = wait_for("the AT-SPI frame \"kivo\"", frames)[0]
        check(view_size(frame) == (1280, 720),
              "Corvane's view fills the window: %dx%d" % view_size(frame))
        texts = wait_for("the arguments on screen",
                         lambda: (lambda t: t if "a" in t and "b c" in t else None)(label_texts(frame)))
        check("a" in texts and "b c" in texts, "Corvane shows a and b c: %s" % texts)
        check(not close_buttons(frame), "no header bar close button under openbox")
        shot("openbox.png")

        second = start_kivo("kivo://nodes?x")
        status = wait_exit(second, "the second launch")
        check(status == 0, "a second launch exits with status 0 (got %d): %s"
              % (status, output_of(second).strip()))
        texts = wait_for("the link in the first window", lambda: (lambda t: t if "kivo://nodes?x" in t else None)(
            label_texts(frames()[0])))
        check(texts[-1] == "kivo://nodes?x", "the first Corvane received the link: %s" % texts)
        check(len(frames()) == 1, "still one frame kivo on the accessibility bus")
        check(len(kivo_windows()) == 1, "still one window titled kivo")

        # Links the desktop asks the running instance to open reach Corvane the same way.
        subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                        "/" + APP_ID.replace(".", "/"), "--method",
                        "org.freedesktop.Application.Open", "['kivo://open?y']", "{}"],
                       check=True, capture_output=True, timeout=WAIT)
        texts = wait_for("the opened link", lambda: (lambda t: t if "kivo://open?y" in t else None)(
            label_texts(frames()[0])))
        check(texts[-1] == "kivo://open?y", "an Open request reaches Corvane: %s" % texts)
        check(len(kivo_windows()) == 1, "still one window after the Open request")
        shot("openbox_after_links.png")

        # Closing the main window (openbox's Alt+F4) ends the program with status 0.
        subprocess.run(["xdotool", "windowactivate", "--sync", str(win), "key", "alt+F4"],
                       check=True, timeout=WAIT)
        status = wait_exit(first, "kivo-desktop after its window closed")
        text = output_of(first)
        check(status == 0, "closing the window ends the run with status 0 (got %d)" % status)
        check("claims to support" not in text, "GLib raised no warning in the primary: " + text.strip())
    finally:
        if first is not None:
            stop(first)
        stop(wm)
    wait_no_wm()


def test_under_gnome_shell():
    wm = subprocess.Popen([X11_TOOL, "wm", "GNOME Shell"], stdout=subprocess.PIPE, text=True)
    first = None
    try:
        check(wm.stdout.readline().strip() == "ready", "the stand-in announces GNOME Shell")
        first = start_kivo()
        win = wait_for("the kivo window", kivo_windows)[0]
        frame = wait_for("the AT-SPI frame \"kivo\"", frames)[0]
        buttons = wait_for("the header bar's close button", lambda: close_buttons(frame))
        check(len(buttons) == 1, "the header bar has a close button")
        check("kivo" in label_texts(frame), "the header bar shows the title kivo")
        # The default size is the window's content; the header bar and GTK's own frame come on
        # top of it, so it is measured on Corvane's view.
        check(view_size(frame) == (1280, 720),
              "the window's content is 1280x720 (got %dx%d)" % view_size(frame))
        width, height = geometry(win)
        check(width > 1280 and height > 720 + 30,
              "the X window holds the header bar as well (%dx%d)" % (width, height))
        shot("gnome_shell.png")

        buttons[0].queryAction().doAction(0)
        status = wait_exit(first, "kivo-desktop after its close button")
        check(status == 0, "the close button ends the run with status 0 (got %d)" % status)
    finally:
        if first is not None:
            stop(first)
        stop(wm)
    wait_no_wm()


def main():
    for test in (test_registration_failure, test_under_openbox, test_under_gnome_shell):
        print("== " + test.__name__, flush=True)
        try:
            test()
        except Timeout as e:
            check(False, "%s: %s" % (test.__name__, e))
    if failures:
        print("%d failed checks" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
