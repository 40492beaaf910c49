"""The scenario "file-transfer" of scenario.py: two real kivo-desktop programs from the build
tree, each in a network namespace of its own behind a NAT of its own (nftables masquerade), with
the rendezvous stand-in (tests/peers/realm_rendezvous.py, HTTPS with a test authority of the
run's) and a STUN server (tests/peers/stun_reflector.py) on the routers' side, through AT-SPI:

  A's LAN - NAT A - router (rendezvous, STUN) - NAT B - B's LAN

- A presses "Start receiving": "Waiting for sender…" with the share address shown;
- B types that address, picks a 100 MB file in the file chooser and presses "Send", then
  minimizes the page: its mini bar shows the transfer's progress; A shows "Completed" and
  "Saved to " and the path, the file lies in A's save folder and its sha256 is the sent one's;
- during a second transfer "Stop receiving" on A gives "Cancelled" on A and "Failed" on B, and
  the partial file is not left in A's save folder;
- neither home holds A's receiving password outside the secure storage, and neither program's
  output holds it.

The rendezvous server and the STUN servers are the programs' own settings pointed at the stand-ins:
KIVO_REALM_PUBLIC_HOST names the router, and each namespace's hosts file (`ip netns exec` lays
/etc/netns/NAME/hosts over /etc/hosts) sends the built-in STUN names there. B's LAN is held to
20 Mbit/s so that a person, and this script, can see a transfer run.

Needs root (namespaces, nftables, tc); skipped without. Every wait is bounded and waits for the
event itself.
"""

import hashlib
import json
import os
import secrets
import shutil
import subprocess
import tempfile
import time

import pyatspi

import scenario_file_transfer as page
import scenario_import as imp
import scenario_shell as sh
import scenario_sync as sync

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
RENDEZVOUS = os.path.join(SOURCE, "tests", "peers", "realm_rendezvous.py")
STUN = os.path.join(SOURCE, "tests", "peers", "stun_reflector.py")
STUN_NAMES = ("stun.l.google.com", "stun.cloudflare.com", "stun.nextcloud.com")
SIZE = 100 * 1000 * 1000
TOKEN = "public"
check = None


def configure(check_fn):
    global check
    check = check_fn
    imp.configure(sh.SHOTS, check_fn)


def run(*cmd, data=None):
    done = subprocess.run(cmd, input=data, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), done.stderr.strip()))
    return done.stdout


class Lab:
    """Five namespaces: the router ("internet") between NAT A and NAT B, each NAT with a LAN of
    one host behind it, as tests/e2e/realm_nat_test.sh builds them."""

    def __init__(self, root):
        tag = secrets.token_hex(2)
        self.tag = tag
        self.pub, self.na, self.nb = "kft_p" + tag, "kft_na" + tag, "kft_nb" + tag
        self.ha, self.hb = "kft_ha" + tag, "kft_hb" + tag
        self.names = [self.pub, self.na, self.nb, self.ha, self.hb]
        self.made = []
        self.procs = []
        self.root = root
        taken = run("ip", "-4", "-o", "addr")
        free = [n for n in range(20, 220) if " 10.%d." % n not in taken]
        o = free[secrets.randbelow(len(free))]
        self.public = "10.%d.1.1" % o
        for n in self.names:
            run("ip", "netns", "add", n)
            self.made.append(n)
            run("ip", "-n", n, "link", "set", "lo", "up")
        self.link(self.pub, self.na, "fpa" + tag, "fap" + tag, "10.%d.1.1" % o, "10.%d.1.2" % o)
        self.link(self.pub, self.nb, "fpb" + tag, "fbp" + tag, "10.%d.2.1" % o, "10.%d.2.2" % o)
        self.link(self.na, self.ha, "fal" + tag, "fha" + tag, "192.168.%d.1" % o,
                  "192.168.%d.2" % o)
        self.link(self.nb, self.hb, "fbl" + tag, "fhb" + tag, "172.16.%d.1" % o,
                  "172.16.%d.2" % o)
        for n in (self.pub, self.na, self.nb):
            run("ip", "netns", "exec", n, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        run("ip", "-n", self.na, "route", "add", "default", "via", "10.%d.1.1" % o)
        run("ip", "-n", self.nb, "route", "add", "default", "via", "10.%d.2.1" % o)
        run("ip", "-n", self.ha, "route", "add", "default", "via", "192.168.%d.1" % o)
        run("ip", "-n", self.hb, "route", "add", "default", "via", "172.16.%d.1" % o)
        self.nat(self.na, "fap" + tag, "fal" + tag)
        self.nat(self.nb, "fbp" + tag, "fbl" + tag)
        # B's uplink at 20 Mbit/s: 100 MB take some forty seconds.
        run("tc", "-n", self.hb, "qdisc", "add", "dev", "fhb" + tag, "root", "tbf", "rate",
            "20mbit", "burst", "256kb", "latency", "100ms")
        # The built-in STUN names lead to the router in both hosts' namespaces.
        for n in (self.ha, self.hb):
            folder = os.path.join("/etc/netns", n)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "hosts"), "w") as f:
                f.write("127.0.0.1 localhost\n::1 localhost\n%s %s\n"
                        % (self.public, " ".join(STUN_NAMES)))

    @staticmethod
    def link(ns1, ns2, if1, if2, addr1, addr2):
        run("ip", "link", "add", if1, "type", "veth", "peer", "name", if2)
        run("ip", "link", "set", if1, "netns", ns1)
        run("ip", "link", "set", if2, "netns", ns2)
        run("ip", "-n", ns1, "addr", "add", addr1 + "/24", "dev", if1)
        run("ip", "-n", ns2, "addr", "add", addr2 + "/24", "dev", if2)
        run("ip", "-n", ns1, "link", "set", if1, "up")
        run("ip", "-n", ns2, "link", "set", if2, "up")

    @staticmethod
    def nat(ns, wan, lan):
        # Only answers come in from the router's side; an early punch from the peer is dropped
        # at the input hook so that its entry never holds the port (see realm_nat_test.sh).
        run("ip", "netns", "exec", ns, "nft", "-f", "-", data="""
table ip kft_nat {
  chain post { type nat hook postrouting priority srcnat; oifname "%s" masquerade; }
  chain forward { type filter hook forward priority filter; policy drop;
    ct state established,related accept; iifname "%s" oifname "%s" accept; }
  chain input { type filter hook input priority filter; policy drop;
    ct state established,related accept; iifname { "lo", "%s" } accept; }
}
""" % (wan, lan, wan, lan))

    def start_peers(self):
        """The test authority and the router's certificate, the rendezvous stand-in on 443 and
        the STUN server on 3478."""
        d = os.path.join(self.root, "router")
        os.makedirs(d)
        ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
        key, csr, leaf = (os.path.join(d, n) for n in ("leaf.key", "leaf.csr", "leaf.pem"))
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-days", "1", "-subj", "/CN=kivo lab authority", "-keyout", ca_key,
            "-out", ca)
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=" + self.public, "-keyout", key, "-out", csr)
        ext = os.path.join(d, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:%s\n" % self.public)
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
            "-CAcreateserial", "-days", "1", "-extfile", ext, "-out", leaf)
        self.ca = ca
        # The router's certificate, for other servers of a scenario on the router's address.
        self.leaf, self.leaf_key = leaf, key
        self.rendezvous_log = os.path.join(d, "rendezvous.log")
        with open(self.rendezvous_log, "w") as log:
            self.procs.append(subprocess.Popen(
                ["ip", "netns", "exec", self.pub, "/usr/bin/python3", RENDEZVOUS, "--listen",
                 self.public + ":443", "--token", TOKEN, "--cert", leaf, "--key", key],
                stdout=log, stderr=subprocess.STDOUT))
        self.procs.append(subprocess.Popen(
            ["ip", "netns", "exec", self.pub, "/usr/bin/python3", STUN, self.public, "3478"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        def listening():
            with open(self.rendezvous_log) as f:
                return "listening" in f.read()
        sh.wait_for("the rendezvous stand-in", listening)

    def rendezvous_state(self):
        text = run("ip", "netns", "exec", self.ha, "curl", "-sS", "--max-time", "10", "--cacert",
                   self.ca, "https://%s/_double/state" % self.public)
        return json.loads(text)

    def inside(self, ns):
        return lambda cmd: ["ip", "netns", "exec", ns, *cmd]

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for n in reversed(self.made):
            subprocess.run(["ip", "netns", "del", n], capture_output=True, timeout=30)
            shutil.rmtree(os.path.join("/etc/netns", n), ignore_errors=True)
        self.made = []


class Device(sync.Device):
    """One kivo-desktop with folders of its own, started in the namespace `ns`."""

    def __init__(self, label, root, lab, ns, prefs, env=None):
        self.label = label
        self.home = os.path.join(root, label)
        self.env = {"XDG_DATA_HOME": os.path.join(self.home, "data"),
                    "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
                    "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
                    "XDG_DOCUMENTS_DIR": os.path.join(self.home, "documents"),
                    "KIVO_REALM_PUBLIC_HOST": lab.public, "KIVO_REALM_PUBLIC_TOKEN": TOKEN,
                    "SSL_CERT_FILE": lab.ca, "GSETTINGS_BACKEND": "keyfile"}
        self.env.update(env or {})
        data = os.path.join(self.env["XDG_DATA_HOME"], sh.APP_ID)
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "shared_preferences.json"), "w") as f:
            json.dump(dict({"welcomeShown": True, "enableDebugLog": True}, **prefs), f)
        self.data = data
        self.kivo = sh.Kivo(env=self.env, wrap=lab.inside(ns))
        self.pid = None
        self.frame = sh.wait_for(label + "'s frame", self.find_frame, timeout=60)
        self.win = sh.wait_for(label + "'s window", self.find_window)
        sh.wait_for(label + "'s root view",
                    lambda: [a for a in sh.walk(self.frame) if a.name == "corvane-root"])

    def find_frame(self):
        # Started through `ip netns exec`, the program is a child of the wrapper's process (the
        # wrapper execs it, so the process is the same; its id is the Popen's).
        self.pid = self.kivo.proc.pid
        return sync.Device.find_frame(self)

    def labels(self, root=None):
        return [a.name for a in sh.walk(root or self.frame)
                if a.getRole() == pyatspi.ROLE_LABEL and sh.showing(a) and a.name]

    def open_page(self):
        """The "File transfer" page through the logo's quick actions."""
        self.raise_()
        for attempt in range(5):
            logo = sh.wait_for("the quick actions", lambda: self.shows("quick-actions"))[0]
            box = logo.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            sh.out("xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
                   str(box.y + box.height // 2), "click", "1")
            try:
                entry = sh.wait_for("the quick actions menu",
                                    lambda: self.anywhere("quick-file-transfer"), timeout=10)
                entry[0].queryAction().doAction(0)
                break
            except sh.Timeout:
                if attempt == 4:
                    raise
        sh.wait_for(self.label + "'s file transfer page",
                    lambda: self.shows("ft-receive-toggle"))

    def text_of(self, name):
        found = self.shows(name)
        return (found[0].description or found[0].name) if found else ""


def send(b, share, path):
    """On B: the page, the Send pane, `share` typed, `path` picked in the chooser, "Send"."""
    b.open_page()
    b.click("ft-pane-send")
    sh.wait_for("B's send pane", lambda: b.shows("ft-realm-address"))
    b.set_text(b.frame, "ft-realm-address", share)
    b.click("ft-add-file")
    imp.choose_file(imp.dialog("File"), os.path.basename(path))
    sh.wait_for("B's chosen file", lambda: path in b.labels())
    b.click("ft-send")


def sender(root, lab):
    """Device B and its session bus. One program per session bus: B on a bus of its own (without
    a Secret Service, so its secrets go to the 0600 file), both reached through the one
    accessibility bus."""
    address, bus = sync.private_bus(root)
    b = Device("b", root, lab, lab.hb, {}, {"DBUS_SESSION_BUS_ADDRESS": address,
                                            "AT_SPI_BUS_ADDRESS": sync.a11y_address()})
    return b, bus


def outbox_file(root):
    """A file of SIZE random bytes in B's outbox, and its sha256."""
    outbox = os.path.join(root, "b-outbox")
    os.makedirs(outbox)
    big = os.path.join(outbox, "big.bin")
    with open(big, "wb") as f:
        for _ in range(SIZE // (1 << 20)):
            f.write(os.urandom(1 << 20))
        f.write(os.urandom(SIZE % (1 << 20)))
    return big, sha256(big)


def offer_in_chooser(device, path):
    """`path` among the recent files of `device`'s file chooser, where the sender picks it."""
    saved_env = os.environ.get("XDG_DATA_HOME")
    os.environ["XDG_DATA_HOME"] = device.env["XDG_DATA_HOME"]
    imp.recently_used(path)
    if saved_env is None:
        del os.environ["XDG_DATA_HOME"]
    else:
        os.environ["XDG_DATA_HOME"] = saved_env


def start_receiving(device):
    """Opens the page on `device` and starts receiving; its share address once it waits."""
    device.open_page()
    device.click("ft-receive-toggle")
    share = sh.wait_for("%s's share address" % device.label, lambda: [
        t for t in device.labels() if t.startswith("hysteria2+realm://")], timeout=90)[0]
    sh.wait_for("%s waiting" % device.label, lambda: "Waiting for sender…" in device.labels(),
                timeout=90)
    return share


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def secure_value(device, key):
    """The value under `key` in the device's secure storage: the Secret Service's on the test's
    bus (A's), else its 0600 file."""
    return page.secure_value(key, device.env["XDG_CONFIG_HOME"],
                             keyring="DBUS_SESSION_BUS_ADDRESS" not in device.env)


def grep_home(device, needle):
    """The files under the device's home, other than its secure storage, that hold `needle`."""
    found = []
    for folder, _, files in os.walk(device.home):
        for name in files:
            if name == "secure_storage.json":
                continue
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if needle.encode() in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


def file_transfer():
    if os.geteuid() != 0:
        print("      skipped: the namespaces need root")
        return
    for tool in ("ip", "nft", "tc", "openssl", "curl", "xdotool"):
        if shutil.which(tool) is None:
            print("      skipped: %s is missing" % tool)
            return
    root = tempfile.mkdtemp(prefix="kivo_ft_lab_")
    os.chmod(root, 0o755)
    lab = None
    a = b = None
    bus = None
    try:
        lab = Lab(root)
        lab.start_peers()
        save = os.path.join(root, "a-saves")
        a = Device("a", root, lab, lab.ha, {"fileTransferSaveDir": save})
        b, bus = sender(root, lab)
        # The file B sends, listed among B's recently used files, where the chooser opens.
        big, want = outbox_file(root)
        offer_in_chooser(b, big)

        # A receives.
        share = start_receiving(a)
        check(True, "A's \"Start receiving\" gives \"Waiting for sender…\" with a share address")
        check(("@%s/ft" % lab.public) in share,
              "the share address names the rendezvous stand-in (%s)" % share[:60])
        a.shot("file-transfer-lab-a-waiting.png")

        # B sends.
        send(b, share, big)
        b.click("ft-minimize")
        sh.wait_for("B's page to go", lambda: not b.shows("file-transfer-page"))

        seen = []

        def progress():
            # The card is one button; its description holds the texts it shows.
            bars = b.shows("ft-mini-open")
            if not bars:
                seen.append(None)
                return None
            texts = bars[0].description.split("\n")
            seen.append(texts)
            if "Transferring…" in texts and any(" / 95.4 MB" in t for t in texts):
                return texts
            return None
        try:
            texts = sh.wait_for("B's mini bar with progress", progress, timeout=120,
                                interval=0.2)
        except sh.Timeout:
            print("      B's mini bar: %s, seen %s" % (
                [m.description for m in b.anywhere("ft-mini-open")], seen[:3] + seen[-3:]))
            b.open_page()
            b.click("ft-pane-send")
            time.sleep(1)
            try:
                state = lab.rendezvous_state()
                state = {k: state.get(k) for k in ("counts", "realms", "streams")}
            except Exception as e:  # the diagnosis goes on without it
                state = str(e)
            print("      B shows %s\n      the rendezvous: %s" % (b.labels(), state), flush=True)
            raise
        check(True, "B's mini bar shows the transfer's progress (%s)" % texts)
        b.shot("file-transfer-lab-b-mini-bar.png")

        target = os.path.join(save, "big.bin")
        sh.wait_for("A completed", lambda: "Completed" in a.labels(), timeout=240, interval=0.5)
        shown = a.labels()
        check(("Saved to " + target) in shown, "A shows \"Saved to %s\" (%s)" % (target, shown))
        check(os.path.isfile(target) and sha256(target) == want,
              "the received file in A's save folder has the sent file's sha256")
        a.shot("file-transfer-lab-a-completed.png")

        # A second transfer, stopped on A while it runs.
        # The page's own state (the address, the file) ended when it closed: both again.
        send(b, share, big)
        try:
            sh.wait_for("A transferring again", lambda: "Transferring…" in a.labels(),
                        timeout=120, interval=0.2)
        except sh.Timeout:
            try:
                state = lab.rendezvous_state()
                state = {k: state.get(k) for k in ("counts", "realms", "streams", "answers")}
            except Exception as e:  # the diagnosis goes on without it
                state = str(e)
            print("      A shows %s\n      B shows %s\n      the rendezvous: %s" % (
                a.labels(), b.labels(), state), flush=True)
            for d in (a, b):
                print("      %s's realm lines:\n%s" % (d.label, "\n".join(
                    l for l in d.logs().splitlines() if "realm" in l.lower()
                    or "punch" in l.lower())[-6000:]), flush=True)
            raise
        a.click("ft-receive-toggle")
        sh.wait_for("A cancelled", lambda: "Cancelled" in a.labels(), timeout=60)
        check(True, "\"Stop receiving\" during a transfer gives \"Cancelled\" on A")
        sh.wait_for("B failed", lambda: "Failed" in b.labels(), timeout=120, interval=0.5)
        check(True, "the sender B shows \"Failed\"")
        b.shot("file-transfer-lab-b-failed.png")
        left = sorted(os.listdir(save))
        check(left == ["big.bin"], "only the first file is in A's save folder (%s)" % left)

        # No receiving password in the clear.
        auth = secure_value(a, "fileTransferAuth")
        check(bool(auth), "A's receiving password is in its secure storage")
        a.stop()
        b.stop()
        if auth:
            found = grep_home(a, auth) + grep_home(b, auth)
            check(not found, "the password is in no other file of either home (%s)" % found)
            check(auth not in a.output() and auth not in b.output(),
                  "the password is in neither program's output")
    finally:
        for d in (a, b):
            if d is not None:
                d.stop()
                if check is not None and d.kivo.proc.returncode not in (0, None, -15):
                    print("      %s's output:\n%s" % (d.label, d.output()[-3000:]), flush=True)
        if bus is not None:
            bus.terminate()
            bus.wait(timeout=10)
        if lab is not None:
            lab.close()
        shutil.rmtree(root, ignore_errors=True)
