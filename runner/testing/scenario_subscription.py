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

With the engine's API server: an HTTPS nginx on loopback with a certificate of a test authority
(trusted through SSL_CERT_FILE) serves base64 node lists with one usage description per layout:
the usage header (expired yesterday), the panel line (expiring in 3 days) and the Chinese text
(never expiring). Each added from the clipboard shows its remaining and total traffic and its
expiry with the error, warning and calendar icons ("Forever" for the last); "Update" shows its
spinner and then the updater's message; a link answering 404 shows "Failure". "Add to home
screen" on a tile puts its card in every home layout and on the (customizable) home page, pictured
at the four widths. A node of the list shared with other clients shows a QR code that zbarimg
reads back as the core's link.

One "ok" or "FAIL" line per check; exits 1 when a check failed, 77 when it cannot run here. Every
wait is bounded and waits for the event itself.
"""

import base64
import datetime
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

import pyatspi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenario_connect as cn  # noqa: E402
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


def start(ca=None):
    # The API server trusts only the test authority for the downloads.
    kivo = sh.Kivo(env={"SSL_CERT_FILE": ca} if ca else None)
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
    # The refusal's message queues behind the updater's report of the failed downloads, which
    # stays until it is dismissed.
    duplicate = "Failed to add subscription, there is an existing subscription with the same link"

    def refused():
        if duplicate in labels(frame):
            return True
        for close in sh.named(frame, "snack-close"):
            close.queryAction().doAction(0)
        return False
    said = sh.wait_for("the refusal", refused, timeout=60)
    check(said, "the same link again says %r" % duplicate)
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



# --- the engine half: an HTTPS nginx of a test authority serving usage descriptions ---

# Nodes on loopback ports where nothing listens: the tests the node list starts stay on loopback.
NODES = ["trojan://pw@127.0.0.1:9?security=none#T%20one",
         "ss://aes-256-gcm:pw@127.0.0.1:9#S%20two"]


def run(*cmd, data=None):
    done = subprocess.run(cmd, input=data, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise sh.Timeout("%s: %s" % (cmd[0], done.stderr.decode(errors="replace")[-300:]))
    return done.stdout


def make_authority(folder):
    """A test authority and its certificate for 127.0.0.1; returns (ca, cert, key) paths."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("leaf.key", "leaf.csr", "leaf.pem"))
    ext = os.path.join(folder, "leaf.ext")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=kivo scenario CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def body(description):
    text = "\n".join(([description] if description else []) + NODES) + "\n"
    return base64.b64encode(text.encode())


class Site:
    """nginx over TLS on 127.0.0.1 in a folder of its own: one page per layout, a slow page for
    the update's spinner, and nothing at /missing.txt (404)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kivo_sub_nginx_")
        os.chmod(self.dir, 0o755)
        self.ca, cert, key = make_authority(self.dir)
        www = os.path.join(self.dir, "www")
        os.makedirs(www)
        os.chmod(www, 0o755)
        now = datetime.datetime.now()
        yesterday = int(time.time()) - 86400
        in3 = (now + datetime.timedelta(days=3)).strftime("%Y-%m-%d")
        self.header = "upload=1073741824; download=1073741824; total=10737418240; expire=%d" % \
            yesterday
        self.expired_on = datetime.datetime.utcfromtimestamp(yesterday).strftime("%Y-%m-%d")
        self.in3 = in3
        pages = {"header.txt": body(""),
                 "panel.txt": body("TOT:100GB \u2191:1.5GB \u2193:10.25GB Expires: %s" % in3),
                 "chinese.txt": body("\u5269\u4f59\u6d41\u91cf\uff1a12.5 GB "
                                     "\u5230\u671f\uff1a\u4e0d\u8fc7\u671f")}
        for name, data in pages.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(www, name), 0o644)
        self.port = cn.free_ports(1)[0]
        servers = """server {
    listen 127.0.0.1:%(p)d ssl;
    ssl_certificate %(c)s;
    ssl_certificate_key %(k)s;
    root %(r)s;
    location = /header.txt { add_header subscription-userinfo "%(h)s"; }
    # Slow enough that the update's spinner shows for a few seconds.
    location = /panel.txt { limit_rate 60; }
  }""" % {"p": self.port, "r": www, "c": cert, "k": key, "h": self.header}
        conf = cn.write_nginx_conf(self.dir, servers)
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sh.wait_for("nginx on port %d" % self.port, lambda: cn.listening(self.port))

    def url(self, path):
        return "https://127.0.0.1:%d/%s" % (self.port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


_xclip = []


def clipboard(text):
    for p in _xclip:
        p.kill()
        p.wait()
    _xclip.clear()
    p = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", "-quiet"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(text.encode())
    p.stdin.close()
    _xclip.append(p)

    def owned():
        done = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                              timeout=5)
        return done.returncode == 0 and done.stdout.decode(errors="replace") == text
    sh.wait_for("xclip to own the clipboard", owned)


def add_from_clipboard(frame, link):
    clipboard(link)
    sh.click(frame, "node-add")
    entry = sh.wait_for("the add menu", lambda: anywhere("node-add-clipboard"))
    entry[0].queryAction().doAction(0)


def sub_id(name):
    rows = sh.wait_for("the subscription %s" % name,
                       lambda: [r for r in (subs() or []) if r[1] == name])
    return rows[0][0]


def shown_text(frame, name):
    found = [a for a in sh.named(frame, name)]
    return found[0].name if found else None


def icon_of(frame, sid):
    icons = sh.named(frame, "sub-expiry-icon-%d" % sid)
    return icons[0].description if icons else None


def usage(frame, kivo, site):
    cases = [("header", "8.00GB / 10.00GB", site.expired_on, "dialog-error-symbolic"),
             ("panel", "88.25GB / 100GB", site.in3, "dialog-warning-symbolic"),
             ("chinese", "12.5GB", "Forever", "x-office-calendar-symbolic")]
    ids = {}
    for name, _, _, _ in cases:
        add_from_clipboard(frame, site.url(name + ".txt#" + name))
        ids[name] = sub_id(name)
    for name, traffic, expiry, icon in cases:
        sid = ids[name]
        sh.wait_for("the usage of %s" % name,
                    lambda: [a for a in sh.walk(frame) if a.name == traffic and sh.showing(a)],
                    timeout=60)
        texts = labels(frame)
        check(traffic in texts, "the %s layout's tile shows %r (remaining / total)" % (name, traffic))
        check(expiry in texts, "and its expiry %r" % expiry)
        got = sh.wait_for("the expiry icon of %s" % name, lambda: icon_of(frame, sid))
        check(got == icon, "with the icon %s (%s)" % (icon, got))

    # "Update": the spinner while the slow page comes, then the updater's message. The messages
    # of the first downloads go first.
    quiet(frame)
    sid = ids["panel"]
    sh.wait_for("the update button", lambda: sh.named(frame, "sub-update-%d" % sid))

    def enabled():
        # Found anew each time: the tile is made anew when its row changes.
        found = sh.named(frame, "sub-update-%d" % sid)
        return bool(found) and found[0].getState().contains(pyatspi.STATE_SENSITIVE)
    sh.click(frame, "sub-update-%d" % sid)
    # The spinner stands in the button (a button's content is not in the accessibility tree); the
    # button is disabled exactly while it spins.
    spun = sh.wait_for("the spinner", lambda: not enabled(), timeout=10)
    sh.shot("subscription-updating.png")
    check(spun, "\"Update\" shows its spinner (the button waits, disabled)")
    said = sh.wait_for("the updater's message",
                       lambda: [t for t in labels(frame) if t.startswith("Successfully updated 1")],
                       timeout=60)
    check(bool(said), "then the updater's message (%s)" % said[0])

    add_from_clipboard(frame, site.url("missing.txt#gone"))
    gone = sub_id("gone")
    def tile_failed():
        tiles = sh.named(frame, "sub-tile-%d" % gone)
        return bool(tiles) and "Failure" in [a.name for a in sh.walk(tiles[0])]
    failed = sh.wait_for("the 404's failure", tile_failed, timeout=60)
    check(bool(failed), "a link answering 404 shows \"Failure\" on its tile")
    return ids


def quiet(frame):
    """Until no message shows: messages that stay are dismissed, the others run out."""
    def none_left():
        for close in sh.named(frame, "snack-close"):
            close.queryAction().doAction(0)
        return not [t for t in labels(frame) if t.startswith("Successfully updated")]
    sh.wait_for("the messages to go", none_left, timeout=60)


def anywhere(name):
    """The showing objects named `name` in any window of the program (menus and dialogs too)."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            for top in app:
                if top is not None:
                    found += [a for a in sh.walk(top) if a.name == name and sh.showing(a)]
        except Exception:  # an object that went away while it was read
            continue
    return found


def right_click(acc):
    box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    run("xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
        str(box.y + box.height // 2), "click", "3")


def share(win, frame):
    """A node of the list shared with other clients: zbarimg reads the core's link back."""
    sh.resize(win, 1280, 720)
    sh.click(frame, "node-page-nodes")
    # A node of its own in the shown group, imported from the clipboard.
    add_from_clipboard(frame, NODES[0])
    # The group question, dismissed: the node goes to "default".
    picker = sh.wait_for("the group question", lambda: [
        w for app in pyatspi.Registry.getDesktop(0) if app is not None
        for w in app if w is not None and w.name == "Add to Group"])[0]
    picker.queryComponent().grabFocus()
    run("xdotool", "key", "Escape")
    # Each subscription added in this run is a group chip of its own beside "Default", and
    # "Default" lists only the node of its own, none of the subscriptions'.
    sids = [r[0] for r in (subs() or [])]

    def chips():
        return [sid for sid in sids if sh.named(frame, "node-group-sub-%d" % sid)]
    sh.wait_for("the subscriptions' chips", lambda: len(chips()) == len(sids), timeout=20)
    check(len(sids) >= 5 and len(chips()) == len(sids),
          "each of the %d subscriptions is a group chip of its own" % len(sids))
    default = sh.wait_for("the Default chip", lambda: sh.named(frame, "node-group-group-default"))
    default[0].queryAction().doAction(0)

    def default_rows():
        tables = sh.named(frame, "node-table")
        return tables[0].queryTable().nRows if tables else None
    sh.wait_for("the Default group alone", lambda: default_rows() == 1, timeout=20)
    check(default_rows() == 1, "\"Default\" lists its one node, none of the subscriptions'")
    def first_cell():
        # Asked anew each time: the table is made anew when its columns change.
        tables = sh.named(frame, "node-table")
        if not tables:
            return None
        table = tables[0].queryTable()
        if table.nRows == 0:
            return None
        return table.getAccessibleAt(0, min(1, table.nColumns - 1))
    right_click(sh.wait_for("the nodes", first_cell, timeout=30))
    menu_item = sh.wait_for("the node menu", lambda: anywhere("node-share"))
    menu_item[0].queryAction().doAction(0)
    others = sh.wait_for("the share menu", lambda: anywhere("node-share-others"))
    others[0].queryAction().doAction(0)
    sh.wait_for("the share view", lambda: anywhere("share-copy"))
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("the share view at %d" % width, lambda: anywhere("share-copy"))
        sh.shot("subscription-share-%d.png" % width)
    picture = os.path.join(sh.SHOTS, "subscription-share-1280.png")
    decoded = subprocess.run(["zbarimg", "--quiet", "--raw", picture], capture_output=True,
                             timeout=60).stdout.decode(errors="replace").strip()
    # "Copy" puts the shown text (the core's link) on the clipboard: the code must hold exactly it.
    copy = anywhere("share-copy")
    copy[0].queryAction().doAction(0)

    def copied():
        done = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                              timeout=5)
        text = done.stdout.decode(errors="replace")
        return text if done.returncode == 0 and text.startswith(("trojan://", "ss://")) else None
    text = sh.wait_for("the copied link", copied)
    check(decoded == text.strip() and decoded != "",
          "zbarimg reads exactly the core's link from the share view (%r, copied %r)"
          % (decoded, text))
    return decoded


def settings_pictures(win, frame):
    """The update settings at each width: a page up to 600, a dialog above."""
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("the page at %d" % width, lambda: sh.named(frame, "sub-settings"))
        sh.click(frame, "sub-settings")
        sh.wait_for("the settings at %d" % width, lambda: anywhere("sub-auto-update"))
        sh.shot("subscription-settings-%d.png" % width)
        as_page = not sh.frames("Settings")
        check(as_page == (width <= 600), "the settings at %d open as a %s"
              % (width, "page" if as_page else "dialog"))
        for close in ("dialog-cancel", "page-close", "app-bar-back"):
            found = anywhere(close)
            if found:
                found[0].queryAction().doAction(0)
                break
        sh.wait_for("the settings to close at %d" % width, lambda: not anywhere("sub-auto-update"))


def pictures(win, frame):
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("the page at %d" % width,
                    lambda: [a for a in sh.named(frame, "sub-update-all") if sh.showing(a)])
        sh.shot("subscription-page-%d.png" % width)


def go(frame, branch, landmark):
    """A branch of the shell through whichever navigation the width shows."""
    entry = sh.wait_for("the navigation to %s" % branch, lambda: [
        a for n in ("rail-", "drawer-", "bottom-") for a in sh.named(frame, n + branch)])
    entry[0].queryAction().doAction(0)
    return sh.wait_for("the %s page" % branch, lambda: sh.named(frame, landmark))


def pin_to_home(win, frame, sid):
    """"Add to home screen" on a tile: every home layout gains its card, and the (customizable)
    home page shows that subscription's own card."""
    sh.resize(win, 1280, 720)
    tile = sh.wait_for("the tile", lambda: [a for a in sh.named(frame, "sub-tile-%d" % sid)
                                            if sh.showing(a)])
    right_click(tile[0])
    item = sh.wait_for("the tile menu", lambda: anywhere("sub-add-home"))[0]
    check(item.getState().contains(pyatspi.STATE_SENSITIVE),
          "the tile menu offers \"Add to home screen\"")
    item.queryAction().doAction(0)
    card = "SUBSCRIPTION_%d" % sid
    keys = ["homeWidgetRows." + p for p in ("compact", "medium", "large")]

    def pinned():
        prefs = sh.read_prefs()
        return all(card in str(prefs.get(k, "")) for k in keys)
    stored = sh.wait_for("the card in every home layout", pinned, timeout=20)
    check(stored, "every home layout holds %s (%s)" % (card, ", ".join(keys)))
    go(frame, "home", "home-page")

    def shown_card():
        # The card's update button carries the id; its labels are known by their texts.
        if not [a for a in sh.named(frame, "sub-update-%d" % sid) if sh.showing(a)]:
            return None
        return labels(frame)
    texts = sh.wait_for("the pinned card", shown_card, timeout=20)
    check("chinese" in texts and "12.5GB" in texts and "Forever" in texts,
          "the home page shows the pinned subscription's own card (%s)" % texts)
    def present_card():
        # Below 600 the page is one column and the card, pinned last, sits below the fold: it is
        # there, scrolled out of view, so not "showing".
        return [a for a in sh.walk(frame) if a.name == "sub-update-%d" % sid] or None
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("the pinned card at %d" % width, present_card if width < 600 else shown_card)
        sh.shot("subscription-home-%d.png" % width)
    sh.resize(win, 1280, 720)
    go(frame, "node", "node-page-subscriptions")
    sh.click(frame, "node-page-subscriptions")
    sh.wait_for("the subscription page again", lambda: [
        a for a in sh.named(frame, "sub-update-all") if sh.showing(a)])


def subscription():
    sh.fresh_folders()
    # The customizable home page: the one that shows pinned cards.
    sh.write_prefs({"welcomeShown": True, "language": 1, "enableDebugLog": True,
                    "useCustomizableHomePage": True})
    for tool in ("nginx", "openssl", "xclip", "xdotool", "zbarimg"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            print("skip: %s is not installed" % tool, flush=True)
            sys.exit(77)
    site = Site()
    kivo, win, frame = start(site.ca)
    try:
        subscription_segment(win, frame)
        links(frame, kivo)
        quiet(frame)
        ids = usage(frame, kivo, site)
        pictures(win, frame)
        pin_to_home(win, frame, ids["chinese"])
        settings(win, frame)
        settings_pictures(win, frame)
        share(win, frame)
    except sh.Timeout as e:
        sh.shot("subscription-timeout.png")
        check(False, "subscription: %s (exit status %s, log: %s)"
                 % (e, kivo.proc.poll(), kivo.output()[-1500:]))
    finally:
        kivo.stop()
        site.stop()
        for p in _xclip:
            p.kill()
            p.wait()


def main():
    import scenario as sc  # reads the name and the build folder from the arguments
    return sc.standalone("subscription", subscription, configure,
                         lambda: sh.shot("subscription-timeout.png"))


if __name__ == "__main__":
    sys.exit(main())
