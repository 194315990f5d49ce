"""Whole administration sessions in the real window under Xvfb, as a person runs them:
one with the keyboard alone, one with the mouse alone (text is typed, every command is
a click). Controls are found where the accessibility bus (AT-SPI) says they are, so
the sessions run whatever the font; what they did is read back from the user table
and checked with a real FTP login."""

import os
import sys

# A session bus of the test's own, as test_accessibility.py has it.
if os.environ.get("QB_PRIVATE_BUS") != os.environ.get("DBUS_SESSION_BUS_ADDRESS", "none"):
    os.execvp("dbus-run-session",
              ["dbus-run-session", "--", "sh", "-c",
               'QB_PRIVATE_BUS="$DBUS_SESSION_BUS_ADDRESS" exec "$0" "$@"',
               sys.executable, *sys.argv])

import dbfread  # noqa: E402
import pyatspi  # noqa: E402

import harness  # noqa: E402
from test_accessibility import AccessibleWindowTest, descendants, showing, wait_until  # noqa: E402
from test_window import artefact_dir  # noqa: E402
from test_window_edits import logs_in  # noqa: E402

RIGHTS = ["CANDELDIR", "CANDELFILE", "CANCREADIR", "CANUPLOAD", "CANDOWNL", "CANCHGDIR"]


class WindowSessionTest(AccessibleWindowTest):
    def setUp(self):
        super().setUp()
        self.window = self.x.find_window()

    # What the table holds, read by an independent dBase reader.
    def users(self):
        table = dbfread.DBF(self.qb.path("quillboxuser.dbf"), encoding="cp1252",
                            char_decode_errors="replace")
        return {record["USERNAME"].strip(): record for record in table}

    def wait_for_table(self, what, holds, timeout=30):
        """Waits until `holds(users)` is true of the table; returns the users."""
        return wait_until(lambda: (lambda users: users if holds(users) else None)(self.users()),
                          what, timeout)

    def rights_of(self, record):
        return {right for right in RIGHTS if record[right] in (True, "True")}

    # The controls on the screen.
    def control(self, role, name, timeout=30):
        def find():
            return next((item for item in descendants(self.app)
                         if item.getRoleName() == role and item.name == name and showing(item)),
                        None)
        return wait_until(find, f"a showing {role} {name!r}", timeout)

    def shown_names(self, role):
        return [item.name for item in descendants(self.app)
                if item.getRoleName() == role and showing(item)]

    def checked(self, name):
        return self.control("check box", name).getState().contains(pyatspi.STATE_CHECKED)

    def wait_for_focus(self, role, name):
        """A button's access key clicks it after a short flash: what is typed next must
        wait for where that click puts the focus."""
        wait_until(lambda: self.control(role, name).getState().contains(pyatspi.STATE_FOCUSED),
                   f"the focus in {role} {name!r}")

    def enabled(self, role, name):
        return self.control(role, name).getState().contains(pyatspi.STATE_ENABLED)

    # The keyboard.
    def keys(self, *keys):
        self.x.run("xdotool", "key", "--delay", "40", *keys)

    def type(self, text):
        self.x.run("xdotool", "type", "--delay", "10", text)

    # The mouse.
    def click(self, role, name, button=1, at_end=False):
        x, y, width, height = self.control(role, name).queryComponent().getExtents(
            pyatspi.DESKTOP_COORDS)
        at_x = x + width - 4 if at_end else x + width // 2
        self.x.run("xdotool", "mousemove", "--sync", str(at_x), str(y + height // 2),
                   "click", str(button))

    def program_windows(self):
        return set(self.x.run("xdotool", "search", "--onlyvisible", "--pid",
                              str(self.qb.process.pid), "--name", ".*", check=False).split())

    def click_in_menu(self, before, item, of):
        """Clicks item `item` (from 0) of the `of` items of the popup menu the program
        shows (its windows were `before` it). The toolkit offers a popup to the
        accessibility bus only once it has gone, so it is found as the program's new
        window, whose items are all of one height."""
        def menu():
            return next(iter(self.program_windows() - before), None)
        x, y, width, height = self.x.geometry(wait_until(menu, "the grid's menu"))
        self.x.run("xdotool", "mousemove", "--sync", str(x + width // 2),
                   str(y + height * (2 * item + 1) // (2 * of)), "click", "1")

    def shot(self, name):
        self.x.steady_screenshot(self.window, os.path.join(artefact_dir(), name))

    def screen_shot(self, name):
        """The whole screen: a dialog is a window of its own."""
        self.x.screenshot("root", os.path.join(artefact_dir(), name))

    def test_keyboard_only(self):
        home = self.qb.home
        self.x.run("xdotool", "windowfocus", "--sync", self.window)
        # To the Utenti tab, a new user, her fields in the design's order and three
        # rights by their keys, then Applica.
        self.keys("ctrl+Tab", "alt+n")
        self.wait_for_focus("text", "Utente")
        self.type("bruno")
        self.keys("Tab")
        self.type("segreto-b")
        self.keys("Tab")
        self.type("Bruno Verdi")
        self.keys("Tab")
        self.type(home)
        self.keys("alt+p", "alt+d", "alt+b")
        self.shot("session-keyboard-new.png")
        self.keys("alt+a")
        users = self.wait_for_table("bruno saved", lambda users: "bruno" in users)
        self.assertEqual({"CANUPLOAD", "CANDOWNL", "CANCHGDIR"}, self.rights_of(users["bruno"]))
        self.assertEqual("Bruno Verdi", users["bruno"]["NAME"].strip())
        self.assertEqual(home, users["bruno"]["HOMEDIR"].strip())
        self.assertTrue(logs_in(self.qb.port, "bruno", "segreto-b"))

        # An edit, saved; another, dropped with Escape: Applica has nothing to save.
        self.keys("alt+o", "ctrl+a")
        self.type("Bruno Bianchi")
        self.keys("alt+a")
        self.wait_for_table("the full name saved",
                            lambda users: users["bruno"]["NAME"].strip() == "Bruno Bianchi")
        self.keys("alt+o", "End")
        self.type(" da annullare")
        self.assertTrue(self.enabled("push button", "Applica"))
        self.keys("Escape")
        wait_until(lambda: not self.enabled("push button", "Applica"), "Applica disabled")
        self.keys("alt+a")
        self.assertEqual("Bruno Bianchi", self.control("text", "Nome completo").queryText()
                         .getText(0, -1))

        # The search shows alice, then only bruno; the user shown is the one deleted.
        self.keys("alt+c")
        self.wait_for_focus("text", "Cerca")
        self.type("alice")
        wait_until(lambda: self.shown_names("table cell").count("bruno") == 0, "alice alone")
        self.keys("ctrl+a")
        self.type("bianchi")
        wait_until(lambda: "alice" not in self.shown_names("table cell"), "bruno alone")
        self.shot("session-keyboard-search.png")
        self.keys("alt+l")
        self.control("label", "Eliminare l'utente bruno?")
        self.screen_shot("session-keyboard-question.png")
        self.keys("alt+s")
        users = self.wait_for_table("bruno deleted", lambda users: "bruno" not in users)
        self.assertEqual(["alice"], list(users))
        self.assertFalse(logs_in(self.qb.port, "bruno", "segreto-b"))

    def test_mouse_only(self):
        home = self.qb.home
        self.click("page tab", "Utenti")
        self.click("push button", "Nuovo utente")
        for role, field, text in [("text", "Utente", "carla"),
                                  ("password text", "Password", "segreto-c"),
                                  ("text", "Nome completo", "Carla Neri"),
                                  ("text", "Cartella home personale", home)]:
            self.click(role, field)
            self.type(text)
        for right in ["Elimina file", "Crea cartella", "Download"]:
            self.click("check box", right)
            wait_until(lambda: self.checked(right), f"{right} ticked")
        self.shot("session-mouse-new.png")
        self.click("push button", "Applica")
        users = self.wait_for_table("carla saved", lambda users: "carla" in users)
        self.assertEqual({"CANDELFILE", "CANCREADIR", "CANDOWNL"}, self.rights_of(users["carla"]))
        self.assertTrue(logs_in(self.qb.port, "carla", "segreto-c"))

        # Another row and back, then an edit: a name made longer, a right taken away.
        self.click("table cell", "alice")
        wait_until(lambda: self.control("text", "Utente").queryText().getText(0, -1) == "alice",
                   "alice shown")
        self.click("table cell", "carla")
        wait_until(lambda: self.control("text", "Utente").queryText().getText(0, -1) == "carla",
                   "carla shown")
        self.click("text", "Nome completo", at_end=True)
        self.type(" Rossi")
        self.click("check box", "Crea cartella")
        self.click("push button", "Applica")
        users = self.wait_for_table(
            "the edit saved", lambda users: users["carla"]["NAME"].strip() == "Carla Neri Rossi")
        self.assertEqual({"CANDELFILE", "CANDOWNL"}, self.rights_of(users["carla"]))

        # The search, then the grid's menu deletes the user it shows, after the question.
        self.click("text", "Cerca")
        self.type("rossi")
        wait_until(lambda: "alice" not in self.shown_names("table cell"), "carla alone")
        before = self.program_windows()
        self.click("table cell", "carla", button=3)
        self.click_in_menu(before, 1, of=2)
        self.control("label", "Eliminare l'utente carla?")
        self.screen_shot("session-mouse-question.png")
        self.click("push button", "Sì")
        users = self.wait_for_table("carla deleted", lambda users: "carla" not in users)
        self.assertEqual(["alice"], list(users))


if __name__ == "__main__":
    harness.main()
