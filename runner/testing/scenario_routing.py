"""The scenario "routing-mode": the routing page, the selector list and the control panel's
routing-mode chips and proxy selector controls of the real kivo-desktop, on a virtual display,
without a core.

  with_display.sh /usr/bin/python3 runner/testing/scenario_routing.py routing-mode [BUILD_DIR]

It reuses scenario.py's checks, waits and window manager, and the shell scenario's walk of the
accessibility tree and its screenshots (BUILD_DIR/screenshots/scenario-routing-mode/). One "ok" or
"FAIL" line per check; exits 1 when a check failed, 77 when it cannot run here.
"""

import os
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenario as sc  # noqa: E402  (reads the name and the build folder from the arguments)
import scenario_shell as sh  # noqa: E402

WIDTHS = (599, 600, 1280, 1600)


def modes():
    db = sqlite3.connect(os.path.join(sh.data_dir(), "quarl_database.sqlite"))
    try:
        return [r[0] for r in db.execute("SELECT name FROM custom_route_modes ORDER BY id")]
    finally:
        db.close()


def mode_id(name):
    db = sqlite3.connect(os.path.join(sh.data_dir(), "quarl_database.sqlite"))
    try:
        return db.execute("SELECT id FROM custom_route_modes WHERE name = ?", (name,)).fetchone()[0]
    finally:
        db.close()


def start(env=None):
    kivo = sh.Kivo(env=env)
    win = sh.wait_for("the window", sh.kivo_window)
    frame = sh.wait_for("the frame", lambda: sh.frames("kivo"))[0]
    sh.wait_for("the root view", sh.root_view)
    return kivo, win, frame


def close(kivo, frame):
    sh.click(frame, "window-close")
    kivo.wait("closing")


def first_start_in_chinese():
    kivo, win, frame = start({"LANG": "zh_CN.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""})
    try:
        welcome = sh.frames("Welcome to Kivo") or sh.frames("欢迎使用 Kivo")
        if welcome:
            sh.click(welcome[0], "welcome-close")
        sh.wait_for("the built-in modes", lambda: "customRoutingMode" in sh.read_prefs())
        close(kivo, frame)
    finally:
        kivo.stop()
    stored = modes()
    sc.check(all(m in stored for m in ("GFW", "CN", "全局")),
             "a first start in Chinese stores the modes GFW, CN and 全局 (%s)" % stored)
    prefs = sh.read_prefs()
    prefs["language"] = 1  # English
    prefs["welcomeShown"] = True
    sh.write_prefs(prefs)


def showing_named(frame, prefix, suffix):
    return [a.name for a in sh.walk(frame)
            if a.name.startswith(prefix) and a.name.endswith(suffix) and sh.showing(a)]


def routing_page(win, frame):
    sh.resize(win, 1280, 720)
    sh.click(frame, "rail-route")
    sh.wait_for("the routing page", lambda: sh.named(frame, "route-switch"))
    sc.check(bool(sh.named(frame, "route-proxy")) and not sh.named(frame, "route-selector"),
             "the first opening shows the simple form")
    sh.shot("debug.png")
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("the simple form at %d" % width, lambda: sh.named(frame, "route-switch"))
        sh.shot("route-simple-%d.png" % width)
    sh.resize(win, 1280, 720)
    sh.click(frame, "route-switch")
    sh.wait_for("the advanced form", lambda: sh.named(frame, "route-selector"))
    sc.check(sh.read_prefs().get("advanceRouteMode") is True,
             "the switch stores the advanced form in advanceRouteMode")
    sh.click(frame, "route-selector")
    sh.wait_for("the selector list", lambda: sh.named(frame, "selector-add"))
    cards = showing_named(frame, "selector-", "-menu")
    sc.check(cards == [], "the selector list shows no card for the built-in selector (%s)" % cards)
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("the selector list at %d" % width, lambda: sh.named(frame, "selector-add"))
        sh.shot("route-advanced-%d.png" % width)
    sh.resize(win, 1280, 720)
    sh.click(frame, "selector-add")
    field = sh.wait_for("the name field", lambda: [
        a for f in sh.frames("Add Selector") for a in sh.walk(f) if a.name == "string-form-field"])
    field[0].queryEditableText().setTextContents("代理")
    sh.click(sh.frames("Add Selector")[0], "string-form-confirm")
    said = sh.wait_for("the refusal", lambda: [
        a for a in sh.walk(frame) if a.name == "Selector name cannot be duplicated" and
        sh.showing(a)], timeout=10)
    sc.check(bool(said), "\"Add Selector\" with 代理 shows \"Selector name cannot be duplicated\"")
    cards = showing_named(frame, "selector-", "-menu")
    sc.check(cards == [], "and adds no card (%s)" % cards)


def control_panel(win, frame):
    # The control panel stays on screen from 1600 on.
    sh.resize(win, 1600, 900)
    chip = "route-mode-%d" % mode_id("CN")
    sh.wait_for("the routing-mode chips", lambda: sh.named(frame, chip))
    sh.click(frame, chip)
    sh.wait_for("CN chosen", lambda: sh.read_prefs().get("customRoutingMode") == "CN", timeout=10)
    sc.check(True, "choosing CN on the control panel stores it as the routing mode")
    sh.click(frame, chip)
    sc.check(sh.read_prefs().get("customRoutingMode") == "CN",
             "choosing the chip already selected changes nothing")
    sh.wait_for("the proxy selector controls", lambda: sh.named(frame, "proxy-selector-manual"))
    sh.click(frame, "proxy-selector-manual")
    sh.click(frame, "proxy-selector-multiple")
    sh.wait_for("the balance chips", lambda: sh.named(frame, "proxy-selector-random"))
    sh.click(frame, "proxy-selector-random")
    prefs = sh.wait_for("the manual settings stored", lambda: (
        lambda p: p if p.get("proxySelectorManualMode") == 1 and
        p.get("proxySelectorManualMultipleBalanceStrategy") == 0 else None)(sh.read_prefs()))
    sc.check(prefs.get("proxySelectorMode") == 1,
             "\"Manual\", \"Multiple Nodes\" and \"Random\" are stored (%s)" % {
                 k: prefs.get(k) for k in ("proxySelectorMode", "proxySelectorManualMode",
                                           "proxySelectorManualMultipleBalanceStrategy")})
    sh.shot("control-panel-1600.png")


def routing_mode():
    sh.fresh_folders()
    first_start_in_chinese()
    kivo, win, frame = start()
    try:
        routing_page(win, frame)
        control_panel(win, frame)
        close(kivo, frame)
    finally:
        kivo.stop()


def main():
    return sc.standalone("routing-mode", routing_mode)


if __name__ == "__main__":
    sys.exit(main())
