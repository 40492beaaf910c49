"""The scenario "realm-settings" of scenario.py: the realm server's settings page of kivo-desktop
without a core, on a virtual display. A password an earlier run left in the preferences file is
moved out of it at start; the page opens from the advanced settings with its preview card ready;
its switch stores itself and the settings; the page and its editor are pictured at 599, 600, 1280
and 1600, the editor a page below 600 and a dialog from there; at each width the page has one bar,
its own, whose back control returns to the advanced list; no secret is in the preferences
file or any log of the run, and the secure storage (the keyring when one answers, else its 0600
file) holds the password.

scenario.py calls `configure` with its `check`, then `realm_settings()`, under its window
manager; the waits, clicks and pictures are the shell scenario's.
"""

import json
import os
import shutil
import subprocess

import pyatspi

import scenario_shell as sh

check = None
LEGACY = "legacy-realm-pass-9"


def configure(check_fn):
    global check
    check = check_fn


def shown_text(root, text):
    return [a for a in sh.walk(root) if a.name == text and sh.showing(a)]


def secure_value(key):
    """The value under `key` in the keyring, else in the storage's file; None when in neither."""
    try:
        found = subprocess.run(["secret-tool", "lookup", "key", key], capture_output=True,
                               text=True, timeout=10)
        if found.returncode == 0 and found.stdout:
            return found.stdout
    except (OSError, subprocess.TimeoutExpired):
        pass
    path = os.path.join(os.environ["XDG_CONFIG_HOME"], "kivo", "secure_storage.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get(key)
    except (OSError, ValueError):
        return None


def files_holding(root, text):
    hits = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if name == "secure_storage.json":
                continue
            try:
                with open(path, "rb") as f:
                    if text.encode() in f.read():
                        hits.append(path)
            except OSError:
                pass
    return hits


def at_rest(frame):
    """A probe: true once the preview card has stood at one place for three looks in a row (a
    page slides in over the advanced one, or into the settings pane, when it is opened)."""
    seen = []

    def probe():
        cards = sh.named(frame, "realm-server-config")
        if not cards:
            return False
        ext = cards[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        seen.append((ext.x, ext.y))
        return len(seen) >= 3 and len(set(seen[-3:])) == 1
    return probe


def y_of(acc):
    return acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y


def open_page(frame):
    # The settings' entry: in the rail, in the drawer of the widest windows, or the top bar's
    # button below 600.
    entry = sh.wait_for("the settings' entry", lambda: [
        name for name in ("rail-setting", "drawer-setting", "compact-top-bar-settings")
        if sh.named(frame, name)])
    sh.click(frame, entry[0])
    sh.click(frame, "setting-advanced")
    sh.click(frame, "adv-hysteria-realm")
    return sh.wait_for("the realm page", lambda: sh.named(frame, "realm-enabled"))


def realm_settings():
    sh.fresh_folders()
    home = os.path.dirname(os.environ["XDG_DATA_HOME"])
    sh.write_prefs({"welcomeShown": True, "windowWidth": 1280, "windowHeight": 720,
                    "realmServerAuth": LEGACY})
    kivo = sh.Kivo()
    try:
        win = sh.wait_for("the window", sh.kivo_window)
        frame = sh.wait_for("the frame", lambda: sh.frames("kivo"))[0]
        sh.wait_for("the root view", sh.root_view)
        sh.wait_for("the password moved out of the preferences",
                    lambda: "realmServerAuth" not in sh.read_prefs())
        check(secure_value("realmServerAuth") == LEGACY,
              "the earlier run's password is in the secure storage")
        sh.resize(win, 1280, 720)
        open_page(frame)
        card = sh.named(frame, "realm-server-config")[0]
        said = card.description
        check("Ready to run" in said and "Auth: Configured" in said,
              "the preview card reads \"Ready to run\" with \"Auth\" \"Configured\" (%r)" % said)
        check(bool(shown_text(frame, "My phone")) or bool(sh.named(frame, "realm-device-name")),
              "the device name field is there")
        sh.click(frame, "realm-enabled")
        sh.wait_for("the switch stored", lambda: sh.read_prefs().get("realmServerEnabled"))
        sh.wait_for("the settings saved",
                    lambda: sh.read_prefs().get("realmServerHysteriaConfigBase64"))
        for width in (599, 600, 1280, 1600):
            sh.resize(win, width, 720)
            # Across 600 the settings change arrangement: below it the advanced page is a page of
            # its own, and the realm page is opened from it again.
            if not sh.named(frame, "realm-server-config"):
                if sh.named(frame, "adv-hysteria-realm"):
                    sh.click(frame, "adv-hysteria-realm")
                else:
                    open_page(frame)
            sh.wait_for("the page at %d" % width, lambda: sh.named(frame, "realm-server-config"))
            # The picture once the page has come to rest.
            sh.wait_for("the page to slide in", at_rest(frame))
            sh.shot("realm-settings-%d.png" % width)
            sh.click(frame, "realm-server-config")
            if width < 600:
                sh.wait_for("the editor page", lambda: sh.named(frame, "page-save"))
                sh.shot("realm-editor-%d.png" % width)
                sh.click(frame, "page-close")
                sh.wait_for("the editor page to close", lambda: not sh.named(frame, "page-save"))
            else:
                dialog = sh.wait_for("the editor dialog",
                                     lambda: sh.frames("Server configuration"))[0]
                sh.wait_for("the editor's fields", lambda: sh.named(dialog, "realm/password"))
                sh.shot("realm-editor-%d.png" % width)
                sh.click(dialog, "dialog-cancel")
                sh.wait_for("the dialog to close", lambda: not sh.frames("Server configuration"))
            # One bar: no other back control stands above the page's own (below 600 the advanced
            # page's bar, covered, may still read as showing, at the same height).
            top = y_of(sh.named(frame, "realm-back")[0])
            above = [y_of(a) for a in sh.named(frame, "app-bar-back") if y_of(a) < top]
            check(not above, "at %d no bar stands above the page's own (%d, %r)" % (width, top,
                                                                                    above))
            sh.click(frame, "realm-back")
            sh.wait_for("the advanced list at %d" % width,
                        lambda: not sh.named(frame, "realm-server-config") and
                        sh.named(frame, "adv-hysteria-realm"))
        sh.click(frame, "window-close")
        kivo.wait("closing")
    finally:
        kivo.stop()
    leaks = files_holding(home, LEGACY)
    check(not leaks, "no file but the secure storage holds the password (%s)" % leaks)
    check(LEGACY not in kivo.output(), "the program's output does not hold the password")
    shutil.rmtree(home, ignore_errors=True)
