"""The scenario "update" of scenario.py: the release check of the running kivo-desktop against
the test web server as its release feed and file server, with a terminal stand-in on PATH.

First start: the feed holds a newer prerelease and a newer release; the offer names the release
(never the prerelease) with its notes; "Okay" downloads the installer from the file server into
the cache folder, and the install offer follows; "Install" opens the terminal stand-in, which
records "--", "bash", "-c", the fixed script, "_" and the installer's path.

Second start, fresh folders: "Skip this version" closes the offer, stores the version as
"skipVersion" and downloads nothing; "Check Update" in the settings then downloads that version
all the same and offers its install.

scenario.py calls `configure` with its paths and `check`, then `update()`. Every wait is bounded
and waits for the event itself (a dialog, a file, a request in the server's log).
"""

import json
import os
import platform
import shutil
import subprocess
import tempfile

import scenario_shell
from scenario_shell import (Kivo, Timeout, click, frames, fresh_folders, read_prefs, walk, wait_for,
                            write_prefs)

SOURCE = BUILD = check = Skip = None
RELEASE = "v99.0.0"
VERSION = "99.0.0"
NOTES = "Faster start and a fixed tray menu."
OFFER = "New version " + RELEASE + " available, update it?"
READY = "New version " + VERSION + " downloaded, install it?"
SCRIPT = ('echo "Running the following command to update Kivo:"; echo "sudo dpkg -i $1"; bash')


def configure(source, build, check_fn, skip):
    global SOURCE, BUILD, check, Skip
    SOURCE, BUILD, check, Skip = source, build, check_fn, skip


def asset_name():
    machine = platform.machine()
    rpm = any(os.path.exists(p) for p in (
        "/etc/redhat-release", "/etc/fedora-release", "/etc/centos-release",
        "/etc/rocky-release", "/etc/slackware-release", "/etc/oracle-release"))
    arch = "arm64" if "arm64" in machine or machine == "aarch64" else "x64"
    return "kivo-%s.%s" % (arch, "rpm" if rpm else "deb")


class Feed:
    """tests/peers/web_fake.py on loopback serving the release feed and the installer."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kivo_update_")
        self.root = os.path.join(self.dir, "files")
        os.makedirs(self.root)
        asset = asset_name()
        releases = [
            {"tag_name": "v100.0.0-beta", "name": "beta", "body": "not yet", "prerelease": True,
             "draft": False, "assets": [{"name": asset}]},
            {"tag_name": RELEASE, "name": VERSION, "body": NOTES, "prerelease": False,
             "draft": False, "assets": [{"name": asset, "size": 9}]},
        ]
        with open(os.path.join(self.root, "releases.json"), "w") as f:
            json.dump(releases, f)
        with open(os.path.join(self.root, asset), "w") as f:
            f.write("INSTALLER")
        self.log = os.path.join(self.dir, "requests.jsonl")
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE, "tests", "peers", "web_fake.py"),
             "--port-file", port_file, "--root", self.root, "--log", self.log])
        self.port = int(wait_for("the web server's port", lambda: read(port_file)))
        self.base = "http://127.0.0.1:%d/files" % self.port

    def requests(self):
        got = []
        for line in (read(self.log) or "").splitlines():
            try:
                got.append(json.loads(line))
            except ValueError:
                pass
        return got

    def paths(self):
        return [r.get("path") for r in self.requests()]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def read(path):
    try:
        with open(path) as f:
            return f.read().strip() or None
    except OSError:
        return None


def terminal_on_path(dir_):
    """A bin folder whose gnome-terminal is the recording stand-in."""
    bin_dir = os.path.join(dir_, "bin")
    os.makedirs(bin_dir)
    os.symlink(os.path.join(SOURCE, "tests", "peers", "fake_terminal.py"),
               os.path.join(bin_dir, "gnome-terminal"))
    return bin_dir


def start(feed, bin_dir, argv_log):
    fresh_folders()
    # The welcome is another scenario's: this one starts as a returning user would.
    write_prefs({"welcomeShown": True})
    env = {"KIVO_RELEASE_FEED": feed.base + "/releases.json",
           "KIVO_DOWNLOAD_BASE": feed.base,
           "KIVO_TERMINAL_LOG": argv_log,
           "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
           "LANG": "en_US.UTF-8", "LC_ALL": "", "LC_MESSAGES": ""}
    return Kivo(env=env)


def texts_of(dialog):
    return [a.name for a in walk(dialog) if a.name]


def installer_files():
    found = []
    for base, _, files in os.walk(os.environ["XDG_CACHE_HOME"]):
        found += [os.path.join(base, f) for f in files if f == VERSION + "_" + asset_name()]
    return found


def offered_and_installed(feed, bin_dir, dir_):
    argv_log = os.path.join(dir_, "argv.json")
    kivo = start(feed, bin_dir, argv_log)
    try:
        try:
            offer = wait_for("the update offer", lambda: frames(OFFER))[0]
        except Timeout:
            check(False, "update: the newer release is offered (\"%s\")" % OFFER)
            print(kivo.output()[-3000:])
            return
        check(True, "update: the newer release, not the prerelease, is offered (\"%s\")" % OFFER)
        check(NOTES in texts_of(offer), "update: the offer shows the release notes")
        feeds = [r for r in feed.requests() if r.get("path") == "/files/releases.json"]
        check(bool(feeds) and feeds[0].get("headers", {}).get("accept")
              == "application/vnd.github.v3+json",
              "update: the feed is asked for with the code host's JSON type")
        # The offer over the window at the four widths of the screens.
        win = wait_for("the window", scenario_shell.kivo_window)
        for width in (599, 600, 1280, 1600):
            scenario_shell.resize(win, width, 720)
            scenario_shell.shot("update-offer-%d.png" % width)
        check(bool(frames(OFFER)), "update: the offer stays open while the window is resized")
        click(offer, "update-proceed")
        try:
            ready = wait_for("the install offer", lambda: frames(READY))[0]
        except Timeout:
            check(False, "update: \"Okay\" downloads and offers the install (\"%s\")" % READY)
            print(kivo.output()[-3000:])
            return
        check(("/files/" + asset_name()) in feed.paths(),
              "update: the installer came from the file server")
        files = installer_files()
        check(len(files) == 1, "update: the installer is in the cache folder as %s_%s (got %s)"
              % (VERSION, asset_name(), files))
        check(NOTES in texts_of(ready), "update: the install offer shows the release notes")
        scenario_shell.shot("update-install.png")
        click(ready, "update-proceed")
        got = wait_for("the terminal stand-in's record", lambda: read(argv_log))
        argv = json.loads(got)
        print("      terminal: %s" % argv, flush=True)
        path = files[0] if files else None
        if asset_name().endswith(".rpm"):
            want_script = SCRIPT.replace("dpkg -i", "dnf install")
        else:
            want_script = SCRIPT
        check(argv == ["--", "bash", "-c", want_script, "_", path],
              "update: \"Install\" opens the terminal with \"--\", \"bash\", \"-c\", the fixed "
              "script, \"_\" and the installer's path")
        stored = read_prefs().get("downloadedInstaller")
        check(stored is not None and json.loads(stored).get("version") == VERSION,
              "update: the downloaded installer is remembered for the next start")
    finally:
        kivo.stop()


def skipped(feed, bin_dir, dir_):
    argv_log = os.path.join(dir_, "argv-skip.json")
    before = len(feed.requests())
    kivo = start(feed, bin_dir, argv_log)
    try:
        try:
            offer = wait_for("the update offer", lambda: frames(OFFER))[0]
        except Timeout:
            check(False, "update: the offer comes on a fresh start")
            print(kivo.output()[-3000:])
            return
        click(offer, "update-skip")
        wait_for("the offer to close", lambda: not frames(OFFER))
        stored = wait_for("skipVersion in the file",
                          lambda: read_prefs().get("skipVersion"), timeout=10)
        check(stored == VERSION, "update: \"Skip this version\" stores %s (got %s)"
              % (VERSION, stored))
        later = [r.get("path") for r in feed.requests()[before:]]
        check(("/files/" + asset_name()) not in later and not read(argv_log),
              "update: a skipped offer downloads and runs nothing")
        # "Check Update" in the settings is the user asking: the skipped version comes all the
        # same, is downloaded, and its install is offered.
        frame = wait_for("the window", lambda: frames("kivo"))[0]
        # Tall enough that the bottom buttons are on screen (AT-SPI shows what is in view).
        scenario_shell.resize(wait_for("the window", scenario_shell.kivo_window), 1280, 1040)
        click(frame, "rail-setting")
        wait_for("the Check Update button",
                 lambda: scenario_shell.named(frame, "setting-check-update"))
        scenario_shell.shot("update-settings.png")
        click(frame, "setting-check-update")
        try:
            wait_for("the install offer", lambda: frames(READY))
            check(True, "update: \"Check Update\" downloads the skipped version and offers the "
                  "install")
        except Timeout:
            check(False, "update: \"Check Update\" downloads the skipped version and offers the "
                  "install")
            print(kivo.output()[-3000:])
            return
        check(("/files/" + asset_name()) in [r.get("path") for r in feed.requests()[before:]],
              "update: \"Check Update\" fetched the installer from the file server")
        scenario_shell.shot("update-check-install.png")
    finally:
        kivo.stop()


def update():
    for tool in ("xdotool",):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed" % tool)
    dir_ = tempfile.mkdtemp(prefix="kivo_update_bin_")
    feed = Feed()
    try:
        bin_dir = terminal_on_path(dir_)
        offered_and_installed(feed, bin_dir, dir_)
        skipped(feed, bin_dir, dir_)
    finally:
        feed.stop()
        shutil.rmtree(dir_, ignore_errors=True)
