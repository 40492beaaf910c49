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

import pyatspi
from gi.repository import Gio, GLib

from scenario import (Timeout, check, close_window, descendants, failures, kivo_windows, out,
                      output_of, stop, wait_exit, wait_for)

KIVO, X11_TOOL, SHOTS = sys.argv[1:4]
APP_ID = "com.halvorn.kivo"
WAIT = 30.0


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


def label_texts(frame):
    return [label.name for label in descendants(frame, pyatspi.ROLE_LABEL)]


def all_descendants(acc):
    found = []
    try:
        for child in acc:
            if child is None:
                continue
            found.append(child)
            found.extend(all_descendants(child))
    except GLib.Error:
        pass
    return found


def view_size(frame):
    """The size of Corvane's root view on screen."""
    roots = [a for a in all_descendants(frame) if a.name == "corvane-root"]
    if not roots:
        return (0, 0)
    ext = roots[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (ext.width, ext.height)


def close_buttons(frame):
    """Corvane's own close button in its title bar."""
    return [b for b in descendants(frame, pyatspi.ROLE_PUSH_BUTTON) if b.name == "window-close"]


def no_wm_decorations(win):
    """Corvane draws the title bar: the window asks the window manager for no decorations."""
    return "0x2, 0x0, 0x0" in prop(win, "_MOTIF_WM_HINTS")


def debug_logging_on():
    """The program's log lines at debug level reach its output in this run's folders."""
    folder = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "shared_preferences.json"), "w") as f:
        f.write('{"enableDebugLog": true}')


def start_kivo(*args):
    log = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen([KIVO, *args], stdout=log, stderr=subprocess.STDOUT)
    proc.log = log
    return proc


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
        debug_logging_on()
        first = start_kivo("a", "b c")
        wins = wait_for("the kivo window", kivo_windows)
        check(len(wins) == 1, "one window titled kivo (got %d)" % len(wins))
        win = wins[0]
        check('"kivo"' in prop(win, "_NET_WM_NAME"), "its _NET_WM_NAME is \"kivo\"")
        check('"kivo"' in prop(win, "WM_NAME"), "its WM_NAME is \"kivo\"")
        check(no_wm_decorations(win), "Corvane's view draws the title bar, not openbox")
        frame = wait_for("the AT-SPI frame \"kivo\"", frames)[0]
        size = wait_for("Corvane's view", lambda: (lambda v: v if v != (0, 0) else None)(
            view_size(frame)))
        check(size == (800, 600), "Corvane's view opens at 800x600: %dx%d" % size)
        texts = label_texts(frame)
        check("a" not in texts and "b c" not in texts, "no label shows an argument: %s" % texts)
        check(len(close_buttons(frame)) == 1, "Corvane's title bar has its close button")
        shot("openbox.png")

        second = start_kivo("kivo://nodes?x")
        status = wait_exit(second, "the second launch")
        check(status == 0, "a second launch exits with status 0 (got %d): %s"
              % (status, output_of(second).strip()))
        wait_for("the link in the first instance",
                 lambda: output_of(first).count("deep link reached its port") >= 1)
        check("kivo://nodes" in output_of(first), "the first Corvane received the link")
        check(len(frames()) == 1, "still one frame kivo on the accessibility bus")
        check(len(kivo_windows()) == 1, "still one window titled kivo")

        # Links the desktop asks the running instance to open reach Corvane the same way.
        subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                        "/" + APP_ID.replace(".", "/"), "--method",
                        "org.freedesktop.Application.Open", "['kivo://nodes?y']", "{}"],
                       check=True, capture_output=True, timeout=WAIT)
        wait_for("the opened link",
                 lambda: output_of(first).count("deep link reached its port") >= 2)
        check(True, "an Open request reaches Corvane")
        check(len(kivo_windows()) == 1, "still one window after the Open request")
        shot("openbox_after_links.png")

        # The first start's welcome dialog is the active window: closed first.
        welcome = [d for app in pyatspi.Registry.getDesktop(0) if app is not None
                   for d in app if d is not None and d.name == "Welcome to Kivo"]
        for d in welcome:
            for b in all_descendants(d):
                if b.name == "welcome-close":
                    b.queryAction().doAction(0)
        wait_for("the welcome dialog to close", lambda: not [
            d for app in pyatspi.Registry.getDesktop(0) if app is not None
            for d in app if d is not None and d.name == "Welcome to Kivo"])
        # Closing the main window (openbox's Alt+F4) ends the program with status 0.
        close_window(first)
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
        buttons = wait_for("Corvane's close button", lambda: close_buttons(frame))
        check(len(buttons) == 1, "Corvane's own title bar has a close button")
        # Corvane's view replaces the runner's header bar (the fallback without a view).
        check(no_wm_decorations(win), "no header bar or window-manager title bar over it")
        size = wait_for("Corvane's view", lambda: (lambda v: v if v != (0, 0) else None)(
            view_size(frame)))
        check(size == (800, 600), "the window's content is 800x600 (got %dx%d)" % size)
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
