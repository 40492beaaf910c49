"""The scenario "journey" of scenario.py: a person's whole first use of the real kivo-desktop in one
run, with fresh folders, on a virtual display, against the real core beside it.

The welcome is dismissed; a VMess share link of tests/peers/vmess_server.py (plain TCP) on the X
clipboard becomes a node through "Add" and "Clipboard"; its row is read through the node table's
AT-SPI Table interface; the status test marks it usable with a latency (the test's page is the
scenario's nginx at "web.test", reached through the node); a click in its selection cell ticks it
(the database's `selected`); Start connects in system-proxy mode; the log is switched on with the
node's name and the sessions' traffic shown; a page fetched with `curl -x` through the HTTP port
gives a session row whose chip names the node and whose usage column counts its bytes; while a
slow download runs the upload and download cards read above zero; Disconnect empties them.
Pictures of the node page, the log and the cards at 599, 600, 1280 and 1600.

The name "web.test" stands for 127.0.0.1 in a hosts file of the scenario's own, bound over
/etc/hosts in a mount namespace that only the program (with its core) and the VMess server see
(root only; elsewhere the scenario is skipped). The ports and the system-proxy mode are written
into the fresh folders' preferences before the start: the machine's default ports may be taken,
and the default TUN mode needs the helper's root route.

scenario.py calls `configure` with its paths and `check`, then `journey()`, under its window
manager. Every wait is bounded and waits for the event itself.
"""

import base64
import json
import os
import select
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import pyatspi

import scenario_connect
import scenario_import
import scenario_log
from scenario_connect import button_text, free_ports, fresh_home, kivo_window, named, out, press
from scenario_log import go, log_table, set_width, with_hosts
from scenario_shell import Timeout, shot, showing, wait_for, walk

KIVO = BUILD = SOURCE = None
check = None
Skip = None
WAIT = 30.0
WIDTHS = (599, 600, 1280, 1600)
NODE = "journey-vmess"
UUID = "5b3c6f0e-8d2a-4f7b-9c1e-2a4d6e8f0b13"
# The slow download: nginx sends it at RATE, so that the node's traffic flows while the cards are
# pictured at four widths (paced by the reader, the whole file would sit in the sockets' buffers
# on loopback within seconds and the speeds read zero again).
BIG = 16 * 1024 * 1024
RATE = "128k"
IMPORTED = "Successfully got 1 node, 0 nodes failed"


def configure(kivo, x11_tool, shots, build, source, check_fn, skip):
    global KIVO, BUILD, SOURCE, check, Skip
    KIVO, BUILD, SOURCE, Skip = kivo, build, source, skip
    scenario_log.configure(kivo, x11_tool, shots, build, source, check_fn, skip)
    scenario_import.configure(shots, scenario_connect.check)
    check = scenario_connect.check


# --- the node: a VMess server of tests/peers and its share link ---

def vmess_link(port):
    """The common share form: the base64 of a JSON object (plain TCP, no TLS)."""
    body = {"v": "2", "ps": NODE, "add": "127.0.0.1", "port": str(port), "id": UUID, "aid": "0",
            "scy": "aes-128-gcm", "net": "tcp", "type": "none", "host": "", "path": "",
            "tls": ""}
    return "vmess://" + base64.b64encode(json.dumps(body).encode()).decode()


class VmessPeer:
    """tests/peers/vmess_server.py on a free loopback port, resolving names through `hosts`."""

    def __init__(self, hosts):
        server = os.path.join(SOURCE, "tests", "peers", "vmess_server.py")
        self.proc = subprocess.Popen(
            with_hosts(hosts, [sys.executable, server, "--listen", "127.0.0.1:0",
                               "--uuid", UUID]),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = None
        deadline = time.monotonic() + WAIT
        while self.port is None and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1.0)
            if not ready:
                if self.proc.poll() is not None:
                    break
                continue
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith("listening "):
                self.port = int(line.split()[1])
        if self.port is None:
            self.stop()
            raise Skip("the VMess server of tests/peers did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)


class PacedNginx(scenario_connect.Nginx):
    """The scenario's nginx with a file under /slow/ that it sends at RATE."""

    def __init__(self, port):
        self.dir = tempfile.mkdtemp(prefix="kivo_nginx_")
        os.chmod(self.dir, 0o755)
        self.port = port
        root = os.path.join(self.dir, "www")
        os.makedirs(os.path.join(root, "slow"))
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write(scenario_connect.PAGE)
        with open(os.path.join(root, "slow", "big.bin"), "wb") as f:
            f.write(os.urandom(BIG))
        # The speed test that follows the status test is nginx's too, so that it never leaves the
        # machine, and one failing cannot mark the node unusable after the status test.
        with open(os.path.join(root, "__down"), "wb") as f:
            f.write(os.urandom(256 * 1024))
        for path in (os.path.join(root, "slow"), os.path.join(root, "slow", "big.bin"),
                     os.path.join(root, "__down")):
            os.chmod(path, 0o755)
        conf = scenario_connect.write_nginx_conf(
            self.dir, "server { listen 127.0.0.1:%d; root %s; location /slow/ { limit_rate %s; } }"
            % (port, root, RATE))
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("nginx on port %d" % port, lambda: scenario_connect.listening(port))


# --- the database ---

def node_row(db):
    """(ok, ping, selected) of the one stored node, or None."""
    try:
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
        try:
            rows = con.execute("SELECT ok, ping, selected FROM outbound_handlers").fetchall()
        finally:
            con.close()
    except sqlite3.Error:
        return None
    return rows[0] if len(rows) == 1 else None


# --- the node table, through its Table interface ---

def node_table():
    found = named("node-table")
    if not found:
        return None
    try:
        return found[0].queryTable()
    except NotImplementedError:
        return None


def headers(table):
    got = []
    for c in range(table.nColumns):
        h = table.getColumnHeader(c)
        got.append(h.name if h is not None else "")
    return got


def node_cells():
    """{header: cell text} of the table's first row, or None."""
    table = node_table()
    if table is None or table.nRows < 1:
        return None
    names = headers(table)
    cells = {}
    for c, name in enumerate(names):
        cell = table.getAccessibleAt(0, c)
        cells[name or "#%d" % c] = cell.name if cell is not None else ""
    return cells


def click_cell(row, column):
    """A click in the middle of a cell of the node table, as a user's."""
    cell = node_table().getAccessibleAt(row, column)
    ext = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    out("xdotool", "mousemove", str(ext.x + ext.width // 2), str(ext.y + ext.height // 2))
    out("xdotool", "click", "1")


# --- the log ---

def session_rows():
    """(chip, destination, usage) of each row of the log for web.test."""
    table = log_table()
    if table is None:
        return []
    rows = []
    for r in range(table.nRows):
        cells = [table.getAccessibleAt(r, c) for c in (1, 3, 4)]
        chip, dst, usage = (c.name if c is not None else "" for c in cells)
        if "web.test" in dst:
            rows.append((chip, dst, usage))
    return rows


def counted(usage):
    """The bytes up and down of a usage cell ("↑12  ↓345"), or None."""
    parts = usage.replace("↑", " ").replace("↓", " ").split()
    try:
        up, down = (int(p) for p in parts)
    except ValueError:
        return None
    return up, down


def switch_option(name):
    option = wait_for(name, lambda: named(name))[0]
    if not option.getState().contains(pyatspi.STATE_CHECKED):
        option.queryAction().doAction(0)
    wait_for("%s on" % name, lambda: named(name) and
             named(name)[0].getState().contains(pyatspi.STATE_CHECKED), timeout=10)


def fetch(proxy, url):
    """curl through the HTTP port, in the background; it prints the status and the size."""
    cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
           "--max-time", "180", "-x", proxy, url]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=scenario_connect.clean_env())


# --- the scenario ---

def journey():
    for tool in ("nginx", "curl", "xdotool", "xclip"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed (scripts/packages.txt)" % tool)
    if not scenario_connect.assets_built():
        raise Skip("the core beside the program is not built (target kivo_core_assets)")
    if not scenario_log.private_hosts_work():
        raise Skip("a mount namespace with a hosts file of its own needs root")

    home, env, support = fresh_home("kivo_journey_")
    # scenario_import's helpers find the data folder through the environment.
    saved_env = {k: os.environ.get(k) for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME")}
    os.environ.update(XDG_DATA_HOME=env["XDG_DATA_HOME"], XDG_CONFIG_HOME=env["XDG_CONFIG_HOME"])
    db = os.path.join(support, "quarl_database.sqlite")
    hosts = scenario_log.hosts_file(home)
    web, http_port, socks_port = free_ports(3)
    nginx = PacedNginx(web)
    peer = kivo = slow = None
    log = tempfile.TemporaryFile(mode="w+")
    failed = False
    try:
        peer = VmessPeer(hosts)
        with open(os.path.join(support, "shared_preferences.json"), "w") as f:
            json.dump({"httpPort": http_port, "socksPort": socks_port, "inboundMode": 1,
                       "language": 1, "enableDebugLog": True}, f)
        # The node's status test fetches this page through the node.
        env["KIVO_API_USABLE_URL"] = "http://web.test:%d/" % web
        env["KIVO_API_SPEEDTEST_ENDPOINT"] = "http://web.test:%d" % web
        # The country test's exit page too: the public one is off the machine.
        env["KIVO_API_TRACE_URLS"] = "http://web.test:%d/cdn-cgi/trace" % web
        kivo = subprocess.Popen(with_hosts(hosts, [KIVO]), stdout=log, stderr=subprocess.STDOUT,
                                env=env)
        win = wait_for("the kivo window", kivo_window, timeout=60)
        wait_for("the welcome dialog", lambda: named("welcome-close"))
        press("welcome-close")
        wait_for("the welcome closed", lambda: not named("welcome-close"))
        set_width(win, 1280)

        # 1. The share link from the clipboard: a row.
        go("node", "node-add")
        scenario_import.clipboard(vmess_link(peer.port).encode())
        press("node-add")
        entry = wait_for("the add menu", lambda: named("node-add-clipboard"))
        entry[0].queryAction().doAction(0)
        scenario_import.dismiss(scenario_import.dialog("Add to Group"))
        wait_for("the node stored", lambda: node_row(db) is not None)
        cells = wait_for("the node's row", node_cells)
        print("      the row: %s" % cells, flush=True)
        check(NODE in cells.values() and "VMess" in cells.values(),
              "the clipboard's VMess link gives a row named %r reading VMess (%s)" % (NODE, cells))
        frame = scenario_connect.frames()[0]
        check(scenario_import.message_shows(frame, IMPORTED), "the message reads %r" % IMPORTED)
        scenario_import.close_message(frame, IMPORTED)

        # 2. The status test through the node. (The import may have started one of its own:
        # the wait is for the stored outcome of a usable node, every value seen on the way kept.)
        seen = [node_row(db)]
        press("node-test-status")

        def tested():
            row = node_row(db)
            if row != seen[-1]:
                seen.append(row)
            return row if row and row[0] == 1 and row[1] > 0 else None
        try:
            stored = wait_for("the test's outcome", tested, timeout=60)
        except Timeout:
            stored = None
        # The import's own test may end before or after the press's: the row is read until what
        # it shows is what is stored last.
        def marks_agree():
            c, row = node_cells(), node_row(db)
            if row != seen[-1]:
                seen.append(row)
            if (c and row and c.get("Usable") == "✔" and c.get("Latency", "").isdigit() and
                    c.get("Latency") == str(row[1])):
                return c, row
            return None
        try:
            cells, stored = wait_for("the row's marks", marks_agree, timeout=20)
        except Timeout:
            cells = node_cells()
        check(stored is not None and cells.get("Usable") == "✔" and
              cells.get("Latency") == str(stored[1]),
              "the status test marks the node usable with its latency: %r, %r ms (stored %s; "
              "(ok, ping, selected) seen: %s)" % (cells.get("Usable"), cells.get("Latency"),
                                                  stored, seen))
        shot("journey-node-tested-1280.png")

        # 3. Ticked: the selection cell.
        table = node_table()
        names = headers(table)
        print("      the headers: %s" % names, flush=True)
        select_col = names.index("Select") if "Select" in names else len(names) - 1
        before = node_row(db)
        click_cell(0, select_col)
        try:
            after = wait_for("the node ticked", lambda: (lambda r: r if r and r[2] == 1
                                                         else None)(node_row(db)), timeout=10)
        except Timeout:
            after = node_row(db)
        check(before is not None and before[2] == 0 and after is not None and after[2] == 1,
              "a click in its selection cell ticks the node (selected %s to %s)"
              % (before and before[2], after and after[2]))
        for width in WIDTHS:
            set_width(win, width)
            wait_for("the node page at %d" % width, lambda: named("node-page"))
            wait_for("its row at %d" % width, node_cells)
            shot("journey-node-page-%d.png" % width)
        set_width(win, 1280)

        # 4. Start.
        button = "start-close-small"
        wait_for("the connect button", lambda: button_text(button) == "Start")
        press(button)
        try:
            wait_for("connected", lambda: button_text(button) == "Disconnect", timeout=60)
            connected = True
        except Timeout:
            connected = False
        check(connected, "Start connects (the button reads %r)" % button_text(button))

        # 5. The log on, with the node's name and the sessions' traffic.
        go("log", "log-switch")
        press("log-switch")
        wait_for("the log list", log_table)
        press("log-display-options")
        wait_for("the display options", lambda: named("log-show-handler"))
        switch_option("log-show-handler")
        switch_option("log-show-realtime-usage")
        out("xdotool", "key", "Escape")
        wait_for("the options closed", lambda: not named("log-show-handler"), timeout=10)

        proxy = "http://127.0.0.1:%d" % http_port
        got = fetch(proxy, "http://web.test:%d/" % web)
        answer, _ = got.communicate(timeout=WAIT)
        check(answer.startswith("200 "), "curl through the system-proxy port fetches the page "
              "(%r)" % answer)
        try:
            row = wait_for("the session with its traffic", lambda: [
                r for r in session_rows() if counted(r[2]) and counted(r[2])[1] > 0], timeout=20)[0]
        except Timeout:
            row = (session_rows() or [None])[0]
        print("      the session: %s" % (row,), flush=True)
        check(row is not None and row[0] == NODE,
              "the session's chip names the node (%r)" % (row and row[0]))
        usage = counted(row[2]) if row else None
        check(bool(usage) and usage[0] > 0 and usage[1] >= len(scenario_connect.PAGE),
              "the session counts its traffic: up and down, the page at least (%r)"
              % (row and row[2]))
        for width in WIDTHS:
            set_width(win, width)
            wait_for("the log at %d" % width, lambda: named("log-list"))
            shot("journey-log-%d.png" % width)
        set_width(win, 1280)

        # 6. The cards while a slow download runs through the node.
        slow = fetch(proxy, "http://web.test:%d/slow/big.bin" % web)
        go("home", "stats-card-upload")
        try:
            wait_for("the speeds above zero", lambda: scenario_log.above_zero(
                scenario_log.card_value("download")), timeout=60)
            moving = True
        except Timeout:
            moving = False
        check(moving and scenario_log.card_value("connections") not in ("--", "0"),
              "the download card reads above zero and the connections card at least one while "
              "the download runs (%s)" % [scenario_log.card_value(c) for c in scenario_log.CARDS])
        # 599 last: its sheet's chart then holds the samples of the widths before it.
        for width in sorted(WIDTHS, key=lambda w: w < 600):
            set_width(win, width)
            go("home", "stats-card-upload")
            wait_for("the numbers at %d" % width, lambda: all(
                scenario_log.card_value(c) for c in scenario_log.CARDS))
            try:
                wait_for("the download's speed at %d" % width, lambda: scenario_log.above_zero(
                    scenario_log.card_value("download")), timeout=15)
            except Timeout:
                print("      no download speed at %d (the download: %s)" % (
                    width, "running" if slow.poll() is None else "ended %s" % slow.returncode),
                    flush=True)
            print("      the cards at %d: %s" % (width, [scenario_log.card_value(c)
                                                      for c in scenario_log.CARDS]), flush=True)
            shot("journey-cards-%d.png" % width)
            # The charts: flipped in place from 600; below it the download card's sheet.
            if width < 600:
                scenario_log.tap("stats-card-download")
                wait_for("the download sheet", lambda: named("stats-sheet-chart-download"))
                shot("journey-cards-sheet-%d.png" % width)
                out("xdotool", "key", "Escape")
                wait_for("the sheet closed", lambda: not named("stats-sheet-chart-download"))
                continue
            scenario_log.set_view(True)
            points = wait_for("the download chart's points", lambda: scenario_log.chart_points(
                "download"))
            shot("journey-cards-charts-%d.png" % width)
            if width == 1280:
                check(points > 0, "the download chart draws the download (%d points)" % points)
            scenario_log.set_view(False)
        set_width(win, 1280)
        go("home", "stats-card-upload")
        still = slow.poll() is None
        slow.terminate()
        _, err = slow.communicate(timeout=WAIT)
        check(still, "the slow download ran through the pictures (%s)" % err.strip()[-200:])

        # 7. Disconnect.
        press(button)
        try:
            wait_for("disconnected", lambda: button_text(button) == "Start", timeout=60)
            wait_for("the cards emptied", lambda: all(
                scenario_log.card_value(c) == "--" for c in scenario_log.CARDS))
            empty = True
        except Timeout:
            empty = False
        shot("journey-disconnected-1280.png")
        check(empty, "Disconnect: the button reads Start and every card \"--\" (%s)"
              % [scenario_log.card_value(c) for c in scenario_log.CARDS])
    except Timeout as e:
        failed = True
        check(False, str(e))
        try:
            shot("journey-timeout.png")
        except Timeout:
            pass
    finally:
        for p in scenario_import._xclip:
            p.kill()
            p.wait()
        scenario_import._xclip.clear()
        if slow is not None and slow.poll() is None:
            slow.terminate()
            slow.wait(timeout=WAIT)
        scenario_connect.end_kivo(kivo, log, failed)
        if peer is not None:
            peer.stop()
        nginx.stop()
        for k, v in saved_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(home, ignore_errors=True)
