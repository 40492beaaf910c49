"""The scenario "routing-mode": the routing page, the selector list and the control panel's
routing-mode chips and proxy selector controls of the real kivo-desktop, on a virtual display.

  with_display.sh /usr/bin/python3 runner/testing/scenario_routing.py routing-mode [BUILD_DIR]

It reuses scenario.py's checks, waits and window manager, and the shell scenario's walk of the
accessibility tree and its screenshots (BUILD_DIR/screenshots/scenario-routing-mode/). One "ok" or
"FAIL" line per check; exits 1 when a check failed, 77 when it cannot run here.

Without a core: a first start in Chinese stores the modes GFW, CN and 全局, then English; the
simple and advanced forms of the routing page, the selector list without a card for 代理 and its
refusal, a selector's card (its editor) and its test parameters at 599, 600, 1280 and 1600, the
card pinned to the home page, and the control panel's choices stored.

With a core (as root, with the core built beside the program), in a network namespace with only
its loopback and a Shadowsocks 2022 node of tests/peers, as the rule-edit scenario runs it: a
first start in Chinese, then English, connected on 全局; CN chosen on the control panel sends one
ChangeRoutingMode whose router rules, sets and DNS parts equal the golden dump of the
configuration assembly for CN (leaving out what follows the node list and the inbound mode;
CN's sets of the full geo files, which nothing can fetch in the namespace, read stand-ins);
choosing it again sends nothing; "Manual", "Multiple Nodes" and "Random" send one ChangeSelector
and one UpdateSelectorBalancer each for what changes, "Single Node" nothing; deleting the mode in
force stops the core and leaves the control panel with no mode. The core's debug log counts the
calls.
"""

import difflib
import os
import re
import shutil
import sqlite3
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenario as sc  # noqa: E402  (reads the name and the build folder from the arguments)
import scenario_shell as sh  # noqa: E402
import scenario_connect as cn  # noqa: E402
import scenario_rule_edit as rx  # noqa: E402

import pyatspi  # noqa: E402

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
    # The customizable home page shows pinned cards.
    prefs["useCustomizableHomePage"] = True
    sh.write_prefs(prefs)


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


def press_anywhere(name):
    sh.wait_for(name, lambda: anywhere(name))[0].queryAction().doAction(0)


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


def add_selector(frame, name):
    sh.click(frame, "selector-add")
    field = sh.wait_for("the name field", lambda: [
        a for f in sh.frames("Add Selector") for a in sh.walk(f) if a.name == "string-form-field"])
    field[0].queryEditableText().setTextContents(name)
    sh.click(sh.frames("Add Selector")[0], "string-form-confirm")


def selector_card(win, frame):
    sh.resize(win, 1280, 720)
    add_selector(frame, "Streaming")
    sh.wait_for("the new card", lambda: sh.named(frame, "selector-Streaming-menu"))
    sc.check(showing_named(frame, "selector-", "-menu") == ["selector-Streaming-menu"],
             "\"Add Selector\" with a new name adds its card")
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("the selector editor at %d" % width,
                    lambda: [a for a in sh.named(frame, "selector-Streaming-strategy-0")
                             if sh.showing(a)])
        sh.shot("selector-editor-%d.png" % width)
    # The arrangement from 1600 on (drawer and control panel) is wider than 599 at its narrowest:
    # the window goes back through 1280, as a user's drag passes it.
    sh.resize(win, 1280, 720)
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.click(frame, "selector-Streaming-menu")
        press_anywhere("selector-Streaming-edit")
        sh.wait_for("the test parameters at %d" % width,
                    lambda: anywhere("selector-speed-test-size"))
        sh.shot("selector-test-parameters-%d.png" % width)
        cancel = sh.wait_for("its cancel button",
                             lambda: anywhere("dialog-cancel") or anywhere("page-close"))
        cancel[0].queryAction().doAction(0)
        sh.wait_for("the test parameters closed",
                    lambda: not anywhere("selector-speed-test-size"))
    sh.resize(win, 1280, 720)
    sh.click(frame, "selector-Streaming-menu")
    press_anywhere("selector-Streaming-home")
    rows = sh.wait_for("the pinned card stored", lambda: (
        lambda p: p if all("SELECTOR_Streaming" in str(p.get("homeWidgetRows." + k, ""))
                           for k in ("compact", "medium", "large")) else None)(sh.read_prefs()))
    sc.check(bool(rows), "\"Add to home screen\" adds SELECTOR_Streaming to the three home layouts")
    home = sh.wait_for("the home entry", lambda: [
        a for n in ("rail-home", "drawer-home", "bottom-home") for a in sh.named(frame, n)
        if sh.showing(a)])
    home[0].queryAction().doAction(0)
    card = sh.wait_for("the pinned card on the home page", lambda: [
        a for a in sh.named(frame, "home-selector-Streaming-strategy-0") if sh.showing(a)],
        timeout=20)
    sc.check(bool(card), "the home page shows the pinned selector's card with its editor")
    sh.shot("home-pinned-selector-1280.png")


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


# ---- with a core: the changes that reach it ----

GOLDEN = os.path.join(sc.SOURCE, "ui", "quarl_config", "testdata", "routing", "zh_CN", "white.txt")


def section(text, name):
    """The body of the top-level section `name` of a TmConfig text dump."""
    m = re.search(r"^%s \{\n(.*?)^\}" % name, text, re.M | re.S)
    return m.group(1) if m else ""


def blocks(body, key=r"[a-z_]+"):
    """The top-level blocks of a section body, in order."""
    return re.findall(r"^  (?:%s) \{\n.*?^  \}\n" % key, body, re.M | re.S)


def mode_rules(text):
    """The router rules that come from the mode: the program's own go first, each named with a
    lower-case word."""
    rules = blocks(section(text, "router"), "rules")
    for i, rule in enumerate(rules):
        name = re.search(r'^    rule_name: "(.*)"$', rule, re.M)
        if name and not re.match(r"[a-z]", name.group(1)):
            return rules[i:]
    return []


def mode_parts(text, support):
    """The parts of a stored configuration that the routing mode decides: its router rules, its
    sets (without the set of the nodes' own names, which follows the node list) and its DNS
    servers and rules (without the fake-DNS ones, which follow the inbound mode)."""
    text = text.replace(support, "$SUPPORT")
    geo = [b for b in blocks(section(text, "geo")) if 'name: "__node__"' not in b]
    dns = section(text, "dns")
    servers = [b for b in blocks(dns, "dns_servers") if "fake_dns_server" not in b]
    rules = [r for r in re.findall(r"^    dns_rules \{\n.*?^    \}\n", dns, re.M | re.S)
             if "Fake DNS Server" not in r]
    return {"router": mode_rules(text), "geo": geo, "dns servers": servers, "dns rules": rules}


def stored_config(support):
    """The text of the configuration the program stored last (and sends in each call)."""
    for name in sorted(os.listdir(support)):
        path = os.path.join(support, name)
        if not os.path.isfile(path) or name.endswith((".json", ".sqlite", "-wal", "-shm")):
            continue
        with open(path, "rb") as f:
            data = f.read()
        try:
            text = rx.protoc("decode", "kivo.TmConfig", ["kivo/config.proto"], data).decode()
        except sh.Timeout:
            continue
        if section(text, "router"):
            return utf8(text)
    return ""


def utf8(text):
    """protoc's text with its octal escapes of UTF-8 bytes read back (the golden dumps hold the
    characters)."""
    return re.sub(r"(?:\\[0-7]{3})+", lambda m: bytes(
        int(o, 8) for o in re.findall(r"\\([0-7]{3})", m.group())).decode("utf-8", "replace"),
        text)


def calls(files, method):
    return len(re.findall(r"\b%s\b(?! error)" % method, files.core_log()))


def checked(acc):
    states = acc.getState()
    return any(states.contains(st) for st in
               (pyatspi.STATE_CHECKED, pyatspi.STATE_PRESSED, pyatspi.STATE_SELECTED))


def chosen_modes():
    return [a.name for w in cn.windows() for a in sh.walk(w)
            if re.fullmatch(r"route-mode-\d+", a.name or "") and sh.showing(a) and checked(a)]


class CoreRun(rx.Run):
    def prepare(self):
        """A first start in Chinese stores the built-in modes; the node goes in after, then the
        interface is set to English."""
        self.prefs(httpPort=self.http_port, socksPort=self.socks_port, inboundMode=1,
                   enableDebugLog=True, welcomeShown=True)
        self.env.update(LANG="zh_CN.UTF-8", LC_ALL="", LC_MESSAGES="")
        self.start()
        sh.wait_for("the database", lambda: os.path.exists(self.files.db) and sc._ready(
            self.files.db) and all(self.files.mode(m) for m in ("GFW", "CN", "全局")), timeout=60)
        self.close()
        node = rx.encode("kivo.outbound.HandlerConfig",
                         ["kivo/outbound/outbound.proto",
                          "kivo/proxy/shadowsocks2022/shadowsocks2022.proto"],
                         'outbound { tag: "peer" address: "127.0.0.1" ports { from: %d to: %d } '
                         'protocol { [type.googleapis.com/kivo.proxy.shadowsocks2022.'
                         'Shadowsocks2022ClientConfig] { method: "%s" key: "%s" } } }' %
                         (self.peer_port, self.peer_port, rx.METHOD, rx.PSK))
        db = sqlite3.connect(self.files.db)
        try:
            db.execute("INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip,"
                       " config) VALUES (1, 1, '', '', '127.0.0.1', ?)", (node,))
            db.execute("INSERT INTO outbound_handler_group_relations (group_name, handler_id) "
                       "VALUES ('default', 1)")
            db.commit()
        finally:
            db.close()
        self.prefs(customRoutingMode="全局", language=1)

    def stand_in_geo_files(self):
        """CN names sets of the full geo files, which the program fetches from the web and which
        nothing can fetch from the namespace (全局 names none, so the connect does without them):
        stand-ins with the codes the golden dump names from them, each holding one domain or
        prefix, are written once the core runs (a start finding none would fetch them first)."""
        with open(GOLDEN) as f:
            text = f.read()
        site = sorted(set(re.findall(
            r'^      codes: "(.*)"\n(?:      (?!filepath).*\n)*      filepath: "\$SUPPORT/geosite\.dat"',
            text, re.M)))
        ip = sorted(set(re.findall(
            r'^      filepath: "\$SUPPORT/geoip\.dat"\n(?:      (?!codes).*\n)*      codes: "(.*)"',
            text, re.M)))
        entries = {
            "geosite": ("kivo.common.geo.GeoSiteList", "".join(
                'entry { country_code: "%s" domain { type: RootDomain value: "%s.test" } } '
                % (c.upper(), c) for c in site)),
            "geoip": ("kivo.common.geo.GeoIPList", "".join(
                'entry { country_code: "%s" cidr { ip: "\\300\\000\\002\\000" prefix: 24 } } '
                % c.upper() for c in ip)),
        }
        for name, (message, body) in entries.items():
            data = rx.encode(message, ["kivo/common/geo/geo.proto"], body) if body else b""
            with open(os.path.join(self.support, name + ".dat"), "wb") as f:
                f.write(data)
        return site, ip


def counted(files, method, want):
    try:
        return sh.wait_for("%d %s" % (want, method), lambda: calls(files, method) >= want and
                           calls(files, method))
    except sh.Timeout:
        return calls(files, method)


def with_core():
    if os.environ.get("KIVO_EMULATED"):
        print("skipped: the checks with a core run natively only")
        return
    for tool in ("protoc", "unshare", "mount", "ip"):
        if shutil.which(tool) is None:
            sc.check(False, "with a core: %s is not installed (scripts/packages.txt)" % tool)
            return
    if os.geteuid() != 0:
        print("skipped: the checks with a core need root (network and mount namespaces)")
        return
    cn.configure(sc.KIVO, sc.X11_TOOL, sc.SHOTS, sc.BUILD, sc.SOURCE, sc.check, sc.Skip)
    if not cn.assets_built():
        print("skipped: the checks with a core need the core beside the program "
              "(target kivo_core_assets)")
        return
    subprocess.run(["ip", "netns", "add", rx.NETNS], check=True, timeout=rx.WAIT)
    try:
        subprocess.run(["ip", "netns", "exec", rx.NETNS, "ip", "link", "set", "lo", "up"],
                       check=True, timeout=rx.WAIT)
        connected_checks()
    finally:
        subprocess.run(["ip", "netns", "del", rx.NETNS], timeout=rx.WAIT)


def connected_checks():
    run = CoreRun()
    peer = rx.Peer(run.peer_port, run.hosts, run.resolv)
    files = run.files
    failed = False
    try:
        run.prepare()
        win = run.start()
        rx.connect(win)
        print("      stand-in geo codes (geosite, geoip): %s" % (run.stand_in_geo_files(),),
              flush=True)
        sc.check(run.read_prefs().get("customRoutingMode") == "全局", "connected on 全局")
        print("      calls after connecting: %s" % {m: calls(files, m) for m in (
            "ChangeRoutingMode", "ChangeSelector", "UpdateSelectorBalancer")}, flush=True)

        # CN from the control panel: one call, carrying the mode's router, sets and DNS.
        cn_id = files.mode("CN")[0]
        chip = "route-mode-%d" % cn_id
        before = calls(files, "ChangeRoutingMode")
        rx.width(win, 1600, 900)
        rx.press(chip)
        sh.wait_for("CN in force",
                    lambda: run.read_prefs().get("customRoutingMode") == "CN", timeout=10)
        got = counted(files, "ChangeRoutingMode", before + 1)
        with open(GOLDEN) as f:
            want = mode_parts(f.read(), "$SUPPORT")
        sent = sh.settled("the CN configuration stored",
                          lambda: mode_parts(stored_config(run.support), run.support), want)
        sc.check(got == before + 1, "choosing CN sends one ChangeRoutingMode (%d)" % (got - before))
        for part in want:
            same = bool(want[part]) and sent[part] == want[part]
            sc.check(same, "its %s equal the golden dump's for CN (%d of %d blocks)" % (
                part, len(sent[part]), len(want[part])))
            if not same:
                print("".join(difflib.unified_diff(
                    "".join(want[part]).splitlines(True), "".join(sent[part]).splitlines(True),
                    "golden", "sent"))[:3000], flush=True)

        # The chip already chosen sends nothing: "Auto" is sent after it, and when its call is in
        # the core's log there is still one ChangeRoutingMode.
        modes = calls(files, "ChangeRoutingMode")
        selects = calls(files, "ChangeSelector")
        rx.press(chip)
        rx.press("proxy-selector-auto")
        counted(files, "ChangeSelector", selects + 1)
        sc.check(calls(files, "ChangeRoutingMode") == modes,
                 "choosing CN again sends nothing (%d)" % (calls(files, "ChangeRoutingMode") -
                                                           modes))

        # Manual, multiple nodes, random; single node sends nothing.
        selects = calls(files, "ChangeSelector")
        balancers = calls(files, "UpdateSelectorBalancer")
        rx.press("proxy-selector-manual")
        got = counted(files, "ChangeSelector", selects + 1)
        sc.check(got == selects + 1 and calls(files, "UpdateSelectorBalancer") == balancers,
                 "\"Manual\" sends one ChangeSelector for 代理 (%d)" % (got - selects))
        rx.press("proxy-selector-multiple")
        got = counted(files, "UpdateSelectorBalancer", balancers + 1)
        sc.check(got == balancers + 1, "\"Multiple Nodes\" sends one UpdateSelectorBalancer (%d)"
                 % (got - balancers))
        rx.press("proxy-selector-random")
        got = counted(files, "UpdateSelectorBalancer", balancers + 2)
        sc.check(got == balancers + 2 and calls(files, "ChangeSelector") == selects + 1,
                 "\"Random\" sends one more UpdateSelectorBalancer and no ChangeSelector (%d)"
                 % (got - balancers - 1))
        prefs = run.read_prefs()
        sc.check(prefs.get("proxySelectorMode") == 1 and prefs.get("proxySelectorManualMode") == 1
                 and prefs.get("proxySelectorManualMultipleBalanceStrategy") == 0,
                 "and they are stored")
        rx.press("proxy-selector-single")
        rx.press("proxy-selector-multiple")
        got = counted(files, "UpdateSelectorBalancer", balancers + 3)
        sc.check(got == balancers + 3 and calls(files, "ChangeSelector") == selects + 1,
                 "\"Single Node\" sends nothing: the next call is \"Multiple Nodes\"'s")

        # Deleting the mode in force stops the core; the control panel chooses no mode.
        rx.mode_page(win)
        rx.press("mode-%d" % cn_id)
        sh.wait_for("CN shown", lambda: [a for a in rx.named("mode-%d" % cn_id) if checked(a)])
        # Narrow, the page's delete button deletes the mode shown.
        rx.width(win, 599)
        sh.wait_for("the mode chooser", lambda: rx.named("mode-chooser"))
        rx.press("mode-delete")
        sh.wait_for("CN deleted", lambda: files.mode("CN") is None)
        rx.width(win, 1280)
        stopped = sh.settled("the core stopped", lambda: cn.button_text("start-close-small"),
                             "Start")
        sc.check(stopped == "Start" and "customRoutingMode" not in run.read_prefs(),
                 "deleting the mode in force stops the core (%s) and clears the mode" % stopped)
        # With no mode there is no proxy selector to show: the chips of the modes left stand for
        # the control panel.
        rx.width(win, 1600, 900)
        left = "route-mode-%d" % files.mode("GFW")[0]
        sh.wait_for("the control panel", lambda: rx.named(left))
        chosen = chosen_modes()
        sc.check(chosen == [] and not rx.named(chip), "the control panel shows no mode (%s)" % chosen)
        sc.shot("control-panel-no-mode-1600.png")
        run.close()
    except sh.Timeout as e:
        failed = True
        sc.check(False, "routing-mode with a core: %s" % e)
        try:
            sc.shot("failure-core.png")
        except (OSError, subprocess.SubprocessError):
            pass
    finally:
        run.stop()
        if failed or sc.failures:
            run.printout()
            logs = os.path.join(run.support, "debug_tunnel_logs")
            text = stored_config(run.support)
            print("---- the stored configuration: %s; the preferences: %s" % (
                re.findall(r"^redirect_std_err.*$|^  log_level.*$", text, re.M),
                sorted(run.read_prefs())))
            print("---- the program's folder: %s; the core's logs: %s" % (
                sorted(os.listdir(run.support)),
                sorted(os.listdir(logs)) if os.path.isdir(logs) else None))
            log = files.core_log().splitlines()
            print("---- the core's log (warnings and errors)\n" + "\n".join(
                l for l in log if re.search(r"WRN|ERR|FTL|error|fail", l))[-3000:])
            first = next((i for i, l in enumerate(log) if "closing" in l), len(log))
            print("---- the core's log (before it closes)\n" + "\n".join(log[max(0, first - 25):first + 1]))
            print("---- the core's log (end)\n" + "\n".join(log[-15:]))
        peer.stop()
        shutil.rmtree(run.home, ignore_errors=True)


def routing_mode():
    sh.fresh_folders()
    first_start_in_chinese()
    kivo, win, frame = start()
    try:
        routing_page(win, frame)
        selector_card(win, frame)
        control_panel(win, frame)
        close(kivo, frame)
    finally:
        kivo.stop()
    with_core()


def main():
    return sc.standalone("routing-mode", routing_mode)


if __name__ == "__main__":
    sys.exit(main())
