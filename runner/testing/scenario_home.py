"""The scenario "home": the home page and the home editor of the real kivo-desktop on a virtual
display, without a core: the standard page's statistics cards at each width, the editor opened
from the top bar, the customizable page chosen, one drag through the display (xdotool press,
move, release) of the layout tile "route" onto "nodes" in the medium preset, and the customizable
page at each width.

  with_display.sh /usr/bin/python3 runner/testing/scenario.py home [BUILD_DIR]

(or this file directly with the same arguments). It reuses scenario.py's checks, waits and window manager and the shell scenario's helpers;
screenshots go to BUILD_DIR/screenshots/scenario-home/. One "ok" or "FAIL" line per check; exits 1
when a check failed, 77 when it cannot run here.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenario as sc  # noqa: E402  (reads the name and the build folder from the arguments)
import scenario_shell as sh  # noqa: E402

WIDTHS = (599, 600, 1280, 1600)
STATS = ["stats-card-upload", "stats-card-download", "stats-card-memory",
         "stats-card-connections"]
# The medium default with "route" and "nodes" exchanged, as the editor stores it.
EXCHANGED = ('{"0":[["upload","download"],["nodes"],["proxySelector"],["inbound"]],'
             '"1":[["memory","connections"],["route"],["nodesHelper"],["realmServer"]]}')


def start():
    kivo = sh.Kivo()
    win = sh.wait_for("the window", sh.kivo_window)
    frame = sh.wait_for("the frame", lambda: sh.frames("kivo"))[0]
    sh.wait_for("the root view", sh.root_view)
    return kivo, win, frame


def first_start():
    kivo, win, frame = start()
    try:
        welcome = sh.wait_for("the welcome", lambda: sh.frames("Welcome to Kivo"))
        sh.click(welcome[0], "welcome-close")
        sh.click(frame, "window-close")
        kivo.wait("closing")
    finally:
        kivo.stop()
    prefs = sh.read_prefs()
    prefs["language"] = 1  # English
    prefs["welcomeShown"] = True
    sh.write_prefs(prefs)


def shown(frame, names):
    return [n for n in names if sh.named(frame, n)]


def centre(acc):
    ext = acc.queryComponent().getExtents(0)  # screen coordinates
    return ext.x + ext.width // 2, ext.y + ext.height // 2


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True, timeout=sh.WAIT)


def drag(frame, source, target):
    sx, sy = centre(sh.wait_for(source, lambda: sh.named(frame, source))[0])
    tx, ty = centre(sh.wait_for(target, lambda: sh.named(frame, target))[0])
    xdotool("mousemove", sx, sy)
    xdotool("mousedown", 1)
    for k in range(1, 9):
        xdotool("mousemove", sx + (tx - sx) * k // 8, sy + (ty - sy) * k // 8)
    xdotool("mousemove", tx + 1, ty + 1)
    xdotool("mouseup", 1)


def go_home(frame):
    """The home branch through whichever navigation the width shows."""
    entry = sh.wait_for("the navigation", lambda: [
        a for n in ("rail-home", "drawer-home", "bottom-home") for a in sh.named(frame, n)])
    action = entry[0].queryAction()
    action.doAction(0)
    sh.wait_for("the home page", lambda: sh.named(frame, "home-page"))


def standard_page(win, frame):
    for width in WIDTHS:
        sh.resize(win, width, 800)
        go_home(frame)
        got = sh.settled("the statistics cards at %d" % width, lambda: shown(frame, STATS), STATS)
        sh.check(got == STATS, "the standard page at %d shows the four statistics cards (%s)" %
                 (width, got))
        sh.shot("home-standard-%d.png" % width)


def editor(win, frame):
    # From the widest arrangement the shell narrows by way of the middle one.
    sh.resize(win, 1280, 800)
    sh.resize(win, 599, 800)
    go_home(frame)
    sh.click(frame, "compact-top-bar-home-edit")
    sh.wait_for("the editor", lambda: sh.named(frame, "home-customizable"))
    sh.shot("home-editor-standard-599.png")
    sh.click(frame, "home-customizable")
    sh.wait_for("the customizable page stored",
                lambda: sh.read_prefs().get("useCustomizableHomePage") is True)
    sh.check(True, "\"Customizable\" stores useCustomizableHomePage")
    sh.resize(win, 1280, 900)
    sh.click(frame, "home-preset-medium")
    sh.wait_for("the medium layout", lambda: sh.named(frame, "home-tile-memory-connections"))
    sh.shot("home-editor-medium-1280.png")
    drag(frame, "home-tile-route", "home-tile-nodes")
    got = sh.settled("the stored medium layout",
                     lambda: sh.read_prefs().get("homeWidgetRows.medium"), EXCHANGED)
    sh.check(got == EXCHANGED,
             "dragging \"route\" onto \"nodes\" stores the exchanged rows (%s)" % got)
    sh.click(frame, "home-editor-close")
    sh.wait_for("the editor closed", lambda: not sh.named(frame, "home-customizable"))


def customizable_page(win, frame):
    sh.resize(win, 1280, 800)
    for width in WIDTHS:
        sh.resize(win, width, 800)
        go_home(frame)
        got = sh.settled("the statistics cards at %d" % width, lambda: shown(frame, STATS), STATS)
        sh.check(got == STATS, "the customizable page at %d shows the statistics cards (%s)" %
                 (width, got))
        sh.shot("home-customizable-%d.png" % width)


def home():
    sh.fresh_folders()
    first_start()
    kivo, win, frame = start()
    try:
        standard_page(win, frame)
        editor(win, frame)
        customizable_page(win, frame)
        sh.click(frame, "window-close")
        kivo.wait("closing")
    finally:
        kivo.stop()


def main():
    return sc.standalone("home", home)


if __name__ == "__main__":
    sys.exit(main())
