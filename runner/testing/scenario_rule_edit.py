"""The scenario "rule-edit": a routing mode of the user's own, written on the Mode page of the real
kivo-desktop while it is connected in system-proxy mode through a Shadowsocks 2022 node (the
server of tests/peers), on a virtual display.

  with_display.sh /usr/bin/python3 runner/testing/scenario_rule_edit.py rule-edit [BUILD_DIR]

The program, its core, the node's server, nginx and curl run in a network namespace the scenario
makes (only its loopback, so nothing leaves it), with a mount namespace whose /etc/hosts names
example.test (on 127.0.0.1, where nginx listens) and whose resolv.conf names no server; the DNS
servers of the stored modes are the system's resolver. The scenario drives the window from
outside through the accessibility bus (its socket is a path, which crosses namespaces). The core's
debug log counts the `ChangeRoutingMode` calls; the configuration the program stores beside it
(and sends in each call) shows the router's rules.

Checks, one "ok" or "FAIL" line each:
  1. "Custom" named "Mine" from "Proxy All" adds a chip "Mine" with the template's rules, which
     opens editable;
  2. choosing "Mine" on the control panel sends one `ChangeRoutingMode`;
  3. the rule "test" (Exact example.test to Direct, a fallback to Proxy) stands first and one
     `ChangeRoutingMode` carries it before the mode's other rules (the program's own DNS rules
     come before a mode's);
  4. curl through the HTTP port reaches nginx directly (its log), not through the node;
  5. deleting the rule sends one more call, and the next fetch goes through the node (its log);
  6. a second "Custom" named "Mine" shows the unique-name error in a snack;
  7. pictures of the mode list, the rule form and a fully open condition editor (its top and,
     scrolled, its domain panel and its end) at 599, 600, 1280 and 1600, and of the summaries in English, Russian and
     Chinese
     (BUILD_DIR/screenshots/scenario-rule-edit/).
Exits 1 when a check failed, 77 when it cannot run here. Every wait is bounded and waits for the
event itself.
"""

import base64
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenario as sc  # noqa: E402  (reads the name and the build folder from the arguments)
import scenario_connect as cn  # noqa: E402
import scenario_shell as sh  # noqa: E402

import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402

PROTOS = os.path.join(sc.SOURCE, "protos")
PEER = os.path.join(sc.SOURCE, "tests", "peers", "ss2022_server.py")
WIDTHS = (599, 600, 1280, 1600)
METHOD = "2022-blake3-aes-128-gcm"
PSK = base64.b64encode(bytes(range(16))).decode()
HOST = "example.test"
WAIT = 30.0


# ---- outside programs ----

def protoc(mode, message, files, data):
    args = ["protoc", "-I" + PROTOS, "-I/usr/include", "--%s=%s" % (mode, message)]
    args += [os.path.join(PROTOS, f) for f in files]
    done = subprocess.run(args, input=data, capture_output=True, timeout=WAIT)
    if done.returncode != 0:
        raise sh.Timeout("protoc %s %s: %s" % (mode, message, done.stderr.decode()[-400:]))
    return done.stdout


def encode(message, files, text):
    return protoc("encode", message, files, text.encode())


NETNS = "kivo-rule-%d" % os.getpid()


def in_namespace(hosts, resolv, cmd):
    """`cmd` in the scenario's network namespace and a private mount namespace with its own hosts
    and resolv.conf; the process is `cmd`'s own (ip, unshare and sh end by executing it)."""
    script = ('h=$0; r=$1; shift; mount --bind "$h" /etc/hosts && '
              'mount --bind "$r" /etc/resolv.conf && exec "$@"')
    return ["ip", "netns", "exec", NETNS, "unshare", "-m", "--propagation", "private", "sh", "-c",
            script, hosts, resolv, *cmd]


def listening(pid, port):
    """Whether something listens on TCP `port` in the network namespace of process `pid`."""
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            return any(fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port
                       for fields in (line.split() for line in f))
    except OSError:
        return False


class Peer:
    """The Shadowsocks 2022 server of tests/peers; its log lines are kept as they come."""

    def __init__(self, port, hosts, resolv):
        self.lines = []
        self.proc = subprocess.Popen(
            in_namespace(hosts, resolv, ["/usr/bin/python3", PEER, "--method", METHOD, "--psk",
                                         PSK, "--listen", "127.0.0.1:%d" % port]),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        sh.wait_for("the node's server on %d" % port, lambda: listening(self.proc.pid, port))

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip())

    def to_host(self):
        return [l for l in self.lines if ("-> %s:" % HOST) in l]

    def stop(self):
        sc.stop(self.proc)


class Web:
    """nginx on 127.0.0.1:`port`, its access log with the peer address of each request."""

    def __init__(self, port, hosts, resolv):
        self.dir = tempfile.mkdtemp(prefix="kivo_rule_nginx_")
        os.chmod(self.dir, 0o755)
        root = os.path.join(self.dir, "www")
        os.makedirs(root)
        for page in ("direct", "proxied"):
            with open(os.path.join(root, page), "w") as f:
                f.write(cn.PAGE)
        self.log = os.path.join(self.dir, "access.log")
        conf = cn.write_nginx_conf(
            self.dir, "server { listen 127.0.0.1:%d; root %s; }" % (port, root),
            access_log="access.log peer",
            http="  log_format peer '$remote_addr:$remote_port $host $request_uri';\n")
        self.proc = subprocess.Popen(in_namespace(hosts, resolv, ["nginx", "-c", conf, "-p",
                                                                  self.dir]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sh.wait_for("nginx on %d" % port, lambda: listening(self.proc.pid, port))

    def requests(self, path):
        return [l for l in sc.read(self.log).splitlines() if l.endswith(" " + path)]

    def stop(self):
        sc.stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the program's files ----

class Files:
    def __init__(self, support):
        self.support = support
        self.db = os.path.join(support, "quarl_database.sqlite")

    def query(self, sql, args=()):
        c = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True, timeout=10)
        try:
            return c.execute(sql, args).fetchall()
        finally:
            c.close()

    def mode(self, name):
        rows = self.query("SELECT id, router_config FROM custom_route_modes WHERE name = ?",
                          (name,))
        return rows[0] if rows else None

    def rule_names(self, name):
        """The rule names of the stored mode `name`, in order."""
        row = self.mode(name)
        if row is None:
            return None
        text = protoc("decode", "kivo.router.RouterConfig", ["kivo/router/router.proto"],
                      row[1]).decode()
        return re.findall(r'^  rule_name: "(.*)"$', text, re.M)

    def core_log(self):
        folder = os.path.join(self.support, "debug_tunnel_logs")
        if not os.path.isdir(folder):
            return ""
        return "".join(sc.read(os.path.join(folder, f)) for f in sorted(os.listdir(folder)))

    def mode_changes(self):
        return len(re.findall(r"\bChangeRoutingMode\b(?! error)", self.core_log()))

    def sent_rules(self):
        """The rule names of the router part of the configuration the program stored last."""
        for name in sorted(os.listdir(self.support)):
            path = os.path.join(self.support, name)
            if not os.path.isfile(path) or name.endswith((".json", ".sqlite", "-wal", "-shm")):
                continue
            with open(path, "rb") as f:
                data = f.read()
            try:
                text = protoc("decode", "kivo.TmConfig", ["kivo/config.proto"], data).decode()
            except sh.Timeout:
                continue
            router = re.search(r"^router \{\n(.*?)^\}", text, re.M | re.S)
            if router:
                return re.findall(r'^    rule_name: "(.*)"$', router.group(1), re.M)
        return None


# ---- the window ----

def visible(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_VISIBLE)
    except GLib.Error:
        return False


def named(name, loose=False):
    """The controls named `name` on screen; `loose`, else the visible ones the rule form scrolls
    out of its view (an action reaches them as well)."""
    found = [a for w in cn.windows() for a in sh.walk(w) if a.name == name]
    on_screen = [a for a in found if sh.showing(a)]
    return on_screen or (loose and [a for a in found if visible(a)]) or []


def press(name, timeout=WAIT, loose=False):
    target = sh.wait_for(name, lambda: named(name, loose), timeout=timeout)[0]
    action = target.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            action.doAction(i)
            return
    action.doAction(0)


def type_into(name, text, loose=False):
    field = sh.wait_for(name, lambda: named(name, loose))[0]
    field.queryEditableText().setTextContents(text)


def choose(name, labels, loose=False):
    """Picks the first of `labels` the named drop-down offers."""
    combo = sh.wait_for(name, lambda: named(name, loose))[0]
    items = [a.name for a in sh.walk(combo) if a.getRole() == pyatspi.ROLE_MENU_ITEM]
    for label in labels:
        if label in items:
            combo.querySelection().selectChild(items.index(label))
            return
    raise sh.Timeout("an entry %s in %s (%s)" % (labels, name, items))


def expanded(acc):
    return acc.getState().contains(pyatspi.STATE_EXPANDED)


def expand(name, loose=False):
    row = sh.wait_for(name, lambda: named(name, loose))[0]
    if not expanded(row):
        row.queryAction().doAction(0)
    sh.wait_for("%s open" % name, lambda: [a for a in named(name, loose) if expanded(a)])


def texts_showing():
    return [a.name for w in cn.windows() for a in sh.walk(w)
            if a.getRole() == pyatspi.ROLE_LABEL and sh.showing(a)]


def width(win, w, height=720):
    """The content `w` wide (the window has a resize border around it)."""
    sh.resize(win, w, height)


def rule_rows():
    return sorted(int(a.name[5:]) for w in cn.windows() for a in sh.walk(w)
                  if re.fullmatch(r"rule-\d+", a.name or "") and sh.showing(a))


def form_open():
    return named("rule-name", True)


def close_form():
    for name in ("dialog-cancel", "page-close"):
        if named(name, True):
            press(name, loose=True)
            break
    sh.wait_for("the rule form closed", lambda: not form_open())


def save_form():
    press("dialog-save" if named("dialog-save", True) else "page-save", loose=True)
    sh.wait_for("the rule form closed", lambda: not form_open())


def mode_page(win):
    width(win, 1280)
    press("rail-route")
    sh.wait_for("the routing page", lambda: named("route-switch") or named("route-mode"))
    if not named("route-mode"):
        press("route-switch")
    press("route-mode")
    sh.wait_for("the mode page", lambda: named("mode-add"))


def add_custom(name, template):
    press("mode-add")
    press("mode-add-custom", timeout=10)
    type_into("mode-name", name)
    choose("mode-copy-default", [template])
    press("dialog-confirm")


def fill_rule():
    """The rule "test": Exact example.test to Direct, a fallback (Proxy, Match All)."""
    press("mode-add-rule")
    sh.wait_for("the rule form", form_open)
    type_into("rule-name", "test", True)
    press("rule-kind-node", loose=True)
    sh.wait_for("the node drop-down", lambda: named("rule-node", True))
    choose("rule-node", ["Direct"], True)
    expand("rule-c1-panel-1", True)
    choose("rule-c1-domain-collector-type", ["Exact"], True)
    type_into("rule-c1-domain-collector-domain", HOST, True)
    press("rule-c1-domain-collector-add", loose=True)
    sh.wait_for("the domain chip", lambda: named("rule-c1-domain-0", True))
    press("rule-add-fallback", loose=True)
    sh.wait_for("the fallback card", lambda: named("fallback-1-delete", True))


def logged(probe):
    """A log's lines once there are some: nginx writes its line after the answer went out."""
    try:
        return sh.wait_for("the log line", probe, timeout=10)
    except sh.Timeout:
        return probe()


def mode_part(sent):
    """The rules the program sent from the mode: its own (DNS handling) come first, each named
    with a lower-case word; the mode's start at the first other one."""
    if not sent:
        return []
    for i, name in enumerate(sent):
        if name == "test" or name[:1].isupper():
            return sent[i:]
    return []


def fetch(proxy, port, path):
    """A page through the HTTP port, fetched inside the namespace."""
    args = ["-x", proxy, "http://%s:%d/%s" % (HOST, port, path)]
    done = subprocess.run(["ip", "netns", "exec", NETNS, "curl", "-sS", "--max-time", "10",
                           *args], capture_output=True, text=True, timeout=WAIT,
                          env=cn.clean_env())
    if done.returncode != 0 or done.stdout != cn.PAGE:
        print("      curl %s: %d %r %s" % (" ".join(args), done.returncode, done.stdout[:200],
                                         done.stderr.strip()), flush=True)
    return done.stdout


def counted(files, want, what):
    """The count of calls once it reaches `want` (or its last value when the time runs out)."""
    try:
        return sh.wait_for(what, lambda: files.mode_changes() >= want and files.mode_changes())
    except sh.Timeout:
        return files.mode_changes()


# ---- the run ----

class Run:
    def __init__(self):
        self.home, self.env, self.support = cn.fresh_home("kivo_rule_edit_")
        self.files = Files(self.support)
        self.web_port, self.peer_port, self.http_port, self.socks_port = cn.free_ports(4)
        self.hosts = os.path.join(self.home, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n" % HOST)
        self.resolv = os.path.join(self.home, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("options timeout:1 attempts:1\n")
        self.kivo = None
        self.output = None

    def read_prefs(self):
        try:
            return json.loads(sc.read(os.path.join(self.support, "shared_preferences.json")))
        except ValueError:
            return {}  # caught while the program writes it

    def prefs(self, **values):
        prefs = self.read_prefs()
        prefs.update(values)
        with open(os.path.join(self.support, "shared_preferences.json"), "w") as f:
            json.dump(prefs, f)

    def start(self):
        self.output = tempfile.TemporaryFile(mode="w+")
        self.kivo = subprocess.Popen(in_namespace(self.hosts, self.resolv, [sc.KIVO]),
                                     stdout=self.output, stderr=subprocess.STDOUT, env=self.env)
        win = sh.wait_for("the kivo window", cn.kivo_window)
        sh.wait_for("the frame", cn.frames)
        return win

    def close(self):
        press("window-close")
        sc.wait_exit(self.kivo, "kivo-desktop closing")

    def stop(self):
        if self.kivo is not None:
            sc.stop(self.kivo)

    def printout(self):
        if self.output is not None:
            self.output.seek(0)
            print("---- kivo-desktop output\n" + self.output.read()[-6000:])

    def prepare(self):
        """A first start makes the database; the node and the local resolver go in after."""
        self.prefs(httpPort=self.http_port, socksPort=self.socks_port, inboundMode=1,
                   enableDebugLog=True, language=1, welcomeShown=True)
        self.start()
        sh.wait_for("the database", lambda: os.path.exists(self.files.db) and sc._ready(
            self.files.db) and self.files.mode("Proxy All"), timeout=60)
        self.close()
        node = encode("kivo.outbound.HandlerConfig",
                      ["kivo/outbound/outbound.proto",
                       "kivo/proxy/shadowsocks2022/shadowsocks2022.proto"],
                      'outbound { tag: "peer" address: "127.0.0.1" ports { from: %d to: %d } '
                      'protocol { [type.googleapis.com/kivo.proxy.shadowsocks2022.'
                      'Shadowsocks2022ClientConfig] { method: "%s" key: "%s" } } }' %
                      (self.peer_port, self.peer_port, METHOD, PSK))
        db = sqlite3.connect(self.files.db)
        try:
            db.execute("INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip,"
                       " config) VALUES (1, 1, '', '', '127.0.0.1', ?)", (node,))
            db.execute("INSERT INTO outbound_handler_group_relations (group_name, handler_id) "
                       "VALUES ('default', 1)")
            dns = [n for (n,) in db.execute("SELECT name FROM dns_servers")]
            for name in dns:
                kept = db.execute("SELECT dns_server FROM dns_servers WHERE name = ?",
                                  (name,)).fetchone()[0]
                if kept is None:
                    continue  # a group of servers
                text = protoc("decode", "kivo.dns.DnsServerConfig", ["kivo/dns/dns.proto"],
                              kept).decode()
                if "fake_dns_server" in text:
                    continue
                system = encode("kivo.dns.DnsServerConfig", ["kivo/dns/dns.proto"],
                                'go_dns_server {} name: %s' % json.dumps(name))
                db.execute("UPDATE dns_servers SET dns_server = ? WHERE name = ?", (system, name))
            db.commit()
        finally:
            db.close()
        self.prefs(customRoutingMode="Proxy All")


def connect(win):
    width(win, 1280)
    button = "start-close-small"
    sh.wait_for("the connect button", lambda: cn.button_text(button) == "Start")
    press(button)
    sh.wait_for("connected", lambda: cn.button_text(button) == "Disconnect", timeout=60)


def disconnect(win):
    width(win, 1280)
    button = "start-close-small"
    press(button)
    sh.wait_for("disconnected", lambda: cn.button_text(button) == "Start", timeout=60)


def mode_list_shots(win, label):
    for w in WIDTHS:
        width(win, w)
        chooser = "mode-chooser" if w < 600 else "mode-%d" % label
        sh.wait_for("the mode list at %d" % w, lambda: named(chooser) and named("mode-add-rule"))
        if w >= 600:
            check_no_chooser = not named("mode-chooser")
            sc.check(check_no_chooser, "at %d the modes are chips, not a drop-down" % w)
        sc.shot("mode-list-%d.png" % w)


def scroll_form_to(name):
    """The mouse wheel turned over the rule form until `name` is on screen."""
    ext = named("rule-name", True)[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    cn.out("xdotool", "mousemove", str(ext.x + ext.width // 2), str(ext.y + 250))

    def reached():
        if named(name):
            return True
        cn.out("xdotool", "click", "5")
        return False
    sh.wait_for("%s scrolled into view" % name, reached)


def form_shots(win):
    """The rule form of "test" and its condition editor with all eight panels open (its top, its
    domain panel and its end), at each width; the form is cancelled each time."""
    for w in WIDTHS:
        width(win, w)
        expand("rule-0")
        press("rule-0-edit")
        sh.wait_for("the rule form at %d" % w, form_open)
        sh.wait_for("the condition card", lambda: named("rule-c1-panel-0", True))
        sc.shot("rule-form-%d.png" % w)
        for i in range(8):
            expand("rule-c1-panel-%d" % i, True)
        sc.shot("condition-editor-%d.png" % w)
        scroll_form_to("rule-c1-domain-set-add")
        sc.shot("condition-editor-%d-domain.png" % w)
        scroll_form_to("rule-c1-protocol-bittorrent")
        sc.shot("condition-editor-%d-end.png" % w)
        close_form()


def summaries_shot(win, lang):
    width(win, 1280, 900)
    rows = sh.wait_for("the rule rows", rule_rows)
    for r in rows[:4]:
        expand("rule-%d" % r)
    sc.shot("summaries-%s.png" % lang)


def rule_edit():
    for tool in ("nginx", "curl", "xdotool", "protoc", "unshare", "mount", "ip"):
        if shutil.which(tool) is None:
            raise sc.Skip("%s is not installed (scripts/packages.txt)" % tool)
    if os.geteuid() != 0:
        raise sc.Skip("the network and mount namespaces need root")
    cn.configure(sc.KIVO, sc.X11_TOOL, sc.SHOTS, sc.BUILD, sc.SOURCE, sc.check, sc.Skip)
    if not cn.assets_built():
        raise sc.Skip("the core beside the program is not built (target kivo_core_assets)")
    subprocess.run(["ip", "netns", "add", NETNS], check=True, timeout=WAIT)
    try:
        subprocess.run(["ip", "netns", "exec", NETNS, "ip", "link", "set", "lo", "up"],
                       check=True, timeout=WAIT)
        in_network_namespace()
    finally:
        subprocess.run(["ip", "netns", "del", NETNS], timeout=WAIT)


def in_network_namespace():
    run = Run()
    web = Web(run.web_port, run.hosts, run.resolv)
    peer = Peer(run.peer_port, run.hosts, run.resolv)
    files = run.files
    proxy = "http://127.0.0.1:%d" % run.http_port
    failed = False
    try:
        run.prepare()
        win = run.start()
        connect(win)
        template = files.rule_names("Proxy All")

        # 1. A mode of the user's own from the "Proxy All" template.
        mode_page(win)
        add_custom("Mine", "Proxy All")
        mine = sh.wait_for("Mine stored", lambda: files.mode("Mine"))[0]
        chip = "mode-%d" % mine
        sh.wait_for("the chip Mine", lambda: named(chip))
        press(chip)
        sh.wait_for("Mine open", lambda: named("mode-add-rule"))
        sh.wait_for("its rules", lambda: len(rule_rows()) == len(template))
        sc.check(files.rule_names("Mine") == template and bool(named("mode-add-rule")),
                 "\"Custom\" \"Mine\" from \"Proxy All\" adds the chip %s with the template's %d "
                 "rules, open for editing (%s)" % (chip, len(template), files.rule_names("Mine")))

        # 2. "Mine" as the mode in force.
        before = files.mode_changes()
        width(win, 1600, 900)
        press("route-mode-%d" % mine)
        sh.wait_for("Mine in force",
                    lambda: run.read_prefs().get("customRoutingMode") == "Mine", timeout=10)
        got = counted(files, before + 1, "the call for Mine")
        sc.check(got == before + 1,
                 "choosing \"Mine\" on the control panel sends one ChangeRoutingMode (%d)" %
                 (got - before))

        # 3. The rule "test", first.
        before = files.mode_changes()
        width(win, 1280)
        fill_rule()
        save_form()
        sh.wait_for("the rule stored", lambda: (files.rule_names("Mine") or [""])[0] == "test")
        got = counted(files, before + 1, "the call with the rule")
        sent = sh.settled("the rule sent", lambda: mode_part(files.sent_rules()),
                          ["test"] + template)
        rows = rule_rows()
        sc.check(len(rows) == len(template) + 1 and files.rule_names("Mine")[0] == "test",
                 "the rule \"test\" stands first (%s)" % files.rule_names("Mine"))
        sc.check(got == before + 1 and sent[:len(template) + 1] == ["test"] + template,
                 "the core gets one ChangeRoutingMode (%d) whose router has \"test\" before the "
                 "mode's other rules, after the program's own (%s)" % (got - before, sent))
        mode_list_shots(win, mine)
        width(win, 1280, 900)
        expand("rule-0")
        sc.shot("summaries-en.png")

        # 4. example.test directly.
        seen = len(peer.to_host())
        page = fetch(proxy, run.web_port, "direct")
        direct = logged(lambda: web.requests("/direct"))
        sc.check(page == cn.PAGE and len(direct) == 1 and len(peer.to_host()) == seen,
                 "curl to %s reaches nginx from the direct outbound (%s), not the node (%s)" %
                 (HOST, direct, peer.to_host()[seen:]))

        # 5. Without the rule, through the node.
        before = files.mode_changes()
        expand("rule-0")
        press("rule-0-delete")
        sh.wait_for("the rule gone", lambda: (files.rule_names("Mine") or ["test"])[0] != "test")
        got = counted(files, before + 1, "the call without the rule")
        sent = sh.settled("the rules sent", lambda: mode_part(files.sent_rules()), template)
        sc.check(got == before + 1 and sent == template,
                 "deleting the rule sends one more ChangeRoutingMode (%d)" % (got - before))
        page = fetch(proxy, run.web_port, "proxied")
        through = sh.settled("the node's line", lambda: len(peer.to_host()) - seen, 1)
        proxied = logged(lambda: web.requests("/proxied"))
        sc.check(page == cn.PAGE and through == 1 and len(proxied) == 1,
                 "the next curl goes through the node (%s)" % peer.to_host()[seen:])

        # 6. The same name again.
        width(win, 1280)
        add_custom("Mine", "Proxy All")
        said = sh.wait_for("the snack", lambda: [t for t in texts_showing() if "UNIQUE" in t],
                           timeout=10)
        sc.check(bool(said) and len(files.query(
            "SELECT id FROM custom_route_modes WHERE name = 'Mine'")) == 1,
            "a second \"Custom\" \"Mine\" shows the unique-name error in a snack (%s)" % said)

        # 7. Pictures: the rule again (disconnected), its form and editor, other languages.
        disconnect(win)
        mode_page(win)
        press(chip)
        fill_rule()
        save_form()
        sh.wait_for("the rule again", lambda: (files.rule_names("Mine") or [""])[0] == "test")
        form_shots(win)
        run.close()
        for lang, index in (("ru", 2), ("zh", 0)):
            run.prefs(language=index)
            win = run.start()
            width(win, 1280)
            press("rail-route")
            sh.wait_for("the routing page", lambda: named("route-mode"))
            press("route-mode")
            sh.wait_for("the chip Mine", lambda: named(chip))
            press(chip)
            summaries_shot(win, lang)
            run.close()
        sc.check(True, "pictures of the mode list, the rule form, the condition editor and the "
                 "summaries in three languages")
    except sh.Timeout as e:
        failed = True
        sc.check(False, "rule-edit: %s" % e)
        try:
            sc.shot("failure.png")
        except (OSError, subprocess.SubprocessError):
            pass
    finally:
        run.stop()
        if failed or sc.failures:
            run.printout()
            print("---- the node's log\n" + "\n".join(peer.lines[-30:]))
            print("---- nginx's log\n" + sc.read(web.log)[-2000:])
            print("---- the core's log (end)\n" + files.core_log()[-3000:])
        peer.stop()
        web.stop()
        shutil.rmtree(run.home, ignore_errors=True)


def main():
    try:
        return sc.standalone("rule-edit", rule_edit)
    except sc.Skip as e:
        print("skipped: %s" % e, flush=True)
        return 77


if __name__ == "__main__":
    sys.exit(main())
