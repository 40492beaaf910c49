"""The scenario "rule-set": the Set page of the real kivo-desktop while it is connected in
system-proxy mode on "Proxy All" through a Shadowsocks 2022 node (the server of tests/peers), on a
virtual display.

  with_display.sh /usr/bin/python3 runner/testing/scenario_rule_set.py rule-set [BUILD_DIR]

The program, its core, the node's server, nginx and curl run in the network and mount namespaces
of the rule-edit scenario (its helpers are used as they stand), with /etc/hosts naming direct.test
on 127.0.0.1 where nginx listens. The core's debug log shows each `AddGeoDomain` ("add geo
domain") and `RemoveGeoDomain` ("remove geo domain").

Checks, one "ok" or "FAIL" line each:
  1. on the Set page, with "Custom Direct" selected, "Manual" adds the Exact domain direct.test and
     the core gets one `AddGeoDomain`;
  2. the next curl to direct.test reaches nginx directly (its log), not through the node;
  3. deleting the chip (a double click) sends one `RemoveGeoDomain`, and the next curl goes
     through the node;
  4. "Custom Direct" offers "Edit" only, and its form has no Save;
  5. "Add Set" named "rules" with an https address served by nginx (a test authority's
     certificate, trusted through SSL_CERT_FILE) writes an app set, a small domain set and a small
     IP set, and the geo service fetches the file once;
  6. "Add from Files" on a new app set imports a three-entry rule file; a second import of the
     same file shows the unique-row error in a snack and stores nothing;
  7. pictures of the domain, IP and app lists at 599, 600, 1280 and 1600
     (BUILD_DIR/screenshots/scenario-rule-set/).
Exits 1 when a check failed, 77 when it cannot run here. Every wait is bounded and waits for the
event itself.
"""

import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenario as sc  # noqa: E402  (reads the name and the build folder from the arguments)
import scenario_connect as cn  # noqa: E402
import scenario_rule_edit as rule  # noqa: E402
import scenario_shell as sh  # noqa: E402
import scenario_import as imp  # noqa: E402
import scenario_subscription as sub  # noqa: E402

import pyatspi  # noqa: E402

WIDTHS = (599, 600, 1280, 1600)
WAIT = 30.0
DIRECT = "Custom Direct"
# The rule-edit helpers name their host through this.
rule.HOST = "direct.test"


def core_lines(files, text):
    return len(re.findall(r"\b%s\b" % re.escape(text), files.core_log()))


def set_page(win):
    rule.width(win, 1280)
    rule.press("rail-route")
    sh.wait_for("the routing page", lambda: rule.named("route-switch") or rule.named("route-set"))
    if not rule.named("route-set"):
        rule.press("route-switch")
    rule.press("route-set")
    sh.wait_for("the set page", lambda: rule.named("set-more"))


def chip_of(files, name):
    """The name of the small domain set chip showing `name` (the chips follow the table's order)."""
    names = [n for (n,) in files.query("SELECT name FROM atomic_domain_sets ORDER BY rowid")]
    return "set-domain-small-%d" % names.index(name)


def selected(acc):
    states = acc.getState()
    return states.contains(pyatspi.STATE_CHECKED) or states.contains(pyatspi.STATE_PRESSED)


def pointer_click(name, button, count=1):
    """Clicks with the pointer at the middle of the control (`count` quick clicks)."""
    acc = sh.wait_for(name, lambda: rule.named(name))[0]
    ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    cn.out("xdotool", "mousemove", str(ext.x + ext.width // 2), str(ext.y + ext.height // 2))
    cn.out("xdotool", "click", "--repeat", str(count), "--delay", "80", str(button))


class RuleSite:
    """nginx over TLS (a certificate of a test authority for 127.0.0.1) serving one Clash rule
    file, in the scenario's namespaces; its access log names each request's path."""

    def __init__(self, hosts, resolv):
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="kivo_rule_set_tls_")
        os.chmod(self.dir, 0o755)
        self.ca, cert, key = sub.make_authority(self.dir)
        www = os.path.join(self.dir, "www")
        os.makedirs(www)
        os.chmod(www, 0o755)
        with open(os.path.join(www, "rules.yaml"), "w") as f:
            f.write("payload:\n  - DOMAIN,rule.test\n  - IP-CIDR,192.0.2.0/24\n"
                    "  - PROCESS-NAME,curl\n")
        os.chmod(os.path.join(www, "rules.yaml"), 0o644)
        self.port = cn.free_ports(1)[0]
        self.log = os.path.join(self.dir, "access.log")
        conf = cn.write_nginx_conf(
            self.dir, "server { listen 127.0.0.1:%d ssl; ssl_certificate %s; "
            "ssl_certificate_key %s; root %s; }" % (self.port, cert, key, www),
            access_log="access.log path", http="  log_format path '$request_uri $status';\n")
        self.proc = subprocess.Popen(rule.in_namespace(hosts, resolv, ["nginx", "-c", conf, "-p",
                                                                       self.dir]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sh.wait_for("nginx over TLS on %d" % self.port,
                    lambda: rule.listening(self.proc.pid, self.port))

    def url(self):
        return "https://127.0.0.1:%d/rules.yaml" % self.port

    def fetches(self):
        return [l for l in sc.read(self.log).splitlines() if l.startswith("/rules.yaml ")]

    def stop(self):
        sc.stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def choose_recent(chooser, name):
    """Opens `name` from the file chooser's recent files with a double click (no key is typed:
    the chooser's location field meets a GTK fault that fatal criticals end the program on)."""
    def file_cell():
        for t in sh.walk(chooser):
            if t.getRole() != pyatspi.ROLE_TABLE or t.name != "Files":
                continue
            for c in sh.walk(t):
                if c.getRole() == pyatspi.ROLE_TABLE_CELL and c.name == name:
                    return c
        return None
    cell = sh.wait_for("the file in the chooser", file_cell)
    box = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    cn.out("xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2))
    cn.out("xdotool", "click", "--repeat", "2", "--delay", "80", "1")


def domain_rows(files):
    return files.query("SELECT id FROM geo_domains WHERE domain_set_name = ?", (DIRECT,))


def rule_set():
    for tool in ("nginx", "curl", "xdotool", "protoc", "unshare", "mount", "ip"):
        if shutil.which(tool) is None:
            raise sc.Skip("%s is not installed (scripts/packages.txt)" % tool)
    if os.geteuid() != 0:
        raise sc.Skip("the network and mount namespaces need root")
    cn.configure(sc.KIVO, sc.X11_TOOL, sc.SHOTS, sc.BUILD, sc.SOURCE, sc.check, sc.Skip)
    if not cn.assets_built():
        raise sc.Skip("the core beside the program is not built (target kivo_core_assets)")
    subprocess.run(["ip", "netns", "add", rule.NETNS], check=True, timeout=WAIT)
    try:
        subprocess.run(["ip", "netns", "exec", rule.NETNS, "ip", "link", "set", "lo", "up"],
                       check=True, timeout=WAIT)
        in_network_namespace()
    finally:
        subprocess.run(["ip", "netns", "del", rule.NETNS], timeout=WAIT)


def in_network_namespace():
    run = rule.Run()
    web = rule.Web(run.web_port, run.hosts, run.resolv)
    site = RuleSite(run.hosts, run.resolv)
    # The geo service's downloads trust the test authority.
    run.env = dict(run.env, SSL_CERT_FILE=site.ca)
    peer = rule.Peer(run.peer_port, run.hosts, run.resolv)
    files = run.files
    proxy = "http://127.0.0.1:%d" % run.http_port
    failed = False
    try:
        run.prepare()
        win = run.start()
        rule.connect(win)

        # 1. A domain typed into "Custom Direct".
        set_page(win)
        chip = chip_of(files, DIRECT)
        rule.press(chip)
        sh.wait_for("Custom Direct selected", lambda: [a for a in rule.named(chip) if selected(a)])
        added = core_lines(files, "add geo domain")
        rule.press("set-domain-add")
        rule.press("set-domain-manual", timeout=10)
        rule.type_into("add-domain-value", rule.HOST)
        rule.choose("add-domain-type", ["Exact"])
        rule.press("dialog-save")
        rows = sh.wait_for("the domain stored", lambda: domain_rows(files))
        got = sh.settled("the core's line", lambda: core_lines(files, "add geo domain") - added, 1)
        sc.check(len(rows) == 1 and got == 1,
                 "\"Manual\" adds the Exact domain %s to \"Custom Direct\" (%d rows) and the core "
                 "gets one AddGeoDomain (%d)" % (rule.HOST, len(rows), got))

        # 2. direct.test directly.
        seen = len(peer.to_host())
        page = rule.fetch(proxy, run.web_port, "direct")
        direct = rule.logged(lambda: web.requests("/direct"))
        sc.check(page == cn.PAGE and len(direct) == 1 and len(peer.to_host()) == seen,
                 "curl to %s reaches nginx from the direct outbound (%s), not the node (%s)" %
                 (rule.HOST, direct, peer.to_host()[seen:]))

        # 3. The chip deleted by a double click; then through the node.
        removed = core_lines(files, "remove geo domain")
        pointer_click("domain-%d" % rows[0][0], 1, count=2)
        sh.wait_for("the domain gone", lambda: not domain_rows(files))
        got = sh.settled("the core's line",
                         lambda: core_lines(files, "remove geo domain") - removed, 1)
        sc.check(got == 1, "deleting the chip sends one RemoveGeoDomain (%d)" % got)
        page = rule.fetch(proxy, run.web_port, "proxied")
        through = sh.settled("the node's line", lambda: len(peer.to_host()) - seen, 1)
        proxied = rule.logged(lambda: web.requests("/proxied"))
        sc.check(page == cn.PAGE and through == 1 and len(proxied) == 1,
                 "the next curl goes through the node (%s)" % peer.to_host()[seen:])

        # 4. The built-in set's menu and form.
        # The chip's menu opens at the pointer, outside the window's accessible tree: it is
        # walked with the keys. Down, Down, Enter reaches "Delete" when the menu holds it (after
        # "Edit"), and stays on "Edit" when that is all it holds.
        pointer_click(chip, 3)
        # The keys go to the menu once it has grabbed the keyboard; xdotool paces them.
        cn.out("xdotool", "sleep", "0.5", "key", "--delay", "200", "Down", "Down", "Return")
        sh.wait_for("the form", lambda: rule.named("set-name", True))
        kept = files.query("SELECT name FROM atomic_domain_sets WHERE name = ?", (DIRECT,))
        save = rule.named("dialog-save", True) or rule.named("page-save", True)
        sc.check(bool(kept) and not save,
                 "\"Custom Direct\" offers Edit only (its menu's last entry edits; the set is "
                 "kept) and its form has no Save")
        rule.press("dialog-cancel" if rule.named("dialog-cancel", True) else "page-close",
                   loose=True)
        sh.wait_for("the form closed", lambda: not rule.named("set-name", True))

        # 5. "Add Set": three sets of one name from a rule file on the web, fetched once. The
        # public geo files cannot be fetched here, and the refresh gets them first when they are
        # missing: empty stand-ins (written now that the core runs, which read none) let it go on
        # to the sets' files.
        for name in ("geosite.dat", "geoip.dat"):
            with open(os.path.join(run.support, name), "wb"):
                pass
        rule.press("set-more")
        rule.press("set-add-set", timeout=10)
        sh.wait_for("the Add Set form", lambda: rule.named("clash-rule-url", True))
        rule.type_into("set-name", "rules", True)
        # Typed, not added: Save takes it.
        rule.type_into("clash-rule-url", site.url(), True)
        rule.press("dialog-save" if rule.named("dialog-save", True) else "page-save", loose=True)
        tables = ("app_sets", "atomic_domain_sets", "atomic_ip_sets")
        made = sh.settled("the three sets", lambda: [
            t for t in tables if files.query("SELECT name FROM %s WHERE name = 'rules'" % t)],
            list(tables))
        fetched = sh.settled("the rule file fetched", lambda: len(site.fetches()), 1)
        sc.check(made == list(tables) and fetched == 1,
                 "\"Add Set\" named \"rules\" with %s creates three sets (%s) and the geo "
                 "service fetches the file once (%s)" % (site.url(), made, site.fetches()))

        # 6. "Add from Files" on a new app set: three entries, then the same file again.
        rules = os.path.join(run.home, "apps.txt")
        with open(rules, "w") as f:
            f.write("PROCESS-NAME,curl\nPROCESS-NAME,wget\nPROCESS-PATH,/usr/lib/kivo-test/\n")
        xdg = os.environ.get("XDG_DATA_HOME")
        os.environ["XDG_DATA_HOME"] = run.env["XDG_DATA_HOME"]
        try:
            imp.recently_used(rules)
        finally:
            if xdg is None:
                del os.environ["XDG_DATA_HOME"]
            else:
                os.environ["XDG_DATA_HOME"] = xdg
        rule.press("set-category-app")
        rule.press("set-app-set-add")
        sh.wait_for("the app set form", lambda: rule.named("set-name", True))
        rule.type_into("set-name", "imported", True)
        rule.press("dialog-save" if rule.named("dialog-save", True) else "page-save", loose=True)
        sh.wait_for("the app set stored",
                    lambda: files.query("SELECT name FROM app_sets WHERE name = 'imported'"))
        names = [n for (n,) in files.query("SELECT name FROM app_sets ORDER BY rowid")]
        rule.press("set-app-%d" % names.index("imported"))

        def apps():
            return len(files.query("SELECT id FROM apps WHERE app_set_name = 'imported'"))

        def import_file():
            rule.press("set-app-add")
            rule.press("set-app-import", timeout=10)
            choose_recent(imp.dialog("Select From File"), "apps.txt")
        import_file()
        first = sh.settled("the imported rows", apps, 3)
        import_file()
        said = sh.wait_for("the snack", lambda: [t for t in rule.texts_showing() if "UNIQUE" in t],
                           timeout=10)
        sc.check(first == 3 and bool(said) and apps() == 3,
                 "\"Add from Files\" on a new app set imports three entries (%d); the same file "
                 "again shows the unique-row error in a snack (%s) and stores nothing (%d)" %
                 (first, said[:1], apps()))

        # 7. Pictures of the three lists.
        for category in ("domain", "ip", "app"):
            rule.press("set-category-" + category)
            sh.wait_for("the %s list" % category,
                        lambda: rule.named("set-%s-small-add" % category) or
                        rule.named("set-app-set-add"))
            for w in WIDTHS:
                rule.width(win, w)
                sh.wait_for("the page at %d" % w, lambda: rule.named("set-more"))
                sc.shot("set-%s-%d.png" % (category, w))
            rule.width(win, 1280)
        sc.check(True, "pictures of the domain, IP and app lists at four widths")
        rule.disconnect(win)
        run.close()
    except sh.Timeout as e:
        failed = True
        sc.check(False, "rule-set: %s" % e)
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
        if failed or sc.failures:
            print("---- the rule site's log\n" + sc.read(site.log)[-2000:])
        peer.stop()
        web.stop()
        site.stop()
        shutil.rmtree(run.home, ignore_errors=True)


def main():
    try:
        return sc.standalone("rule-set", rule_set)
    except sc.Skip as e:
        print("skipped: %s" % e, flush=True)
        return 77


if __name__ == "__main__":
    sys.exit(main())
