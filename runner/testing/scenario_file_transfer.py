"""The scenario "file-transfer-page" of scenario.py: the real kivo-desktop, driven through AT-SPI by
the controls' names:

- a preferences file that holds "fileTransferAuth" from an earlier run loses it at start, and the
  value is in the secure storage (the Secret Service when one answers, else the 0600 file); the
  share address the page computes (a sender's link, which holds that password) is stored there
  too and never in the preferences file;
- the logo's quick actions open the "File transfer" page over the window, with the save folder,
  "Start receiving" and both panes, pictured at 599, 600, 1280 and 1600;
- "Minimize" takes the page away.

Nothing here starts a transfer: that needs the rendezvous stand-in and two namespaces.
Every wait is bounded and waits for the event itself.
"""

import json
import os
import subprocess

import pyatspi

import scenario_node_editor as ui
import scenario_shell as s

check = None
OLD_SECRET = "5d4b1c8e-earlier-run-secret"
WIDTHS = (599, 600, 1280, 1600)


def configure(check_fn):
    global check
    check = check_fn
    ui.configure(check_fn)


def pointer_click(acc, button=1):
    box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
                    str(box.y + box.height // 2), "click", str(button)], check=True, timeout=30)


def secure_value(key, config_home=None, keyring=True):
    """The value under `key` in the secure storage: the Secret Service's on the test's bus (when
    `keyring`), else the 0600 file in `config_home` (the test's own by default)."""
    if keyring:
        try:
            done = subprocess.run(["secret-tool", "lookup", "key", key], capture_output=True,
                                  text=True, timeout=30)
            if done.returncode == 0 and done.stdout:
                return done.stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            pass
    path = os.path.join(config_home or os.environ["XDG_CONFIG_HOME"], "kivo", "secure_storage.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get(key)
    except (OSError, ValueError):
        return None


def shown(name):
    return [a for a in ui.anywhere(name) if ui.live(a)]


def open_quick_actions(tries=5):
    """A press on the logo opens its menu. The logo is found again before each press: while the
    window settles its place can still move, and a press beside it opens nothing."""
    for attempt in range(tries):
        logo = s.wait_for("the quick actions", lambda: shown("quick-actions"))[0]
        pointer_click(logo)
        try:
            s.wait_for("the quick actions menu", lambda: shown("quick-file-transfer"), timeout=10)
            return
        except s.Timeout:
            if attempt == tries - 1:
                raise


def file_transfer_page():
    s.fresh_folders()
    s.write_prefs({"welcomeShown": True, "fileTransferAuth": OLD_SECRET,
                   "fileTransferSaveDir": "/tmp/kivo-ft-saves"})
    kivo = s.Kivo()
    try:
        win = s.wait_for("the window", s.kivo_window)
        s.resize(win, 1280, 900)
        s.wait_for("the root view", s.root_view)
        s.wait_for("the preference moved out", lambda: "fileTransferAuth" not in s.read_prefs())
        check("fileTransferAuth" not in s.read_prefs(),
              "the earlier run's fileTransferAuth is gone from the preferences file")
        moved = s.wait_for("the secret in the secure storage",
                           lambda: secure_value("fileTransferAuth"))
        check(moved == OLD_SECRET, "the secure storage holds the earlier secret (%s)" % moved)

        open_quick_actions()
        ui.press("quick-file-transfer")
        s.wait_for("the file transfer page", lambda: shown("ft-receive-toggle"))
        page = s.wait_for("the page", lambda: shown("file-transfer-page"))[0]
        labels = [a.name for a in s.walk(page) if a.getRole() == pyatspi.ROLE_LABEL and s.showing(a)]
        check("File transfer" in labels, "the page's title is \"File transfer\" (%s)" % labels[:4])
        check("/tmp/kivo-ft-saves" in labels, "the save folder is shown")
        toggle = shown("ft-receive-toggle")[0]
        texts = [a.name for a in s.walk(toggle)] + [toggle.description]
        check("Start receiving" in texts, "the receive button reads \"Start receiving\" (%s)" % texts)
        for width in WIDTHS:
            s.resize(win, width, 900)
            s.shot("file-transfer-page-%d.png" % width)
        s.resize(win, 1280, 900)
        ui.press("ft-pane-send")
        s.wait_for("the send pane", lambda: shown("ft-realm-address"))
        for width in WIDTHS:
            s.resize(win, width, 900)
            s.shot("file-transfer-send-%d.png" % width)
        ui.press("ft-minimize")
        s.wait_for("the page to go", lambda: not shown("file-transfer-page"))
        check(not shown("file-transfer-page"), "\"Minimize\" takes the page away")
    finally:
        kivo.stop()
        out = kivo.output()
        if OLD_SECRET in out:
            check(False, "the secret is not in the program's output")
    # The share address holds the senders' password: after the page computed it, neither is in
    # the preferences file (written in full when the program ends).
    with open(s.prefs_path(), encoding="utf-8") as f:
        text = f.read()
    check(OLD_SECRET not in text and "fileTransferShareUrl" not in text,
          "no file transfer secret or share address is in the preferences file")
    shared = secure_value("fileTransferShareUrl") or ""
    check(("auth=" + OLD_SECRET) in shared,
          "the share address with its password is in the secure storage")
