"""The Debian package: built with CPack from this build, resolved by apt without installing
it, and unpacked with dpkg-deb into a temporary folder where its programs run. Nothing is
installed on the machine.

CPACK_CONFIG names the build's CPackConfig.cmake, DEB_DIR the folder the package is built
into, VELLUMO_VERSION the project version, BUNDLE the build's bundle folder (what the package
must hold), WEBAPP_PACKAGE webapp/package.json. CTest passes them; Build runs first (a fixture).
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types

import numpy
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import poll  # noqa: E402
from test_real_server import whoami  # noqa: E402


# Taller than GTK's menu bar at this screen's scale: what lies below is the web view.
MENU_BAR_HEIGHT = 40


def setting(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest("%s is not set" % name)
    return value


def architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def package_path():
    """The one package the Build test made, or fail."""
    found = glob.glob(os.path.join(setting("DEB_DIR"), "*.deb"))
    if len(found) != 1:
        raise AssertionError("not one package in %s: %s (did packaging.deb_build run?)"
                             % (setting("DEB_DIR"), found))
    return found[0]


def field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def depends(deb):
    """Depends as {package: version constraint or ""}, alternatives flattened."""
    result = {}
    for clause in field(deb, "Depends").split(","):
        for alternative in clause.split("|"):
            m = re.fullmatch(r"\s*([a-z0-9.+-]+)(?::[a-z0-9]+)?\s*(?:\((.*)\))?\s*", alternative)
            if not m:
                raise AssertionError("unreadable Depends clause %r" % alternative)
            result[m.group(1)] = (m.group(2) or "").strip()
    return result


def unpack(deb, into):
    subprocess.run(["dpkg-deb", "-x", deb, into], check=True, timeout=60)


def relative_files(root):
    """Every file and link under root, as paths relative to it."""
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


class Build(unittest.TestCase):

    def test_cpack_makes_the_package(self):
        out = setting("DEB_DIR")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        result = subprocess.run(["cpack", "--config", setting("CPACK_CONFIG"), "-G", "DEB", "-B", out],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        made = [os.path.basename(p) for p in glob.glob(os.path.join(out, "*.deb"))]
        self.assertEqual(made, ["vellumo_%s_%s.deb" % (setting("VELLUMO_VERSION"), architecture())])
        # CPack's staging folder is not needed by the tests that follow.
        shutil.rmtree(os.path.join(out, "_CPack_Packages"), ignore_errors=True)


class Contents(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.deb = package_path()
        cls.tmp = tempfile.mkdtemp(prefix="vellumo-deb-")
        cls.root = os.path.join(cls.tmp, "root")
        unpack(cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_control_fields(self):
        self.assertEqual(field(self.deb, "Package"), "vellumo")
        self.assertEqual(field(self.deb, "Version"), setting("VELLUMO_VERSION"))
        self.assertEqual(field(self.deb, "Architecture"), architecture())

    def test_depends_on_the_runtime_and_the_registration_tools(self):
        with open(setting("WEBAPP_PACKAGE"), encoding="utf-8") as f:
            floor = json.load(f)["engines"]["node"]
        wanted = depends(self.deb)
        self.assertEqual(wanted.get("nodejs"), floor.replace(">=", ">= "))
        for name in ("lsof", "desktop-file-utils", "shared-mime-info"):
            self.assertIn(name, wanted)

    def test_depends_covers_every_shared_library_of_the_programs(self):
        wanted = depends(self.deb)
        for program in ("bin/Vellumo", "bin/vudazuva", "libexec/vellumo/thumbnailer"):
            path = os.path.join(self.root, "usr", program)
            ldd = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
            direct = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                                subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                                               check=True).stdout)
            self.assertTrue(direct, "%s names no shared library" % program)
            for soname in direct:
                with self.subTest(program=program, library=soname):
                    self.assertNotIn(soname + " => not found", ldd)
                    owners = self.owners(soname)
                    self.assertTrue(owners, "no package owns %s" % soname)
                    self.assertTrue(owners & set(wanted), "%s (from %s) is not in Depends" % (soname, owners))

    @staticmethod
    def owners(soname):
        out = subprocess.run(["dpkg-query", "-S", "*/" + soname], capture_output=True, text=True).stdout
        packages = set()
        for line in out.splitlines():
            names, _, path = line.partition(": ")
            if path.endswith("/" + soname):
                packages.update(n.strip().split(":")[0] for n in names.split(","))
        return packages

    def test_files_in_their_places(self):
        bundle = setting("BUNDLE")
        files = relative_files(self.root)
        self.assertEqual({f.split(os.sep)[0] for f in files}, {"usr"}, "files outside /usr")
        self.assertEqual(sorted(f for f in files if f.startswith("usr/bin/")), ["usr/bin/Vellumo", "usr/bin/vudazuva"])
        for expected in ("usr/share/applications/org.vellumo.Vellumo.desktop",
                         "usr/share/mime/packages/vellumo-sequence.xml",
                         "usr/share/icons/hicolor/scalable/apps/org.vellumo.Vellumo.svg",
                         "usr/lib/systemd/user/vellumo-update-check.service",
                         "usr/lib/systemd/user/vellumo-update-check.timer"):
            self.assertIn(expected, files)
        # The resources are the bundle's: Info.json, the web application, the models.
        for resources in ("share/vellumo", "share/vudazuva"):
            built = {f for f in relative_files(os.path.join(bundle, resources)) if f != "node"}
            packaged = {os.path.relpath(f, "usr/" + resources) for f in files if f.startswith("usr/" + resources + "/")}
            self.assertEqual(packaged - {"node"}, built, resources)
        self.assertIn("app/server.mjs", {os.path.relpath(f, "usr/share/vellumo") for f in files})
        self.assertTrue(glob.glob(os.path.join(self.root, "usr/share/vudazuva/models/*.onnx")))

    def test_node_is_the_nodejs_package_program(self):
        node = os.path.join(self.root, "usr", "share", "vellumo", "node")
        self.assertTrue(os.path.islink(node), "share/vellumo/node is a copy, not a link")
        self.assertEqual(os.readlink(node), "/usr/bin/node")
        owners = subprocess.run(["dpkg-query", "-S", "/usr/bin/node"], capture_output=True, text=True)
        self.assertEqual(owners.returncode, 0, "no package owns /usr/bin/node here")
        self.assertEqual(owners.stdout.split(":")[0], "nodejs")

    def test_installed_programs_are_named_by_their_installed_paths(self):
        entry = os.path.join(self.root, "usr/share/applications/org.vellumo.Vellumo.desktop")
        with open(entry, encoding="utf-8") as f:
            self.assertIn("\nExec=/usr/bin/Vellumo %U\n", f.read())
        result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        with open(os.path.join(self.root, "usr/lib/systemd/user/vellumo-update-check.service"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r"(?m)^ExecStart=/usr/bin/Vellumo --check-update$")

    def test_registration_is_left_to_the_triggers_of_this_debian(self):
        """dpkg runs update-desktop-database and update-mime-database by itself when a package
        puts files in the folders these two packages declared an interest in."""
        for package, folder, name in (
                ("desktop-file-utils", "/usr/share/applications", "org.vellumo.Vellumo.desktop"),
                ("shared-mime-info", "/usr/share/mime/packages", "vellumo-sequence.xml")):
            with self.subTest(package=package):
                with open("/var/lib/dpkg/info/%s.triggers" % package, encoding="utf-8") as f:
                    interests = [line.split() for line in f if line.strip() and not line.startswith("#")]
                self.assertIn(["interest-noawait", folder], interests)
                self.assertTrue(os.path.isfile(os.path.join(self.root, folder.lstrip("/"), name)))

    def test_installed_size_counts_what_the_package_holds(self):
        entries, kib = 0, 0
        for folder, dirs, names in os.walk(self.root):
            for name in dirs + names:
                path = os.path.join(folder, name)
                entries += 1
                if os.path.isfile(path) and not os.path.islink(path):
                    kib += (os.path.getsize(path) + 1023) // 1024
        declared = int(field(self.deb, "Installed-Size"))
        self.assertGreaterEqual(declared, kib)
        self.assertLessEqual(declared, kib + entries + 1)

    def test_apt_resolves_the_package_here(self):
        result = subprocess.run(["apt-get", "install", "--simulate", "--no-install-recommends", self.deb],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"(?m)^Inst vellumo \(%s " % re.escape(setting("VELLUMO_VERSION")))
        self.assertRegex(result.stdout, r"(?m)^Conf vellumo \(")

    def test_vudazuva_finds_its_models_beside_itself(self):
        from PIL import Image
        photo = os.path.join(self.tmp, "red.jpg")
        Image.new("RGB", (64, 48), (200, 30, 30)).save(photo)
        out = subprocess.run([os.path.join(self.root, "usr", "bin", "vudazuva"), photo], capture_output=True,
                             text=True, timeout=120, check=True).stdout
        record = json.loads(out)
        self.assertNotIn("error", record)
        self.assertIn("print", record)


class UnpackedWindow(harness.Case):
    """The unpacked usr/bin/Vellumo finds usr/share/vellumo beside itself, starts the packaged
    web application with the nodejs package's node, and opens its window."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "root")
        unpack(package_path(), self.root)
        self.resources = os.path.join(self.root, "usr", "share", "vellumo")
        self.bundle = types.SimpleNamespace(bin=os.path.join(self.root, "usr", "bin", "Vellumo"))
        with open(os.path.join(self.resources, "Info.json"), encoding="utf-8") as f:
            self.version = json.load(f)["CFBundleShortVersionString"]

    def test_window_opens_on_the_packaged_web_application(self):
        process, window = self.start_and_show()
        seen = []

        def packaged_server():
            seen[:] = [whoami()]
            return seen[0] if seen[0] and seen[0].get("version") == self.version else None

        try:
            reply = poll(packaged_server, 30, what="the packaged server of version %s on the port" % self.version)
        except AssertionError as error:
            raise AssertionError("%s; the port last answered %r" % (error, seen)) from None
        self.assertEqual(reply["data"], self.support)
        [server] = harness.listeners_on_port()
        self.assertIn(os.path.join(self.resources, "app", "server.mjs"), harness.cmdline(server))
        self.assertEqual(os.path.realpath("/proc/%d/exe" % server), os.path.realpath("/usr/bin/node"))
        poll(lambda: self.page_drawn(window), 30, interval=0.2, what="the home page drawn in the window")
        self.assertIsNone(process.poll())
        harness.stop_process(process)
        self.started.remove(process)
        self.assertEqual(process.returncode, 0)
        poll(lambda: not harness.listeners_on_port(), 10, what="the server to end with Vellumo")

    def page_drawn(self, window):
        """Whether the web view, below the menu bar, shows a page with dark text that is not one
        of the shell's status pages (their light grey background); the window's image is kept
        for people either way."""
        x, y, w, h = self.geometry(window)
        image = self.display.screenshot().crop((x, y, x + w, y + h))
        image.save(os.path.join(self.output, "window.png"))
        below_menu = numpy.asarray(image.convert("RGB"), dtype=numpy.int32)[MENU_BAR_HEIGHT:]
        status_grey = numpy.all(below_menu == harness.BACKGROUND, axis=2).mean()
        luminance = (below_menu[..., 0] * 299 + below_menu[..., 1] * 587 + below_menu[..., 2] * 114) // 1000
        return status_grey < 0.5 and int((luminance < 0x60).sum()) > 50


if __name__ == "__main__":
    unittest.main()
