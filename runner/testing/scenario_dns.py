"""The scenario "dns": the DNS page of the routing page, a custom mode's DNS rules and internal
servers, and the control panel's fake-DNS card of the real kivo-desktop, on a virtual display.

  with_display.sh /usr/bin/python3 runner/testing/scenario_dns.py dns [BUILD_DIR]

As root it runs in the sudo fixture of scenario_tun_sudo.py: the program as the ordinary user
"kivotest" in network, mount and process namespaces of its own, unbound serving DNS over HTTPS on
the namespace's loopback with a test authority that only the namespace trusts, and one local
record, probe.test -> 192.0.2.7. Without root, or where the fixture cannot be made, the same
person works the pages without a core and the TUN half is left out (said so in one line).

The form adds "my-doh" (HTTPS, unbound's URL) and its card shows the kind and the URL; " Hijack "
is refused, "hijack" is taken and deleted again, "my-doh" again is refused as a duplicate; a
custom mode gets the DNS rule "doh" -> "my-doh" and the internal server "my-doh" and is made the
mode in force. Then, in the fixture, Start in TUN mode through the sudo dialog, "Fake DNS" off (the
core says so), and a query for probe.test to the TUN's DNS address is answered 192.0.2.7 by way of
unbound, whose log shows it. In system-proxy mode the fake-DNS card is gone. Pictures of the
server list, each form, the records and the mode's DNS rules at 599, 600, 1280 and 1600
(BUILD_DIR/screenshots/scenario-dns/). One "ok" or "FAIL" line per check; exits 1 when a check
failed, 77 when it cannot run here.
"""

import os
import re
import socket
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

INSIDE = len(sys.argv) > 2 and sys.argv[1] == "--inside"
if INSIDE:
    # scenario.py reads its name and build folder from the arguments.
    sys.argv = [sys.argv[0], "dns", sys.argv[2]]

import pyatspi  # noqa: E402

import scenario as sc  # noqa: E402
import scenario_shell as sh  # noqa: E402
import scenario_tun_sudo as fixture  # noqa: E402

WIDTHS = (599, 600, 1280, 1600)
RESERVED = "DNS server name \"Hijack\" is reserved"
DUPLICATE = "Duplicate DNS server name"
DOH_PORT = 8443
DOH_URL = "https://127.0.0.1:%d/dns-query" % DOH_PORT
PROBE = "probe.test"
PROBE_IP = "192.0.2.7"
TUN_DNS = "172.23.27.2"  # the TUN's DNS address the program starts with
MODE = "dns-mode"
RULE = "doh"
BUTTON = "start-close-small"


# ---- the database and the preferences ----

def query(sql, *args):
    db = sqlite3.connect(os.path.join(sh.data_dir(), "quarl_database.sqlite"))
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def servers():
    return [r[0] for r in query("SELECT name FROM dns_servers ORDER BY name")]


def single_servers():
    """The names of the single servers in the list's order (the database's)."""
    return [r[0] for r in query(
        "SELECT name FROM dns_servers WHERE dns_server IS NOT NULL ORDER BY rowid")]


def mode_row(name):
    """(id, DNS rules, internal servers) of the mode `name` as stored, or None."""
    rows = query("SELECT id, dns_rules, internal_dns_servers FROM custom_route_modes "
                 "WHERE name = ?", name)
    return rows[0] if rows else None


def stored(blob, *texts):
    """Whether every text is a field of the stored message `blob` (its bytes hold the text)."""
    data = blob if isinstance(blob, bytes) else (blob or "").encode()
    return all(t.encode() in data for t in texts)


# ---- the window ----

def anywhere(name):
    """The showing objects named `name` in any window of the program (menus are windows)."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None:
            found += sh.named(app, name)
    return found


def act(name):
    target = sh.wait_for(name, lambda: anywhere(name))[0]
    action = target.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate", "toggle"):
            action.doAction(i)
            return
    action.doAction(0)


def type_into(name, text):
    field = sh.wait_for("the field " + name, lambda: anywhere(name))[0]
    field.queryEditableText().setTextContents(text)


def choose(combo_name, label):
    """Picks the entry `label` of the named drop-down, as its list offers it."""
    combo = sh.wait_for(combo_name, lambda: anywhere(combo_name))[0]

    def entries():
        names = [a.name for a in sh.walk(combo) if a.getRole() == pyatspi.ROLE_MENU_ITEM]
        return names if label in names else None
    combo.querySelection().selectChild(sh.wait_for("%s in %s" % (label, combo_name),
                                                   entries).index(label))


def save():
    """The Save of the open editor: the dialog's, or the page's on a compact window."""
    target = sh.wait_for("Save", lambda: anywhere("dialog-save") or anywhere("page-save"))[0]
    target.queryAction().doAction(0)


def dismiss():
    target = sh.wait_for("Cancel", lambda: anywhere("dialog-cancel") or anywhere("page-close"))[0]
    target.queryAction().doAction(0)
    sh.wait_for("the editor closed",
                lambda: not (anywhere("dialog-cancel") or anywhere("page-close")))


def shows_text(frame, text):
    """Showing objects that read `text`: by name, or a named control by its description."""
    return [a for a in sh.walk(frame) if sh.showing(a) and (
        a.name == text or text in (a.description or "").split("\n"))]


def texts_in(acc):
    """What a card reads: the description of its button (a button shows assistive tools none of
    its labels) and the names and descriptions below it."""
    every = [acc] + list(sh.walk(acc))
    return [a.name for a in every if a.name] + [
        d for a in every for d in (a.description or "").split("\n") if d]


def cards(frame):
    """The number of server cards built (the grid builds those in view; the list is short)."""
    return len([a for a in sh.walk(frame)
                if re.fullmatch(r"dns-server-\d+", a.name) and sh.showing(a)])


RUNNING = []  # every program started, stopped at the end whatever happened


def start():
    kivo = sh.Kivo()
    RUNNING.append(kivo)
    win = sh.wait_for("the window", sh.kivo_window, timeout=60)
    frame = sh.wait_for("the frame", lambda: sh.frames("kivo"), timeout=60)[0]
    sh.wait_for("the root view", sh.root_view)
    # A first start stores its built-in routing modes a moment after the window shows.
    sh.wait_for("the built-in routing modes", lambda: "customRoutingMode" in sh.read_prefs())
    return kivo, win, frame


def routing_segment(win, frame, segment, ready):
    sh.resize(win, 1280, 720)
    sh.click(frame, "rail-route")
    sh.wait_for("the routing page", lambda: sh.named(frame, "route-switch"))
    if not sh.named(frame, segment):
        sh.click(frame, "route-switch")
    sh.click(frame, segment)
    sh.wait_for("the page of " + segment, lambda: sh.named(frame, ready))


def pictures(win, frame, name, ready, open_editor=None):
    """`name`-<width>.png at every width; with `open_editor`, of the editor it opens."""
    for width in WIDTHS:
        sh.resize(win, width, 720)
        sh.wait_for("%s at %d" % (name, width), lambda: sh.named(frame, ready))
        if open_editor is not None:
            open_editor()
        sh.shot("%s-%d.png" % (name, width))
        if open_editor is not None:
            dismiss()
    sh.resize(win, 1280, 720)


def add_server(name, address, kind=None):
    act("dns-server-add")
    act("dns-server-add-single")
    type_into("dns-server-name", name)
    if kind is not None:
        choose("dns-server-type", kind)
    type_into("dns-server-address", address)
    save()


def server_list(win, frame):
    routing_segment(win, frame, "route-dns", "dns-server-add")
    add_server("my-doh", DOH_URL, "HTTPS")
    sh.wait_for("my-doh stored", lambda: "my-doh" in servers(), timeout=10)
    card = "dns-server-%d" % single_servers().index("my-doh")
    shown = sh.wait_for("its card", lambda: (
        lambda c: c if c and "HTTPS" in texts_in(c[0]) and DOH_URL in texts_in(c[0]) else None)(
            sh.named(frame, card)), timeout=10)
    sc.check(bool(shown), "the form adds \"my-doh\" (HTTPS, %s); its card shows \"HTTPS\" and "
             "the URL" % DOH_URL)
    add_server(" Hijack ", "127.0.0.1:53")
    said = sh.wait_for("the refusal", lambda: shows_text(frame, RESERVED), timeout=10)
    sc.check(bool(said) and "Hijack" not in servers(), "\" Hijack \" is refused with: " + RESERVED)
    add_server("hijack", "127.0.0.1:53")
    sh.wait_for("hijack stored", lambda: "hijack" in servers(), timeout=10)
    sc.check(True, "\"hijack\" is accepted")
    card = "dns-server-%d-delete" % single_servers().index("hijack")
    sh.wait_for("the card of hijack", lambda: sh.named(frame, card), timeout=10)
    sh.click(frame, card)
    sh.wait_for("hijack deleted", lambda: "hijack" not in servers(), timeout=10)
    sh.wait_for("its card gone", lambda: cards(frame) == len(servers()), timeout=10)
    sc.check(True, "and deleted again from its card")
    add_server("my-doh", DOH_URL, "HTTPS")
    said = sh.wait_for("the duplicate refusal", lambda: shows_text(frame, DUPLICATE), timeout=10)
    sc.check(bool(said) and servers().count("my-doh") == 1,
             "\"my-doh\" again is refused with: " + DUPLICATE)

    pictures(win, frame, "dns-servers", "dns-server-add")

    def single_form():
        act("dns-server-add")
        act("dns-server-add-single")
        choose("dns-server-type", "HTTPS")
        sh.wait_for("the server form", lambda: anywhere("dns-server-address"))

    def group_form(sort):
        def open_form():
            act("dns-server-add")
            act("dns-server-add-" + sort)
            sh.wait_for("the %s form" % sort, lambda: anywhere("dns-%s-add" % sort))
        return open_form

    pictures(win, frame, "dns-server-form", "dns-server-add", single_form)
    pictures(win, frame, "dns-concurrent-form", "dns-server-add", group_form("concurrent"))
    pictures(win, frame, "dns-serial-form", "dns-server-add", group_form("serial"))


def records(win, frame):
    sh.click(frame, "dns-section-records")
    sh.wait_for("the records", lambda: sh.named(frame, "dns-record-add"))
    act("dns-record-add")
    type_into("dns-record-domain", PROBE)
    type_into("dns-record-ips", PROBE_IP)
    save()
    sh.wait_for("the record's card", lambda: sh.named(frame, "dns-record-0"), timeout=10)
    sc.check(PROBE in texts_in(sh.named(frame, "dns-record-0")[0]),
             "a static record for %s is stored and shown" % PROBE)

    def record_form():
        act("dns-record-add")
        sh.wait_for("the record form", lambda: anywhere("dns-record-domain"))

    pictures(win, frame, "dns-records", "dns-record-add")
    pictures(win, frame, "dns-record-form", "dns-record-add", record_form)
    # The record is the program's own business; the query below must go to unbound.
    sh.click(frame, "dns-record-0-delete")
    sh.wait_for("the record deleted", lambda: not sh.named(frame, "dns-record-0"), timeout=10)
    sh.click(frame, "dns-section-servers")


def custom_mode(win, frame):
    routing_segment(win, frame, "route-mode", "mode-add")
    act("mode-add")
    act("mode-add-custom")
    type_into("mode-name", MODE)
    # Its routing rules from the "Direct" template: the DNS server's own connection to unbound
    # goes by the mode's rules too.
    choose("mode-copy-default", "Direct")
    act("dialog-confirm")
    row = sh.wait_for("the mode stored", lambda: mode_row(MODE), timeout=10)
    chip = "mode-%d" % row[0]
    sh.click(frame, chip)
    sh.wait_for("its DNS rules", lambda: sh.named(frame, "dns-rule-add"))
    sh.click(frame, "dns-rule-add")
    type_into("dns-rule-name", RULE)
    choose("dns-rule-server", "my-doh")
    save()
    sh.wait_for("the rule stored", lambda: stored(mode_row(MODE)[1], RULE, "my-doh"), timeout=10)
    # The picker offers "Hijack", then the servers in the order the program reads them.
    offer = "dns-internal-offer-%d" % (1 + [r[0] for r in query(
        "SELECT name FROM \"dns_servers\"")].index("my-doh"))
    sh.click(frame, "dns-internal-add")
    sh.wait_for("the server menu", lambda: anywhere(offer))[0].queryAction().doAction(0)
    sh.wait_for("the internal server stored", lambda: stored(mode_row(MODE)[2], "my-doh"),
                timeout=10)
    sh.wait_for("its chip", lambda: sh.named(frame, "dns-internal-0"))
    sc.check(bool(sh.named(frame, "dns-rule-0")),
             "the custom mode \"%s\" gets the DNS rule \"%s\" -> \"my-doh\" and the internal "
             "server \"my-doh\"" % (MODE, RULE))

    def rule_form():
        sh.click(frame, "dns-rule-add")
        sh.wait_for("the rule form", lambda: anywhere("dns-rule-name"))
        # The domain panel open, to picture its editor too.
        act("dns-rule-domain")
        sh.wait_for("the domain editor", lambda: anywhere("dns-rule-domain-collector-domain"))

    pictures(win, frame, "dns-mode-rules", "dns-rule-add")
    pictures(win, frame, "dns-rule-form", "dns-rule-add", rule_form)


def restart(kivo, frame):
    """Closes the program and starts it again on the same folders."""
    sh.click(frame, "window-close")
    kivo.wait("closing")
    return start()


def mode_in_force(win, frame):
    # The control panel stays on screen from 1600 on. Its mode chips are read when the panel is
    # made: a mode added since shows after the next start.
    sh.resize(win, 1600, 900)
    row = mode_row(MODE)
    chip = "route-mode-%d" % row[0]
    sh.wait_for("the routing-mode chips", lambda: sh.named(frame, chip))
    sh.click(frame, chip)
    sh.wait_for("the mode in force", lambda: sh.read_prefs().get("customRoutingMode") == MODE,
                timeout=10)
    sc.check(True, "and is made the mode in force on the control panel")


def system_proxy_card(frame):
    sh.click(frame, "inbound-system-proxy")
    sh.wait_for("the card gone", lambda: not sh.named(frame, "fake-dns"), timeout=10)
    sc.check(True, "in system-proxy mode the \"Fake DNS\" card is absent")
    sh.shot("control-system-proxy-1600.png")


def without_core():
    sh.fresh_folders()
    sh.write_prefs({"language": 1, "welcomeShown": True})
    kivo, win, frame = start()
    try:
        server_list(win, frame)
        records(win, frame)
        custom_mode(win, frame)
        kivo, win, frame = restart(kivo, frame)
        mode_in_force(win, frame)
        sh.click(frame, "inbound-tun")
        sh.wait_for("the fake-DNS card", lambda: sh.named(frame, "fake-dns"), timeout=10)
        sc.check(True, "in TUN mode the control panel shows \"Fake DNS\"")
        sh.shot("control-tun-1600.png")
        system_proxy_card(frame)
        print("skip  the TUN half (a root core, unbound over HTTPS) needs the sudo fixture (root)",
              flush=True)
        sh.click(frame, "window-close")
        kivo.wait("closing")
    finally:
        for k in RUNNING:
            k.stop()


# ---- outside: the fixture, as root ----

def make_doh(f):
    """A test authority, unbound's certificate for 127.0.0.1 and its configuration, in the
    fixture's folder "dns"; what the namespace's root runs to start unbound and to trust the
    authority there only."""
    d = os.path.join(f, "dns")
    os.makedirs(d)
    key = os.path.join(d, "key.pem")
    cert = os.path.join(d, "cert.pem")
    ca = os.path.join(d, "ca.pem")
    ca_key = os.path.join(d, "ca.key")
    curve = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    fixture.run("openssl", "req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2",
                "-subj", "/CN=Kivo DNS test authority")
    csr = os.path.join(d, "cert.csr")
    fixture.run("openssl", "req", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as e:
        e.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    fixture.run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
    conf = os.path.join(d, "unbound.conf")
    with open(conf, "w") as c:
        c.write("""server:
  interface: 127.0.0.1@{port}
  https-port: {port}
  http-endpoint: "/dns-query"
  tls-service-key: "{key}"
  tls-service-pem: "{cert}"
  username: ""
  chroot: ""
  directory: "{d}"
  pidfile: "{d}/unbound.pid"
  logfile: "{d}/unbound.log"
  use-syslog: no
  log-queries: yes
  verbosity: 1
  module-config: "iterator"
  access-control: 127.0.0.0/8 allow
  local-zone: "test." static
  local-data: "{probe}. 60 IN A {ip}"
remote-control:
  control-enable: no
""".format(port=DOH_PORT, key=key, cert=cert, d=d, probe=PROBE, ip=PROBE_IP))
    fixture.run("unbound-checkconf", conf)
    # OpenSSL's default roots inside are the test authority alone: the core's DoH client trusts
    # it through the platform's store, as it would a real resolver's.
    roots = "/etc/ssl/certs/ca-certificates.crt"
    return "mount --bind %s %s; unbound -c %s;" % (ca, roots, conf)


def in_fixture():
    fixture.fixture_ready()
    for tool in ("unbound", "unbound-checkconf", "kdig"):
        if not any(os.access(os.path.join(p, tool), os.X_OK)
                   for p in ("/usr/sbin", "/usr/bin")):
            raise sc.Skip("%s is not installed" % tool)
    if not os.path.exists("/etc/ssl/certs/ca-certificates.crt"):
        raise sc.Skip("no /etc/ssl/certs/ca-certificates.crt to stand in for")
    f = fixture.make_fixture("kivo_dns_")
    try:
        as_root = make_doh(f)
        fixture.run_inside(f, False, script=os.path.abspath(__file__), as_root=as_root,
                           label=" (DNS over HTTPS through the TUN)")
        fixture.copy_shots(f)
    finally:
        subprocess.run(["rm", "-rf", f], timeout=60)


def dns():
    if os.geteuid() != 0:
        without_core()
        return
    fixture.configure(sc.KIVO, sc.X11_TOOL, sc.SHOTS, sc.BUILD, sc.check, sc.Skip)
    try:
        in_fixture()
    except sc.Skip as e:
        # The pages are still worth working through without a core.
        print("skip  the sudo fixture: %s" % e, flush=True)
        without_core()


# ---- inside: the person at the window, as "kivotest" ----

def kdig_answers():
    done = subprocess.run(["kdig", "@" + TUN_DNS, PROBE, "A", "+short", "+timeout=2",
                           "+retry=0"], capture_output=True, text=True, timeout=10)
    return done.stdout.split()


def unbound_log():
    path = os.path.join(os.environ[fixture.INNER], "dns", "unbound.log")
    try:
        with open(path, errors="replace") as log:
            return log.read()
    except OSError:
        return ""


def core_said(kivo, text):
    """Whether the program's output or its debug log (where the core's lines go) holds `text`."""
    if text in kivo.output():
        return True
    logs = os.path.join(os.environ["XDG_DATA_HOME"], fixture.APP_ID)
    for d, _, files in os.walk(logs):
        for name in files:
            try:
                with open(os.path.join(d, name), errors="replace") as fl:
                    if text in fl.read():
                        return True
            except OSError:
                pass
    return False


def core_lines(kivo):
    """The program's output and its debug log, where the core's lines go."""
    text = kivo.output()
    logs = os.path.join(os.environ["XDG_DATA_HOME"], fixture.APP_ID)
    for d, _, files in os.walk(logs):
        for name in files:
            if not name.endswith((".txt", ".log")):
                continue
            try:
                with open(os.path.join(d, name), errors="replace") as fl:
                    text += "\n---- %s\n%s" % (name, "\n".join(
                        line for line in fl.read().splitlines()
                        if re.search(r"dns|tls|doh|hijack|fake", line, re.I)))
            except OSError:
                pass
    return text


def doh_listening():
    try:
        with socket.create_connection(("127.0.0.1", DOH_PORT), timeout=1):
            return True
    except OSError:
        return False


def through_tun(kivo, win, frame):
    text_of, anywhere_, _, answer_sudo, press = fixture.controls(sc, sh, BUTTON)
    sh.wait_for("unbound on %d" % DOH_PORT, doh_listening)
    sh.wait_for("the fake-DNS card", lambda: sh.named(frame, "fake-dns"), timeout=10)
    sc.check(True, "in TUN mode the control panel shows \"Fake DNS\"")
    sh.resize(win, 1280, 720)
    press()
    answer_sudo(fixture.PASSWORD, remember=False)
    sh.wait_for("Disconnect", lambda: text_of(BUTTON) == "Disconnect", timeout=90)
    sc.check(bool(sh.wait_for("the TUN device", fixture.tun_devices, timeout=10)),
             "TUN start through the sudo dialog: the core runs and its TUN device is up")
    sh.resize(win, 1600, 900)
    sh.wait_for("the fake-DNS card", lambda: sh.named(frame, "fake-dns"), timeout=10)
    sh.shot("control-tun-1600.png")
    act("fake-dns")
    sh.wait_for("fake DNS off stored", lambda: sh.read_prefs().get("fakeDns") is False,
                timeout=10)
    said = sh.wait_for("the core's word", lambda: core_said(kivo, "fake dns disabled"),
                       timeout=20)
    sc.check(bool(said), "\"Fake DNS\" off: the core logs \"fake dns disabled\" (SwitchFakeDns, "
             "enable false)")
    # The switch rebuilds the core's configuration: the first queries may meet it half way.
    answers = []
    deadline = time.monotonic() + 30
    while PROBE_IP not in answers and time.monotonic() < deadline:
        answers = kdig_answers()
    if not sc.check(answers == [PROBE_IP], "kdig @%s %s answers %s (%s)"
                    % (TUN_DNS, PROBE, PROBE_IP, answers)):
        print("---- the core's lines\n" + core_lines(kivo)[-8000:], flush=True)
    logged = sh.wait_for("unbound's log", lambda: "%s. A IN" % PROBE in unbound_log(),
                         timeout=10)
    sc.check(bool(logged), "and unbound's log shows the query over HTTPS")
    sh.resize(win, 1280, 720)
    press()
    sh.wait_for("Start after the stop", lambda: text_of(BUTTON) == "Start", timeout=60)
    sh.resize(win, 1600, 900)


def inside_body():
    sh.fresh_folders()
    sh.write_prefs({"language": 1, "welcomeShown": True, "enableDebugLog": True,
                    "inboundMode": 0, "windowWidth": 1280, "windowHeight": 720})
    kivo, win, frame = start()
    try:
        server_list(win, frame)
        records(win, frame)
        custom_mode(win, frame)
        kivo, win, frame = restart(kivo, frame)
        mode_in_force(win, frame)
        through_tun(kivo, win, frame)
        system_proxy_card(frame)
        sh.click(frame, "window-close")
        kivo.wait("closing")
    except sh.Timeout:
        sh.shot("dns-timeout.png")
        last = RUNNING[-1]
        print("---- kivo-desktop (status %s)\n%s" % (last.proc.poll(), core_lines(last)[-8000:]),
              flush=True)
        print("---- unbound's log\n" + unbound_log()[-3000:], flush=True)
        raise
    finally:
        for k in RUNNING:
            k.stop()


def inside():
    if os.environ.get(fixture.INNER) is None:
        print("runs inside the sudo fixture only")
        return 77
    fixture.configure(sc.KIVO, sc.X11_TOOL, sc.SHOTS, sc.BUILD, sc.check, sc.Skip)
    sh.configure(sc.KIVO, sc.X11_TOOL, os.path.join(os.environ[fixture.INNER], "shots"),
                 sc.check)

    def body():
        print("=== dns (inside, uid %d)" % os.getuid(), flush=True)
        try:
            inside_body()
        except sh.Timeout as e:
            sc.check(False, "dns: %s" % e)
    sc.with_window_manager(body)
    return 1 if sc.failures else 0


def main():
    if INSIDE:
        return inside()
    return sc.standalone("dns", dns)


if __name__ == "__main__":
    sys.exit(main())
