"""The real window as the page and the user meet it: clicked links and new windows, the page's
script dialogs, and the menu bar's keys.

The stand-in serves a test page as its home page: it keeps the home page's colour, so the
window's page is still told apart by screenshot, and it acts on single keys (so xdotool drives
it) and reports what it saw to its server with a POST to /api/answer.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import poll

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Albums</title>
<style>html,body{margin:0;height:100%;background:#1f7a4d;color:#1f7a4d}
input{position:absolute;top:10px;width:200px;border:0;background:#1f7a4d;color:#1f7a4d}</style></head>
<body><p>Una pagina di prova con del testo da selezionare.</p>
<input id="first" value="Dolomiti" style="left:10px"><input id="second" style="left:300px">
<a id="outside" href="http://example.invalid/fuori?x=1">.</a>
<a id="localhost" href="http://localhost:4860/vicino">.</a>
<a id="mail" href="mailto:someone@example.org">.</a>
<a id="local" href="/seconda">.</a>
<a id="blank" target="_blank" href="/nuova">.</a>
<script>
function report(what, value) {
  fetch('/api/answer', {method: 'POST', body: JSON.stringify({what: what, value: value})});
}
const click = id => () => document.getElementById(id).click();
const actions = {
  '1': click('outside'), '2': click('localhost'), '3': click('mail'), '4': click('blank'),
  '5': () => window.open('http://127.0.0.1:4860/aperta'), '6': click('local'),
  'l': () => report('where', {url: location.href, selection: String(getSelection())}),
  'a': () => { alert("Foto salvata: 12 di 12"); report('alert', 'closed'); },
  'c': () => report('confirm', confirm("Eliminare l'album?")),
  'p': () => report('prompt', prompt("Nome dell'album", 'Vacanze')),
  'q': () => report('prompt', prompt('Senza testo')),
  'i': () => { const f = document.getElementById('first'); f.focus(); f.select(); },
};
document.addEventListener('keydown', e => {
  // The page's own Ctrl+A, which must reach it before the menu's "Seleziona tutto".
  if (e.ctrlKey && e.key === 'a') { e.preventDefault(); report('ctrl-a', true); return; }
  if (e.target.id === 'second' && e.key === 'Enter') { report('pasted', e.target.value); return; }
  if (e.target.tagName === 'INPUT' || e.ctrlKey || e.altKey || e.metaKey) return;
  if (actions[e.key]) { e.preventDefault(); actions[e.key](); }
});
addEventListener('load', () => fetch('/api/loaded', {method: 'POST', body: location.pathname}));
</script></body></html>"""

HANDLER = "vellumo-test-handler.desktop"
SCHEMES = ("http", "https", "mailto")


def atspi():
    """Debian's AT-SPI client library, or None where it is not installed."""
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
    except (ImportError, ValueError):
        return None
    return Atspi


class WebHostCase(harness.Case):
    STANDIN = {"pages": {"/": PAGE, "/seconda": PAGE}}

    def setUp(self):
        super().setUp()
        self.start_window_manager()
        self.opened_file = os.path.join(self.tmp, "opened")
        self.install_default_handler()

    def install_default_handler(self):
        """A .desktop handler in this test's XDG data folder, the default for web and mail
        addresses through mimeapps.list, that writes down each address it is given."""
        script = os.path.join(self.tmp, "record-address")
        with open(script, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % self.opened_file)
        os.chmod(script, 0o755)
        applications = os.path.join(self.data_home, "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, HANDLER), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=%s %%u\nMimeType=%s\n"
                    % (script, "".join("x-scheme-handler/%s;" % s for s in SCHEMES)))
        with open(os.path.join(self.config_home, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\n" + "".join("x-scheme-handler/%s=%s\n" % (s, HANDLER) for s in SCHEMES))

    def opened(self):
        try:
            with open(self.opened_file, encoding="utf-8") as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def answers(self, what):
        return [json.loads(e["body"])["value"] for e in self.events("request", path="/api/answer")
                if json.loads(e["body"])["what"] == what]

    def wait_answers(self, what, count, timeout=10):
        return poll(lambda: (lambda a: a if len(a) >= count else None)(self.answers(what)), timeout,
                    what="%d answer(s) %r from the page" % (count, what))

    def start_on_page(self, env=None):
        process, window = self.start_and_show_managed(env=env)
        self.wait_page(window, "ready", timeout=15, save_as="test-page")
        poll(lambda: self.events("request", path="/api/loaded"), 10, what="the test page's load")
        self.display.run("xdotool", "windowactivate", "--sync", str(window))
        self.window = window
        return process, window

    def key(self, *keys):
        self.display.run("xdotool", "key", "--delay", "60", *keys)

    def where(self):
        """Where the page is now; also a barrier: keys sent before it have been handled."""
        count = len(self.answers("where"))
        # After a dialog the window manager may hand the focus back later than the key comes.
        if getattr(self, "window", None):
            self.display.run("xdotool", "windowactivate", "--sync", str(self.window))
        self.key("l")
        return self.wait_answers("where", count + 1)[-1]

    def window_state(self, window):
        return self.display.run("xprop", "-id", str(window), "_NET_WM_STATE", "WM_STATE", check=False).stdout


class Links(WebHostCase):
    def test_links_off_the_local_host_and_new_windows_go_to_the_default_handler(self):
        process, window = self.start_on_page()
        cases = [
            ("1", "http://example.invalid/fuori?x=1"),  # an outside web address
            ("2", "http://localhost:4860/vicino"),      # localhost is not 127.0.0.1
            ("3", "mailto:someone@example.org"),        # no host at all
            ("4", "http://127.0.0.1:4860/nuova"),       # a new-window target, even on 127.0.0.1
            ("5", "http://127.0.0.1:4860/aperta"),      # window.open()
        ]
        for count, (key, address) in enumerate(cases, 1):
            with self.subTest(address):
                self.key(key)
                poll(lambda: len(self.opened()) >= count, 10, what="the handler to get " + address)
                self.assertEqual(self.opened()[count - 1], address)
                self.assertEqual(self.where()["url"], "http://127.0.0.1:4860/", "the window left its page")
        self.assertEqual(self.windows(), [window], "a second window came up")
        asked = [e["path"] for e in self.events("request", method="GET")]
        for path in ("/vicino", "/nuova", "/aperta"):
            self.assertNotIn(path, asked)

        # A clicked link to a page of the local server loads in the window.
        self.key("6")
        poll(lambda: self.events("request", path="/api/loaded", body="/seconda"), 10, what="the second page")
        self.assertEqual(self.where()["url"], "http://127.0.0.1:4860/seconda")
        self.assertEqual(len(self.opened()), len(cases), "a local link went to the handler")
        self.assertIsNone(process.poll())


class AccessibleCase(WebHostCase):
    """Vellumo with its accessibility bridge on: dialogs and menus read, and found on the screen,
    through AT-SPI; xdotool presses the keys and clicks."""

    def setUp(self):
        self.Atspi = atspi()
        if self.Atspi is None:
            self.skipTest("python3-pyatspi is not installed: the dialogs' texts cannot be read")
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("no session bus for the accessibility bus (run under dbus-run-session)")
        super().setUp()

    def accessible_environment(self, language="C.UTF-8", **changes):
        env = self.environment(LANG=language, LC_ALL=language, LANGUAGE="", **changes)
        env.pop("NO_AT_BRIDGE", None)
        return env

    # --- the accessibility tree ------------------------------------------------------------

    def application(self, pid):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            try:
                if child is not None and child.get_process_id() == pid:
                    return child
            except Exception:  # an application that went away while we looked
                continue
        return None

    def descendants(self, node, depth=0):
        if node is None or depth > 12:
            return
        yield node
        try:
            count = node.get_child_count()
        except Exception:
            return
        for i in range(count):
            yield from self.descendants(node.get_child_at_index(i), depth + 1)

    def dialog(self, pid):
        """The showing alert of the application: (node, labels, buttons, field), or None."""
        app = self.application(pid)
        if app is None:
            return None
        role = self.Atspi.Role
        for i in range(app.get_child_count()):
            top = app.get_child_at_index(i)
            if top is None or top.get_role() not in (role.ALERT, role.DIALOG):
                continue
            if not top.get_state_set().contains(self.Atspi.StateType.SHOWING):
                continue
            nodes = list(self.descendants(top))
            labels = [n.get_name() for n in nodes if n.get_role() == role.LABEL and n.get_name()]
            buttons = [n for n in nodes if n.get_role() == role.PUSH_BUTTON]
            fields = [n for n in nodes if n.get_role() in (role.TEXT, role.ENTRY)]
            return top, labels, buttons, fields
        return None

    def wait_dialog(self, pid):
        return poll(lambda: self.dialog(pid), 15, interval=0.2, what="the dialog in the accessibility tree")

    def text_of(self, node):
        return self.Atspi.Text.get_text(node, 0, -1)

    def click(self, node):
        extents = self.Atspi.Component.get_extents(node, self.Atspi.CoordType.SCREEN)
        self.display.run("xdotool", "mousemove", "--sync", str(extents.x + extents.width // 2),
                         str(extents.y + extents.height // 2), "click", "1")

    def expect_dialog(self, pid, labels, buttons, field=None):
        top, seen_labels, seen_buttons, fields = self.wait_dialog(pid)
        self.assertTrue(top.get_state_set().contains(self.Atspi.StateType.MODAL), "the dialog is not modal")
        self.assertEqual(seen_labels, labels)
        self.assertEqual([b.get_name() for b in seen_buttons], buttons)
        if field is None:
            self.assertEqual(fields, [])
        else:
            self.assertEqual(len(fields), 1)
            self.assertEqual(self.text_of(fields[0]), field)
        return seen_buttons, fields

    def gone(self, pid):
        poll(lambda: self.dialog(pid) is None, 10, interval=0.2, what="the dialog to close")
        # The window manager may hand the focus back a moment later than the next key comes.
        self.display.run("xdotool", "windowactivate", "--sync", str(self.window))


    def menu_item(self, pid, path):
        """The showing menu item reached by titles, e.g. ("Vista", "Tutti gli album")."""
        role = self.Atspi.Role
        app = self.application(pid)
        node = None
        for i in range(app.get_child_count() if app else 0):
            top = app.get_child_at_index(i)
            if top is not None and top.get_role() == role.FRAME:
                node = next((n for n in self.descendants(top, depth=8) if n.get_role() == role.MENU_BAR), None)
                if node:
                    break
        for title in path:
            if node is None:
                return None
            node = next((node.get_child_at_index(i) for i in range(node.get_child_count())
                         if node.get_child_at_index(i).get_name() == title), None)
        return node

    def titles(self, node):
        return [node.get_child_at_index(i).get_name() for i in range(node.get_child_count())]

    def choose(self, pid, menu, item):
        top = poll(lambda: self.menu_item(pid, (menu,)), 10, what="the menu " + menu)
        self.click(top)
        entry = poll(lambda: (lambda n: n if n and n.get_state_set().contains(self.Atspi.StateType.SHOWING)
                              else None)(self.menu_item(pid, (menu, item))), 10, what="the item " + item)
        self.click(entry)


class Dialogs(AccessibleCase):
    """Alert, confirm and prompt as modal dialogs of the main window; the page gets each answer
    once."""

    @classmethod
    def setUpClass(cls):
        # The machine may have no Italian locale: one compiled for these tests, found by LOCPATH.
        cls.locales = tempfile.mkdtemp(prefix="vellumo-locales-")
        built = subprocess.run(["localedef", "-i", "it_IT", "-f", "UTF-8", os.path.join(cls.locales, "it_IT.UTF-8")],
                               capture_output=True, text=True)
        cls.locale_error = None if built.returncode == 0 else built.stderr.strip() or "localedef failed"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.locales, ignore_errors=True)

    def launch_with_accessibility(self, language):
        return self.start_on_page(env=self.accessible_environment(language, LOCPATH=self.locales))

    def test_italian_locale(self):
        if self.locale_error:
            self.skipTest("no Italian locale could be built: " + self.locale_error)
        process, window = self.launch_with_accessibility("it_IT.UTF-8")
        pid = process.pid

        # Alert: the page waits until "OK" is pressed.
        self.key("a")
        self.expect_dialog(pid, ["Foto salvata: 12 di 12"], ["OK"])
        time.sleep(0.5)  # the page must not go on by itself while the alert is up
        self.assertEqual(self.answers("alert"), [])
        self.key("Return")
        self.assertEqual(self.wait_answers("alert", 1), ["closed"])
        self.gone(pid)

        # Confirm: "OK" and "Annulla"; Return takes the first, a click on the second gives false.
        self.key("c")
        self.expect_dialog(pid, ["Eliminare l'album?"], ["OK", "Annulla"])
        self.key("Return")
        self.gone(pid)
        self.key("c")
        buttons, _ = self.expect_dialog(pid, ["Eliminare l'album?"], ["OK", "Annulla"])
        self.click(buttons[1])
        self.assertEqual(self.wait_answers("confirm", 2), [True, False])
        self.gone(pid)

        # Prompt: "OK" and "Cancel" in Italian too, the default text in its field.
        self.key("p")
        self.expect_dialog(pid, ["Nome dell'album"], ["OK", "Cancel"], field="Vacanze")
        self.key("Return")
        self.gone(pid)
        self.key("p")
        buttons, fields = self.expect_dialog(pid, ["Nome dell'album"], ["OK", "Cancel"], field="Vacanze")
        self.click(fields[0])
        self.key("ctrl+a", "BackSpace", "M", "a", "r", "e")
        poll(lambda: self.text_of(fields[0]) == "Mare", 5, what="the typed text")
        self.click(buttons[0])
        self.gone(pid)
        self.key("p")
        buttons, fields = self.expect_dialog(pid, ["Nome dell'album"], ["OK", "Cancel"], field="Vacanze")
        self.click(fields[0])
        self.key("ctrl+a", "BackSpace")
        poll(lambda: self.text_of(fields[0]) == "", 5, what="the emptied field")
        self.click(buttons[0])  # emptied and confirmed: the empty text, not null
        self.gone(pid)
        self.key("p")
        buttons, fields = self.expect_dialog(pid, ["Nome dell'album"], ["OK", "Cancel"], field="Vacanze")
        self.click(fields[0])
        self.key("x")
        self.click(buttons[1])  # "Cancel" gives null whatever was typed
        self.gone(pid)
        self.key("q")
        self.expect_dialog(pid, ["Senza testo"], ["OK", "Cancel"], field="")
        self.key("Return")
        self.gone(pid)
        self.assertEqual(self.wait_answers("prompt", 5), ["Vacanze", "Mare", "", None, ""])

        # Each dialog answered exactly once, and the page is still where it was.
        self.assertEqual(self.where()["url"], "http://127.0.0.1:4860/")
        self.assertEqual(len(self.answers("alert")), 1)
        self.assertEqual(len(self.answers("confirm")), 2)
        self.assertEqual(len(self.answers("prompt")), 5)
        self.assertIsNone(process.poll())

    def test_other_locale_confirm_says_cancel(self):
        process, window = self.launch_with_accessibility("C.UTF-8")
        self.key("c")
        buttons, _ = self.expect_dialog(process.pid, ["Eliminare l'album?"], ["OK", "Cancel"])
        self.click(buttons[1])
        self.assertEqual(self.wait_answers("confirm", 1), [False])


class MenuBar(AccessibleCase):
    """The menu bar as the user opens it with the mouse."""

    def test_menus_and_their_items(self):
        process, window = self.start_on_page(env=self.accessible_environment())
        pid = process.pid
        bar = poll(lambda: self.menu_item(pid, ()), 10, what="the menu bar")
        self.assertEqual(self.titles(bar), ["Vellumo", "Modifica", "Vista", "Finestra"])
        expected = {
            "Vellumo": ["Informazioni su Vellumo", "", "Nascondi Vellumo", "Esci da Vellumo"],
            "Modifica": ["Taglia", "Copia", "Incolla", "Seleziona tutto"],
            "Vista": ["Tutti gli album", "Ricarica la finestra", "Schermo intero"],
        }
        for menu, items in expected.items():
            with self.subTest(menu=menu):
                self.assertEqual(self.titles(self.menu_item(pid, (menu,))), items)

        # Zoom maximises and restores; the window menu lists the main window by its title.
        for maximised in (True, False):
            self.choose(pid, "Finestra", "Zoom")
            poll(lambda: ("_NET_WM_STATE_MAXIMIZED_VERT" in self.window_state(window)) == maximised, 5,
                 what="the window maximised: %s" % maximised)
        self.click(self.menu_item(pid, ("Finestra",)))
        poll(lambda: self.titles(self.menu_item(pid, ("Finestra",)))[:2] == ["Riduci", "Zoom"]
             and self.titles(self.menu_item(pid, ("Finestra",)))[-1] == "Vellumo", 5,
             what="the window menu listing the main window")
        self.key("Escape")

        # The about dialog: the name and the bundle's version.
        self.choose(pid, "Vellumo", "Informazioni su Vellumo")
        about = poll(lambda: self.dialog(pid), 10, interval=0.2, what="the about dialog")
        self.assertIn("Vellumo", about[1])
        self.assertIn(harness.VERSION, about[1])
        self.assertIsNone(process.poll())


class HomeOverStatusPage(AccessibleCase):
    def test_all_albums_replaces_the_busy_page_by_the_home_page(self):
        # Another copy's server holds the port, so the window shows the busy page.
        self.start_listener(data="/home/someone-else/.local/share/Vellumo", version=harness.VERSION)
        process, window = self.start_and_show_managed(env=self.accessible_environment())
        pid = process.pid
        self.wait_page(window, "busy", timeout=20)
        self.choose(pid, "Vista", "Tutti gli album")
        self.wait_page(window, "ready", timeout=10, save_as="home-after-all-albums")
        self.assertTrue(self.events("request", method="GET", path="/", name="listener"))


class Keys(WebHostCase):
    """The menu bar's key equivalents, and the page's own keys first."""

    def fullscreen(self):
        return "_NET_WM_STATE_FULLSCREEN" in self.window_state(self.window)

    def test_full_screen_and_iconify(self):
        process, window = self.start_on_page()
        # Ctrl+F alone is not the full-screen key.
        self.key("ctrl+f")
        self.where()
        self.assertFalse(self.fullscreen())
        for keys, expected in (("ctrl+super+f", True), ("ctrl+super+f", False), ("F11", True), ("F11", False)):
            with self.subTest(keys=keys, expected=expected):
                self.key(keys)
                poll(lambda: self.fullscreen() == expected, 5, what="full screen %s after %s" % (expected, keys))

        for keys in ("ctrl+m", "ctrl+h"):
            with self.subTest(keys=keys):
                self.display.run("xdotool", "windowactivate", "--sync", str(window))
                poll(lambda: "Iconic" not in self.window_state(window), 5, what="the window back")
                self.key(keys)
                poll(lambda: "Iconic" in self.window_state(window), 5, what="the window iconified by " + keys)
        self.assertIsNone(process.poll())

    def test_page_gets_its_keys_first_and_copy_paste_work_in_its_fields(self):
        process, window = self.start_on_page()
        # The page takes Ctrl+A itself: the menu's "Seleziona tutto" does not select the text.
        self.key("ctrl+a")
        self.wait_answers("ctrl-a", 1)
        self.assertEqual(self.where()["selection"], "")
        # Copied from one field of the page, pasted into the other.
        self.key("i", "ctrl+c", "Tab", "ctrl+v", "Return")
        self.assertEqual(self.wait_answers("pasted", 1), ["Dolomiti"])


class Quit(WebHostCase):
    STANDIN = dict(WebHostCase.STANDIN, ignore_term=True, drop_death_signal=True)

    def test_ctrl_q_quits_and_the_server_gets_one_sigterm(self):
        process, window = self.start_on_page()
        server = self.events("start")[0]["pid"]
        self.key("ctrl+q")
        self.assertEqual(self.wait_exit(process, 10), 0)
        # Vellumo has ended, so every signal it sent has arrived.
        terms = poll(lambda: self.events("signal", pid=server, signal="SIGTERM"), 2, what="the server's SIGTERM")
        self.assertEqual([t["sender"] for t in terms], [process.pid])


if __name__ == "__main__":
    unittest.main()
