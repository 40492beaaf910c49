"""The scenario "realm-server" of scenario.py: A's realm server reached from B as a node, on the
file-transfer lab (two kivo-desktop programs, each in a network namespace behind a NAT of its
own, the rendezvous stand-in and STUN on the router), with the test backend on the router too so
that both devices sign in to one account, through AT-SPI:

- A auto-configures its realm server on the rendezvous stand-in, turns it on and connects
  through a SOCKS node of its own (danted in A's namespace: what A's realm clients ask for is
  routed by A like its own traffic): its home card reads "Registered";
- both devices sign in; A uploads its device ("Upload to cloud") with a cloud password, so the
  account's device list holds its realm URL sealed under that password;
- B's "Realm device" with a wrong password shows "Wrong password" and adds no node; with the
  right one it adds the node named after A's device;
- B ticks that node and connects: curl through B's proxy port reaches an nginx in A's
  namespace, by a name only A's namespace resolves (B cannot reach its address without the
  node), and A's card reads "1 peer";
- no home holds the cloud or account password outside the secure storage, and A's server
  password is in no preference (the last share link is kept without it) and in no output.

Needs root (namespaces, nftables); skipped without. Every wait is bounded and waits for the
event itself.
"""

import json
import os
import shutil
import subprocess
import tempfile

import pyatspi

import scenario_connect as conn
import scenario_file_transfer_lab as lab_
import scenario_shell as sh
import scenario_sync as sync

DEVICE = "Home desk A"
CLOUD_PASSWORD = "shared-realm-words-a"
WRONG_PASSWORD = "not-the-realm-words"
HTTP_PORT, SOCKS_PORT = 18080, 18081
WEB_PORT = 8088
# A documentation address: nothing outside the lab's namespaces is ever asked.
WEB_ADDRESS = "203.0.113.80"
WEB_NAME = "web.home.test"
DANTE_PORT = 1081
check = None


def configure(check_fn):
    global check
    check = check_fn
    lab_.configure(check_fn)
    sync.configure(check_fn)


class LabBackend(sync.Backend):
    """The test backend on the router's address, with the router's certificate of the lab's
    authority; the test reaches it from A's namespace."""

    def __init__(self, root, lab):
        self.dir = os.path.join(root, "backend")
        os.makedirs(self.dir)
        self.lab = lab
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.pub, "/usr/bin/python3", sync.FAKE, "--host", lab.public,
             "--port-file", port_file, "--cert", lab.leaf, "--key", lab.leaf_key,
             "--account", sync.EMAIL + ":" + sync.PASSWORD,
             "--otp-file", os.path.join(self.dir, "otp")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sh.wait_for("the backend's port", lambda: os.path.exists(port_file))
        with open(port_file) as f:
            self.url = "https://%s:%d" % (lab.public, int(f.read()))
        self.ca = lab.ca

    def state(self):
        text = lab_.run("ip", "netns", "exec", self.lab.ha, "curl", "-sS", "--max-time", "10",
                        "--cacert", self.ca, self.url + "/debug/state")
        return json.loads(text)


def web_server(root, ns, address):
    """nginx in namespace `ns` on `address`:WEB_PORT with one page."""
    d = os.path.join(root, "nginx")
    www = os.path.join(d, "www")
    os.makedirs(www)
    os.chmod(d, 0o755)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write(conn.PAGE)
    conf = conn.write_nginx_conf(d, "server { listen %s:%d; root %s; }" % (address, WEB_PORT, www))
    proc = subprocess.Popen(["ip", "netns", "exec", ns, "nginx", "-c", conf, "-p", d],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        return subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "--max-time", "2",
                               "http://%s:%d/" % (address, WEB_PORT)], capture_output=True,
                              text=True, timeout=10).stdout == conn.PAGE
    sh.wait_for("nginx in A's namespace", up)
    return proc


def exit_proxy(root, ns, port):
    """danted on 127.0.0.1:`port` in namespace `ns`: the node A's own traffic leaves by (with no
    node at all A's routing has nowhere to send what its realm clients ask for)."""
    d = os.path.join(root, "dante")
    os.makedirs(d)
    conf = os.path.join(d, "danted.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "logoutput: %s/danted.log" % d, "internal: 127.0.0.1 port = %d" % port,
            "external: 127.0.0.1", "clientmethod: none", "socksmethod: none",
            "user.privileged: root", "user.unprivileged: nobody",
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }"]) + "\n")
    proc = subprocess.Popen(["ip", "netns", "exec", ns, "danted", "-f", conf, "-p",
                             os.path.join(d, "pid")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        return subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "--max-time", "2",
                               "--socks5", "127.0.0.1:%d" % port,
                               "http://%s:%d/" % (WEB_ADDRESS, WEB_PORT)], capture_output=True,
                              text=True, timeout=10).stdout == conn.PAGE
    sh.wait_for("danted in A's namespace", up)
    return proc


def curl_from(ns, url, proxy=None, code=False):
    """The page and curl's complaint (with `code`, and the answer's status when it is not the
    page's)."""
    cmd = ["ip", "netns", "exec", ns, "curl", "-sS", "--max-time", "20"]
    if proxy:
        cmd += ["-x", proxy]
    if code:
        cmd += ["-o", "-", "-w", "\n%{http_code}"]
    done = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=40,
                          env=conn.clean_env())
    page, err = done.stdout, done.stderr.strip()
    if code:
        page, _, status = page.rpartition("\n")
        if status != "200":
            err = "status %s %s" % (status, err)
    return page, err


def read_prefs(d):
    try:
        with open(os.path.join(d.data, "shared_preferences.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def open_realm_page(d):
    d.go("node")
    sh.wait_for("the node page", lambda: d.shows("node-add"))
    d.wide()
    d.go("setting")
    d.click("setting-advanced")
    d.click("adv-hysteria-realm")
    sh.wait_for("the realm page", lambda: d.shows("realm-enabled"))


def card_text(d):
    """The texts the home page shows of the realm card: its state and its peer count."""
    return [t for t in d.labels() if t in ("Registered", "Registering…") or t.endswith(" peer")
            or t.endswith(" peers")]


def connect_button(d):
    for name in ("start-close-small", "start-close-middle", "start-close-large"):
        found = d.shows(name)
        if found:
            return found[0]
    return None


def connect(d):
    d.go("home")
    button = sh.wait_for("%s's connect button" % d.label, lambda: connect_button(d))
    sh.wait_for("%s's Start" % d.label, lambda: connect_button(d).description == "Start")
    button.queryAction().doAction(0)
    sh.wait_for("%s connected" % d.label,
                lambda: connect_button(d).description == "Disconnect", timeout=90)


def tick_only_node(d):
    """A click in the selection cell of the node table's one row, as a user's."""
    d.go("node")
    found = sh.wait_for("the node table", lambda: d.shows("node-table"))
    table = found[0].queryTable()
    sh.wait_for("a row", lambda: table.nRows >= 1)
    heads = [table.getColumnHeader(c).name if table.getColumnHeader(c) else ""
             for c in range(table.nColumns)]
    column = heads.index("Select") if "Select" in heads else table.nColumns - 1
    d.raise_()
    cell = table.getAccessibleAt(0, column)
    ext = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    sh.out("xdotool", "mousemove", "--sync", str(ext.x + ext.width // 2),
           str(ext.y + ext.height // 2), "click", "1")
    sh.wait_for("the node ticked", lambda: d.db_count(
        "SELECT count(*) FROM outbound_handlers WHERE selected = 1") == 1, timeout=20)


def realm_server():
    if os.geteuid() != 0:
        print("      skipped: the namespaces need root")
        return
    for tool in ("ip", "nft", "tc", "openssl", "curl", "xdotool", "nginx", "danted"):
        if shutil.which(tool) is None:
            print("      skipped: %s is missing" % tool)
            return
    root = tempfile.mkdtemp(prefix="kivo_realm_lab_")
    os.chmod(root, 0o755)
    lab = backend = web = bus = dante = None
    a = b = None
    try:
        lab = lab_.Lab(root)
        lab.start_peers()
        backend = LabBackend(root, lab)
        # B's routing sends addresses straight out: nginx listens on an address only A's
        # namespace holds (on its loopback device), asked for by a name only A's namespace
        # knows, so that A resolves it at the far end.
        lab_.run("ip", "-n", lab.ha, "addr", "add", WEB_ADDRESS + "/32", "dev", "lo")
        web = web_server(root, lab.ha, WEB_ADDRESS)
        with open(os.path.join("/etc/netns", lab.ha, "hosts"), "a") as f:
            f.write("%s %s\n" % (WEB_ADDRESS, WEB_NAME))
        site = "http://%s:%d/" % (WEB_NAME, WEB_PORT)
        dante = exit_proxy(root, lab.ha, DANTE_PORT)
        ports = {"httpPort": HTTP_PORT, "socksPort": SOCKS_PORT, "inboundMode": 1}
        env = {"KIVO_BACKEND_URL": backend.url}
        a = lab_.Device("a", root, lab, lab.ha, dict(ports), env)
        address, bus = sync.private_bus(root)
        b = lab_.Device("b", root, lab, lab.hb, dict(ports), dict(
            env, DBUS_SESSION_BUS_ADDRESS=address, AT_SPI_BUS_ADDRESS=sync.a11y_address()))
        sh.out("xdotool", "windowmove", str(a.win), "0", "0")
        sh.out("xdotool", "windowmove", str(b.win), "200", "100")

        # A's realm server on the rendezvous stand-in, switched on.
        open_realm_page(a)
        a.click("realm-auto-configure")
        ready = sh.wait_for("A's server configured", lambda: "Ready to run" in (
            (a.shows("realm-server-config") or [None])[0].description or ""), timeout=60)
        check(bool(ready), "A's \"Auto-configure\" makes a server configuration ready to run")
        a.switch_on("realm-enabled")
        sh.wait_for("the switch stored", lambda: read_prefs(a).get("realmServerEnabled"))
        a.shot("realm-server-lab-a-settings.png")

        # A connected through its own node: the card reads "Registered".
        a.import_clipboard("socks5://127.0.0.1:%d#a-exit" % DANTE_PORT)
        tick_only_node(a)
        connect(a)
        check(True, "A connects with the realm server on")
        a.go("home")
        try:
            sh.wait_for("A's card registered", lambda: "Registered" in card_text(a), timeout=90)
        except sh.Timeout:
            print("      A's card: %s; home names: %s" % (card_text(a), sorted(set(
                x.name for x in sh.walk(a.frame) if (x.name or "").startswith("home-")))),
                flush=True)
            print("      A's realm lines:\n%s" % "\n".join(
                l for l in a.logs().splitlines() if "realm" in l.lower())[-4000:], flush=True)
            a.shot("realm-server-lab-a-no-card.png")
            raise
        check(True, "A's home card reads \"Registered\" (%s)" % card_text(a))
        a.shot("realm-server-lab-a-registered.png")

        # One account on both; A publishes its device under the cloud password.
        for d in (a, b):
            d.sign_in()
        check(True, "both devices sign in to the backend on the router")
        open_realm_page(a)
        a.set_text(a.frame, "realm-device-name", DEVICE, find=sync.placed)
        a.set_text(a.frame, "realm-cloud-password", CLOUD_PASSWORD, find=sync.placed)
        a.press("realm-upload")

        def published():
            rows = [r for r in backend.state().get("device_id_tokens", [])
                    if r.get("name") == DEVICE and r.get("realm_url")]
            return rows
        rows = sh.wait_for("A's device in the account's list", published, timeout=60)
        sealed = rows[0]["realm_url"]
        check(sealed.startswith("kvrealm1:") and "hysteria2" not in sealed,
              "\"Upload to cloud\" publishes A's device with its realm URL sealed (%s...)"
              % sealed[:12])

        # B: a wrong password adds nothing, the right one adds A's node.
        before = sync.nodes(b)
        b.import_realm_device(WRONG_PASSWORD, device=DEVICE)
        told = sh.wait_for("\"Wrong password\" on B", lambda: "Wrong password" in b.labels(),
                           timeout=30)
        check(bool(told), "a wrong password shows \"Wrong password\"")
        check(sync.nodes(b) == before, "and adds no node (%d, %d before)"
              % (sync.nodes(b), before))
        b.import_realm_device(CLOUD_PASSWORD, device=DEVICE)
        sh.wait_for("the realm node on B", lambda: sync.nodes(b) == before + 1, timeout=30)
        check(True, "with the right password \"Realm device\" adds one node")
        said = sh.wait_for("the note", lambda: ("Added " + DEVICE) in b.labels(), timeout=30)
        check(bool(said), "and says \"Added %s\"" % DEVICE)

        # Without the node B does not reach A's LAN.
        page, err = curl_from(lab.hb, "http://%s:%d/" % (WEB_ADDRESS, WEB_PORT))
        check(page != conn.PAGE, "without the node B cannot reach A's nginx (%s)" % err[-80:])

        # B through A's realm node.
        tick_only_node(b)
        connect(b)
        check(True, "B connects through A's realm node")
        tries = []

        def through():
            # The first request waits for the rendezvous and the punch; a failed one is tried
            # again, each bounded by curl's own limit.
            got = curl_from(lab.hb, site, proxy="http://127.0.0.1:%d" % HTTP_PORT, code=True)
            tries.append(got)
            return got if got[0] == conn.PAGE else None
        try:
            page, err = sh.wait_for("the page through A's node", through, timeout=90, interval=2)
        except sh.Timeout:
            page, err = tries[-1] if tries else ("", "")
            print("      curl tries: %s" % [(p[:60], e[-160:]) for p, e in tries[-4:]], flush=True)
            print("      B's realm lines:\n%s" % "\n".join(
                l for l in b.logs().splitlines() if "realm" in l.lower() or "hysteria" in
                l.lower() or "punch" in l.lower() or "ERR" in l)[-3000:], flush=True)
            print("      A's lines:\n%s" % "\n".join(
                l for l in a.logs().splitlines() if "status" not in l and "heartbeat" not in l
                and "events stream" not in l and "Memory stats" not in l and
                "src addr map" not in l and "TestAllUsabe" not in l)[-5000:], flush=True)
        check(page == conn.PAGE, "curl through B's proxy port reaches nginx in A's namespace "
              "(%r %s)" % (page[:40], err[-200:]))
        a.go("home")
        try:
            sh.wait_for("A's card with the peer", lambda: "1 peer" in card_text(a), timeout=60)
        except sh.Timeout:
            print("      A's card: %s" % card_text(a), flush=True)
            raise
        check(True, "A's home card reads \"1 peer\"")
        a.shot("realm-server-lab-a-peer.png")

        auth = lab_.secure_value(a, "realmServerAuth")
        check(bool(auth), "A's server password is in its secure storage")
        a.stop()
        b.stop()
        hits = sync.secrets_absent([a, b], [CLOUD_PASSWORD, WRONG_PASSWORD, sync.PASSWORD])
        check(not hits, "no cloud or account password in a database, preferences file or log: %s"
              % hits)
        if auth:
            # B's node holds it (that is its credential) and so does the core's configuration of
            # the run; the preferences and the programs' output must not.
            prefs = read_prefs(a)
            keys = sorted(k for k, v in prefs.items() if auth in json.dumps(v))
            check(not keys, "A's server password is in no preference (%s)" % keys)
            check(auth not in a.output() and auth not in b.output(),
                  "A's server password is in neither program's output")
    except sh.Timeout:
        for d in (a, b):
            if d is not None:
                print("--- the last output of %s:\n%s" % (d.label, d.output()[-3000:]),
                      flush=True)
        raise
    finally:
        for d in (a, b):
            if d is not None:
                d.stop()
        if dante is not None:
            dante.terminate()
            dante.wait(timeout=10)
        if web is not None:
            web.terminate()
            web.wait(timeout=10)
        if bus is not None:
            bus.terminate()
            bus.wait(timeout=10)
        if backend is not None:
            backend.stop()
        if lab is not None:
            lab.close()
        shutil.rmtree(root, ignore_errors=True)
