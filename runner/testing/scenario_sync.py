"""The scenario "sync-two-devices" of scenario.py: two kivo-desktop programs of one account, each
with folders of its own, against the test backend (tests/peers/fake_backend.py, HTTPS with a test
authority of its own), through AT-SPI:

- device B stores its secrets in gnome-keyring on the test's session bus; device A has a session
  bus of its own without a Secret Service, so its secrets go to the 0600 file, with the warning;
  both are reached through the one accessibility bus;
- both sign in by password through the e-mail form, turn "Node/Subscription" on and save the same
  sync password: a node imported on A appears on B after B's "Sync";
- with "Server/Key" on, a server added on A (against an sshd on loopback that only shows its host
  key) travels with its credential record: B's row has the same storage key, and `secret-tool
  lookup` on B finds the record, without `sshKeyPath`;
- with B's password changed, B logs "Failed to sync" and keeps its data;
- a cloud backup uploaded on A with a backup password is a container (32 bytes of salt and IV,
  then AES-256-CBC that decrypts to an SQLite file), not SQLite; restored on B with another
  backup password it fails and leaves B's database files as they were, byte for byte; with the
  same password B gets A's nodes; "Delete database in cloud" removes the object from the bucket;
- a device of the account that published its realm URL sealed under a password is imported on B
  through "Add", "Realm device": a wrong password shows "Wrong password" and adds no node, the
  right one adds one node named after the device;
- no password or token appears in either database, preferences file or log.

Pictures of the account page (both views) and of "Sync & Backup" at 599, 600, 1280 and 1600.

scenario.py calls `configure` with its `check`, then `sync_two_devices()`, under its window
manager. It uses the shell scenario's waits and screenshots.
"""

import base64
import hashlib
import hmac
import json
import os
import shutil
import sqlite3
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pyatspi

import scenario_import as imp
import scenario_shell as sh
from scenario_connect import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
FAKE = os.path.join(SOURCE, "tests", "peers", "fake_backend.py")
WEB_FAKE = os.path.join(SOURCE, "tests", "peers", "web_fake.py")
EMAIL = "a@example.com"
PASSWORD = "correct horse"
SYNC_PASSWORD = "sync-words-1"
OTHER_PASSWORD = "another-set-of-words"
BACKUP_PASSWORD = "backup-words-1"
WRONG_BACKUP_PASSWORD = "not-the-backup-words"
SERVER_PASSWORD = "server-login-words"
DECRYPT_FAILED = "Failed to decrypt backup. Please check your password."
# A realm device of the account, as its owner published it: the address sealed under a password
# shared by other means.
REALM_DEVICE_ID = "6d1f9a6e-realm-home-desk"
REALM_DEVICE = "Home desk"
REALM_URL = "hysteria2+realm://rv-token-1@127.0.0.1:9/homedesk?auth=realm-node-auth&insecure=1"
REALM_PASSWORD = "shared-realm-words"
WRONG_REALM_PASSWORD = "not-the-realm-words"
SQLITE_HEADER = b"SQLite format 3\0"
NODE_A = "vless://6ba85179-d6ea-4e2b-b6b9-5ae2b0f3c2a1@127.0.0.1:9?encryption=none&security=none&type=tcp#synced-a"
NODE_B = "vless://6ba85179-d6ea-4e2b-b6b9-5ae2b0f3c2a1@127.0.0.1:9?encryption=none&security=none&type=tcp#synced-b"

SECURE_FILE = "secure_storage.json"
check = None


def configure(check_fn):
    global check
    check = check_fn
    imp.configure(sh.SHOTS, check_fn)


class Backend:
    """The test backend with one account, on loopback."""

    def __init__(self, root):
        self.dir = os.path.join(root, "backend")
        os.makedirs(self.dir)
        subprocess.run(["/usr/bin/python3", WEB_FAKE, "--make-ca", self.dir], check=True,
                       timeout=sh.WAIT)
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKE, "--port-file", port_file, "--cert",
             os.path.join(self.dir, "leaf.pem"), "--key", os.path.join(self.dir, "leaf.key"),
             "--account", EMAIL + ":" + PASSWORD, "--otp-file", os.path.join(self.dir, "otp")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sh.wait_for("the backend's port", lambda: os.path.exists(port_file))
        with open(port_file) as f:
            self.url = "https://127.0.0.1:%d" % int(f.read())
        self.ca = os.path.join(self.dir, "ca.pem")

    def state(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen(self.url + "/debug/state", context=ctx, timeout=10) as r:
            return json.loads(r.read())

    def object(self, key):
        """The bytes of the bucket's object `key` ("U/NAME") as the backend holds them."""
        ctx = ssl.create_default_context(cafile=self.ca)
        url = self.url + "/debug/object/" + urllib.parse.quote(key)
        with urllib.request.urlopen(url, context=ctx, timeout=10) as r:
            return r.read()

    def _post(self, path, body, token=None):
        ctx = ssl.create_default_context(cafile=self.ca)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                     headers=headers, method="POST")
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            text = r.read()
        return json.loads(text) if text else None

    def publish_realm_device(self, device_id, name, realm_url):
        """Registers a device of the account with its realm URL, as that device's own sign-in
        would."""
        token = self._post("/auth/v1/token?grant_type=password",
                           {"email": EMAIL, "password": PASSWORD})["access_token"]
        self._post("/functions/v1/insert-deviceIdToken",
                   {"deviceId": device_id, "fcmToken": None, "name": name, "realmUrl": realm_url},
                   token)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=sh.WAIT)


def seal_realm_url(url, password):
    """`url` as a device publishes it under `password`: "kvrealm1:" and the Base64 of the
    password container (salt, IV, AES-256-CBC under the HMAC chain), sealed by the openssl
    program."""
    salt, iv = os.urandom(16), os.urandom(16)
    key = password.encode()
    for _ in range(10000):
        key = hmac.new(salt, key, hashlib.sha256).digest()
    done = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
                          input=url.encode(), capture_output=True, timeout=sh.WAIT, check=True)
    return "kvrealm1:" + base64.b64encode(salt + iv + done.stdout).decode()


def open_container(data, password):
    """The plaintext of the desktop's password container (salt, IV, AES-256-CBC under a chain of
    10,000 HMAC-SHA-256 keyed by the salt), decrypted by the openssl program; None when it does
    not decrypt."""
    salt, iv = data[:16], data[16:32]
    key = password.encode()
    for _ in range(10000):
        key = hmac.new(salt, key, hashlib.sha256).digest()
    done = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv",
                           iv.hex()], input=data[32:], capture_output=True, timeout=sh.WAIT)
    return done.stdout if done.returncode == 0 else None


def start_sshd(root):
    """sshd on a free loopback port with a fresh host key, letting nobody in: adding a server
    needs only the key it presents. Its process and port, or None where sshd or root is
    missing."""
    if not os.access("/usr/sbin/sshd", os.X_OK) or os.geteuid() != 0:
        return None
    folder = os.path.join(root, "sshd")
    os.makedirs(folder)
    key = os.path.join(folder, "host_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True,
                   timeout=sh.WAIT)
    port = free_port()
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as f:
        f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile none\nUsePAM no\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "AllowUsers kivo-sync-nobody\n" % (port, key))
    log = os.path.join(folder, "sshd.log")
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                            stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    sh.wait_for("sshd listening", lambda: b"Server listening" in open(log, "rb").read())
    return proc, port


def database_bytes(device):
    """The bytes of the device's database and its write-ahead log."""
    found = {}
    for suffix in ("", "-wal"):
        path = os.path.join(device.data, "quarl_database.sqlite" + suffix)
        if os.path.exists(path):
            with open(path, "rb") as f:
                found[suffix] = f.read()
    return found


def placed(root, name):
    """The visible objects named `name` under `root`, scrolled into view or not."""
    return [a for a in sh.walk(root) if a.name == name and
            a.getState().contains(pyatspi.STATE_VISIBLE) and
            not a.getState().contains(pyatspi.STATE_DEFUNCT)]


def server_rows(device):
    path = os.path.join(device.data, "quarl_database.sqlite")
    try:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
        try:
            return db.execute("SELECT name, address, storage_key FROM ssh_servers").fetchall()
        finally:
            db.close()
    except sqlite3.Error:
        return []


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def private_bus(root):
    """A session bus of its own, which starts no service (so no Secret Service either): its
    address and its daemon."""
    folder = os.path.join(root, "bus")
    os.makedirs(folder)
    config = os.path.join(folder, "session.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG % folder)
    proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                             "--print-address=1"], stdout=subprocess.PIPE, text=True)
    address = proc.stdout.readline().strip()
    return address, proc


def a11y_address():
    text = sh.out("dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply=literal",
                  "/org/a11y/bus", "org.a11y.Bus.GetAddress")
    return text.strip()


def start_keyring(root):
    """gnome-keyring's Secret Service on the test's session bus, its login collection unlocked."""
    env = dict(os.environ, HOME=os.path.join(root, "keyring"),
               XDG_DATA_HOME=os.path.join(root, "keyring", "data"))
    os.makedirs(env["XDG_DATA_HOME"])

    def default_alias():
        reply = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.secrets",
             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
             "string:default"], capture_output=True, text=True, timeout=10)
        return reply.stdout.strip() if reply.returncode == 0 else ""

    # Now and then the daemon given the password loses its bus name to one the bus started for
    # the first search, which has no login collection (and the desktop would then keep its
    # secrets in the file): that one is replaced by a new daemon with the password.
    for attempt in range(4):
        command = ["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"]
        if attempt:
            command.insert(1, "--replace")
        subprocess.run(command, input=b"lab", env=env, stdout=subprocess.DEVNULL,
                       timeout=sh.WAIT)
        sh.wait_for("gnome-keyring", lambda: subprocess.run(
            ["secret-tool", "search", "--all", "nothing", "nothing"], capture_output=True,
            timeout=10).returncode == 0)
        try:
            sh.wait_for("gnome-keyring's login collection",
                        lambda: default_alias() not in ("", "/"), timeout=2)
            return
        except sh.Timeout:
            continue
    raise sh.Timeout("gnome-keyring made no login collection")


def install_browser(env, log):
    """The desktop's handler of https addresses for this device: a script that writes down the
    address it was given, as the person's browser would open it."""
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    script = os.path.join(apps, "fake-browser.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % log)
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/https;\nNoDisplay=true\n" % script)
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def location_of(url, ca):
    """Where the backend's page sends the browser."""
    opener = urllib.request.build_opener(
        NoRedirect, urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=ca)))
    try:
        opener.open(url, timeout=10)
    except urllib.error.HTTPError as e:
        return e.headers.get("Location")
    return None


class Device:
    """One kivo-desktop with folders of its own."""

    def __init__(self, label, root, backend, env):
        self.label = label
        self.home = os.path.join(root, label)
        self.env = {"XDG_DATA_HOME": os.path.join(self.home, "data"),
                    "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
                    "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
                    "XDG_DOCUMENTS_DIR": os.path.join(self.home, "documents"),
                    "KIVO_BACKEND_URL": backend.url, "SSL_CERT_FILE": backend.ca}
        self.env.update(env)
        data = os.path.join(self.env["XDG_DATA_HOME"], sh.APP_ID)
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "shared_preferences.json"), "w") as f:
            json.dump({"welcomeShown": True, "enableDebugLog": True}, f)
        self.data = data
        self.browser_log = os.path.join(self.home, "browser.log")
        install_browser(self.env, self.browser_log)
        self.kivo = sh.Kivo(env=self.env)
        self.pid = self.kivo.proc.pid
        self.frame = sh.wait_for(label + "'s frame", self.find_frame, timeout=60)
        self.win = sh.wait_for(label + "'s window", self.find_window)
        sh.wait_for(label + "'s root view",
                    lambda: [a for a in sh.walk(self.frame) if a.name == "corvane-root"])

    def find_frame(self):
        for app in pyatspi.Registry.getDesktop(0):
            if app is None:
                continue
            try:
                if app.get_process_id() != self.pid:
                    continue
                for child in app:
                    if child is not None and child.name == "kivo" and \
                            child.getRole() == pyatspi.ROLE_FRAME:
                        return child
            except Exception:
                continue
        return None

    def dialogs(self, name):
        found = []
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is None or app.get_process_id() != self.pid:
                    continue
                for child in app:
                    if child is not None and child.name == name and sh.showing(child):
                        found.append(child)
            except Exception:
                continue
        return found

    def find_window(self):
        ids = sh.out("xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.pid), "--name",
                     "^kivo$").split()
        return int(ids[0]) if ids else None

    def raise_(self):
        sh.out("xdotool", "windowactivate", "--sync", str(self.win))
        sh.out("xdotool", "windowraise", str(self.win))

    def root(self):
        roots = [a for a in sh.walk(self.frame) if a.name == "corvane-root"]
        return roots[0] if roots else None

    def resize(self, width, height=720):
        self.raise_()

        def size():
            ext = self.root().queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return ext.width, ext.height
        w, h = size()
        info = sh.xwininfo(self.win)
        extra_w, extra_h = int(info["Width"]) - w, int(info["Height"]) - h

        sh.out("xdotool", "windowsize", str(self.win), str(width + extra_w), str(height + extra_h))

        def reached():
            return size() == (width, height)
        try:
            sh.wait_for("%s at %dx%d" % (self.label, width, height), reached, interval=0.2)
        except sh.Timeout:
            print("%s: the root view is %s, the X window %s" % (
                self.label, size(), sh.xwininfo(self.win).get("Width")), flush=True)
            raise

    def wide(self):
        """At least 1280 wide, for the two-pane settings (a narrower window widens; a wider one
        stays)."""
        ext = self.root().queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if ext.width < 1280:
            self.resize(1280)

    def shot(self, name):
        self.raise_()
        time.sleep(0.5)  # the raise and the last redraw reach the screen
        sh.shot(name)

    def click(self, name):
        sh.click(self.frame, name)

    def go(self, destination):
        """The navigation entry of `destination` in the rail or, on the widest windows, the
        drawer."""
        def entry():
            return self.shows("rail-" + destination) or self.shows("bottom-" + destination) or \
                self.shows("drawer-" + destination)
        # A page of its own on a narrow window covers the navigation: back out of it first.
        for _ in range(4):
            if entry():
                break
            back = self.shows("sync-back") or self.shows("app-bar-back")
            if back:
                back[0].queryAction().doAction(0)
            time.sleep(0.5)
        sh.wait_for(destination, entry)[0].queryAction().doAction(0)

    def shows(self, name):
        return sh.named(self.frame, name)

    def placed(self, name):
        """The visible objects named `name` in the window, below the fold or not (a control
        scrolled out of a page's view is visible but not showing)."""
        try:
            return placed(self.frame, name)
        except Exception:  # a control going away while walked
            return []

    def press(self, name):
        """Presses the control `name`, which may be below the fold."""
        sh.wait_for(name, lambda: self.placed(name))[-1].queryAction().doAction(0)

    def anywhere(self, name):
        """The showing objects named `name` in any window of this program (dialogs included)."""
        found = []
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is None or app.get_process_id() != self.pid:
                    continue
                for win in app:
                    if win is not None:
                        found.extend(sh.named(win, name))
            except Exception:  # a window going away while walked
                continue
        return found

    def labels(self):
        return [a.name for a in sh.walk(self.frame)
                if a.getRole() == pyatspi.ROLE_LABEL and sh.showing(a)]

    def set_text(self, root, name, text, find=sh.named):
        def typed():
            fields = find(root, name)
            if not fields:
                return False
            t = fields[-1].queryText()
            shown = t.getText(0, t.characterCount)
            # A password field reads back as its hidden characters.
            hidden = fields[-1].getRole() == pyatspi.ROLE_PASSWORD_TEXT
            if shown == text or (hidden and t.characterCount == len(text) and shown):
                return True
            fields[-1].queryEditableText().setTextContents(text)
            return False
        sh.wait_for("%s to hold the text" % name, typed, interval=0.3)

    def switch_on(self, name):
        def on():
            switches = sh.named(self.frame, name)
            if not switches:
                return False
            if switches[-1].getState().contains(pyatspi.STATE_CHECKED):
                return True
            act = switches[-1].queryAction()
            act.doAction(0)
            return False
        sh.wait_for("%s to be on" % name, on, interval=0.5)

    def db_count(self, sql):
        path = os.path.join(self.data, "quarl_database.sqlite")
        try:
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
            try:
                return db.execute(sql).fetchone()[0]
            finally:
                db.close()
        except sqlite3.Error:
            return None

    def output(self):
        return self.kivo.output()

    def logs(self):
        """The program's output and every log file in its folders."""
        text = self.output()
        for folder, _, files in os.walk(self.home):
            for name in files:
                if name.endswith(".log") or "log" in os.path.basename(folder):
                    try:
                        with open(os.path.join(folder, name), errors="replace") as f:
                            text += f.read()
                    except OSError:
                        pass
        return text

    def stop(self):
        self.kivo.stop()

    # --- the screens ---

    def open_account(self):
        self.go("node")
        sh.wait_for("the node page", lambda: self.shows("node-add"))
        self.wide()
        self.go("setting")
        self.click("setting-account")
        sh.wait_for("the account page", lambda: self.shows("setting-pane-account"))

    def sign_in(self):
        self.open_account()
        self.click("sign-in-email")
        form = sh.wait_for("the e-mail form", lambda: self.dialogs("email-auth-dialog"))[0]
        sh.click(form, "email-toggle-mode")
        try:
            sh.wait_for("the password field", lambda: sh.named(form, "email-password"))
        except sh.Timeout:
            print("the form holds: %s" % [(x.name, x.getRoleName(), sh.showing(x))
                                          for x in sh.walk(form)], flush=True)
            raise
        self.set_text(form, "email-address", EMAIL)
        self.set_text(form, "email-password", PASSWORD)
        sh.click(form, "email-login")
        sh.wait_for("the signed-in account page", lambda: self.shows("account-logout"),
                    timeout=60)

    def open_sync(self, width=1280):
        """"Sync & Backup" at `width`: the general page is opened at 1280 (from another screen,
        so that no page is left open in the settings pane), then the window takes its width and
        the page its entry."""
        self.go("node")
        sh.wait_for("the node page", lambda: self.shows("node-add"))
        if width == 1280:
            self.wide()
        else:
            self.resize(1280)
        self.go("setting")
        self.click("setting-general")
        sh.wait_for("the general page", lambda: self.shows("general-sync-backup"))
        if width != 1280:
            self.resize(width)
        self.click("general-sync-backup")
        sh.wait_for("Sync & Backup", lambda: self.shows("sync-node-sub"))

    def turn_on_sync(self, password):
        self.open_sync()
        self.switch_on("sync-node-sub")
        self.switch_on("sync-server")
        self.set_text(self.frame, "sync-password", password)
        self.click("sync-save")

    def import_clipboard(self, link):
        self.raise_()
        imp.clipboard(link.encode())
        self.go("node")
        sh.wait_for("the node page", lambda: self.shows("node-add"))
        self.click("node-add")
        entry = sh.wait_for("the add menu", lambda: [
            a for app in pyatspi.Registry.getDesktop(0) if app is not None
            and app.get_process_id() == self.pid for f in app for a in sh.walk(f)
            if a.name == "node-add-clipboard" and sh.showing(a)])
        entry[0].queryAction().doAction(0)
        picker = sh.wait_for("Add to Group", lambda: self.dialogs("Add to Group"))[0]
        imp.dismiss(picker)

    def import_realm_device(self, password, shots=False, device=REALM_DEVICE):
        """"Add" then "Realm device" on the node page: the one device offered (named `device`) is
        added, asking for its password; with `shots`, pictures of both dialogs over the
        window."""
        self.raise_()
        self.go("node")
        sh.wait_for("the node page", lambda: self.shows("node-add"))
        self.click("node-add")
        entry = sh.wait_for("the add menu", lambda: [
            a for a in self.anywhere("node-add-realm-device")
            if a.getState().contains(pyatspi.STATE_SENSITIVE)])
        entry[0].queryAction().doAction(0)
        picker = sh.wait_for("Add Realm Outbound",
                             lambda: self.dialogs("Add Realm Outbound"))[0]
        chosen = sh.wait_for("the device picker",
                             lambda: sh.named(picker, "realm-device-picker"))[0]
        check(chosen.description == device,
              "\"Add Realm Outbound\" offers \"%s\" (%s)" % (device, chosen.description))
        if shots:
            self.shot("realm-device-picker.png")
        sh.click(picker, "realm-device-add")
        form = sh.wait_for("Decryption password", lambda: self.dialogs("Decryption password"))[0]
        labels = [a.name for a in sh.walk(form) if a.getRole() == pyatspi.ROLE_LABEL]
        check("Enter the password shared by the device owner to decrypt its Realm URL." in labels,
              "the password dialog says whose password it asks for")
        self.set_text(form, "string-form-field", password)
        if shots:
            self.shot("realm-device-password.png")
        sh.click(form, "string-form-confirm")

    def add_server(self, port):
        """"Add Server" by password against the sshd at `port`, its host key accepted."""
        self.go("server")
        self.click("server-add")
        for name, text in (("server-name", "synced-server"), ("server-address", "127.0.0.1"),
                           ("server-port", str(port)), ("server-user", "kivo-sync-nobody"),
                           ("server-password", SERVER_PASSWORD)):
            field = sh.wait_for(name, lambda: self.anywhere(name))[-1]
            field.queryEditableText().setTextContents(text)
        sh.wait_for("Save", lambda: self.anywhere("dialog-save"))[-1].queryAction().doAction(0)
        sh.wait_for("the host key question", lambda: self.anywhere("host-key-accept"),
                    timeout=60)[-1].queryAction().doAction(0)


def nodes(device):
    return device.db_count("SELECT count(*) FROM outbound_handlers") or 0


def secrets_absent(devices, secrets):
    """No secret in a database file, a preferences file or a log of either device."""
    hits = []
    for d in devices:
        for folder, _, files in os.walk(d.home):
            for name in files:
                path = os.path.join(folder, name)
                # The 0600 file of the device without a Secret Service is where secrets belong.
                if name == SECURE_FILE:
                    continue
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                for secret in secrets:
                    if secret.encode() in data:
                        hits.append("%s in %s" % (secret[:4] + "...", path))
        for secret in secrets:
            if secret in d.output():
                hits.append("%s in the output of %s" % (secret[:4] + "...", d.label))
    return hits


def realm_nodes(device):
    """B's nodes named after the realm device (the name is inside each row's configuration)."""
    return device.db_count("SELECT count(*) FROM outbound_handlers WHERE "
                           "instr(config, CAST('%s' AS BLOB)) > 0" % REALM_DEVICE) or 0


def realm_device_import(backend, b):
    """"Realm device" on B: a device of the account that published its realm URL sealed under a
    password. A wrong password shows "Wrong password" and adds nothing; the right one adds one
    node named after the device.

    The device here is published by the test in the account's list. A's realm server publishes
    its own realm URL the same way once it is enabled (its settings' "Save"): then the step
    imports A's row instead, connects B through the node, and A's status shows the peer."""
    backend.publish_realm_device(REALM_DEVICE_ID, REALM_DEVICE,
                                 seal_realm_url(REALM_URL, REALM_PASSWORD))
    before = nodes(b)
    b.import_realm_device(WRONG_REALM_PASSWORD)
    told = sh.wait_for("\"Wrong password\" on B", lambda: "Wrong password" in b.labels(),
                       timeout=30)
    check(bool(told), "a wrong realm password shows \"Wrong password\"")
    check(nodes(b) == before, "and adds no node (%d, %d before)" % (nodes(b), before))
    b.import_realm_device(REALM_PASSWORD, shots=True)
    added = sh.wait_for("the realm node on B", lambda: realm_nodes(b) == 1, timeout=30)
    check(bool(added) and nodes(b) == before + 1,
          "with the right password \"Realm device\" adds one node named \"%s\"" % REALM_DEVICE)
    said = sh.wait_for("the note", lambda: ("Added " + REALM_DEVICE) in b.labels(), timeout=30)
    check(bool(said), "and says \"Added %s\"" % REALM_DEVICE)


def sync_two_devices():
    root = tempfile.mkdtemp(prefix="kivo_sync_")
    backend = bus = sshd = None
    devices = []
    try:
        backend = Backend(root)
        start_keyring(root)
        address, bus = private_bus(root)
        a11y = a11y_address()
        check(bool(a11y), "the accessibility bus answers its address")
        # A: its own session bus without a Secret Service; both on the one accessibility bus.
        a = Device("a", root, backend, {"DBUS_SESSION_BUS_ADDRESS": address,
                                        "AT_SPI_BUS_ADDRESS": a11y})
        devices.append(a)
        b = Device("b", root, backend, {})
        devices.append(b)
        sh.out("xdotool", "windowmove", str(a.win), "0", "0")
        sh.out("xdotool", "windowmove", str(b.win), "200", "100")

        # The account page signed out, at the four widths.
        # The pictures at 1600 are taken last, with the browser sign-in.
        a.open_account()
        for width in (599, 600, 1280):
            a.resize(width)
            sh.wait_for("the sign-in page", lambda: a.shows("sign-in-email"))
            a.shot("sync-account-signed-out-%d.png" % width)
        for d in (a, b):
            d.sign_in()
        check(True, "both devices sign in by password through the e-mail form")
        a.open_account()
        for width in (599, 600, 1280):
            a.resize(width)
            sh.wait_for("the signed-in page", lambda: a.shows("account-logout"))
            a.shot("sync-account-signed-in-%d.png" % width)
        secure = os.path.join(a.env["XDG_CONFIG_HOME"], "kivo", SECURE_FILE)
        check(os.path.exists(secure) and (os.stat(secure).st_mode & 0o777) == 0o600,
              "A without a Secret Service keeps its session in the 0600 file %s" % secure)
        check("No Secret Service is usable" in a.logs(), "A logs the warning")
        tokens = []
        try:
            with open(secure) as f:
                session = json.loads(json.load(f)["backend.session"])
            tokens.append(session["access_token"])
        except (OSError, ValueError, KeyError, TypeError) as e:
            check(False, "A's session in its file has an access token (%s)" % e)
        found = subprocess.run(["secret-tool", "lookup", "key", "backend.session"],
                               capture_output=True, text=True, timeout=10).stdout
        check(bool(found) and not os.path.exists(
            os.path.join(b.env["XDG_CONFIG_HOME"], "kivo", SECURE_FILE)),
            "B keeps its session in gnome-keyring, not in a file")

        for d in (a, b):
            d.turn_on_sync(SYNC_PASSWORD)
        sh.wait_for("two registered devices",
                    lambda: len(backend.state()["device_id_tokens"]) == 2, timeout=60)
        check(True, "both devices register at the backend")
        # The widest last.
        for width in (599, 600, 1280, 1600):
            a.open_sync(width)
            shown = a.root().queryComponent().getExtents(pyatspi.DESKTOP_COORDS).width
            # In the two-pane settings the list's half is as wide as the page's: a row of the page
            # that cannot wrap would widen the window.
            check(shown == width, "with Sync & Backup open the window asked for %d is %d wide"
                  % (width, shown))
            a.shot("sync-backup-page-%d.png" % width)

        # A node imported on A reaches B with B's "Sync".
        a.import_clipboard(NODE_A)
        sh.wait_for("A's node", lambda: nodes(a) == 1)
        sh.wait_for("A's batch at the backend",
                    lambda: len(backend.state()["sync_operations"]) >= 1, timeout=30)
        b.open_sync()
        b.click("sync-now")
        got = sh.wait_for("A's node on B", lambda: nodes(b) == 1, timeout=60)
        check(bool(got), "a node imported on A appears on B after B's \"Sync\"")

        # A server and its credential record travel with "Server/Key" on.
        sshd = start_sshd(root)
        if sshd is None:
            print("      skipped the server: sshd or root is missing", flush=True)
        else:
            queued = len(backend.state()["sync_operations"])
            a.add_server(sshd[1])
            added = sh.wait_for("A's server", lambda: server_rows(a), timeout=60)
            storage_key = added[0][2]
            sh.wait_for("A's server batch at the backend",
                        lambda: len(backend.state()["sync_operations"]) > queued, timeout=30)
            b.open_sync()
            b.click("sync-now")
            got = sh.wait_for("A's server on B", lambda: server_rows(b), timeout=60)
            check(got == added, "the server added on A is on B, its storage key the same (%s)"
                  % got)
            found = subprocess.run(["secret-tool", "lookup", "key", storage_key],
                                   capture_output=True, text=True, timeout=10).stdout
            try:
                record = json.loads(found)
            except ValueError:
                record = {}
            check(record.get("password") == SERVER_PASSWORD and record.get("user") ==
                  "kivo-sync-nobody" and record.get("sshKeyPath") is None and
                  "sshKeyPath" in record,
                  "secret-tool lookup on B finds the credential record, its sshKeyPath null")

        # Different passwords: B cannot read A's batch and keeps its data.
        b.set_text(b.frame, "sync-password", OTHER_PASSWORD)
        b.click("sync-save")
        before = nodes(b)
        a.import_clipboard(NODE_B)
        sh.wait_for("A's second batch at the backend",
                    lambda: len(backend.state()["sync_operations"]) >= 1, timeout=30)
        b.click("sync-now")
        failed = sh.wait_for("B's failure", lambda: "Failed to sync" in b.logs(), timeout=30)
        check(bool(failed), "with another password B logs \"Failed to sync\"")
        check(nodes(a) == 2 and nodes(b) == before, "B keeps its data")

        # The cloud backup: uploaded from A with a backup password, restored on B, then deleted
        # from the bucket.
        a.open_sync()
        a.set_text(a.frame, "backup-password", BACKUP_PASSWORD, find=placed)
        a.press("backup-password-save")
        a.click("backup-upload")
        names = sh.wait_for("the object in the bucket", lambda: backend.state().get("objects"),
                            timeout=60)
        check(True, "\"Upload\" puts the database in the bucket")
        data = backend.object(names[0])
        plain = open_container(data, BACKUP_PASSWORD)
        check(len(data) > 32 and not data.startswith(SQLITE_HEADER) and (len(data) - 32) % 16 == 0
              and bool(plain) and plain.startswith(SQLITE_HEADER),
              "the object is salt and IV and AES-256-CBC of an SQLite file, not SQLite (%d bytes)"
              % len(data))
        b.open_sync()
        b.set_text(b.frame, "backup-password", WRONG_BACKUP_PASSWORD, find=placed)
        b.press("backup-password-save")
        before = database_bytes(b)
        b.press("backup-restore")
        told = sh.wait_for("the decryption failure on B",
                           lambda: DECRYPT_FAILED in b.labels(), timeout=60)
        check(bool(told), "another backup password on B: \"%s\"" % DECRYPT_FAILED)
        check(database_bytes(b) == before, "B's database files are untouched, byte for byte")
        b.set_text(b.frame, "backup-password", BACKUP_PASSWORD, find=placed)
        b.press("backup-password-save")
        b.press("backup-restore")
        got = sh.wait_for("A's nodes on B", lambda: nodes(b) == nodes(a) == 2, timeout=60)
        check(bool(got), "with the same backup password B restores A's backup (both nodes)")
        a.click("backup-delete-cloud")
        gone = sh.wait_for("the object to go", lambda: backend.state().get("objects") == [],
                           timeout=60)
        check(bool(gone), "\"Delete database in cloud\" removes the object from the bucket")

        realm_device_import(backend, b)

        # Browser sign-in on A: the browser gets the backend's page with an S256 challenge, the
        # page sends it to the application's link, which a second launch hands to A.
        a.open_account()
        a.shot("sync-account-signed-in-1600.png")
        a.click("account-logout")
        sh.wait_for("A signed out", lambda: a.shows("sign-in-google"))
        a.shot("sync-account-signed-out-1600.png")
        a.click("sign-in-google")

        def opened():
            try:
                with open(a.browser_log) as f:
                    return f.read().split()
            except OSError:
                return None
        url = sh.wait_for("the browser to open the sign-in page", opened)[-1]
        check(url.startswith(backend.url + "/auth/v1/authorize?provider=google&") and
              "code_challenge_method=s256" in url and "code_challenge=" in url,
              "\"Google\" opens the backend's authorize address with an S256 challenge: " +
              url.split("code_challenge=")[0])
        link = location_of(url, backend.ca)
        check(bool(link) and link.startswith("kivo://login-callback/?code="),
              "the page sends the browser to kivo://login-callback/?code=...")
        full = dict(os.environ)
        full.update(a.env)
        done = subprocess.run([sh.KIVO, link], capture_output=True, text=True, timeout=sh.WAIT,
                              env=full)
        check(done.returncode == 0, "the second launch hands the link on (exit %d)"
              % done.returncode)
        got = sh.wait_for("the provider's user on A",
                          lambda: [x for x in sh.walk(a.frame)
                                   if x.name == "browser@example.com" and sh.showing(x)],
                          timeout=60)
        check(bool(got), "the account page shows the browser's user")
        a.shot("sync-account-browser-user-1600.png")
        a.click("account-delete")
        confirm = sh.wait_for("the confirmation", lambda: a.dialogs("account-delete-dialog"))[0]
        sh.click(confirm, "account-delete-confirm")
        gone = sh.wait_for("the sign-in page after deleting",
                           lambda: a.shows("sign-in-google"), timeout=60)
        check(bool(gone), "\"Delete Account\" then \"Delete\" signs out")

        secrets = [PASSWORD, SYNC_PASSWORD, OTHER_PASSWORD, BACKUP_PASSWORD,
                   WRONG_BACKUP_PASSWORD, SERVER_PASSWORD, REALM_PASSWORD,
                   WRONG_REALM_PASSWORD] + tokens
        hits = secrets_absent(devices, secrets)
        check(not hits, "no password in a database, preferences file or log: %s" % hits)
    except sh.Timeout:
        for d in devices:
            print("--- the last output of %s:\n%s" % (d.label, d.output()[-3000:]), flush=True)
        raise
    finally:
        for d in devices:
            d.stop()
        if sshd is not None:
            sshd[0].terminate()
            sshd[0].wait(timeout=sh.WAIT)
        if bus is not None:
            bus.terminate()
            bus.wait(timeout=sh.WAIT)
        if backend is not None:
            backend.stop()
        shutil.rmtree(root, True)

