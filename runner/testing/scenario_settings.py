"""The scenario "settings-backup" of scenario.py: the settings of kivo-desktop without a core, on
a virtual display: the two-pane screen and the list, the bottom buttons, the file backup (an
export through the folder chooser, a restore from the file chooser that brings a deleted node back
without a restart, a file of random bytes that changes nothing), "Repair DB Schema" on a
database that lost a column, and the reset to a clean database with its two questions, then the
first-run state at the next start. Pictures of every entry's page at 599, 600, 1280 and 1600, and
of every page and the backup page in Russian and Chinese at 1280.

scenario.py calls `configure` with the program, its X tool, the screenshot folder and its
`check`, then `settings_backup()`, under its window manager. It reuses the shell scenario's walk
of the accessibility tree, its waits and its screenshots.
"""

import os
import random
import shutil
import sqlite3
import subprocess

import pyatspi

import scenario_shell as sh

check = None


def configure(check_fn):
    global check
    check = check_fn


def db_path():
    return os.path.join(sh.data_dir(), "quarl_database.sqlite")


def count(sql):
    db = sqlite3.connect(db_path())
    try:
        return db.execute(sql).fetchone()[0]
    finally:
        db.close()


def labels(root, text):
    return [a for a in sh.walk(root) if a.name == text and sh.showing(a)]


def settled_shot(frame, name, control):
    """A screenshot once the page's slide has ended: `control` keeps its place between reads."""
    seen = []

    def at_rest():
        found = sh.named(frame, control)
        if not found:
            return None
        ext = found[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        seen.append((ext.x, ext.width))
        return len(seen) > 2 and seen[-1] == seen[-2] == seen[-3] or None
    try:
        sh.wait_for("the page at rest", at_rest, timeout=5, interval=0.15)
    except sh.Timeout:
        pass
    sh.shot(name)


def start(env=None):
    kivo = sh.Kivo(env=env)
    win = sh.wait_for("the window", sh.kivo_window)
    frame = sh.wait_for("the frame", lambda: sh.frames("kivo"))[0]
    sh.wait_for("the root view", sh.root_view)
    return kivo, win, frame


def close_welcome():
    welcome = sh.wait_for("the welcome dialog", lambda: sh.frames("Welcome to Kivo"))[0]
    sh.click(welcome, "welcome-close")
    sh.wait_for("the welcome dialog to close", lambda: not sh.frames("Welcome to Kivo"))


def navigation(kivo, win, frame):
    sh.resize(win, 1280, 720)
    sh.click(frame, "rail-setting")
    sh.wait_for("the settings list", lambda: sh.named(frame, "setting-general"))
    pane = sh.wait_for("the account page in the pane",
                       lambda: sh.named(frame, "setting-pane-account"))
    check(bool(pane), "at 1280 /setting shows the account entry in the pane")
    settled_shot(frame, "settings-1280.png", "setting-pane-account")
    sh.click(frame, "setting-general")
    sh.wait_for("the general page", lambda: sh.named(frame, "setting-pane-general"))
    check(bool(sh.named(frame, "setting-privacy")) and not sh.named(frame, "setting-pane-account"),
          "\"General\" switches the pane and keeps the list")
    sh.resize(win, 599, 720)
    # The compact routes show "/setting/general" as a page of its own over the list.
    sh.wait_for("the general page on its own", lambda: sh.named(frame, "setting-pane-general"))
    check(bool(labels(frame, "General")), "at 599 the general page has its own title bar")
    sh.click(frame, "app-bar-back")
    sh.wait_for("the compact list", lambda: sh.named(frame, "setting-privacy"))
    settled_shot(frame, "settings-599.png", "setting-account")
    sh.click(frame, "setting-privacy")
    page = sh.wait_for("the privacy page", lambda: sh.named(frame, "setting-pane-privacy"))
    check(bool(page) and bool(labels(frame, "Privacy Policy")),
          "at 599 \"Privacy Policy\" opens its own page with its title")
    sh.click(frame, "app-bar-back")
    sh.wait_for("the list again", lambda: sh.named(frame, "setting-privacy"))
    for width in (600, 1600, 1280):
        sh.resize(win, width, 720)
        sh.wait_for("the list at %d" % width, lambda: sh.named(frame, "setting-general"))
        if width != 1280:
            settled_shot(frame, "settings-%d.png" % width, "setting-account")
    for width in (599, 600, 1280, 1600):
        every_page(win, frame, width, "")
    information(win, frame)
    sh.resize(win, 1280, 720)


def clipboard_text():
    try:
        out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                             timeout=5)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return out.stdout.decode("utf-8", "replace") if out.returncode == 0 else None


def scroll_to_end(frame):
    """Every showing scroll bar to its end: AT-SPI shows only what is in view."""
    for bar in [a for a in sh.walk(frame) if a.getRole() == pyatspi.ROLE_SCROLL_BAR and
                sh.showing(a)]:
        value = bar.queryValue()
        value.currentValue = value.maximumValue


def information(win, frame):
    """The contact page's copy button, and a licence of the notice as a dialog at 1280 and as a
    page at 599."""
    sh.resize(win, 1280, 720)
    sh.wait_for("the list at 1280", lambda: sh.named(frame, "setting-contactUs"))
    sh.click(frame, "setting-contactUs")
    sh.wait_for("the contact page", lambda: sh.named(frame, "contact-copy-email"))
    email = [a.name for a in sh.walk(frame) if a.name and "@" in a.name and sh.showing(a)]
    sh.click(frame, "contact-copy-email")
    check(snack_text(frame, ("Copied to clipboard",)) == "Copied to clipboard",
          "the contact page's copy button says \"Copied to clipboard\"")
    copied = sh.wait_for("the address on the clipboard",
                         lambda: clipboard_text() if clipboard_text() else None, timeout=5)
    check(bool(email) and copied == email[0],
          "the copy button leaves the address %r in the clipboard" % (email[:1],))
    settled_shot(frame, "settings-contactUs-copied-1280.png", "contact-copy-email")

    sh.click(frame, "setting-openSourceSoftwareNotice")
    sh.wait_for("the notice", lambda: sh.named(frame, "oss-library-0"))
    sh.click(frame, "oss-library-0")
    dialog = sh.wait_for("the licence dialog", lambda: sh.frames("gtkmm"))[0]
    ext = dialog.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    # The window manager's frame adds its border and title bar to the 600 by 500 dialog.
    check(600 <= ext.width <= 620 and 500 <= ext.height <= 540,
          "at 1280 a licence opens as a dialog of 600 by 500 (%dx%d framed)" %
          (ext.width, ext.height))
    sh.shot("settings-licence-dialog-1280.png")
    sh.click(dialog, "licence-close")
    sh.wait_for("the dialog to close", lambda: not sh.frames("gtkmm"))
    scroll_to_end(frame)
    divider = sh.wait_for("the core's list", lambda: labels(frame, "内核") or None, timeout=5)
    check(bool(divider) and bool(sh.named(frame, "oss-component-0")),
          "the notice divides the two lists with \"内核\"")
    settled_shot(frame, "settings-openSourceSoftwareNotice-end-1280.png", "oss-component-0")

    sh.resize(win, 599, 720)
    # Below 600 the notice chosen last stands over the list as a page of its own.
    sh.wait_for("the notice or the list at 599", lambda: sh.named(frame, "oss-source-code") or
                sh.named(frame, "setting-general"))
    if not sh.named(frame, "oss-source-code"):
        sh.click(frame, "setting-openSourceSoftwareNotice")
    sh.wait_for("the notice at 599", lambda: sh.named(frame, "oss-source-code"))
    scroll_to_end(frame)
    sh.click(frame, "oss-component-0")
    sh.wait_for("the licence page", lambda: sh.named(frame, "licence-text"))
    check(not sh.frames("OpenSSL") and bool(labels(frame, "OpenSSL")),
          "at 599 a component's licence opens as a page with its name in the title bar")
    settled_shot(frame, "settings-licence-page-599.png", "licence-text")
    # The licence page's own back button (the notice's, under it, may still read as showing),
    # then the notice's.
    page = sh.named(frame, "licence-text")[0]
    while page is not None and not sh.named(page, "app-bar-back"):
        page = page.parent
    sh.click(page or frame, "app-bar-back")
    sh.wait_for("the notice again", lambda: sh.named(frame, "oss-component-0") or
                sh.named(frame, "oss-source-code"))
    sh.click(frame, "app-bar-back")
    sh.wait_for("the list again", lambda: sh.named(frame, "setting-general"))


# The entries in the list's order, by their path segment.
PAGES = ("account", "advanced", "general", "privacy", "contactUs", "openSourceSoftwareNotice",
         "debugLog", "ads")


def every_page(win, frame, width, suffix):
    """A picture of each entry's page at `width`: in the pane beside the list from 600 up, as a
    page of its own over the list below."""
    sh.resize(win, width, 720)
    # Below 600 the page last chosen stands over the list: back to the list first.
    sh.wait_for("the list or a page at %d" % width, lambda: sh.named(frame, "setting-general") or
                sh.named(frame, "app-bar-back"))
    if not sh.named(frame, "setting-general"):
        sh.click(frame, "app-bar-back")
    sh.wait_for("the list at %d" % width, lambda: sh.named(frame, "setting-general"))
    for page in PAGES:
        sh.click(frame, "setting-" + page)
        sh.wait_for("the %s page at %d" % (page, width),
                    lambda: sh.named(frame, "setting-pane-" + page))
        settled_shot(frame, "settings-%s-%d%s.png" % (page, width, suffix), "setting-pane-" + page)
        if width < 600:
            sh.click(frame, "app-bar-back")
            sh.wait_for("the list again", lambda: sh.named(frame, "setting-general"))


def languages(win):
    # The preference holds the language's index: zh 0, en 1, ru 2.
    for code, index in (("ru", 2), ("zh", 0)):
        prefs = sh.read_prefs()
        prefs["language"] = index
        prefs["initialLocation"] = "/setting/general"
        sh.write_prefs(prefs)
        kivo, win, frame = start()
        try:
            sh.resize(win, 1280, 720)
            sh.wait_for("the list in " + code, lambda: sh.named(frame, "setting-general"))
            settled_shot(frame, "settings-1280-%s.png" % code, "setting-pane-general")
            every_page(win, frame, 1280, "-" + code)
            sh.click(frame, "setting-general")
            sh.click(frame, "general-sync-backup")
            sh.wait_for("the file row in " + code, lambda: sh.named(frame, "backup-export"))
            settled_shot(frame, "settings-sync-backup-1280-%s.png" % code, "backup-export")
            sh.click(frame, "window-close")
            kivo.wait("closing")
        finally:
            kivo.stop()
    prefs = sh.read_prefs()
    prefs["language"] = 1
    prefs.pop("initialLocation", None)
    sh.write_prefs(prefs)


def reset():
    kivo, win, frame = start()
    try:
        # Tall enough that the bottom buttons are on screen (AT-SPI shows what is in view).
        sh.resize(win, 1280, 1000)
        sh.click(frame, "rail-setting")
        sh.click(frame, "setting-reset")
        ask = sh.wait_for("the reset question", lambda: sh.frames("Reset"))[0]
        sh.click(ask, "dialog-close")
        sh.wait_for("the question to close", lambda: not sh.frames("Reset"))
        check(sh.read_prefs().get("welcomeShown") is True, "\"Close\" changes nothing")
        sh.click(frame, "setting-reset")
        ask = sh.wait_for("the reset question again", lambda: sh.frames("Reset"))[0]
        sh.click(ask, "dialog-confirm")
        done = sh.wait_for("the completion", lambda: sh.frames("Reset complete"))[0]
        sh.click(done, "dialog-confirm")
        status = kivo.wait("the exit")
        check(status == 0, "\"Exit\" ends the program (status %s)" % status)
    finally:
        kivo.stop()
    prefs = sh.read_prefs()
    check(prefs.get("databaseInitialized") is False and "welcomeShown" not in prefs,
          "the preferences are cleared and the database marked new (%s)" % sorted(prefs))
    check(count("SELECT count(*) FROM custom_route_modes") == 0,
          "the database is the clean one")

    kivo, win, frame = start()
    try:
        close_welcome()
        check(True, "the next start shows the welcome dialog")
        sh.wait_for("the default data", lambda: sh.read_prefs().get("databaseInitialized"))
        check(count("SELECT count(*) FROM custom_route_modes") > 0,
              "and inserts the default data again")
        sh.click(frame, "window-close")
        kivo.wait("closing")
    finally:
        kivo.stop()


def documents_dir():
    """The documents folder the program's folder chooser starts in, set through the user's
    folder list in the fresh configuration folder."""
    docs = os.path.join(os.path.dirname(os.environ["XDG_CONFIG_HOME"]), "documents")
    os.makedirs(docs, exist_ok=True)
    os.makedirs(os.environ["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOCUMENTS_DIR="%s"\n' % docs)
    return docs


def execute(sql):
    db = sqlite3.connect(db_path(), timeout=10)
    try:
        db.execute(sql)
        db.commit()
    finally:
        db.close()


def press(chooser, label):
    """The chooser's button `label` ("Select", "Open"), pressed through its action."""
    def button():
        return [a for a in sh.walk(chooser) if a.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                a.name.replace("_", "") == label and sh.showing(a)]
    try:
        found = sh.wait_for("the chooser's %r" % label, button)
    except sh.Timeout:
        names = [(a.getRoleName(), a.name) for a in sh.walk(chooser)
                 if a.getRole() == pyatspi.ROLE_PUSH_BUTTON]
        raise sh.Timeout("no %r among the chooser's buttons %r" % (label, names))
    found[0].queryAction().doAction(0)


def snack_text(frame, texts):
    try:
        return sh.wait_for("one of %r" % (texts,),
                           lambda: [a.name for a in sh.walk(frame) if a.name in texts and
                                    sh.showing(a)] or None)[0]
    except sh.Timeout:
        shown = [a.name for a in sh.walk(frame) if a.getRole() == pyatspi.ROLE_LABEL and
                 sh.showing(a) and a.name]
        raise sh.Timeout("none of %r among %r" % (texts, shown))


def cells(chooser):
    return {c.name: c for t in sh.walk(chooser) if t.getRole() == pyatspi.ROLE_TABLE
            for c in sh.walk(t) if c.getRole() == pyatspi.ROLE_TABLE_CELL}


def choose(chooser, name, folder):
    """Opens `name` in the chooser: from where it opens, or from `folder` when only that is
    listed (the recent places list the folder of the export)."""
    import scenario_import as imp
    seen = sh.wait_for("%r or its folder in the chooser" % name,
                       lambda: (lambda c: c if name in c or folder in c else None)(cells(chooser)))
    if name not in seen:
        imp.choose_file(chooser, folder)
    try:
        imp.choose_file(chooser, name)
    except sh.Timeout:
        raise sh.Timeout("no %r among %r" % (name, sorted(cells(chooser))))
    # A double click that only selected (the first click focused the window): "Open" opens it.
    title = chooser.name
    try:
        sh.wait_for("the chooser to close", lambda: not imp.top_level(title), timeout=3)
    except sh.Timeout:
        press(chooser, "Open")
        sh.wait_for("the chooser to close", lambda: not imp.top_level(title))


def file_backup(kivo, win, frame):
    import scenario_import as imp
    docs = documents_dir()
    # One node to lose and get back: a row of the node table, with an empty configuration.
    execute("INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) "
            "VALUES (424242, 0, 'US', 'sni', '10.0.0.1', x'0a00')")
    sh.resize(win, 1280, 720)
    sh.click(frame, "rail-setting")
    sh.click(frame, "setting-general")
    sh.click(frame, "general-sync-backup")
    sh.wait_for("the file row", lambda: sh.named(frame, "backup-export"))
    settled_shot(frame, "settings-sync-backup-1280.png", "backup-export")
    sh.click(frame, "backup-export")
    chooser = imp.dialog("Choose a folder for the backup")
    press(chooser, "Open")
    snack_text(frame, ["Local backup saved"])
    exported = sh.wait_for("the exported file", lambda: [
        os.path.join(docs, n) for n in os.listdir(docs)
        if n.startswith("kivo_backup_") and n.endswith(".db")] or None)[0]
    check(True, "\"Export to file\" wrote %s" % os.path.basename(exported))
    integrity = subprocess.run(["sqlite3", exported, "PRAGMA integrity_check"],
                               capture_output=True, text=True).stdout.strip()
    check(integrity == "ok", "the export reads \"ok\" in sqlite3's integrity check (%s)" % integrity)

    execute("DELETE FROM outbound_handlers WHERE id = 424242")
    check(count("SELECT count(*) FROM outbound_handlers WHERE id = 424242") == 0,
          "the node is deleted")
    pid = kivo.proc.pid
    sh.click(frame, "backup-select")
    chooser = imp.dialog("Choose a backup file")
    choose(chooser, os.path.basename(exported), os.path.basename(docs))
    try:
        snack_text(frame, ["Local backup restored"])
    except sh.Timeout:
        print("node rows:", count("SELECT count(*) FROM outbound_handlers WHERE id = 424242"))
        for root, _, files in os.walk(os.path.dirname(sh.data_dir())):
            for n in files:
                if n.endswith(".txt"):
                    with open(os.path.join(root, n), errors="replace") as f:
                        print("==", os.path.join(root, n), f.read()[-3000:])
        raise
    check(count("SELECT count(*) FROM outbound_handlers WHERE id = 424242") == 1,
          "\"Select From File\" brings the node back")
    check(kivo.proc.poll() is None and kivo.proc.pid == pid, "without a restart of the program")

    junk = os.path.join(docs, "x.db")
    with open(junk, "wb") as f:
        f.write(bytes(random.Random(7).getrandbits(8) for _ in range(8192)))
    inode = os.stat(db_path()).st_ino
    # Without an engine in the build tree, what is made anew over the restored database and
    # reaches for the core says so in the fatal dialog: it is closed, as a user would.
    def fatal():
        return [a for f in imp.top_level("") + sh.frames("") for a in sh.walk(f)
                if a.name == "fatal-close" and sh.showing(a)] or None
    try:
        sh.wait_for("a note about the missing engine", fatal, timeout=5)[0].queryAction().doAction(0)
    except sh.Timeout:
        pass
    if not sh.named(frame, "backup-select"):
        sh.click(frame, "general-sync-backup")
    sh.wait_for("the file row again", lambda: sh.named(frame, "backup-select"))
    sh.click(frame, "backup-select")
    chooser = imp.dialog("Choose a backup file")
    choose(chooser, "x.db", os.path.basename(docs))
    # The error follows the restore's message in the snack bar, once that one's time is up.
    def error_shown():
        return [a.name for a in sh.walk(frame) if sh.showing(a) and
                a.getRole() == pyatspi.ROLE_LABEL and "database" in a.name.lower()] or None
    try:
        shown = sh.wait_for("the error", error_shown, timeout=30, interval=0.5)[0]
    except sh.Timeout:
        shown = None
    sh.shot("settings-random-bytes-1280.png")
    check(bool(shown), "random bytes named x.db show an error (%s)" % shown)
    check(os.stat(db_path()).st_ino == inode, "and the database's inode is unchanged")
    check(count("SELECT count(*) FROM outbound_handlers WHERE id = 424242") == 1,
          "and its rows stay")


def column_of(table, column):
    db = sqlite3.connect(db_path())
    try:
        return [r[1] for r in db.execute("PRAGMA table_info(%s)" % table)].count(column)
    finally:
        db.close()


def repair(win, frame):
    """"Repair DB Schema" on a database that lost a column: the column is back, NULL in the rows
    that were there."""
    execute("ALTER TABLE outbound_handlers DROP COLUMN support6_test_time")
    sh.resize(win, 1280, 1000)
    sh.click(frame, "rail-setting")
    sh.click(frame, "setting-repair-db")
    snack_text(frame, ["Database schema repaired successfully"])
    check(column_of("outbound_handlers", "support6_test_time") == 1 and
          count("SELECT count(*) FROM outbound_handlers WHERE id = 424242 AND "
                "support6_test_time IS NULL") == 1,
          "\"Repair DB Schema\" adds the missing column back, NULL in the old row")


def settings_backup():
    sh.fresh_folders()
    home = os.path.dirname(os.environ["XDG_DATA_HOME"])
    try:
        settings_backup_in_folders()
    finally:
        # The folders fresh_folders made, with the exports in them.
        shutil.rmtree(home, ignore_errors=True)


def settings_backup_in_folders():
    kivo, win, frame = start()
    try:
        close_welcome()
        sh.wait_for("the default data", lambda: sh.read_prefs().get("databaseInitialized"))
        navigation(kivo, win, frame)
        file_backup(kivo, win, frame)
        repair(win, frame)
        sh.click(frame, "window-close")
        kivo.wait("closing")
    finally:
        kivo.stop()
    languages(win)
    reset()
