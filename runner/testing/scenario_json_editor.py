"""The scenario "json-editor" of scenario.py: the JSON editor in the real kivo-desktop, reached
through its test-only route with a configuration file of a megabyte, driven through AT-SPI and the
keyboard (xdotool) as a person would: a value changed in the tree, the document formatted anew on
the Raw page, a member typed with the typing aids, the file written back after the typing pause
with every other value unchanged, and invalid text brought back by Format. Screenshots of both
pages at the four widths.

Every wait is bounded and waits for the event itself (an accessible object, a text, the file).
"""

import json
import os
import random
import shutil
import tempfile

import pyatspi

import scenario_shell as s

check = None


def configure(check_fn):
    global check
    check = check_fn


def server_config(target_bytes=1 << 20):
    """A configuration shaped like the server program's, of about `target_bytes` when formatted:
    integers at the edges of 64 bits, reals with and without fractions, text beyond ASCII."""
    rng = random.Random(20261229)
    doc = {
        "log": {"level": "info", "output": "/var/log/kivo/server.log", "rotate": True},
        "api": {"listen": "127.0.0.1:9090", "token": None, "limits": {"burst": 64, "rate": 1.0}},
        "inbounds": [],
        "outbounds": [{"tag": "direct", "type": "freedom"}, {"tag": "block", "type": "blackhole"}],
        "stats": {"epoch": 1234567890123456789, "floor": -9223372036854775808,
                  "ratio": 0.25, "scale": 1e-7},
        "extra": None,
        "notes": "Сервер · 服务器 \"quoted\" \\ back",
    }
    port = 8080
    while len(json.dumps(doc, indent=2, ensure_ascii=False)) < target_bytes:
        i = len(doc["inbounds"])
        users = [{"name": "user-%d-%d" % (i, u),
                  "uuid": "%08x-0000-4000-8000-%012x" % (rng.getrandbits(32), rng.getrandbits(48)),
                  "level": rng.randrange(0, 5), "quota": rng.random() * 1000.0}
                 for u in range(20)]
        doc["inbounds"].append({
            "tag": "in-%d" % i, "type": rng.choice(["vless", "trojan", "hysteria2"]),
            "listen": "0.0.0.0", "port": port + i, "users": users,
            "tls": {"enabled": True, "alpn": ["h2", "http/1.1"], "server_name": "example.org"},
            "sniff": {}, "fallbacks": [],
        })
    return doc


def formatted(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False)


def cells(table):
    return [c for c in table if c is not None]


def cell_named(table, text, after=None):
    """The first cell whose text is `text` (or ends with it for a header), below the row of
    `after`."""
    found = None
    start = after.getIndexInParent() + 1 if after is not None else 0
    for i in range(start, table.childCount):
        c = table.getChildAtIndex(i)
        if c is not None and (c.name == text or c.name.endswith(" " + text)):
            found = c
            break
    return found


def activate(acc):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "activate":
            action.doAction(i)
            return
    raise AssertionError("no activate action on " + acc.name)


def raw_text(frame):
    text = s.wait_for("the raw text", lambda: s.named(frame, "json-raw-text"))[0].queryText()
    return text.getText(0, -1)


def key(*names):
    s.out("xdotool", "key", "--clearmodifiers", *names)


def typed(chars):
    s.out("xdotool", "type", "--delay", "30", "--clearmodifiers", chars)


def json_editor():
    s.fresh_folders()
    folder = tempfile.mkdtemp(prefix="kivo_json_")
    path = os.path.join(folder, "config.json")
    original = server_config()
    with open(path, "w", encoding="utf-8") as f:
        f.write(formatted(original))
    size = os.path.getsize(path)
    check(size >= 1 << 20, "the configuration is a megabyte (%d bytes)" % size)
    s.write_prefs({"welcomeShown": True, "initialLocation": "/test/json-editor?file=" + path})
    kivo = s.Kivo(env={"KIVO_TEST_ROUTES": "1"})
    try:
        win = s.wait_for("the window", s.kivo_window)
        frame = s.wait_for("the frame", lambda: s.frames("kivo"))[0]
        s.resize(win, 1280, 800)
        table = s.wait_for("the tree", lambda: s.named(frame, "json-tree"))[0]
        s.wait_for("the root row", lambda: cell_named(table, "root"))

        # The root's members, each with its count.
        for member, value in original.items():
            head = cell_named(table, member)
            if isinstance(value, (dict, list)):
                count = table.getChildAtIndex(head.getIndexInParent() + 1) if head else None
                check(count is not None and count.name == "%d items" % len(value),
                      "the tree shows %s with %d items (got %s)"
                      % (member, len(value), count.name if count else None))
            else:
                check(head is not None, "the tree shows the member %s" % member)

        # Expand the inbounds and their first element; change its port to 8081.
        activate(cell_named(table, "inbounds"))
        first = s.wait_for("element 0", lambda: cell_named(table, "0", cell_named(table, "inbounds")))
        activate(first)
        port_key = s.wait_for("the port row", lambda: cell_named(table, "port", first))
        port_value = table.getChildAtIndex(port_key.getIndexInParent() + 1)
        check(port_value.name == "8080", "the port shows 8080 (got %s)" % port_value.name)
        activate(port_value)
        field = s.wait_for("the value editor", lambda: s.named(frame, "json-editor-field"))[0]
        check(field.queryText().getText(0, -1) == "8080", "the editor starts with 8080")
        field.queryEditableText().setTextContents("8081")
        activate(field)
        changed = json.loads(json.dumps(original))
        changed["inbounds"][0]["port"] = 8081
        on_disk = s.wait_for("the file with the port", lambda: read_if(path, formatted(changed)))
        check(bool(on_disk), "the tree's change is written to the file")
        shots(win, "json-editor-tree")
        s.resize(win, 1280, 800)

        # The Raw page shows the document formatted anew with the change.
        s.click(frame, "json-page-raw")
        text = s.wait_for("the new text", lambda: raw_text(frame) == formatted(changed) or None)
        check(bool(text), "the Raw page shows the document formatted anew with the change")

        # Replace the null of "extra" by typing a member with the typing aids.
        view = s.named(frame, "json-raw-text")[0]
        current = raw_text(frame)
        at = current.index('"extra": null') + len('"extra": ')
        view.queryComponent().grabFocus()
        view.queryText().setCaretOffset(at + 4)
        key("BackSpace", "BackSpace", "BackSpace", "BackSpace")
        typed("{")
        typed('"')
        got = s.wait_for("the pair of quotation marks",
                         lambda: '"extra": {""}' in raw_text(frame) or None, timeout=10)
        caret = view.queryText().caretOffset
        check(bool(got) and caret == at + 2,
              'typing "{" then a quotation mark gives {""} with the cursor inside (%s)' % caret)
        typed('port"')  # the closing mark is stepped over
        typed(": 1")
        typed("}")  # and so is the brace
        changed["extra"] = {"port": 1}
        try:
            written = s.wait_for("the file after the pause",
                                 lambda: read_if(path, formatted(changed)), timeout=15)
        except s.Timeout:
            written = False
        if not written:
            now = raw_text(frame)
            at = now.find('"extra"')
            print("      the text around it: %r" % now[at - 20:at + 60])
        check(bool(written), "after the pause the text validates and the file holds both changes")
        back = json.loads(open(path, encoding="utf-8").read())
        check(back["inbounds"][0]["port"] == 8081 and back["extra"] == {"port": 1},
              "Python's json reads both changes back")
        check(json.dumps(back) == json.dumps(changed),
              "every other value equals the original's, in its order")
        check(isinstance(back["stats"]["epoch"], int) and back["stats"]["epoch"] == 1234567890123456789
              and back["stats"]["floor"] == -9223372036854775808,
              "the 19-digit integer and the smallest 64-bit integer are unchanged")

        # Invalid text, then Format: the last valid document comes back.
        view.queryText().setCaretOffset(0)
        typed("x")
        error = s.wait_for("the error line", lambda: error_line(frame), timeout=10)
        check(bool(error), "invalid text shows the error line (%s)" % (error[0].name if error else ""))
        shots(win, "json-editor-raw")
        s.resize(win, 1280, 800)
        s.click(frame, "json-format")
        restored = s.wait_for("the formatted text",
                              lambda: raw_text(frame) == formatted(changed) or None, timeout=10)
        check(bool(restored), "Format brings back the last valid document")
        check(not error_line(frame), "the error line is gone")
        check(read_if(path, formatted(changed)), "the file still holds the last valid document")
    finally:
        kivo.stop()
        shutil.rmtree(folder, ignore_errors=True)


def error_line(frame):
    return [a for a in s.walk(frame) if a.getRole() == pyatspi.ROLE_LABEL
            and a.name.startswith("Invalid JSON: ") and s.showing(a)]


def read_if(path, want):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read() == want
    except OSError:
        return False


def shots(win, name):
    for width in (599, 600, 1280, 1600):
        s.resize(win, width, 800)
        s.shot("%s-%d.png" % (name, width))
