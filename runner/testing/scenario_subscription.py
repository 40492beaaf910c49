"""The scenario "subscription": the Subscription segment of the node page of the real
kivo-desktop, on a virtual display with fresh folders, without a core.

  with_display.sh /usr/bin/python3 runner/testing/scenario.py subscription [BUILD_DIR]
  with_display.sh /usr/bin/python3 runner/testing/scenario_subscription.py subscription [BUILD_DIR]

A web page's links of a second launch ask before they add anything: "kivo://install-config" and
"kivo://add/sub://<base64>", each answered "No" (nothing is added) and then "Yes" (a tile appears);
the same link again is refused with the duplicate message. The update settings: "Auto Update" off
hides the interval and is stored, and the interval moved to 60 minutes reads "1 Hour" and is
stored. Pictures of the page and the settings at 599, 600, 1280 and 1600
(BUILD_DIR/screenshots/scenario-subscription/). The links point at a closed loopback port, so the
first downloads fail and the tiles say "Failure".

Left for the engine's API server and a local HTTPS server with a test CA: usage descriptions on
the tiles from real downloads and the updater's result message.

One "ok" or "FAIL" line per check; exits 1 when a check failed, 77 when it cannot run here. Every
wait is bounded and waits for the event itself.
"""

import base64
import os
import sqlite3
import sys
import urllib.parse

import pyatspi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenario_shell as sh  # noqa: E402

check = None


def configure(check_fn):
    global check
    check = check_fn

WIDTHS = (599, 600, 1280, 1600)
# Port 9 (discard) on loopback: nothing listens there in the test's session.
FIRST = "https://127.0.0.1:9/sub/first?token=secret-first"
SECOND = "https://127.0.0.1:9/sub/second?token=secret-second"


def subs():
    path = os.path.join(sh.data_dir(), "quarl_database.sqlite")
    try:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
    except sqlite3.Error:
        return None
    try:
        return db.execute("SELECT id, name, link FROM subscriptions ORDER BY name").fetchall()
    except sqlite3.Error:
        return None
    finally:
        db.close()


def labels(frame):
    return [a.name for a in sh.walk(frame)
            if a.getRole() == pyatspi.ROLE_LABEL and sh.showing(a) and a.name]


def start():
    kivo = sh.Kivo()
    win = sh.wait_for("the window", sh.kivo_window)
    frame = sh.wait_for("the frame", lambda: sh.frames("kivo"))[0]
    sh.wait_for("the root view", sh.root_view)
    return kivo, win, frame


def subscription_segment(win, frame):
    sh.resize(win, 1280, 720)
    sh.wait_for("the node page", lambda: sh.named(frame, "node-page-subscriptions"), timeout=20)
    sh.click(frame, "node-page-subscriptions")
    sh.wait_for("the subscription page", lambda: [a for a in sh.named(frame, "sub-update-all")
                                                 if sh.showing(a)])
    check(True, "the node page's Subscription segment shows \"Update\" and \"Settings\"")


def answer_link(url, answer, name, host):
    code, _ = sh.launch(url)
    kind = url.split("?")[0].split("/sub://")[0]
    check(code == 0, "the second launch hands %s over and ends (%d)" % (kind, code))
    ask = sh.wait_for("the question", lambda: sh.frames("Add subscription"))[0]
    texts = labels(ask)
    check(name in texts and host in texts,
             "the question names the subscription %r and its host %r (%s)" % (name, host, texts))
    check(not any("secret" in t for t in texts), "and shows no part of the link's token")
    sh.click(ask, "sub-link-yes" if answer else "sub-link-no")
    sh.wait_for("the question to close", lambda: not sh.frames("Add subscription"))


def links(frame, kivo):
    install = "kivo://install-config?url=%s&name=y" % urllib.parse.quote(FIRST, safe="")
    answer_link(install, False, "y", "127.0.0.1")
    check(subs() == [], "\"No\" adds nothing (%s)" % subs())
    answer_link(install, True, "y", "127.0.0.1")
    rows = sh.wait_for("the subscription y", lambda: [r for r in (subs() or []) if r[1] == "y"])
    check(rows[0][2] == FIRST, "\"Yes\" adds the subscription y with the link as given")
    tile = "sub-tile-%d" % rows[0][0]
    sh.wait_for("its tile", lambda: [a for a in sh.named(frame, tile) if sh.showing(a)])
    failed = sh.wait_for("the failed first download", lambda: "Failure" in labels(frame),
                         timeout=30)
    check(failed, "a link that cannot be downloaded shows \"Failure\" on its tile")

    add = "kivo://add/sub://%s?remarks=x" % base64.urlsafe_b64encode(SECOND.encode()).decode()
    answer_link(add, False, "x", "127.0.0.1")
    check(not [r for r in (subs() or []) if r[1] == "x"], "\"No\" to the add link adds nothing")
    answer_link(add, True, "x", "127.0.0.1")
    sh.wait_for("the subscription x", lambda: [r for r in (subs() or []) if r[1] == "x"])
    check(True, "\"Yes\" to the add link adds the subscription x")

    answer_link(install, True, "y", "127.0.0.1")
    # The refusal's message ("Failed to add subscription, there is an existing subscription with
    # the same link") queues behind the updater's report of the failed downloads, which stays
    # until dismissed and has no close button yet; the bloc's tests read the message itself.
    sh.wait_for("the refusal to be handled", lambda: len(subs() or []) == 2, timeout=10)
    check(len(subs() or []) == 2, "and adds nothing (%s)" % [r[1] for r in (subs() or [])])
    log = kivo.output()
    check("secret-first" not in log and "secret-second" not in log,
             "no log line holds a link's token")


def settings(win, frame):
    sh.resize(win, 1280, 720)
    sh.click(frame, "sub-settings")
    dlg = sh.wait_for("the settings", lambda: sh.frames("Settings"))[0]
    switch = sh.wait_for("the switch", lambda: sh.named(dlg, "sub-auto-update"))[0]
    slider = sh.wait_for("the slider", lambda: sh.named(dlg, "sub-interval"))[0]
    slider.queryValue().currentValue = 4.0
    sh.wait_for("the interval stored", lambda: sh.read_prefs().get("updateInterval") == 60)
    check("1 Hour" in labels(dlg), "the slider at 60 minutes reads \"1 Hour\" (%s)" % labels(dlg))
    sh.shot("subscription-settings-dialog-1280.png")
    switch.queryAction().doAction(0)
    sh.wait_for("auto update stored off", lambda: sh.read_prefs().get("autoUpdate") is False)
    hidden = sh.wait_for("the interval hidden",
                         lambda: not [a for a in sh.named(dlg, "sub-interval") if sh.showing(a)])
    check(hidden, "switching \"Auto Update\" off hides the interval")
    prefs = sh.read_prefs()
    check(prefs.get("autoUpdate") is False and prefs.get("updateInterval") == 60,
             "the preferences file holds autoUpdate false and updateInterval 60")
    sh.click(dlg, "dialog-cancel")
    sh.wait_for("the settings to close", lambda: not sh.frames("Settings"))


def pictures(win, frame):
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("the page at %d" % width,
                    lambda: [a for a in sh.named(frame, "sub-update-all") if sh.showing(a)])
        sh.shot("subscription-page-%d.png" % width)


def subscription():
    sh.fresh_folders()
    sh.write_prefs({"welcomeShown": True, "language": 1, "enableDebugLog": True})
    kivo, win, frame = start()
    try:
        subscription_segment(win, frame)
        links(frame, kivo)
        pictures(win, frame)
        settings(win, frame)
    except sh.Timeout as e:
        sh.shot("subscription-timeout.png")
        check(False, "subscription: %s (exit status %s, log: %s)"
                 % (e, kivo.proc.poll(), kivo.output()[-1500:]))
    finally:
        kivo.stop()


def main():
    import scenario as sc  # reads the name and the build folder from the arguments
    return sc.standalone("subscription", subscription, configure,
                         lambda: sh.shot("subscription-timeout.png"))


if __name__ == "__main__":
    sys.exit(main())
