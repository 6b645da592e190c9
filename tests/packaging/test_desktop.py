"""The desktop integration as the freedesktop tools see it: the launcher entry and the sequence
type, validated, then registered in a temporary XDG data folder the way the package's triggers
register them, and opened with the real xdg-mime and xdg-open.

The entry is registered with its Exec replaced by a recorder that writes down its arguments, so
these tests show what reaches the program, not what the program does with it.

ENTRY names the configured entry, MIME_FILE the sequence type, IMAGES_MJS the album
application's list of the photo formats it recognises; CTest passes all three.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import poll  # noqa: E402

ENTRY_ID = "org.vellumo.Vellumo.desktop"
SEQUENCE = "application/x-vellumo-sequence"
SCHEME = "x-scheme-handler/vellumo"


def setting(name):
    value = os.environ.get(name)
    if not value or not os.path.isfile(value):
        raise unittest.SkipTest("%s does not name a file" % name)
    return value


def entry_keys(path):
    """The keys of the [Desktop Entry] group, unlocalised ones only."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key] = value
    return keys


def recognised_image_types():
    """The MIME types of the album application's IMAGE_TYPES table (webapp/app/lib/images.mjs)."""
    with open(setting("IMAGES_MJS"), encoding="utf-8") as f:
        source = f.read()
    table = re.search(r"IMAGE_TYPES\s*=\s*(?:Object\.freeze\()?\{(.*?)\}", source, re.S)
    if not table:
        raise AssertionError("no IMAGE_TYPES table in images.mjs")
    return set(re.findall(r"'(image/[a-z0-9.+-]+)'", table.group(1)))


class EntryFile(unittest.TestCase):

    def test_entry_is_valid(self):
        result = subprocess.run(["desktop-file-validate", setting("ENTRY")], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "", "desktop-file-validate has remarks")

    def test_mime_types_are_what_the_application_opens(self):
        types = entry_keys(setting("ENTRY"))["MimeType"].rstrip(";").split(";")
        self.assertEqual(len(types), len(set(types)), "a type is named twice")
        images = recognised_image_types()
        self.assertEqual(images, {"image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp", "image/avif"})
        self.assertEqual(set(types), images | {SEQUENCE, SCHEME})

    def test_exec_takes_files_and_links(self):
        exec_line = entry_keys(setting("ENTRY"))["Exec"].split()
        self.assertEqual(len(exec_line), 2, exec_line)
        self.assertTrue(os.path.isabs(exec_line[0]) and exec_line[0].endswith("/bin/Vellumo"), exec_line)
        self.assertEqual(exec_line[1], "%U")

    def test_sequence_type_compiles_cleanly(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "mime", "packages"))
            shutil.copy(setting("MIME_FILE"), os.path.join(tmp, "mime", "packages"))
            result = subprocess.run(["update-mime-database", "-V", os.path.join(tmp, "mime")],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertNotIn("rror", result.stderr)
            self.assertNotIn("arning", result.stderr)
            with open(os.path.join(tmp, "mime", "globs2"), encoding="utf-8") as f:
                self.assertIn(":%s:*.vlseq" % SEQUENCE, f.read())


RECORDER = """#!/usr/bin/python3
import json, sys
with open(%r, "a", encoding="utf-8") as f:
    f.write(json.dumps({"program": %r, "argv": sys.argv[1:]}) + "\\n")
"""


class Registration(unittest.TestCase):
    """Registered as the package's triggers leave it: update-desktop-database's mimeinfo.cache and
    update-mime-database's database in the data folder. Run for xdg-utils' generic desktop (the
    database read by File::MimeInfo) and for a GNOME session (GIO's own lookup)."""

    DESKTOP = None  # XDG_CURRENT_DESKTOP, None for xdg-utils' generic code

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vellumo-xdg-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.data = os.path.join(self.tmp, "data")
        self.config = os.path.join(self.tmp, "config")
        self.applications = os.path.join(self.data, "applications")
        self.record = os.path.join(self.tmp, "launches.jsonl")
        for folder in (self.applications, os.path.join(self.data, "mime", "packages"), self.config):
            os.makedirs(folder)
        self.display = harness.Display()
        self.addCleanup(self.display.stop)

        self.install_entry(ENTRY_ID, "vellumo", setting("ENTRY"))
        shutil.copy(setting("MIME_FILE"), os.path.join(self.data, "mime", "packages"))
        self.run_tool("update-mime-database", os.path.join(self.data, "mime"))
        self.run_tool("update-desktop-database", self.applications)

        self.documents = os.path.join(self.tmp, "documents")
        os.makedirs(self.documents)
        self.sequence = self.document("some.vlseq", '{"title": "Gita", "photos": []}\n')

    def environment(self):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("XDG_") and name not in ("DE", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                                                 "GNOME_DESKTOP_SESSION_ID", "BROWSER")}
        env.update(HOME=os.path.join(self.tmp, "home"), XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config,
                   XDG_DATA_DIRS="/usr/share", XDG_CONFIG_DIRS=os.path.join(self.tmp, "no-system-config"),
                   DISPLAY=self.display.name, GIO_USE_VFS="local")
        if self.DESKTOP:
            env["XDG_CURRENT_DESKTOP"] = self.DESKTOP
        return env

    def run_tool(self, *command):
        result = subprocess.run(command, env=self.environment(), capture_output=True, text=True, timeout=30,
                                cwd=self.tmp)
        self.assertEqual(result.returncode, 0, "%s: %s%s" % (" ".join(command), result.stdout, result.stderr))
        return result.stdout.strip()

    def install_entry(self, entry_id, program, template):
        """A copy of template whose Exec runs a recorder named program; everything else as is."""
        recorder = os.path.join(self.tmp, "bin", program)
        os.makedirs(os.path.dirname(recorder), exist_ok=True)
        with open(recorder, "w", encoding="utf-8") as f:
            f.write(RECORDER % (self.record, program))
        os.chmod(recorder, 0o755)
        with open(template, encoding="utf-8") as f:
            text = f.read()
        text, count = re.subn(r"(?m)^Exec=\S+", "Exec=" + recorder, text)
        self.assertEqual(count, 1, "the entry has not one Exec line")
        with open(os.path.join(self.applications, entry_id), "w", encoding="utf-8") as f:
            f.write(text)

    def document(self, name, content):
        path = os.path.join(self.documents, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        return path

    def launches(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def open_and_record(self, target):
        """xdg-open target; the one launch it made (gio returns before its child has run)."""
        before = len(self.launches())
        self.run_tool("xdg-open", target)
        poll(lambda: len(self.launches()) > before, 10, what="a launch recorded for %s" % target)
        new = self.launches()[before:]
        self.assertEqual(len(new), 1, new)
        return new[0]

    def assert_reached_with_file(self, launch, program, path):
        self.assertEqual(launch["program"], program)
        self.assertEqual(len(launch["argv"]), 1, launch)
        argument = launch["argv"][0]
        if argument.startswith("file:"):  # %U: a launcher may give the file as a URI
            argument = urllib.parse.unquote(urllib.parse.urlsplit(argument).path)
        self.assertEqual(os.path.realpath(argument), os.path.realpath(path))

    def test_sequence_files_have_the_sequence_type(self):
        for name in ("some.vlseq", "SOME.VLSEQ", "Gita al lago.Vlseq"):
            with self.subTest(name=name):
                path = self.document(name, '{"photos": []}\n')
                self.assertEqual(self.run_tool("xdg-mime", "query", "filetype", path), SEQUENCE)
        # Only the ending names the type: JSON in a .json file stays JSON.
        self.assertEqual(self.run_tool("xdg-mime", "query", "filetype", self.document("some.json", "{}\n")),
                         "application/json")

    def test_entry_is_the_default_for_what_it_claims(self):
        for mime_type in (SEQUENCE, SCHEME, "image/jpeg", "image/avif"):
            with self.subTest(mime_type=mime_type):
                self.assertEqual(self.run_tool("xdg-mime", "query", "default", mime_type), ENTRY_ID)

    def test_xdg_open_starts_the_entry_with_the_file_and_the_link(self):
        self.assert_reached_with_file(self.open_and_record(self.sequence), "vellumo", self.sequence)
        launch = self.open_and_record("vellumo://album/b2")
        self.assertEqual(launch, {"program": "vellumo", "argv": ["vellumo://album/b2"]})

    def test_chosen_in_mimeapps_list_over_another_handler(self):
        """Another program claims the same types and is the user's choice; xdg-mime default then
        makes Vellumo the choice again, through mimeapps.list."""
        self.install_entry("other-albums.desktop", "other", setting("ENTRY"))
        self.run_tool("update-desktop-database", self.applications)
        self.run_tool("xdg-mime", "default", "other-albums.desktop", SEQUENCE, SCHEME)
        self.assertEqual(self.open_and_record("vellumo://album/b2")["program"], "other")

        self.run_tool("xdg-mime", "default", ENTRY_ID, SEQUENCE, SCHEME)
        with open(os.path.join(self.config, "mimeapps.list"), encoding="utf-8") as f:
            chosen = f.read()
        self.assertIn("%s=%s" % (SEQUENCE, ENTRY_ID), chosen)
        self.assertIn("%s=%s" % (SCHEME, ENTRY_ID), chosen)
        for mime_type in (SEQUENCE, SCHEME):
            self.assertEqual(self.run_tool("xdg-mime", "query", "default", mime_type), ENTRY_ID)
        self.assert_reached_with_file(self.open_and_record(self.sequence), "vellumo", self.sequence)
        self.assertEqual(self.open_and_record("vellumo://album/b2"),
                         {"program": "vellumo", "argv": ["vellumo://album/b2"]})


class RegistrationUnderGnome(Registration):
    DESKTOP = "GNOME"


if __name__ == "__main__":
    unittest.main()
