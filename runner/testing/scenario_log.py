"""The scenario "log" of scenario.py: the live connection log and the statistics cards against the
real kivo-desktop and the real core beside it, connected in system-proxy mode through a SOCKS
node (danted on loopback), on a virtual display.

The names "web.test" and "iperf.test" stand for 127.0.0.1 in a hosts file of the scenario's own,
bound over /etc/hosts in a mount namespace that only the program (with its core) and the node
see (root only; elsewhere the scenario is skipped).

With the log switched on, a page of the scenario's nginx at "web.test" fetched with `curl -x`
through the HTTP port adds a row whose destination and "Proxy" chip are read through the list's
accessible table. Its details ask "Add to Direct?" and show "Address" web.test; the add button
stores a Full domain in "Custom Direct" (read in the database), turns into a disabled check mark,
and the core logs "add geo domain"; the next fetch gives a row with the "Direct" chip; the same
press in the first session's details shows the conflict snack. Then iperf3 runs through the SOCKS
port (proxychains4) to "iperf.test": the upload and download cards read above zero and the charts
gain points; after Disconnect every figure reads "--" and every chart "No data yet".
Pictures of the log page, the details and the four cards (number and chart) at 599, 600, 1280
and 1600.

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
import scenario_shell
from scenario_connect import (Nginx, button_text, curl, field, free_ports, fresh_home, kivo_window,
                              listening, named, out, press, socks_node, windows)
from scenario_shell import Timeout, shot, showing, wait_for, walk

KIVO = BUILD = None
check = None
Skip = None
WAIT = 30.0
WIDTHS = (599, 600, 1280, 1600)
CONFLICT = "Addition failed because the rule confilcts with an existing rule."
CARDS = ("upload", "download", "memory", "connections")
NODE_ID = 1


def configure(kivo, x11_tool, shots, build, source, check_fn, skip):
    global KIVO, BUILD, check, Skip
    KIVO, BUILD, Skip = kivo, build, skip
    scenario_connect.configure(kivo, x11_tool, shots, build, source, check_fn, skip)
    check = scenario_connect.check


# --- the names, the node and its database row ---

def hosts_file(folder):
    path = os.path.join(folder, "hosts")
    with open("/etc/hosts") as f:
        system = f.read()
    with open(path, "w") as f:
        f.write(system + "\n127.0.0.1 web.test iperf.test\n")
    os.chmod(path, 0o644)
    return path


def with_hosts(hosts, cmd):
    """`cmd` in a mount namespace of its own in which `hosts` is /etc/hosts."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/hosts && exec "$@"', hosts] + list(cmd)


def private_hosts_work():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(with_hosts("/etc/hosts", ["true"]), capture_output=True, timeout=WAIT)
    return probe.returncode == 0


class Dante:
    """danted on 127.0.0.1:`port`, without authentication, letting loopback reach loopback; it
    resolves names through `hosts`."""

    def __init__(self, port, hosts):
        self.dir = tempfile.mkdtemp(prefix="kivo_dante_")
        conf = os.path.join(self.dir, "danted.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "logoutput: %s/danted.log" % self.dir,
                "internal: 127.0.0.1 port = %d" % port,
                "external: 127.0.0.1",
                "clientmethod: none",
                "socksmethod: none",
                "user.privileged: root",
                "user.unprivileged: nobody",
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
                "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }"]) + "\n")
        self.proc = subprocess.Popen(
            with_hosts(hosts, ["danted", "-f", conf, "-p", os.path.join(self.dir, "pid")]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("danted on port %d" % port,
                 lambda: listening(port) or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise Skip("danted did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)
        shutil.rmtree(self.dir, ignore_errors=True)


def add_node(db, dante_port):
    c = sqlite3.connect(db, timeout=10)
    try:
        c.execute("INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, "
                  "config, ok, ping, speed) VALUES (?, 1, 'de', '', '', ?, 1, 40, 2.0)",
                  (NODE_ID, socks_node("dante", dante_port)))
        c.commit()
    finally:
        c.close()


# The stored form of a Full domain rule for "web.test" (type 3, value).
FULL_WEB_TEST = field(1, 3) + field(2, b"web.test")


def domain_rules(db, set_name):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
    try:
        return [bytes(r[0]) for r in con.execute(
            "SELECT geo_domain FROM geo_domains WHERE domain_set_name = ?", (set_name,))]
    finally:
        con.close()


def core_log(support, line):
    """How often the core's log (its standard error, kept with the debug log on) holds `line`."""
    folder = os.path.join(support, "debug_tunnel_logs")
    count = 0
    for name in os.listdir(folder) if os.path.isdir(folder) else ():
        with open(os.path.join(folder, name), errors="replace") as f:
            count += f.read().count(line)
    return count


# --- the log's table and the details ---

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


def web_rows():
    table = log_table()
    if table is None:
        return []
    return [(i, d, c) for i, (d, c) in enumerate(rows_of(table)) if "web.test" in d]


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


def conflict_shown():
    return any(CONFLICT in t for w in windows() for t in texts_in(w))


def add_buttons(sensitive):
    return [a for a in named("log-add-address")
            if a.getState().contains(pyatspi.STATE_SENSITIVE) == sensitive]


def open_details(r):
    click_row(r)
    return wait_for("the details", lambda: dialog_named("log-session-details"))


def close_details():
    out("xdotool", "key", "Escape")
    wait_for("the details closed", lambda: dialog_named("log-session-details") is None and
             not named("log-add-address"), timeout=10)


def set_width(win, width):
    """The program's content exactly `width` wide (the shell's arrangements change at 600), and
    laid out for it: the top bar's last button inside the window."""
    scenario_shell.resize(win, width, 720)
    if width >= 1600:
        # The permanent drawer's arrangement has no top bar of its own.
        wait_for("the drawer at %d" % width, lambda: named("drawer-home"))
        return
    tune = "compact-top-bar-tune" if width < 600 else "top-bar-tune"

    def laid_out():
        found, frame = named(tune), scenario_connect.frames()
        if not found or not frame:
            return False
        f, b = scenario_connect.extents(frame[0]), scenario_connect.extents(found[0])
        return b.x + b.width <= f.x + f.width

    wait_for("the arrangement for %d" % width, laid_out)


def go(branch, landmark):
    """A branch of the shell through whichever navigation the width shows."""
    entry = wait_for("the navigation to %s" % branch, lambda: [
        a for n in ("rail-", "drawer-", "bottom-") for a in named(n + branch)])
    entry[0].queryAction().doAction(0)
    return wait_for("the %s page" % branch, lambda: named(landmark))


# --- the cards ---

def card_texts(card):
    tile = named("stats-card-" + card)
    return texts_in(tile[0]) if tile else []


def card_value(card):
    """The big number of a card in its number view: its first showing text after the label."""
    texts = [t for t in card_texts(card) if t and t != "/s"]
    return texts[1] if len(texts) > 1 else None


def chart_points(card):
    """The points a card's chart draws, as its accessible description says."""
    found = [a for w in windows() for a in walk(w) if a.name == "stats-chart-" + card]
    try:
        return int(found[0].description) if found else None
    except ValueError:
        return None


def above_zero(value):
    return bool(value) and value != "--" and not value.startswith("0 ")


def tap(name):
    """A click in the middle of a showing object, as a user's."""
    ext = wait_for(name, lambda: named(name))[0].queryComponent().getExtents(
        pyatspi.DESKTOP_COORDS)
    out("xdotool", "mousemove", str(ext.x + ext.width // 2), str(ext.y + ext.height // 2))
    out("xdotool", "click", "1")


def in_chart(card):
    return bool(named("stats-chart-" + card)) or "No data yet" in card_texts(card)


def set_view(chart):
    """Every card showing its chart (or its number): a tap on each card that shows the other."""
    for card in CARDS:
        if in_chart(card) != chart:
            tap("stats-card-" + card)
            wait_for("the %s card's %s" % (card, "chart" if chart else "number"),
                     lambda: in_chart(card) == chart, timeout=10)


def card_pictures(win):
    """Each width: the four numbers; then the charts, flipped in place from 600, or below it
    the upload card's sheet with its expanded chart."""
    for width in WIDTHS:
        set_width(win, width)
        go("home", "stats-card-upload")
        wait_for("the numbers at %d" % width, lambda: all(card_value(c) for c in CARDS))
        print("      the numbers at %d: %s" % (width, [card_value(c) for c in CARDS]), flush=True)
        shot("log-cards-numbers-%d.png" % width)
        if width < 600:
            tap("stats-card-upload")
            wait_for("the upload sheet", lambda: named("stats-sheet-chart-upload"))
            shot("log-cards-sheet-%d.png" % width)
            out("xdotool", "key", "Escape")
            wait_for("the sheet closed", lambda: not named("stats-sheet-chart-upload"))
            continue
        set_view(True)
        shot("log-cards-charts-%d.png" % width)
        set_view(False)


# --- the scenario ---

def first_start(env, support):
    """The program's first start writes its database; the window closes again."""
    log = tempfile.TemporaryFile(mode="w+")
    kivo = subprocess.Popen([KIVO], stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        wait_for("the kivo window", kivo_window)
        wait_for("the welcome dialog", lambda: named("welcome-close"))
        press("welcome-close")
        wait_for("the welcome closed", lambda: not named("welcome-close"))
        press("window-close")
        kivo.wait(timeout=WAIT)
    finally:
        if kivo.poll() is None:
            kivo.kill()
            kivo.wait()
    path = os.path.join(support, "shared_preferences.json")
    try:
        with open(path) as f:
            prefs = json.load(f)
    except (OSError, ValueError):
        prefs = {}
    return prefs


def log_scenario():
    for tool in ("nginx", "curl", "xdotool", "danted", "iperf3", "proxychains4"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed (scripts/packages.txt)" % tool)
    if not scenario_connect.assets_built():
        raise Skip("the core beside the program is not built (target kivo_core_assets)")
    if not private_hosts_work():
        raise Skip("a mount namespace with a hosts file of its own needs root")

    home, env, support = fresh_home("kivo_log_")
    db = os.path.join(support, "quarl_database.sqlite")
    hosts = hosts_file(home)
    web, http_port, socks_port, dante_port, iperf_port = free_ports(5)
    nginx = Nginx(web)
    dante = None
    iperf_server = iperf_client = kivo = None
    log = tempfile.TemporaryFile(mode="w+")
    failed = False
    try:
        prefs = first_start(env, support)
        dante = Dante(dante_port, hosts)
        add_node(db, dante_port)
        prefs.update(httpPort=http_port, socksPort=socks_port, inboundMode=1, language=1,
                     welcomeShown=True, enableDebugLog=True)
        with open(os.path.join(support, "shared_preferences.json"), "w") as f:
            json.dump(prefs, f)

        kivo = subprocess.Popen(with_hosts(hosts, [KIVO]), stdout=log, stderr=subprocess.STDOUT,
                                env=env)
        win = wait_for("the kivo window", kivo_window)
        set_width(win, 1280)
        button = "start-close-small"
        wait_for("the connect button", lambda: button_text(button) == "Start")
        press(button)
        wait_for("connected", lambda: button_text(button) == "Disconnect", timeout=60)

        # 1. A page through the node: its row, read through the table.
        go("log", "log-switch")
        press("log-switch")
        wait_for("the log list", log_table)
        url = "http://web.test:%d/" % web
        proxy = "http://127.0.0.1:%d" % http_port
        curl(["-x", proxy, url])
        first = wait_for("a row for web.test", lambda: web_rows() or None)[0]
        check(first[2] == "Proxy", "curl through the HTTP port to web.test adds a row read "
              "through the table: %r with the %r chip" % (first[1], first[2]))
        for width in WIDTHS:
            set_width(win, width)
            wait_for("the log page at %d" % width, lambda: named("log-list"))
            shot("log-page-%d.png" % width)
            details = open_details(web_rows()[0][0])
            shot("log-details-%d.png" % width)
            close_details()
        set_width(win, 1280)

        # 2. The details: the question, the address, the one-press addition.
        details = open_details(web_rows()[0][0])
        titled = out("xdotool", "search", "--name", "^Add to Direct\\?$").split()
        texts = texts_in(details)
        check(bool(titled) and "Address" in texts and "web.test" in texts,
              "the details ask \"Add to Direct?\" and show \"Address\" web.test")
        added = core_log(support, "add geo domain")
        press("log-add-address")
        stored = wait_for("the domain stored", lambda: domain_rules(db, "Custom Direct") or None,
                          timeout=10)
        marked = wait_for("the check mark", lambda: add_buttons(False), timeout=10)
        told = wait_for("the core told", lambda: core_log(support, "add geo domain") > added,
                        timeout=20)
        check(stored == [FULL_WEB_TEST] and bool(marked) and told,
              "the add button stores a Full web.test in \"Custom Direct\", turns into a "
              "disabled check mark, and the core logs \"add geo domain\"")
        close_details()

        # 3. The rule reaches the running core: the next fetch goes direct.
        curl(["-x", proxy, url + "again"])
        rows = wait_for("a second row", lambda: (lambda r: r if len(r) >= 2 else None)(
            web_rows()))
        check(rows[-1][2] == "Direct", "the next fetch gives a row with the \"Direct\" chip "
              "(got %r)" % rows[-1][2])

        # 4. The same press in the first session's details breaks the set's uniqueness rule.
        open_details(rows[0][0])
        fresh = wait_for("its add button", lambda: add_buttons(True))
        fresh[0].queryAction().doAction(0)
        snack = wait_for("the conflict snack", conflict_shown, timeout=10)
        check(bool(snack) and domain_rules(db, "Custom Direct") == [FULL_WEB_TEST],
              "the same press in the first session's details shows the conflict snack")
        close_details()

        # 5. Traffic through the proxy: the speed cards and the charts.
        iperf_server = subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(iperf_port)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("iperf3 listening", lambda: listening(iperf_port))
        chains = os.path.join(home, "proxychains.conf")
        with open(chains, "w") as f:
            f.write("strict_chain\nproxy_dns\nremote_dns_subnet 224\ntcp_read_time_out 15000\n"
                    "tcp_connect_time_out 8000\n[ProxyList]\nsocks5 127.0.0.1 %d\n" % socks_port)
        iperf_client = subprocess.Popen(
            ["proxychains4", "-q", "-f", chains, "iperf3", "-c", "iperf.test", "-p",
             str(iperf_port), "--bidir", "-b", "20M", "-t", "120"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=scenario_connect.clean_env())
        go("home", "stats-card-upload")
        try:
            wait_for("the speeds above zero", lambda: above_zero(card_value("upload")) and
                     above_zero(card_value("download")), timeout=60)
            ok = True
        except Timeout:
            ok = False
        check(ok, "the upload and download cards read above zero while iperf3 runs through the "
              "proxy (%r, %r)" % (card_value("upload"), card_value("download")))
        set_view(True)
        before = {c: chart_points(c) or 0 for c in CARDS}
        try:
            wait_for("the charts gain points", lambda: all(
                (chart_points(c) or 0) > before[c] for c in ("upload", "download",
                                                             "connections")), timeout=30)
            ok = True
        except Timeout:
            ok = False
        check(ok, "the charts gain points (%s to %s)" % (
            before, {c: chart_points(c) for c in CARDS}))
        set_view(False)
        card_pictures(win)
        iperf_client.terminate()
        iperf_client.wait(timeout=WAIT)

        # After Disconnect: dashes and empty charts. (The page builds its cards anew when the
        # connection changes, so they come back as numbers first.)
        set_width(win, 1280)
        go("home", "stats-card-upload")
        press(button)
        wait_for("disconnected", lambda: button_text(button) == "Start", timeout=60)
        set_view(False)
        try:
            wait_for("the numbers emptied", lambda: all(card_value(c) == "--" for c in CARDS))
            dashes = True
        except Timeout:
            dashes = False
        shot("log-cards-disconnected-numbers.png")
        set_view(True)
        try:
            # An empty chart gives its place to the text (the stack then shows no chart).
            wait_for("the charts emptied", lambda: all(
                chart_points(c) in (0, None) and "No data yet" in card_texts(c) for c in CARDS))
            empty = True
        except Timeout:
            empty = False
        shot("log-cards-disconnected-charts.png")
        check(empty and dashes, "after Disconnect every figure reads \"--\" and every chart "
              "\"No data yet\" (%s)" % [card_texts(c) for c in CARDS])
    except Timeout as e:
        failed = True
        check(False, str(e))
    finally:
        for proc in (iperf_client, iperf_server):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=WAIT)
        scenario_connect.end_kivo(kivo, log, failed)
        if dante is not None:
            dante.stop()
        nginx.stop()
        shutil.rmtree(home, ignore_errors=True)
