"""The scenario "home": the home page and the home editor of the real kivo-desktop on a virtual
display, with the real core beside it, connected in system-proxy mode through a SOCKS node (dante
on loopback; the application API's test addresses point at an nginx on loopback): the standard
page's statistics cards at each width; hiding the four statistics cards closes the core's
statistics stream (its log says so) and showing them opens a new one; the recommended-nodes card
tests a node with one press (the row keeps its latency with a speed above 0 and both test times
are written); after a switch to the other node "Recent" lists it first, once the core reported it
in use; the editor opened from the top bar, the customizable page chosen, one drag through the
display (xdotool press, move, release) of the layout tile "route" onto "nodes" in the medium
preset, the editor and the customizable page at each width.

  with_display.sh /usr/bin/python3 runner/testing/scenario.py home [BUILD_DIR]

(or this file directly with the same arguments). It reuses scenario.py's checks, waits and window manager and the shell scenario's helpers;
screenshots go to BUILD_DIR/screenshots/scenario-home/. One "ok" or "FAIL" line per check; exits 1
when a check failed, 77 when it cannot run here.
"""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pyatspi  # noqa: E402

import scenario as sc  # noqa: E402  (reads the name and the build folder from the arguments)
import scenario_connect as conn  # noqa: E402
import scenario_shell as sh  # noqa: E402

WIDTHS = (599, 600, 1280, 1600)
STATS = ["stats-card-upload", "stats-card-download", "stats-card-memory",
         "stats-card-connections"]
# The medium default with "route" and "nodes" exchanged, as the editor stores it.
EXCHANGED = ('{"0":[["upload","download"],["nodes"],["proxySelector"],["inbound"]],'
             '"1":[["memory","connections"],["route"],["nodesHelper"],["realmServer"]]}')


STREAM_OPENED = "get outbound stats stream request received"
STREAM_CLOSED = "outbound stats stream closed"
IN_USE_REPORTED = "handler being used updated"
# The two nodes: id, tag, and the figures of an earlier test (so both are in the speed list).
NODES = ((1, "dante-a", 40, 2.0), (2, "dante-b", 55, 1.0))


class Skipped(Exception):
    pass


# --- the peers: the node and the addresses the node tests reach ---

class Dante:
    """danted on 127.0.0.1:`port`, without authentication, letting loopback reach loopback."""

    def __init__(self, port):
        self.dir = tempfile.mkdtemp(prefix="kivo_dante_")
        conf = os.path.join(self.dir, "danted.conf")
        lines = ["logoutput: %s/danted.log" % self.dir,
                 "internal: 127.0.0.1 port = %d" % port,
                 "external: 127.0.0.1",
                 "clientmethod: none",
                 "socksmethod: none"]
        if os.geteuid() == 0:
            lines += ["user.privileged: root", "user.unprivileged: nobody"]
        lines += ["client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
                  "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }"]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["danted", "-f", conf, "-p", os.path.join(self.dir, "pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sh.wait_for("danted on port %d" % port,
                    lambda: conn.listening(port) or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise Skipped("danted did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=sh.WAIT)
        shutil.rmtree(self.dir, ignore_errors=True)


def web_server(port):
    """nginx on loopback answering the latency test's page and the speed test's download."""
    web = conn.Nginx(port)
    with open(os.path.join(web.dir, "www", "__down"), "wb") as f:
        f.write(os.urandom(300000))
    return web


def database():
    return os.path.join(sh.data_dir(), "quarl_database.sqlite")


def add_nodes(dante_port):
    c = sqlite3.connect(database(), timeout=10)
    try:
        for (node_id, tag, ping, speed) in NODES:
            c.execute("INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, "
                      "config, ok, ping, speed) VALUES (?, ?, 'de', '', '', ?, 1, ?, ?)",
                      (node_id, 1 if node_id == 1 else 0, conn.socks_node(tag, dante_port), ping,
                       speed))
        c.commit()
    finally:
        c.close()


def node_row(node_id):
    c = sqlite3.connect("file:%s?mode=ro" % database(), uri=True, timeout=10)
    try:
        c.row_factory = sqlite3.Row
        row = c.execute("SELECT * FROM outbound_handlers WHERE id = ?", (node_id,)).fetchone()
        return dict(row) if row else {}
    finally:
        c.close()


def start(env=None):
    kivo = sh.Kivo(env=env)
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


def drag_until_stored(frame, source, target, key):
    """The drag, again when a loaded display let the release reach the target before it took
    the drop (nothing is stored then); a drop that landed stores the layout at once."""
    before = sh.read_prefs().get(key)
    for _ in range(3):
        drag(frame, source, target)
        try:
            sh.wait_for("the drop stored", lambda: sh.read_prefs().get(key) != before, timeout=10)
            break
        except sh.Timeout:
            continue
    return sh.read_prefs().get(key)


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
    got = drag_until_stored(frame, "home-tile-route", "home-tile-nodes", "homeWidgetRows.medium")
    sh.check(got == EXCHANGED,
             "dragging \"route\" onto \"nodes\" stores the exchanged rows (%s)" % got)
    sh.click(frame, "home-editor-close")
    sh.wait_for("the editor closed", lambda: not sh.named(frame, "home-customizable"))
    for width in WIDTHS:
        # The permanent drawer of 1600 has no edit button: the editor opened before stays.
        open_editor(win, frame, min(width, 1280))
        if width > 1280:
            sh.resize(win, width, 800)
        sh.wait_for("the layout tiles at %d" % width, lambda: conn.named("home-reset-order"))
        sh.shot("home-editor-%d.png" % width)
        click_any("home-editor-close")
        sh.wait_for("the editor closed", lambda: not conn.named("home-customizable"))


def open_editor(win, frame, width):
    sh.resize(win, width, 800)
    go_home(frame)
    # The top bar of the width's arrangement; the shell may still be changing over to it.
    edit = sh.wait_for("the edit button at %d" % width, lambda: [
        a for n in ("compact-top-bar-home-edit", "top-bar-home-edit") for a in
        sh.named(frame, n)])
    edit[0].queryAction().doAction(0)
    sh.wait_for("the editor at %d" % width, lambda: conn.named("home-customizable"))


def click_any(name):
    """A press on the control `name` in any window of the program (the editor is a dialog from
    600 on)."""
    target = sh.wait_for(name, lambda: conn.named(name))[0]
    action = target.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate", "toggle"):
            action.doAction(i)
            return
    action.doAction(0)


# --- connected ---

def last_reported_in_use():
    """The node id of the core's latest report of the node its selector uses, or None."""
    folder = os.path.join(sh.data_dir(), "debug_tunnel_logs")
    last = None
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else ():
        with open(os.path.join(folder, name), errors="replace") as f:
            text = re.sub(r"\x1b\[[0-9;]*m", "", f.read())
        for m in re.finditer(IN_USE_REPORTED + r'.*handlers="\[\\"(\d+)', text):
            last = int(m.group(1))
    return last


def core_log(line):
    """How often the core's log (its standard error, kept with the debug log on) holds `line`."""
    folder = os.path.join(sh.data_dir(), "debug_tunnel_logs")
    count = 0
    for name in os.listdir(folder) if os.path.isdir(folder) else ():
        with open(os.path.join(folder, name), errors="replace") as f:
            count += f.read().count(line)
    return count


def connect(win, frame):
    sh.resize(win, 1280, 800)
    go_home(frame)
    button = "start-close-small"
    sh.wait_for("the connect button", lambda: [
        a for a in sh.named(frame, button) if a.description == "Start"])
    sh.click(frame, button)
    sh.wait_for("connected", lambda: [
        a for a in sh.named(frame, button) if a.description == "Disconnect"], timeout=60)


def disconnect(frame):
    button = "start-close-small"
    sh.click(frame, button)
    sh.wait_for("disconnected", lambda: [
        a for a in sh.named(frame, button) if a.description == "Start"], timeout=60)


def set_stats_shown(frame, shown_now):
    sh.click(frame, "top-bar-home-edit")
    sh.wait_for("the editor", lambda: conn.named("home-show-upload"))
    for card in ("upload", "download", "memory", "connections"):
        check = conn.named("home-show-" + card)[0]
        if check.getState().contains(pyatspi.STATE_CHECKED) != shown_now:
            check.queryAction().doAction(0)
    click_any("home-editor-close")
    sh.wait_for("the editor closed", lambda: not conn.named("home-show-upload"))


def stats_stream(frame):
    sh.wait_for("the statistics stream", lambda: core_log(STREAM_OPENED) >= 1, timeout=60)
    opened, closed = core_log(STREAM_OPENED), core_log(STREAM_CLOSED)
    set_stats_shown(frame, False)
    gone = sh.settled("the statistics cards hidden", lambda: shown(frame, STATS), [])
    try:
        sh.wait_for("the stream closed", lambda: core_log(STREAM_CLOSED) > closed)
        ok = True
    except sh.Timeout:
        ok = False
    sh.check(ok and gone == [], "hiding the four statistics cards closes the core's statistics "
             "stream (%r logged; cards left: %s)" % (STREAM_CLOSED, gone))
    set_stats_shown(frame, True)
    try:
        sh.wait_for("a new stream", lambda: core_log(STREAM_OPENED) > opened)
        ok = True
    except sh.Timeout:
        ok = False
    sh.check(ok, "showing them again opens a new statistics stream")


def entries(frame):
    """The node ids of the recommended-nodes card, top to bottom."""
    prefix = "nodes-helper-test-"
    found = [a for a in sh.walk(frame) if a.name.startswith(prefix) and sh.showing(a)]
    found.sort(key=lambda a: a.queryComponent().getExtents(0).y)
    return [int(a.name[len(prefix):]) for a in found]


def nodes_helper(frame):
    sh.click(frame, "nodes-helper-speed")
    sh.wait_for("the fastest nodes", lambda: entries(frame) == [1, 2])
    before = node_row(2)
    sh.click(frame, "nodes-helper-test-2")
    row = sh.wait_for("the test written", lambda: (lambda r: r if (
        r.get("speed_test_time") or 0) > (before.get("speed_test_time") or 0) and (
        r.get("ping_test_time") or 0) > (before.get("ping_test_time") or 0) else None)(
        node_row(2)), timeout=60)
    sh.check(row.get("ok") == 1 and row.get("ping", 0) > 0 and row.get("speed", 0) > 0,
             "one press tests the node: ok %s, latency %s ms kept beside speed %s, test times "
             "%s and %s written" % (row.get("ok"), row.get("ping"), row.get("speed"),
                                    row.get("ping_test_time"), row.get("speed_test_time")))
    sh.shot("home-nodes-helper-tested.png")

    reported = core_log(IN_USE_REPORTED)
    sh.click(frame, "nodes-helper-switch-2")
    sh.wait_for("the core told of the switch",
                lambda: core_log(IN_USE_REPORTED) > reported, timeout=30)
    # A report of the node used before may still come after the switch (its connections end
    # later), and puts that node first again until the next report: "Recent" is read once the
    # core's latest report names the node switched to.
    sh.wait_for("the core's report of the node switched to",
                lambda: last_reported_in_use() == 2, timeout=60)
    sh.click(frame, "nodes-helper-recent")
    got = sh.settled("the recent nodes", lambda: entries(frame)[:1], [2])
    sh.check(got == [2], "after the switch \"Recent\" lists the node switched to first (%s)" %
             entries(frame))
    sh.shot("home-nodes-helper-recent.png")


def customizable_page(win, frame):
    sh.resize(win, 1280, 800)
    for width in WIDTHS:
        sh.resize(win, width, 800)
        go_home(frame)
        got = sh.settled("the statistics cards at %d" % width, lambda: shown(frame, STATS), STATS)
        sh.check(got == STATS, "the customizable page at %d shows the statistics cards (%s)" %
                 (width, got))
        sh.shot("home-customizable-%d.png" % width)


def scenario():
    for tool in ("nginx", "danted", "xdotool"):
        if shutil.which(tool) is None:
            raise Skipped("%s is not installed (scripts/packages.txt)" % tool)
    conn.BUILD = sc.BUILD
    if not conn.assets_built():
        raise Skipped("the core beside the program is not built (target kivo_core_assets)")
    sh.fresh_folders()
    folders = os.path.dirname(os.environ["XDG_DATA_HOME"])
    try:
        with_folders()
    finally:
        shutil.rmtree(folders, ignore_errors=True)


def with_folders():
    first_start()
    web_port, dante_port, http_port, socks_port = conn.free_ports(4)
    web = web_server(web_port)
    dante = Dante(dante_port)
    kivo = None
    try:
        add_nodes(dante_port)
        prefs = sh.read_prefs()
        prefs.update(httpPort=http_port, socksPort=socks_port, inboundMode=1,
                     enableDebugLog=True)
        sh.write_prefs(prefs)
        closed = conn.free_ports(1)[0]
        env = {"KIVO_API_USABLE_URL": "http://127.0.0.1:%d/" % web_port,
               "KIVO_API_SPEEDTEST_ENDPOINT": "http://127.0.0.1:%d" % web_port,
               "KIVO_API_TRACE_URLS": "http://127.0.0.1:%d/trace" % web_port,
               "KIVO_API_DNS_SERVERS": "127.0.0.1:%d,127.0.0.1:%d" % (closed, closed),
               "GSETTINGS_BACKEND": "keyfile"}
        kivo, win, frame = start(env)
        try:
            standard_page(win, frame)
            connect(win, frame)
            stats_stream(frame)
            nodes_helper(frame)
            editor(win, frame)
            customizable_page(win, frame)
            sh.resize(win, 1280, 800)
            disconnect(frame)
            sh.click(frame, "window-close")
            kivo.wait("closing")
        except sh.Timeout:
            print("---- kivo-desktop output\n" + kivo.output()[-6000:])
            raise
    finally:
        if kivo is not None:
            kivo.stop()
        dante.stop()
        web.stop()


def home():
    try:
        scenario()
    except Skipped as e:
        print("skipped: %s" % e, flush=True)
        sys.exit(77)


def main():
    return sc.standalone("home", home)


if __name__ == "__main__":
    sys.exit(main())
