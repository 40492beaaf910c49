"""The scenario "node-editor" of scenario.py: the node editors in the real kivo-desktop, reached
through the test-only route "/test/node-editor" (the node page's "Input Manually" comes later),
driven through AT-SPI by the controls' names: the add dialog opens on "Subscription"; on "Node"
a Trojan node is typed in field by field (its TLS settings are left to the view tests: a drop-down
below the fold does not take an AT-SPI selection here); a port of 65536 and a range 2000-1000 keep the dialog
open with "Invalid Port"; "Save" closes it with the node. Screenshots of the dialog.

Every wait is bounded and waits for the event itself (an accessible object, a text).
"""

import pyatspi

import scenario_shell as s

check = None


def configure(check_fn):
    global check
    check = check_fn


def anywhere(name):
    """The showing objects named `name` in any window of the program (dialogs included)."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            for win in app:
                if win is not None:
                    found.extend(s.named(win, name))
        except Exception:  # an application going away while walked
            continue
    return found


def live(acc):
    try:
        return not acc.getState().contains(pyatspi.STATE_DEFUNCT)
    except Exception:
        return False


def one(name):
    """The live object named `name`: a redrawn form leaves its old controls behind for a while."""
    return s.wait_for(name, lambda: [a for a in anywhere(name) if live(a)])[-1]


def type_into(name, text):
    field = one(name)
    field.queryEditableText().setTextContents(text)


def press(name):
    target = one(name)
    action = target.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            action.doAction(i)
            return
    action.doAction(0)


def choose(combo_name, label):
    """Picks the entry `label` of the named drop-down, as its list offers it."""
    combo = one(combo_name)
    items = [a for a in s.walk(combo) if a.getRole() == pyatspi.ROLE_MENU_ITEM]
    names = [a.name for a in items]
    if label not in names:
        raise AssertionError("no entry %s in %s (%s)" % (label, combo_name, names))
    combo.querySelection().selectChild(names.index(label))


def tab_selected(tabs, label):
    for i in range(tabs.childCount):
        tab = tabs.getChildAtIndex(i)
        if tab is not None and tab.name == label:
            return tab.getState().contains(pyatspi.STATE_SELECTED)
    return False


def node_editor():
    s.fresh_folders()
    s.write_prefs({"welcomeShown": True, "initialLocation": "/test/node-editor"})
    kivo = s.Kivo(env={"KIVO_TEST_ROUTES": "1"})
    try:
        win = s.wait_for("the window", s.kivo_window)
        s.resize(win, 1280, 900)
        press("test-node-add")
        tabs = one("add-tabs")
        check(s.wait_for("the Subscription tab", lambda: tab_selected(tabs, "Subscription")),
              "the add dialog opens on \"Subscription\"")
        tabs.querySelection().selectChild(0)
        s.wait_for("the Node tab", lambda: tab_selected(tabs, "Node"))
        choose("form/protocol", "Trojan")
        s.wait_for("the Trojan section", lambda: anywhere("form/trojan/password"))
        type_into("form/address", "127.0.0.1")
        type_into("form/trojan/password", "scenario-secret")
        for bad in ("65536", "2000-1000"):
            type_into("form/port", bad)
            press("dialog-save")
            # The field's error is its accessible description.
            described = s.wait_for("the port's error", lambda: [
                a for a in anywhere("form/port") if live(a) and a.description == "Invalid Port"])
            check(bool(described) and bool(anywhere("add-tabs")),
                  "a port of %s keeps the dialog open with \"Invalid Port\"" % bad)
        type_into("form/port", "8443")
        s.shot("node-editor-add-1280.png")
        press("dialog-save")
        check(s.wait_for("the dialog to close", lambda: not [
            a for a in anywhere("add-tabs") if live(a)]), "\"Save\" closes the add dialog")
    finally:
        kivo.stop()
