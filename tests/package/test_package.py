#!/usr/bin/env python3
"""The Linux program's Debian package as a user gets it: lintian finds nothing wrong with it,
it holds the expected files, and installed on this machine, the program started from the menu
by an ordinary user serves ~/Webpages on port 80 with its five defaults, through the one
capability the package gives it; purged, the package leaves nothing behind.

Run by check.sh, in network and process namespaces of its own, as root: the package is
installed and purged with dpkg, and the program runs as a throw-away user (a user id that no
account has, with a home folder of its own here), with the real window on a virtual display
driven as in the end-to-end tests."""

import argparse
import contextlib
import fcntl
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import qor_e2e as e2e  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
PROGRAM = Path("/usr/bin/qorserver")
MENU_ENTRY = Path("/usr/share/applications/qorserver.desktop")
ICON_THEME = Path("/usr/share/icons/hicolor")
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
HTTP_PORT = 80
CAP_NET_BIND_SERVICE = 10
# A second name of the installed program, as a user with the right to could make one: the
# package's removal must take the capability from the file, not just the name.
HARD_LINK = PROGRAM.parent / ".qorserver-package-check"

# What the package installs: every file, with its permissions; the folders are those above.
EXPECTED_FILES = {
    "/usr/bin/qorserver": 0o755,
    "/usr/share/applications/qorserver.desktop": 0o644,
    "/usr/share/doc/qorserver/changelog.gz": 0o644,
    "/usr/share/doc/qorserver/copyright": 0o644,
    "/usr/share/man/man1/qorserver.1.gz": 0o644,
    **{f"/usr/share/icons/hicolor/{size}x{size}/apps/qorserver.png": 0o644
       for size in ICON_SIZES},
}

DEB = None  # the package file, from the command line
STATE_BEFORE = None  # every package's state before the installation
LINK_CAPABILITY_AFTER_PURGE = None  # what getcap says of HARD_LINK once the package is purged


def run(*command, check=True, timeout=300, **options):
    result = subprocess.run(list(map(str, command)), capture_output=True, text=True,
                            timeout=timeout, **options)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} failed ({result.returncode}):\n"
                             f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    return result


def apt_get(*arguments):
    """apt-get as a person runs it, waiting while another installation on this machine holds
    dpkg's lock."""
    return run("apt-get", "--yes", "-o", "DPkg::Lock::Timeout=300", *arguments,
               env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def package_states():
    """Every package dpkg knows of, with its version and state."""
    return run("dpkg-query", "--show",
               "--showformat=${binary:Package} ${Version} ${db:Status-Abbrev}\n").stdout


def package_state():
    """The state of our package: "ii " when installed, None when dpkg has no record of it."""
    result = run("dpkg-query", "--show", "--showformat=${db:Status-Abbrev}", "qorserver",
                 check=False)
    return result.stdout if result.returncode == 0 else None


def png_size(path):
    with open(path, "rb") as picture:
        head = picture.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG picture")
    return struct.unpack(">II", head[16:24])


def theme_folders():
    """The folders of the hicolor icon theme that its lookups search."""
    for line in (ICON_THEME / "index.theme").read_text().splitlines():
        if line.startswith("Directories="):
            return set(line.split("=", 1)[1].split(","))
    raise AssertionError("the hicolor theme lists no folders")


def desktop_entry(path):
    """The keys of a desktop entry's main group."""
    keys, group = {}, None
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line.startswith("["):
            group = line
        elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            keys[key] = value
    return keys


# ---------------------------------------------------------------------------------------------
# The throw-away user

class User:
    """An ordinary user: a user id no account has, and no process either. Its homes are folders
    under the check's own, which it alone may enter."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.workdir.chmod(0o755)  # the user passes through to its homes
        taken = {int(entry.stat().st_uid) for entry in Path("/proc").iterdir()
                 if entry.name.isdigit()}
        self.uid = next(uid for uid in range(50000, 60000)
                        if uid not in taken and not self._has_account(uid))
        self.setpriv = ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}",
                        "--clear-groups", "--"]

    @staticmethod
    def _has_account(uid):
        try:
            pwd.getpwuid(uid)
            return True
        except KeyError:
            return False

    def make_home(self, name):
        """A home folder, and the folder of the session's runtime files, owned by the user."""
        home = self.workdir / name
        for folder in (home, self.workdir / (name + "-runtime")):
            folder.mkdir(mode=0o700)
            os.chown(folder, self.uid, self.uid)
        return home

    def give(self, path):
        """Hands a file or folder made here, and all it holds, to the user."""
        for folder, folders, files in os.walk(path):
            for name in [folder, *(os.path.join(folder, entry) for entry in folders + files)]:
                os.chown(name, self.uid, self.uid)

    def environment(self, display, home):
        """What a desktop session gives the programs it starts."""
        return {"DISPLAY": display.name, "HOME": str(home), "LANG": "C.UTF-8",
                "PATH": "/usr/local/bin:/usr/bin:/bin",
                "XDG_RUNTIME_DIR": str(home) + "-runtime"}

    def processes(self):
        """The user's processes; those that have ended are waited for (this process is the
        first of the check's process namespace: they are its children once their parent has
        gone)."""
        found = []
        for entry in Path("/proc").iterdir():
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):  # ended meanwhile
                if entry.name.isdigit() and entry.stat().st_uid == self.uid:
                    state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
                    if state == "Z":
                        with contextlib.suppress(ChildProcessError):
                            os.waitpid(int(entry.name), os.WNOHANG)
                    else:
                        found.append(int(entry.name))
        return found


class UserWindow(e2e.Window):
    """A program run by the user in `home`, as the user starts it from there."""

    def __init__(self, display, workdir, user, home, program):
        self.user, self.home, self.program = user, Path(home), Path(program)
        super().__init__(display, workdir)

    def launch(self):
        return e2e.start_process(
            [*self.user.setpriv, str(self.program)], cwd=self.home,
            env=self.user.environment(self.display, self.home), stdin=subprocess.DEVNULL,
            stdout=self.output, stderr=subprocess.STDOUT)


class AdoptedProcess:
    """A program that a launcher started and left behind. This process is the first of the
    check's process namespace, so the program becomes its child and is waited for as one."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout):
        e2e.wait_until(lambda: self.poll() is not None, timeout, f"process {self.pid} to end")


class MenuWindow(UserWindow):
    """The program started from the menu: its menu entry started by GLib, as GNOME's menu
    starts it, from a launcher whose own folder is not the user's home."""

    def __init__(self, display, workdir, user, home):
        super().__init__(display, workdir, user, home, PROGRAM)

    def launch(self):
        # The program's output goes where the launcher's does (a pipe would stay open).
        launcher = subprocess.run(
            [*self.user.setpriv, "gio", "launch", str(MENU_ENTRY)], cwd="/",
            env=self.user.environment(self.display, self.home), stdin=subprocess.DEVNULL,
            stdout=self.output, stderr=subprocess.STDOUT, timeout=60)
        if launcher.returncode != 0:
            raise AssertionError(f"gio launch failed ({launcher.returncode}): "
                                 f"{(self.workdir / 'program.out').read_text()[-2000:]}")
        caption = f"^{re.escape(e2e.CAPTION)}$"
        found = e2e.wait_until(
            lambda: self.display.xdotool("search", "--all", "--onlyvisible", "--name", caption,
                                         check=False).split(), 30,
            "the window of the program started from the menu")
        return AdoptedProcess(int(self.display.xdotool("getwindowpid", found[0])))

    def close(self):
        # Not started by us in a process group of its own: ended by its process id.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if self.process.poll() is not None:
                break
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, sig)
            with contextlib.suppress(AssertionError):
                self.process.wait(5)
        self.output.close()


# ---------------------------------------------------------------------------------------------
# What the running program loads, and what the package says it needs

def owning_packages(paths):
    """The installed package each file belongs to (None for a file of no package): files in
    /usr/lib are often recorded in /lib, which is the same folder since /usr was merged."""
    owners = {}
    for path in paths:
        for name in (path, re.sub(r"^/usr/lib/", "/lib/", path)):
            result = run("dpkg-query", "--search", name, check=False)
            lines = [line for line in result.stdout.splitlines()
                     if not line.startswith("diversion ")]
            if result.returncode == 0 and lines:
                owners[path] = lines[0].split(": ", 1)[0].split(", ")[0].split(":")[0]
                break
        else:
            owners[path] = None
    return owners


# Loaded when present and done without otherwise, so no dependency: Qt's X11 plugin opens
# libXcursor (which needs libXrender) for themed mouse pointers.
OPTIONAL_PACKAGES = ("libxcursor1",)


def dependency_closure(packages):
    """The installed packages that `packages` depend on, directly or through others (Depends
    and Pre-Depends; of a choice, the first alternative installed, which is what apt installs
    on a system that has none of them; a virtual package's installed providers), with the
    essential packages, which every package may count on, and theirs."""
    depends, providers, essential = {}, {}, []
    listing = run("dpkg-query", "--show", "--showformat=${Package}\t${db:Status-Abbrev}\t"
                  "${Essential}\t${Depends}, ${Pre-Depends}\t${Provides}\n").stdout
    for line in listing.splitlines():
        name, status, is_essential, needs, provides = line.split("\t")
        if status.startswith("ii"):
            depends[name] = needs
            if is_essential == "yes":
                essential.append(name)
            for virtual in filter(None, (p.split("(")[0].strip() for p in provides.split(","))):
                providers.setdefault(virtual, set()).add(name)
    closure, todo = set(), [*packages, *essential]
    while todo:
        name = todo.pop()
        if name in closure:
            continue
        closure.add(name)
        for group in depends.get(name, "").split(","):
            for alternative in group.split("|"):
                wanted = alternative.split("(")[0].strip().split(":")[0]
                found = ({wanted} & depends.keys()) | providers.get(wanted, set())
                if found:
                    todo.extend(sorted(found))
                    break
    return closure


def mapped_files(pid):
    """The files a process has mapped: its program, libraries, plugins, fonts."""
    files = set()
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split(None, 5)
        if len(fields) == 6 and fields[5].startswith("/") and os.path.isfile(fields[5]):
            files.add(fields[5])
    return files


# ---------------------------------------------------------------------------------------------
# The package file

class PackageFileTest(unittest.TestCase):

    def test_lintian_finds_no_error_or_warning(self):
        result = run("lintian", "--fail-on", "error,warning", "--display-info", DEB,
                     check=False)
        print(result.stdout, end="", flush=True)
        self.assertEqual(result.returncode, 0, f"lintian: {result.stdout}{result.stderr}")

    def test_holds_the_expected_files_and_folders(self):
        files, folders = {}, set()
        for line in run("dpkg-deb", "--contents", DEB).stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            path = path[1:].rstrip("/") or "/"
            self.assertEqual(owner, "root/root", path)
            if mode.startswith("d"):
                folders.add(path)
            else:
                files[path] = mode
        self.assertEqual(files, {path: stat.filemode(stat.S_IFREG | mode)
                                 for path, mode in EXPECTED_FILES.items()})
        # No folder beside those the files are in.
        parents = {str(parent) for path in EXPECTED_FILES for parent in Path(path).parents}
        self.assertEqual(folders, parents)

    def test_version_is_the_programs(self):
        version = (SOURCE / "VERSION").read_text().split()[0]
        self.assertEqual(run("dpkg-deb", "--field", DEB, "Version").stdout.strip(), version)
        # The window's caption, which the program announces itself by.
        self.assertEqual(e2e.CAPTION, f"QOR Server version {version}.")
        self.assertEqual(run("dpkg-deb", "--field", DEB, "Architecture").stdout.strip(),
                         run("dpkg", "--print-architecture").stdout.strip())

    def test_menu_entry_and_icons(self):
        with tempfile.TemporaryDirectory(prefix="qor-package-") as unpacked:
            run("dpkg-deb", "--extract", DEB, unpacked)
            entry = Path(unpacked + str(MENU_ENTRY))
            validation = run("desktop-file-validate", entry, check=False)
            self.assertEqual((validation.returncode, validation.stdout), (0, ""))
            keys = desktop_entry(entry)
            self.assertEqual(keys["Name"], "QOR Server")
            self.assertIn("Network", keys["Categories"].split(";"))
            self.assertEqual(keys["Icon"], "qorserver")
            folders = theme_folders()
            for size in ICON_SIZES:
                with self.subTest(size=size):
                    folder = f"{size}x{size}/apps"
                    self.assertIn(folder, folders, "a folder the theme never searches")
                    self.assertEqual(
                        png_size(Path(unpacked) / "usr/share/icons/hicolor" / folder
                                 / "qorserver.png"), (size, size))


# ---------------------------------------------------------------------------------------------
# Installed

class InstalledTest(e2e.ServerTestCase, unittest.TestCase):
    """The package installed on this machine, and the program used by an ordinary user."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        global STATE_BEFORE
        bring_loopback_up()
        if package_state() not in (None, "un "):
            raise AssertionError("a qorserver package is installed on this machine already: "
                                 "the check installs and purges its own, and leaves that alone")
        present = [path for path in EXPECTED_FILES if os.path.lexists(path)]
        if present:
            raise AssertionError(f"files of the package exist already: {present}")
        with contextlib.suppress(FileNotFoundError):
            HARD_LINK.unlink()  # left by a check that was killed
        STATE_BEFORE = package_states()
        cls.addClassCleanup(purge)
        apt_get("install", "--no-install-recommends", DEB)
        os.link(PROGRAM, HARD_LINK)
        cls.workdir = Path(tempfile.mkdtemp(prefix="qor-package-"))
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        cls.user = User(cls.workdir)
        cls.addClassCleanup(end_user_processes, cls.user)

    def setUp(self):
        self.port = HTTP_PORT
        self.window = None

    def tearDown(self):
        if self.window is not None:
            super().tearDown()

    def start_window(self, window_class, *arguments):
        self.window = window_class(e2e.DISPLAY, self.workdir, self.user, *arguments)
        self.addCleanup(self.window.close)
        return self.window

    def test_installed_and_given_only_the_bind_capability(self):
        self.assertEqual(package_state(), "ii ")
        for path, mode in EXPECTED_FILES.items():
            with self.subTest(path=path):
                info = os.stat(path)
                self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid),
                                 (mode, 0, 0))
        # The icon cache that icon lookups read names the program's icon.
        self.assertIn(b"qorserver", (ICON_THEME / "icon-theme.cache").read_bytes())
        self.assertEqual(run("getcap", PROGRAM).stdout.split(),
                         [str(PROGRAM), "cap_net_bind_service=ep"])
        # Installed again, as an upgrade is: the old package's scripts take the capability
        # away, the new one's give it to the new file.
        apt_get("install", "--reinstall", DEB)
        self.assertEqual(run("getcap", PROGRAM).stdout.split(),
                         [str(PROGRAM), "cap_net_bind_service=ep"])

    def test_started_from_the_menu_the_defaults_serve_webpages_in_home_on_port_80(self):
        home = self.user.make_home("home")
        webpages = home / "Webpages"
        webpages.mkdir()
        (webpages / "index.htm").write_bytes(b"<html><body>index of Webpages</body></html>\n")
        (webpages / "page.htm").write_bytes(b"<html><body>a page</body></html>\n")
        self.user.give(webpages)

        window = self.start_window(MenuWindow, home)
        self.assertEqual(os.readlink(f"/proc/{window.pid}/cwd"), str(home))
        status = dict(line.split(":\t", 1) for line in
                      Path(f"/proc/{window.pid}/status").read_text().splitlines())
        self.assertEqual(status["Uid"].split()[:2], [str(self.user.uid)] * 2)
        # In its permitted and effective sets the one capability, and no other.
        for kind in ("CapPrm", "CapEff"):
            self.assertEqual(int(status[kind], 16), 1 << CAP_NET_BIND_SERVICE, kind)
        for kind in ("CapInh", "CapAmb"):
            self.assertEqual(int(status[kind], 16), 0, kind)

        window.start()  # the five defaults as they stand
        window.wait_listening(HTTP_PORT)
        window.screenshot("window-installed.png")
        requests = [(b"GET / HTTP/1.1\r\n\r\n", "index.htm", 200),
                    (b"GET /page.htm HTTP/1.1\r\n\r\n", "page.htm", 200),
                    (b"GET /missing.htm HTTP/1.1\r\n\r\n", "missing.htm", 404)]
        expected_log = [e2e.LOG_START, e2e.log_entry("started")]
        for request, name, status_code in requests:
            with self.subTest(request=request):
                self.assert_response(
                    e2e.exchange(HTTP_PORT, request),
                    e2e.file_response(webpages / name, b"text/html") if status_code == 200
                    else e2e.error_response(404))
            expected_log += [e2e.log_request(request, f"{webpages}/{name}"),
                             e2e.log_entry(status_code)]

        with self.subTest(check="every file it loads belongs to a package it depends on"):
            needed = dependency_closure(["qorserver", *OPTIONAL_PACKAGES])
            owners = owning_packages(sorted(mapped_files(window.pid)))
            outside = {path: owner for path, owner in owners.items()
                       if owner is not None and owner not in needed}
            self.assertEqual(outside, {}, "loaded from packages the package does not name")
            # What Qt loads at run time is seen too: its X11 plugin.
            self.assertTrue(any(path.endswith("/platforms/libqxcb.so") for path in owners))
            # Files of no package: caches made on this machine, nothing the program runs.
            unowned = [path for path, owner in owners.items() if owner is None
                       and not path.startswith(("/var/cache/fontconfig/", str(home) + "/"))
                       and path != "/usr/lib/locale/locale-archive"]
            self.assertEqual(unowned, [])

        window.stop()
        window.wait_not_listening(HTTP_PORT)
        self.assert_log(webpages / "qorserver.log", expected_log + [e2e.log_entry("stopped")])
        self.assertEqual(os.stat(webpages / "qorserver.log").st_uid, self.user.uid)

        # Without ~/Webpages: the box that says the log cannot be kept, then the server runs
        # and answers 404; no folder is made for it.
        webpages.rename(home / "Elsewhere")
        before = sorted(os.listdir(home))
        window.start()
        box = window.wait_box(e2e.BOX_CAPTION)
        window.close_box(box, "enter")
        window.wait_listening(HTTP_PORT)
        self.assert_response(e2e.exchange(HTTP_PORT, b"GET / HTTP/1.1\r\n\r\n"),
                             e2e.error_response(404))
        window.stop()
        window.wait_not_listening(HTTP_PORT)
        self.assertEqual(sorted(os.listdir(home)), before)

    def test_without_the_capability_port_80_is_refused(self):
        # The same program without the capability: a copy keeps no extended attributes.
        copy = self.workdir / "qorserver-copy"
        shutil.copy(PROGRAM, copy)
        self.assertEqual(run("getcap", copy).stdout.strip(), "")
        home = self.user.make_home("home-without")
        (home / "Webpages").mkdir()
        self.user.give(home / "Webpages")
        window = self.start_window(UserWindow, home, copy)
        window.start()
        box = window.wait_box(e2e.BOX_CAPTION)
        window.close_box(box, "enter")
        self.assertEqual(window.listening(), set())
        self.assert_log(home / "Webpages" / "qorserver.log",
                        [e2e.LOG_START, e2e.log_entry("bind")])


def bring_loopback_up():
    """The check's own network namespace has its loopback down and nothing listening; a
    namespace with anything listening is this machine's, where port 80 is not the check's."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if any(line.split()[3] == "0A" for line in Path(table).read_text().splitlines()[1:]):
            raise AssertionError("sockets listen in this network namespace: run the check "
                                 "through tests/package/check.sh, which gives it one of its own")
    if int(Path("/proc/sys/net/ipv4/ip_unprivileged_port_start").read_text()) != 1024:
        raise AssertionError("ordinary users may bind ports below 1024 here")
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket() as control:
        flags = struct.unpack("16sH", fcntl.ioctl(control, SIOCGIFFLAGS,
                                                  struct.pack("16sH14x", b"lo", 0))[:18])[1]
        fcntl.ioctl(control, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def end_user_processes(user):
    for pid in user.processes():
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    e2e.wait_until(lambda: not user.processes(), 20, "the user's processes to end")


def purge():
    global LINK_CAPABILITY_AFTER_PURGE
    if package_state() is not None:
        apt_get("purge", "qorserver")
    if os.path.lexists(HARD_LINK):
        LINK_CAPABILITY_AFTER_PURGE = run("getcap", HARD_LINK).stdout.strip()
        HARD_LINK.unlink()


# ---------------------------------------------------------------------------------------------
# Purged

class PurgedTest(unittest.TestCase):

    def test_purge_leaves_nothing_behind(self):
        self.assertIsNotNone(STATE_BEFORE, "the package was never installed")
        self.assertIsNone(package_state())
        self.assertEqual(package_states(), STATE_BEFORE)
        left = [path for path in [*EXPECTED_FILES, "/usr/share/doc/qorserver"]
                if os.path.lexists(path)]
        left += [str(path) for path in Path("/var/lib/dpkg/info").glob("qorserver.*")]
        self.assertEqual(left, [])
        self.assertNotIn(b"qorserver", (ICON_THEME / "icon-theme.cache").read_bytes())
        self.assertEqual(LINK_CAPABILITY_AFTER_PURGE, "",
                         "a second name of the program keeps the capability")


def load_tests(loader, tests, pattern):
    """The package file first, then installed, then purged (InstalledTest's end purges it)."""
    return unittest.TestSuite(loader.loadTestsFromTestCase(case)
                              for case in (PackageFileTest, InstalledTest, PurgedTest))


def main():
    global DEB
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", required=True, type=Path)
    parser.add_argument("--screenshots", required=True, type=Path)
    options, rest = parser.parse_known_args()
    DEB = options.deb.resolve()
    e2e.PROGRAM, e2e.SCREENSHOTS = PROGRAM, options.screenshots
    e2e.run_on_display(rest)


if __name__ == "__main__":
    main()
