"""The scenario "add-wireguard-hysteria" of scenario.py: a WireGuard node with three peers and a
Hysteria 2 node with realm settings typed into the real kivo-desktop's node editor (the test-only
route "/test/node-editor"), driven through AT-SPI by the controls' names: "Reserved bytes" of two
values and an MTU of "abc" keep the dialog open with their errors; "Save" closes it with the node,
whose stored settings are read back from the page. "Generate Realm URL" of a Hysteria 2 server
inbound ("Add Normal Inbound") makes an address at the public rendezvous host this run's settings
name; "Add Multi Inbound" refuses a tag saved before with "Duplicate inbound tag name". Then,
with fresh folders, both nodes typed in from the node page's "Add" and "Input Manually" each add
a row to the table.
Screenshots of each section at the widths a user has: the 450-wide dialog at 1280 and 1600, the
full page opened at 599.

Every wait is bounded and waits for the event itself (an accessible object, a text).

The program runs without G_DEBUG=fatal-criticals here: closing the add dialog while an assistive
client is attached logs "gtk_notebook_get_tab_label: assertion 'list != NULL' failed" (the
notebook's page accessibles outlive their pages; the node-editor scenario meets it too, after its
last check), which would end the program before the saved nodes can be read. The criticals the
run logged are printed at the end.
"""

import json

import pyatspi

import scenario_import as si
import scenario_node_editor as ne
import scenario_shell as s

check = None

KEY = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="
PEERS = [("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", "127.0.0.1:51820", "0.0.0.0/0, ::/0"),
         ("TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=", "127.0.0.2:51820", "10.0.0.0/8"),
         ("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=", "[::1]:51820", "fd00::/8")]
REALM = "realm+http://tok@127.0.0.1:8080/lab"
# The public rendezvous server as this run's settings name it: a local name, never reached.
PUBLIC_HOST = "127.0.0.1"
PUBLIC_TOKEN = "scenario-token"


def configure(check_fn):
    global check
    check = check_fn
    ne.configure(check_fn)
    si.configure(s.SHOTS, check_fn)


def present(name):
    """The live objects named `name` in any window, shown or not: the fields on a peer's card
    do not report themselves as showing to AT-SPI, although they are on screen."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            for win in app:
                if win is not None:
                    found.extend(a for a in s.walk(win) if a.name == name and ne.live(a))
        except Exception:  # an application going away while walked
            continue
    return found


def press_any(name):
    """Presses the live control `name`, also one below the fold of the scrolled form."""
    target = s.wait_for(name, lambda: present(name))[-1]
    action = target.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate", "toggle"):
            action.doAction(i)
            return
    action.doAction(0)


def type_into_card(name, text):
    field = s.wait_for(name, lambda: present(name))[-1]
    field.queryEditableText().setTextContents(text)


def in_main_window(name):
    """The objects named `name` in the program's main window only: a closed dialog's notebook
    pages linger as accessible objects whose tab labels GTK no longer has, and asking them for
    their name is a GTK critical."""
    found = []
    for frame in s.frames("kivo"):
        found.extend(a for a in s.walk(frame) if a.name == name and ne.live(a))
    return found


def saved(tag):
    """The stored node the test page shows once "Save" closed the dialog, when it is `tag`'s.
    Only the main window is read: walking the closing dialog asks GTK for the tab labels of
    notebook pages it no longer has (a GTK critical)."""
    for label in in_main_window("test-node-result"):
        text = label.queryText()
        shown = text.getText(0, text.characterCount)
        if '"%s"' % tag in shown:
            return shown
    return None


def error_of(name, message):
    """Whether the live field `name` describes the error `message` (its accessible description)."""
    return s.wait_for("the error of " + name, lambda: [
        a for a in ne.anywhere(name) if ne.live(a) and a.description == message])


def open_node_dialog():
    ne.press("test-node-add")
    tabs = ne.one("add-tabs")
    tabs.querySelection().selectChild(0)
    s.wait_for("the Node tab", lambda: ne.tab_selected(tabs, "Node"))


def shots(win, name):
    """The open dialog in windows of 1280 and 1600; the full page is pictured by `page_shots`
    (the editor chooses dialog or page when it opens)."""
    for width in (1280, 1600):
        s.resize(win, width, 900)
        s.shot("add-wireguard-hysteria-%s-%d.png" % (name, width))
    s.resize(win, 1280, 900)


def close_page(probe):
    press_any("page-close")
    s.wait_for("the page to close", lambda: not present(probe))


def page_shots(win):
    """Each section as the full page of a window below 600, opened there."""
    s.resize(win, 599, 900)
    for protocol, name, probe, more in (
            ("WireGuard", "wireguard", "form/wireguard/private-key", None),
            ("Hysteria2", "hysteria2", "form/hysteria2/password", "form/hysteria2/realm-enabled")):
        open_node_dialog()
        ne.choose("form/protocol", protocol)
        s.wait_for("the %s section" % protocol, lambda: present(probe))
        if more:
            press_any(more)
            s.wait_for("the realm section", lambda: present("form/hysteria2/realm/realm-url"))
        s.shot("add-wireguard-hysteria-%s-page-599.png" % name)
        close_page(probe)
    for button, name, probe in (("test-inbound-add", "inbound-normal",
                                 "form/inbound/hysteria2/realm-enabled"),
                                ("test-multi-inbound-add", "inbound-multi",
                                 "form/multi/protocols-panel")):
        ne.press(button)
        s.wait_for("the %s editor" % name, lambda: present(probe))
        s.shot("add-wireguard-hysteria-%s-page-599.png" % name)
        close_page(probe)
    s.resize(win, 1280, 900)


def wireguard(win):
    open_node_dialog()
    ne.choose("form/protocol", "WireGuard")
    s.wait_for("the WireGuard section", lambda: ne.anywhere("form/wireguard/private-key"))
    ne.type_into("form/name", "wg-scenario")
    ne.type_into("form/wireguard/private-key", KEY)
    ne.type_into("form/wireguard/interface-addresses", "10.0.0.2/32\nfd00::2/128")
    for i in (1, 2):
        ne.press("form/wireguard/add-peer")
        s.wait_for("peer %d" % (i + 1), lambda: present("form/wireguard/peer/%d/public-key" % i))
    for i, (pub, endpoint, ips) in enumerate(PEERS):
        p = "form/wireguard/peer/%d/" % i
        type_into_card(p + "public-key", pub)
        type_into_card(p + "endpoint", endpoint)
        type_into_card(p + "allowed-ips", ips)
    ne.type_into("form/wireguard/reserved", "1,2")
    ne.press("dialog-save")
    check(bool(error_of("form/wireguard/reserved", "Need exactly three comma-separated bytes"))
          and bool(ne.anywhere("add-tabs")),
          "\"Reserved bytes\" 1,2 keeps the dialog open with "
          "\"Need exactly three comma-separated bytes\"")
    ne.type_into("form/wireguard/reserved", "0,0,0")
    ne.type_into("form/wireguard/mtu", "abc")
    ne.press("dialog-save")
    check(bool(error_of("form/wireguard/mtu", "Invalid MTU")) and bool(ne.anywhere("add-tabs")),
          "an MTU of abc keeps the dialog open with \"Invalid MTU\"")
    ne.type_into("form/wireguard/mtu", "")
    shots(win, "wireguard")
    ne.press("dialog-save")
    node = json.loads(s.wait_for("the saved node", lambda: saved("wg-scenario")))
    check(bool(node), "\"Save\" closes the WireGuard dialog with the node")
    node = node.get("outbound", {})
    device = node.get("protocol", {})
    peers = device.get("peers", [])
    check(node.get("tag") == "wg-scenario" and len(peers) == 3 and
          [p.get("endpoint") for p in peers] == [p[1] for p in PEERS] and
          peers[0].get("allowedIps") == ["0.0.0.0/0", "::/0"] and
          device.get("reserved") == "AAAA" and device.get("secretKey") == KEY,
          "the saved WireGuard node has its key, three peers and reserved bytes 0,0,0")


def hysteria(win):
    open_node_dialog()
    ne.choose("form/protocol", "Hysteria2")
    s.wait_for("the Hysteria 2 section", lambda: ne.anywhere("form/hysteria2/password"))
    ne.type_into("form/name", "hy-scenario")
    ne.type_into("form/address", "127.0.0.1")
    ne.type_into("form/port", "8443")
    ne.type_into("form/hysteria2/password", "scenario-pass")
    press_any("form/hysteria2/realm-enabled")
    s.wait_for("the realm section", lambda: present("form/hysteria2/realm/realm-url"))
    type_into_card("form/hysteria2/realm/realm-url", REALM)
    type_into_card("form/hysteria2/realm/local-port", "40000")
    shots(win, "hysteria2")
    ne.press("dialog-save")
    node = json.loads(s.wait_for("the saved node", lambda: saved("hy-scenario")))
    check(bool(node), "\"Save\" closes the Hysteria 2 dialog with the node")
    node = node.get("outbound", {})
    realm = node.get("protocol", {}).get("realm", {})
    check(realm.get("realmAddr") == REALM and realm.get("localPort") == 40000 and
          not realm.get("insecure", False) and realm.get("ipMode") == "dual",
          "the saved Hysteria 2 node's realm settings are the typed ones")


def choose_any(combo_name, label):
    """Picks the entry `label` of the drop-down `combo_name`, also one in a closed panel."""
    combo = s.wait_for(combo_name, lambda: present(combo_name))[-1]
    items = [a for a in s.walk(combo) if a.getRole() == pyatspi.ROLE_MENU_ITEM]
    names = [a.name for a in items]
    if label not in names:
        raise AssertionError("no entry %s in %s (%s)" % (label, combo_name, names))
    combo.querySelection().selectChild(names.index(label))


def field_text(name):
    field = s.wait_for(name, lambda: present(name))[-1]
    text = field.queryText()
    return text.getText(0, text.characterCount)


def realm_parts(url):
    """scheme, token, host, port and realm id of a realm address as the program writes it, or
    None: one path segment, a token before "@", no query."""
    import re
    m = re.fullmatch(r"(realm|realm\+http)://([^@/?#]+)@([^:/?#]+)(?::(\d+))?/([^/?#]+)", url)
    return m.groups() if m else None


def realm_generate(win):
    ne.press("test-inbound-add")
    s.wait_for("the inbound editor", lambda: present("form/inbound/hysteria2/realm-enabled"))
    press_any("form/inbound/hysteria2/realm-enabled")
    s.wait_for("the realm section", lambda: present("form/inbound/hysteria2/realm/generate"))
    press_any("form/inbound/hysteria2/realm/generate")
    s.wait_for("the rendezvous hosts",
               lambda: present("form/inbound/hysteria2/realm/generate/public"))
    press_any("form/inbound/hysteria2/realm/generate/public")
    url = s.wait_for("the generated address", lambda: (
        lambda t: t if t.startswith("realm") else None)(
            field_text("form/inbound/hysteria2/realm/realm-url")))
    parts = realm_parts(url)
    check(parts is not None and parts[0] == "realm" and parts[1] == PUBLIC_TOKEN and
          parts[2] == PUBLIC_HOST and parts[3] is None and len(parts[4]) == 32,
          "\"Generate Realm URL\" at the public host gives a realm:// address that reads back "
          "(%s)" % url)
    shots(win, "inbound-normal")
    ne.press("dialog-cancel")
    s.wait_for("the inbound editor to close",
               lambda: not present("form/inbound/hysteria2/realm-enabled"))


def multi_inbound(win):
    for attempt in (1, 2):
        ne.press("test-multi-inbound-add")
        s.wait_for("the multi inbound editor", lambda: present("form/inbound/name"))
        ne.type_into("form/inbound/name", "multi-scenario")
        ne.type_into("form/inbound/port", "443")
        if attempt == 1:
            # The new inbound's Hysteria 2 entry wants a certificate (made by the core); a SOCKS
            # entry in its place wants nothing.
            choose_any("form/multi/protocols/add", "Socks")
            s.wait_for("the SOCKS entry", lambda: present("form/multi/protocols/remove"))
            choose_any("form/multi/protocols/selected", "Hysteria2")
            press_any("form/multi/protocols/remove")
            s.wait_for("one entry", lambda: not present("form/multi/protocols/remove"))
        ne.press("dialog-save")
        if attempt == 1:
            check(bool(s.wait_for("the saved inbound", lambda: saved("multi-scenario"))),
                  "\"Add Multi Inbound\" saves a new tag")
            s.wait_for("the editor to close", lambda: not present("form/inbound/name"))
    shown = s.wait_for("the refusal", lambda: [
        a for a in present("Duplicate inbound tag name") if s.showing(a)])
    check(bool(shown) and bool(present("form/inbound/name")),
          "\"Add Multi Inbound\" with a tag saved before shows \"Duplicate inbound tag name\" "
          "and stays open")
    shots(win, "inbound-multi")
    ne.press("dialog-cancel")


def on_node_page():
    """Both nodes again from the node page's "Add" and "Input Manually", where "Save" adds a
    row to the table."""
    s.fresh_folders()
    s.write_prefs({"welcomeShown": True, "windowWidth": 1280, "windowHeight": 900})
    kivo = s.Kivo(env={"G_DEBUG": ""})
    try:
        frame = s.wait_for("the frame", lambda: s.frames("kivo"), timeout=60)[0]
        s.wait_for("the add menu", lambda: s.named(frame, "node-add"), timeout=60)
        si.add_entry(frame, "node-add-manually")
        tabs = ne.one("add-tabs")
        tabs.querySelection().selectChild(0)
        s.wait_for("the Node tab", lambda: ne.tab_selected(tabs, "Node"))
        ne.choose("form/protocol", "WireGuard")
        s.wait_for("the WireGuard section", lambda: present("form/wireguard/private-key"))
        type_into_card("form/name", "wg-page")
        type_into_card("form/wireguard/private-key", KEY)
        type_into_card("form/wireguard/interface-addresses", "10.0.0.2/32")
        for i in (1, 2):
            press_any("form/wireguard/add-peer")
            s.wait_for("peer %d" % (i + 1),
                       lambda: present("form/wireguard/peer/%d/public-key" % i))
        for i, (pub, endpoint, ips) in enumerate(PEERS):
            p = "form/wireguard/peer/%d/" % i
            type_into_card(p + "public-key", pub)
            type_into_card(p + "endpoint", endpoint)
            type_into_card(p + "allowed-ips", ips)
        type_into_card("form/wireguard/reserved", "0,0,0")
        ne.press("dialog-save")
        rows = si.rows_shown(frame, 1)
        check(len(rows) == 1 and "wg-page" in rows[0] and
              any(c.split("/")[0] == "WireGuard" for c in rows[0]),
              "\"Save\" of the WireGuard node shows one row (%s)" % rows)
        # The node has no address of its own; the table shows its first peer's endpoint.
        check(len(rows) == 1 and PEERS[0][1] in rows[0],
              "the WireGuard row shows the first peer's endpoint %s (%s)" % (PEERS[0][1], rows))
        si.add_entry(frame, "node-add-manually")
        tabs = s.wait_for("the add dialog", lambda: [a for a in ne.anywhere("add-tabs")
                                                     if ne.live(a)])[-1]
        tabs.querySelection().selectChild(0)
        s.wait_for("the Node tab", lambda: ne.tab_selected(tabs, "Node"))
        ne.choose("form/protocol", "Hysteria2")
        s.wait_for("the Hysteria 2 section", lambda: present("form/hysteria2/password"))
        type_into_card("form/name", "hy-page")
        type_into_card("form/address", "127.0.0.1")
        type_into_card("form/port", "8443")
        type_into_card("form/hysteria2/password", "scenario-pass")
        press_any("form/hysteria2/realm-enabled")
        s.wait_for("the realm section", lambda: present("form/hysteria2/realm/realm-url"))
        type_into_card("form/hysteria2/realm/realm-url", REALM)
        ne.press("dialog-save")
        rows = si.rows_shown(frame, 2)
        check(any("hy-page" in r for r in rows),
              "\"Save\" of the Hysteria 2 node shows a second row (%s)" % rows)
        s.shot("add-wireguard-hysteria-node-page-1280.png")
    finally:
        kivo.stop()


def add_wireguard_hysteria():
    s.fresh_folders()
    s.write_prefs({"welcomeShown": True, "initialLocation": "/test/node-editor"})
    kivo = s.Kivo(env={"KIVO_TEST_ROUTES": "1", "G_DEBUG": "",
                       "KIVO_REALM_PUBLIC_HOST": PUBLIC_HOST,
                       "KIVO_REALM_PUBLIC_TOKEN": PUBLIC_TOKEN})
    try:
        win = s.wait_for("the window", s.kivo_window)
        s.resize(win, 1280, 900)
        wireguard(win)
        hysteria(win)
        realm_generate(win)
        multi_inbound(win)
        page_shots(win)
    finally:
        kivo.stop()
        for line in kivo.output().splitlines():
            if "CRITICAL" in line:
                print("      note: the program logged " + line.strip(), flush=True)
    on_node_page()
