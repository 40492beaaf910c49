"""The scenario "log" of scenario.py: the live connection log against the real kivo-desktop and
the real core beside it, connected in system-proxy mode, on a virtual display.

With the log switched on, a page fetched with `curl -x` through the HTTP port from an nginx the
scenario starts on loopback adds a row whose destination and route chip are read through the
list's accessible table. Opening the row shows the one-press addition; its button stores the
address in the built-in set of the opposite route (read in the database) and turns into a
disabled check mark; the next fetch takes the other route; the same press in the first session's
details shows the conflict snack.
Pictures of the log page at 599, 600, 1280 and 1600 and of the details.

scenario.py calls `configure` with its paths and `check`, then `log_scenario()`, under its window
manager. Every wait is bounded and waits for the event itself.
"""

import json
import os
import shutil
import sqlite3
import subprocess
import tempfile

import pyatspi

import scenario_connect
from scenario_connect import (Nginx, button_text, curl, free_ports, fresh_home, kivo_window,
                              named, out, press, resize, windows)
from scenario_shell import Timeout, shot, showing, wait_for, walk

KIVO = BUILD = None
check = None
Skip = None
WAIT = 30.0
CONFLICT = "Addition failed because the rule confilcts with an existing rule."


def configure(kivo, x11_tool, shots, build, source, check_fn, skip):
    global KIVO, BUILD, check, Skip
    KIVO, BUILD, Skip = kivo, build, skip
    scenario_connect.configure(kivo, x11_tool, shots, build, source, check_fn, skip)
    check = scenario_connect.check


def log_table():
    found = named("log-list")
    if not found:
        return None
    try:
        return found[0].queryTable()
    except NotImplementedError:
        return None


def rows_of(table):
    """(destination, chip) of each row, oldest first."""
    rows = []
    for r in range(table.nRows):
        cells = [table.getAccessibleAt(r, c) for c in (1, 3)]
        rows.append((cells[1].name if cells[1] else "", cells[0].name if cells[0] else ""))
    return rows


def row_with(dst_part):
    table = log_table()
    if table is None:
        return None
    for r, (dst, chip) in enumerate(rows_of(table)):
        if dst_part in dst:
            return r, dst, chip
    return None


def click_row(r):
    """A click on the row's destination cell, as a user's."""
    table = log_table()
    cell = table.getAccessibleAt(r, 3)
    ext = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    out("xdotool", "mousemove", str(ext.x + 20), str(ext.y + ext.height // 2))
    out("xdotool", "click", "1")


def dialog_named(name):
    for w in windows():
        if w.name == name or any(a.name == name for a in walk(w)):
            return w
    return None


def texts_in(acc):
    return [a.name for a in walk(acc) if a.getRole() == pyatspi.ROLE_LABEL and showing(a)]


def cidr_rows(db, set_name):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
    try:
        return con.execute("SELECT count(*) FROM cidrs WHERE ip_set_name = ?",
                           (set_name,)).fetchone()[0]
    finally:
        con.close()


def picture_at(win, width, name):
    """A picture once the window has the width and the log page is laid out in it."""
    out("xdotool", "windowsize", str(win), str(width), "720")
    wait_for("the window %d wide" % width, lambda: scenario_connect.frames() and abs(
        scenario_connect.extents(scenario_connect.frames()[0]).width - width) <= 8)
    wait_for("the log page at %d" % width, lambda: named("log-list"))
    shot(name)


def conflict_shown():
    return any(CONFLICT in t for w in windows() for t in texts_in(w))


def sensitive_add_button():
    return [a for a in named("log-add-address")
            if a.getState().contains(pyatspi.STATE_SENSITIVE)]


def close_details():
    out("xdotool", "key", "Escape")
    wait_for("the details closed", lambda: dialog_named("log-session-details") is None and
             not named("log-add-address"), timeout=10)


def log_scenario():
    for tool in ("nginx", "curl", "xdotool"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed (scripts/packages.txt)" % tool)
    if not scenario_connect.assets_built():
        raise Skip("the core beside the program is not built (target kivo_core_assets)")

    home, env, support = fresh_home("kivo_log_")
    web, http_port, socks_port = free_ports(3)
    with open(os.path.join(support, "shared_preferences.json"), "w") as f:
        json.dump({"httpPort": http_port, "socksPort": socks_port, "inboundMode": 1,
                   "enableDebugLog": True}, f)
    db = os.path.join(support, "quarl_database.sqlite")
    nginx = Nginx(web)
    log = tempfile.TemporaryFile(mode="w+")
    kivo = subprocess.Popen([KIVO], stdout=log, stderr=subprocess.STDOUT, env=env)
    failed = False
    try:
        win = wait_for("the kivo window", kivo_window)
        wait_for("the welcome dialog", lambda: named("welcome-close"))
        press("welcome-close")
        resize(win, 1280, 720)
        button = "start-close-small"
        wait_for("the connect button", lambda: button_text(button) == "Start")
        press(button)
        wait_for("connected", lambda: button_text(button) == "Disconnect", timeout=60)

        press("rail-log")
        wait_for("the log page", lambda: named("log-switch"))
        press("log-switch")
        wait_for("the log list", log_table)
        check(True, "the switch turns the log on and shows its list")

        url = "http://127.0.0.1:%d/" % web
        proxy = "http://127.0.0.1:%d" % http_port
        curl(["-x", proxy, url])
        found = wait_for("a row for the page", lambda: row_with("127.0.0.1"))
        r, dst, chip = found
        check("127.0.0.1" in dst and chip in ("Direct", "Proxy"),
              "curl through the HTTP port adds a row read through the table: %r %r" % (dst, chip))
        shot("log-1280.png")
        for width in (599, 600, 1600):
            picture_at(win, width, "log-%d.png" % width)
        resize(win, 1280, 720)

        click_row(found[0])
        details = wait_for("the details", lambda: dialog_named("log-session-details"))
        question = "Add to Proxy?" if chip == "Direct" else "Add to Direct?"
        titled = out("xdotool", "search", "--name", question.rstrip("?")).split()
        check(bool(titled), "the details ask %r" % question)
        check("127.0.0.1" in texts_in(details), "the details show the address")
        shot("log-details.png")
        target = "Custom Proxy" if chip == "Direct" else "Custom Direct"
        press("log-add-address")
        stored = wait_for("the address stored", lambda: cidr_rows(db, target) == 1 or None,
                          timeout=10)
        check(bool(stored), "the add button stores the address in %r" % target)
        close_details()

        # The rule reaches the running core: the next fetch takes the other route.
        curl(["-x", proxy, url + "again"])
        wait_for("a second row", lambda: log_table() and len(
            [1 for d, _ in rows_of(log_table()) if "127.0.0.1" in d]) >= 2)
        rows = [(i, d, c) for i, (d, c) in enumerate(rows_of(log_table())) if "127.0.0.1" in d]
        other = "Proxy" if chip == "Direct" else "Direct"
        check(rows[-1][2] == other, "the next fetch gives a row with the %r chip (got %r)" %
              (other, rows[-1][2]))

        # The same press in the first session's details breaks the set's uniqueness rule.
        click_row(rows[0][0])
        wait_for("the first session's details again", lambda: dialog_named("log-session-details"))
        fresh = wait_for("its add button", sensitive_add_button)
        fresh[0].queryAction().doAction(0)
        snack = wait_for("the conflict snack", conflict_shown, timeout=10)
        check(bool(snack) and cidr_rows(db, target) == 1,
              "the same press in the first session's details shows the conflict snack")
        close_details()

        press(button)
        wait_for("disconnected", lambda: button_text(button) == "Start", timeout=60)
    except Timeout as e:
        failed = True
        check(False, str(e))
    finally:
        if kivo.poll() is None:
            kivo.terminate()
            try:
                kivo.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                kivo.kill()
                kivo.wait()
        if failed or scenario_connect.failures_seen():
            log.seek(0)
            print("---- kivo-desktop output\n" + log.read()[-6000:])
        nginx.stop()
        shutil.rmtree(home, ignore_errors=True)
