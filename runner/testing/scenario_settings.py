"""The scenario "settings-backup" of scenario.py: the settings of kivo-desktop without a core, on
a virtual display: the two-pane screen and the list, the bottom buttons, and the reset to a clean
database with its two questions, then the first-run state at the next start.

scenario.py calls `configure` with the program, its X tool, the screenshot folder and its
`check`, then `settings_backup()`, under its window manager. It reuses the shell scenario's walk
of the accessibility tree, its waits and its screenshots.
"""

import os
import sqlite3

import pyatspi

import scenario_shell as sh

check = None


def configure(check_fn):
    global check
    check = check_fn


def db_path():
    return os.path.join(sh.data_dir(), "quarl_database.sqlite")


def count(sql):
    db = sqlite3.connect(db_path())
    try:
        return db.execute(sql).fetchone()[0]
    finally:
        db.close()


def labels(root, text):
    return [a for a in sh.walk(root) if a.name == text and sh.showing(a)]


def settled_shot(frame, name, control):
    """A screenshot once the page's slide has ended: `control` keeps its place between reads."""
    seen = []

    def at_rest():
        found = sh.named(frame, control)
        if not found:
            return None
        ext = found[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        seen.append((ext.x, ext.width))
        return len(seen) > 2 and seen[-1] == seen[-2] == seen[-3] or None
    try:
        sh.wait_for("the page at rest", at_rest, timeout=5, interval=0.15)
    except sh.Timeout:
        pass
    sh.shot(name)


def start(env=None):
    kivo = sh.Kivo(env=env)
    win = sh.wait_for("the window", sh.kivo_window)
    frame = sh.wait_for("the frame", lambda: sh.frames("kivo"))[0]
    sh.wait_for("the root view", sh.root_view)
    return kivo, win, frame


def close_welcome():
    welcome = sh.wait_for("the welcome dialog", lambda: sh.frames("Welcome to Kivo"))[0]
    sh.click(welcome, "welcome-close")
    sh.wait_for("the welcome dialog to close", lambda: not sh.frames("Welcome to Kivo"))


def navigation(kivo, win, frame):
    sh.resize(win, 1280, 720)
    sh.click(frame, "rail-setting")
    sh.wait_for("the settings list", lambda: sh.named(frame, "setting-general"))
    pane = sh.wait_for("the account page in the pane",
                       lambda: sh.named(frame, "setting-pane-account"))
    check(bool(pane), "at 1280 /setting shows the account entry in the pane")
    settled_shot(frame, "settings-1280.png", "setting-pane-account")
    sh.click(frame, "setting-general")
    sh.wait_for("the general page", lambda: sh.named(frame, "setting-pane-general"))
    check(bool(sh.named(frame, "setting-privacy")) and not sh.named(frame, "setting-pane-account"),
          "\"General\" switches the pane and keeps the list")
    sh.resize(win, 599, 720)
    # The compact routes show "/setting/general" as a page of its own over the list.
    sh.wait_for("the general page on its own", lambda: sh.named(frame, "setting-pane-general"))
    check(bool(labels(frame, "General")), "at 599 the general page has its own title bar")
    sh.click(frame, "app-bar-back")
    sh.wait_for("the compact list", lambda: sh.named(frame, "setting-privacy"))
    settled_shot(frame, "settings-599.png", "setting-account")
    sh.click(frame, "setting-privacy")
    page = sh.wait_for("the privacy page", lambda: sh.named(frame, "setting-pane-privacy"))
    check(bool(page) and bool(labels(frame, "Privacy Policy")),
          "at 599 \"Privacy Policy\" opens its own page with its title")
    sh.click(frame, "app-bar-back")
    sh.wait_for("the list again", lambda: sh.named(frame, "setting-privacy"))
    for width in (600, 1600, 1280):
        sh.resize(win, width, 720)
        sh.wait_for("the list at %d" % width, lambda: sh.named(frame, "setting-general"))
        if width != 1280:
            settled_shot(frame, "settings-%d.png" % width, "setting-account")




def languages(win):
    # The preference holds the language's index: zh 0, en 1, ru 2.
    for code, index in (("ru", 2), ("zh", 0)):
        prefs = sh.read_prefs()
        prefs["language"] = index
        prefs["initialLocation"] = "/setting/general"
        sh.write_prefs(prefs)
        kivo, win, frame = start()
        try:
            sh.resize(win, 1280, 720)
            sh.wait_for("the list in " + code, lambda: sh.named(frame, "setting-general"))
            settled_shot(frame, "settings-1280-%s.png" % code, "setting-pane-general")
            sh.click(frame, "window-close")
            kivo.wait("closing")
        finally:
            kivo.stop()
    prefs = sh.read_prefs()
    prefs["language"] = 1
    prefs.pop("initialLocation", None)
    sh.write_prefs(prefs)


def reset():
    kivo, win, frame = start()
    try:
        # Tall enough that the bottom buttons are on screen (AT-SPI shows what is in view).
        sh.resize(win, 1280, 1000)
        sh.click(frame, "rail-setting")
        sh.click(frame, "setting-reset")
        ask = sh.wait_for("the reset question", lambda: sh.frames("Reset"))[0]
        sh.click(ask, "dialog-close")
        sh.wait_for("the question to close", lambda: not sh.frames("Reset"))
        check(sh.read_prefs().get("welcomeShown") is True, "\"Close\" changes nothing")
        sh.click(frame, "setting-reset")
        ask = sh.wait_for("the reset question again", lambda: sh.frames("Reset"))[0]
        sh.click(ask, "dialog-confirm")
        done = sh.wait_for("the completion", lambda: sh.frames("Reset complete"))[0]
        sh.click(done, "dialog-confirm")
        status = kivo.wait("the exit")
        check(status == 0, "\"Exit\" ends the program (status %s)" % status)
    finally:
        kivo.stop()
    prefs = sh.read_prefs()
    check(prefs.get("databaseInitialized") is False and "welcomeShown" not in prefs,
          "the preferences are cleared and the database marked new (%s)" % sorted(prefs))
    check(count("SELECT count(*) FROM custom_route_modes") == 0,
          "the database is the clean one")

    kivo, win, frame = start()
    try:
        close_welcome()
        check(True, "the next start shows the welcome dialog")
        sh.wait_for("the default data", lambda: sh.read_prefs().get("databaseInitialized"))
        check(count("SELECT count(*) FROM custom_route_modes") > 0,
              "and inserts the default data again")
        sh.click(frame, "window-close")
        kivo.wait("closing")
    finally:
        kivo.stop()


def settings_backup():
    sh.fresh_folders()
    kivo, win, frame = start()
    try:
        close_welcome()
        sh.wait_for("the default data", lambda: sh.read_prefs().get("databaseInitialized"))
        navigation(kivo, win, frame)
        sh.click(frame, "window-close")
        kivo.wait("closing")
    finally:
        kivo.stop()
    languages(win)
    reset()
