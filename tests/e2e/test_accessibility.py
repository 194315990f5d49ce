"""The window as a screen reader meets it: the real binary under Xvfb, every control
read through the accessibility bus (AT-SPI), tab by tab."""

import os
import signal
import sys
import time
import unittest

# A session bus of the test's own, so that it meets neither the desktop's bus nor
# a screen reader running there: the script starts again under dbus-run-session,
# which ends the bus (and the accessibility bus it starts) when the script ends.
if os.environ.get("QB_PRIVATE_BUS") != os.environ.get("DBUS_SESSION_BUS_ADDRESS", "none"):
    os.execvp("dbus-run-session",
              ["dbus-run-session", "--", "sh", "-c",
               'QB_PRIVATE_BUS="$DBUS_SESSION_BUS_ADDRESS" exec "$0" "$@"',
               sys.executable, *sys.argv])

import dbfread  # noqa: E402
import pyatspi  # noqa: E402

import harness  # noqa: E402
from desktop import XServer  # noqa: E402
from ftpdata import PASSWORD  # noqa: E402
from test_window import window_server  # noqa: E402

# Roles of what a person operates or reads as a control's caption; each must be
# heard by a name.
CONTROL_ROLES = {
    "push button", "toggle button", "check box", "radio button", "combo box",
    "spin button", "text", "password text", "page tab", "table", "table column header",
    "table row header",
}

# (role, name) of every control on each tab, besides the strip's buttons and the tabs.
STRIP = [("push button", "Avvia/Riavvia server"), ("push button", "Ferma server"),
         ("page tab", "Server"), ("page tab", "Utenti"), ("page tab", "Informazioni")]
SERVER_TAB = [("text", "Server"), ("table", "Connessioni aperte")] + [
    ("table column header", name) for name in
    ("Utente", "Porta", "Connesso", "Comando", "File", "Trasferiti", "Velocità")] + [
    ("push button", "Disconnetti"), ("push button", "Registro del traffico")]
USERS_TAB = [
    ("text", "Cerca"), ("push button", "Nuovo utente"), ("push button", "Elimina utente"),
    ("table", "Utenti"),
    ("text", "ID"), ("text", "Utente"), ("password text", "Password"),
    ("text", "Nome completo"), ("text", "Cartella home personale"),
    ("push button", "Scegli cartella home"),
    ("check box", "Elimina cartella"), ("check box", "Elimina file"),
    ("check box", "Crea cartella"), ("check box", "Cambio cartella"),
    ("check box", "Upload"), ("check box", "Download"),
    ("push button", "Applica"),
]
USERS_GROUPS = ["Dati utente", "Diritti di accesso"]
# What shows only while its tab is the current one.
PAGES = {"Server": ("text", "Server"), "Utenti": ("table", "Utenti"),
         "Informazioni": ("label", "merrow Quillbox")}


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.1)


def application_of(pid):
    """The accessible application of the process, once it has joined the bus."""
    desktop = pyatspi.Registry.getDesktop(0)

    def find():
        for app in desktop:
            if app is not None and app.get_process_id() == pid:
                return app
        return None
    return wait_until(find, f"process {pid} on the accessibility bus")


def descendants(node):
    for child in node:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def everything_heard(node):
    """Every name, description and text the objects under `node` give a screen reader."""
    heard = []
    for item in [node, *descendants(node)]:
        heard += [item.name or "", item.description or ""]
        try:
            text = item.queryText()
        except NotImplementedError:
            continue
        heard.append(text.getText(0, text.characterCount))
    return heard


class AccessibleWindowTest(unittest.TestCase):
    """The window of a window_server, on the accessibility bus as `frame`; its
    program as `app`. The program must end cleanly on SIGTERM."""

    def setUp(self):
        # Starts the accessibility bus before the window, which only joins one that
        # is there.
        pyatspi.Registry.getDesktop(0)
        self.x = XServer(bus=os.environ["DBUS_SESSION_BUS_ADDRESS"])
        self.addCleanup(self.x.close)
        # Without a screen reader running the toolkit would not offer its tree.
        self.x.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.qb = window_server(self.x)
        self.addCleanup(self.qb.cleanup)
        self.qb.start()
        self.app = application_of(self.qb.process.pid)
        self.frame = wait_until(
            lambda: next((w for w in self.app if w is not None and w.name == "merrow Quillbox"),
                         None),
            "the window on the accessibility bus")

    def tearDown(self):
        self.qb.signal(signal.SIGTERM)
        code, stderr = self.qb.wait_exit(timeout=60)
        self.assertEqual(0, code, stderr)


class AccessibilityTest(AccessibleWindowTest):
    def controls(self, roles=CONTROL_ROLES):
        """(role, name) of each showing object of `roles`, in the order of the tree."""
        return [(item.getRoleName(), item.name) for item in descendants(self.frame)
                if item.getRoleName() in roles and showing(item)]

    def show_tab(self, name):
        """Presses the tab as a screen reader does, and waits for its page."""
        tab = next(item for item in descendants(self.frame)
                   if item.getRoleName() == "page tab" and item.name == name)
        self.assertTrue(tab.queryAction().doAction(0))
        roles = {role for role, _ in PAGES.values()}

        def page_shown():
            shown = self.controls(roles)
            return all((page == name) == (mark in shown) for page, mark in PAGES.items())
        try:
            wait_until(page_shown, f"the page of tab {name}")
        except AssertionError as error:
            raise AssertionError(f"{error}; showing: {self.controls(roles)}") from None

    def test_every_control_is_heard_by_its_caption(self):
        table = dbfread.DBF(self.qb.path("quillboxuser.dbf"), encoding="cp1252")
        headers = [("table column header", field) for field in table.field_names]
        expected = {
            "Server": STRIP + SERVER_TAB,
            "Utenti": STRIP + USERS_TAB + headers,
            "Informazioni": STRIP,
        }
        for tab, controls in expected.items():
            with self.subTest(tab):
                self.show_tab(tab)
                shown = self.controls()
                unnamed = [role for role, name in shown if not name.strip()]
                self.assertEqual([], unnamed, shown)
                # A row's header reads its number, as the grid shows it (alice's is 1).
                rows = [name for role, name in shown if role == "table row header"]
                self.assertEqual(["1"] if tab == "Utenti" else [], rows)
                self.assertCountEqual(controls, [c for c in shown if c[0] != "table row header"])
                groups = [item.name for item in descendants(self.frame)
                          if item.getRoleName() == "panel" and item.name and showing(item)]
                self.assertCountEqual(USERS_GROUPS if tab == "Utenti" else [], groups)

        button = next(item for item in descendants(self.frame)
                      if item.name == "Scegli cartella home")
        self.assertEqual("Scegli cartella home", button.description)

    def test_no_password_is_heard(self):
        stored = next(iter(dbfread.DBF(self.qb.path("quillboxuser.dbf"), encoding="cp1252")))
        self.assertTrue(stored["PASSWORD"])
        self.show_tab("Utenti")
        heard = everything_heard(self.frame)
        self.assertIn("alice", heard)
        for secret in (PASSWORD, stored["PASSWORD"].strip()):
            self.assertEqual([], [text for text in heard if secret in text])


if __name__ == "__main__":
    harness.main()
