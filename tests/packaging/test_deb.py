"""The Debian package, made by CPack from the Linux build, checked as
Debian's own tools check a package, then installed on this machine with
dpkg, started from its desktop entry under Xvfb, started a second time,
and removed; and upgraded to a package of a raised version while the
client runs.

CTest passes the build folder and the client's identity in the environment
(see CMakeLists.txt). The installing test needs root, or sudo without a
password, and refuses to replace a `mirtelo` package that is already
installed.
"""

from __future__ import annotations

import configparser
import hashlib
import io
import os
import pathlib
import shutil
import subprocess
import threading
import time
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass

import pytest
from PIL import Image

import instance_checks
from display_fixtures import Running, child_setup


def setting(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run these checks through CTest from the Linux build")
    return value


BUILD_DIR = pathlib.Path(os.environ.get("MIRTELO_BUILD_DIR", "."))
PACKAGE = os.environ.get("MIRTELO_DEBIAN_PACKAGE_NAME", "mirtelo")
SUDO = [] if os.geteuid() == 0 else ["sudo", "-n"]


@pytest.fixture(scope="module")
def deb(tmp_path_factory) -> pathlib.Path:
    """The package, made afresh from the build's install rules."""
    out = tmp_path_factory.mktemp("packages")
    made = subprocess.run(["cpack", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)],
                          cwd=BUILD_DIR, capture_output=True, text=True, timeout=600)
    assert made.returncode == 0, made.stdout + made.stderr
    expected = out / f"{PACKAGE}_{setting('MIRTELO_VERSION')}_amd64.deb"
    assert expected.is_file(), sorted(p.name for p in out.iterdir())
    return expected


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory) -> pathlib.Path:
    root = tmp_path_factory.mktemp("tree")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=60)
    return root


def control_field(deb: pathlib.Path, name: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True, check=True).stdout.strip()


def desktop_entry(path: pathlib.Path) -> dict[str, str]:
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return dict(parser["Desktop Entry"])


class TestPackageFiles:
    def test_lintian_finds_no_error_and_no_warning(self, deb):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", str(deb)], capture_output=True, text=True,
                                timeout=600)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        assert result.returncode == 0 and tags == [], result.stdout + result.stderr

    def test_desktop_entry_and_metainfo_validate_clean(self, unpacked):
        identifier = setting("MIRTELO_APP_IDENTIFIER")
        entry = unpacked / "usr/share/applications" / f"{identifier}.desktop"
        validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True, timeout=60)
        assert validated.returncode == 0 and validated.stdout + validated.stderr == "", validated.stdout

        metainfo = unpacked / "usr/share/metainfo" / f"{identifier}.metainfo.xml"
        for command in (["appstreamcli", "validate", "--no-net", "--pedantic", str(metainfo)],
                        # The tree: the metainfo's launchable and the desktop entry agree.
                        ["appstreamcli", "validate-tree", "--no-net", "--pedantic", str(unpacked)]):
            result = subprocess.run(command, capture_output=True, text=True, timeout=60)
            issues = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:")]
            assert result.returncode == 0 and issues == [], result.stdout + result.stderr

    def test_layout_names_everything_by_the_identifier(self, deb, unpacked):
        identifier = setting("MIRTELO_APP_IDENTIFIER")
        files = sorted(str(p.relative_to(unpacked)) for p in unpacked.rglob("*") if not p.is_dir())
        assert files == sorted([
            "usr/bin/mirtelo",
            "usr/lib/x86_64-linux-gnu/mirtelo/mirtelo-engine.so",
            f"usr/share/applications/{identifier}.desktop",
            f"usr/share/doc/{PACKAGE}/changelog.gz",
            f"usr/share/doc/{PACKAGE}/copyright",
            f"usr/share/icons/hicolor/128x128/apps/{identifier}.png",
            f"usr/share/icons/hicolor/256x256/apps/{identifier}.png",
            f"usr/share/icons/hicolor/32x32/apps/{identifier}.png",
            "usr/share/man/man1/mirtelo.1.gz",
            f"usr/share/metainfo/{identifier}.metainfo.xml",
        ])
        assert os.access(unpacked / "usr/bin/mirtelo", os.X_OK)

        entry = desktop_entry(unpacked / "usr/share/applications" / f"{identifier}.desktop")
        assert entry["Exec"] == "mirtelo"
        assert entry["Icon"] == identifier
        assert entry["StartupWMClass"] == identifier

        metainfo = ElementTree.parse(unpacked / "usr/share/metainfo" / f"{identifier}.metainfo.xml").getroot()
        assert metainfo.findtext("id") == identifier
        assert metainfo.findtext("launchable") == f"{identifier}.desktop"
        release = metainfo.find("releases/release")
        assert release.get("version") == setting("MIRTELO_VERSION")
        assert release.get("date") == setting("MIRTELO_RELEASE_DATE")
        assert metainfo.find("content_rating").get("type") == "oars-1.1"

    def test_dependencies_come_from_the_binary(self, deb):
        depends = [item.split()[0] for item in control_field(deb, "Depends").split(", ")]
        # dpkg-shlibdeps names the library packages that the executable and
        # its engine module link.
        for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libbrotli1", "libstdc++6"):
            assert library in depends, depends
        assert control_field(deb, "Package") == PACKAGE
        # Spell checking works with whatever dictionaries the machine has.
        recommends = [item.split()[0] for item in control_field(deb, "Recommends").split(", ")]
        for dictionary in ("hunspell-pt-br", "hunspell-en-us"):
            assert dictionary in recommends and dictionary not in depends, (recommends, depends)
        # So does media: H.264 and AAC come with libav's decoders, AV1 with
        # the "bad" plug-ins; the web engine itself depends on neither.
        for decoders in ("gstreamer1.0-libav", "gstreamer1.0-plugins-bad"):
            assert decoders in recommends and decoders not in depends, (recommends, depends)
        assert control_field(deb, "Architecture") == "amd64"


def dpkg(*args: str, timeout: float = 900) -> subprocess.CompletedProcess:
    """dpkg waits for no lock of its own: other installs on this machine
    (apt may run for a while) are waited out here."""
    deadline = time.monotonic() + timeout
    while True:
        result = subprocess.run([*SUDO, "dpkg", *args], capture_output=True, text=True, timeout=timeout,
                                env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(5)


def status(package: str) -> str:
    return subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True).stdout


@pytest.fixture
def installed(deb):
    """The package installed with dpkg, its dependencies completed by apt;
    removed again however the test ends. Yields the files it brought and
    the folders that did not exist before."""
    if SUDO and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode != 0:
        pytest.fail("installing the package needs root or sudo without a password")
    if "installed" in status(PACKAGE).split():
        pytest.fail(f"a {PACKAGE} package is installed already; remove it (dpkg -r {PACKAGE}) to run this test")

    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    folders = [pathlib.Path(line.split()[-1].lstrip(".").rstrip("/") or "/") for line in listing.splitlines()
               if line.startswith("d")]
    # Folders that only this package makes (its doc folder, for instance)
    # must go with it; shared ones such as /usr/bin stay.
    new_folders = [folder for folder in folders if not folder.exists()]

    result = dpkg("-i", str(deb))
    try:
        if result.returncode != 0:
            completed = subprocess.run(
                [*SUDO, "apt-get", "install", "-f", "-y", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=900"],
                capture_output=True, text=True, timeout=1200, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            assert completed.returncode == 0, result.stderr + completed.stdout + completed.stderr
        assert status(PACKAGE) == "install ok installed", result.stderr
        listed = subprocess.run(["dpkg", "-L", PACKAGE], capture_output=True, text=True, check=True).stdout
        files = [pathlib.Path(line) for line in listed.splitlines() if line.strip() and line != "/."]
        yield [path for path in files if not path.is_dir()], new_folders
    finally:
        if "installed" in status(PACKAGE).split():
            dpkg("-r", PACKAGE)


class TestInstalled:
    def test_install_run_twice_and_remove(self, installed, x_session):
        identifier = setting("MIRTELO_APP_IDENTIFIER")
        files, new_folders = installed
        assert new_folders, "the package brings no folder of its own?"
        entry = desktop_entry(pathlib.Path("/usr/share/applications") / f"{identifier}.desktop")
        command = shutil.which(entry["Exec"].split()[0], path="/usr/local/bin:/usr/bin:/bin")
        assert command == "/usr/bin/mirtelo"
        for size in ("32x32", "128x128", "256x256"):
            assert (pathlib.Path("/usr/share/icons/hicolor") / size / "apps" / f"{entry['Icon']}.png").is_file()

        env = x_session.environment()
        assert "DBUS_SESSION_BUS_ADDRESS" not in env
        first = Running([command], env)
        try:
            window = instance_checks.window_of(env, first.pid)
            assert window, first.stderr()
            assert instance_checks.wm_class(env, window) == (identifier, entry["StartupWMClass"])
            assert instance_checks.until(lambda: instance_checks.engine_owners() == {first.pid}, 20)
            instance_checks.minimize(env, window)

            second = subprocess.run([command], env=env, capture_output=True, text=True, timeout=30,
                                    preexec_fn=child_setup)
            assert second.returncode == 0, second.stderr
            assert instance_checks.until(lambda: instance_checks.is_raised(env, window), 10), "not raised"
            assert instance_checks.all_windows(env) == [window]
            assert instance_checks.engine_owners() == {first.pid}

            subprocess.run(["wmctrl", "-i", "-c", window], env=env, check=True, timeout=10)
            assert first.wait(timeout=30) == 0
        finally:
            first.stop()

        removed = dpkg("-r", PACKAGE)
        assert removed.returncode == 0, removed.stderr
        assert "installed" not in status(PACKAGE).split()
        left = [str(path) for path in [*files, *new_folders] if path.exists() or path.is_symlink()]
        assert left == []


def raised(version: str) -> str:
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


def digest(path: str | pathlib.Path) -> str:
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


@dataclass
class RaisedPackage:
    path: pathlib.Path
    version: str
    binary_digest: str


@pytest.fixture(scope="module")
def raised_deb(deb, tmp_path_factory) -> RaisedPackage:
    """The next release as the machine receives it: the same package at a
    raised version, whose executable differs from the installed one (a
    marker appended past the ELF image, which the loader never maps), so
    that a process shows which of the two it runs."""
    tree = tmp_path_factory.mktemp("raised")
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True, timeout=120)
    version = raised(setting("MIRTELO_VERSION"))
    control = tree / "DEBIAN" / "control"
    lines = [f"Version: {version}" if line.startswith("Version: ") else line
             for line in control.read_text().splitlines()]
    control.write_text("\n".join(lines) + "\n")
    binary = tree / "usr" / "bin" / "mirtelo"
    with open(binary, "ab") as file:
        file.write(f"\0mirtelo {version}\n".encode())
    sums = tree / "DEBIAN" / "md5sums"
    if sums.exists():
        fixed = []
        for line in sums.read_text().splitlines():
            _, name = line.split(None, 1)
            fixed.append(f"{hashlib.md5((tree / name).read_bytes()).hexdigest()}  {name}")
        sums.write_text("\n".join(fixed) + "\n")
    out = tmp_path_factory.mktemp("raised-package") / f"{PACKAGE}_{version}_amd64.deb"
    built = subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "-b", str(tree), str(out)],
                           capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr
    assert control_field(out, "Version") == version
    return RaisedPackage(out, version, digest(binary))


def shows_start_page(env: dict[str, str], window: str) -> bool:
    """The window's content as the X server has it: the page's background
    with the start page's orange logo in the middle."""
    shot = subprocess.run(["timeout", "20", "import", "-window", window, "png:-"], env=env, capture_output=True)
    if shot.returncode != 0 or not shot.stdout:
        return False
    with Image.open(io.BytesIO(shot.stdout)) as picture:
        image = picture.convert("RGB")
    width, height = image.size
    middle = [image.getpixel((x, y)) for x in range(width // 2 - 150, width // 2 + 150, 3)
              for y in range(height // 2 - 150, height // 2 + 150, 3)]
    orange = sum(r > 200 and 70 < g < 190 and b < 130 for r, g, b in middle)
    dark = sum(r < 20 and g < 24 and b < 32 for r, g, b in middle)
    return orange > 100 and dark > len(middle) // 2


class TestUpgrade:
    def test_upgrade_under_a_running_client_then_next_start_and_removal(self, installed, raised_deb, x_session):
        files, new_folders = installed
        old_binary = digest("/usr/bin/mirtelo")
        env = x_session.environment()
        # Offline in a network namespace of its own: the start page stays,
        # and shows whether the page is still drawn after the upgrade.
        first = Running(["/usr/bin/mirtelo"], env, wrapper=["unshare", "--net", "--"])
        try:
            window = instance_checks.window_of(env, first.pid)
            assert window, first.stderr()
            assert instance_checks.until(lambda: instance_checks.engine_owners() == {first.pid}, 20)
            assert instance_checks.until(lambda: shows_start_page(env, window), 30)

            # Launches keep coming while dpkg replaces the package: each one
            # reaches the running window (old or new executable alike).
            launches: list[tuple[int, str]] = []
            upgrading = threading.Event()
            upgrading.set()

            def launch_while_upgrading() -> None:
                while upgrading.is_set():
                    try:
                        result = subprocess.run(["/usr/bin/mirtelo"], env=env, capture_output=True, text=True,
                                                timeout=60, preexec_fn=child_setup)
                        launches.append((result.returncode, result.stderr))
                    except (OSError, subprocess.SubprocessError) as error:
                        launches.append((-1, repr(error)))

            launcher = threading.Thread(target=launch_while_upgrading)
            launcher.start()
            try:
                upgraded = dpkg("-i", str(raised_deb.path))
            finally:
                upgrading.clear()
                launcher.join(timeout=120)
            assert upgraded.returncode == 0, upgraded.stderr
            assert subprocess.run(["dpkg-query", "-W", "-f=${Version}", PACKAGE], capture_output=True,
                                  text=True).stdout == raised_deb.version
            assert launches and all(code == 0 for code, _ in launches), launches
            assert digest("/usr/bin/mirtelo") == raised_deb.binary_digest != old_binary

            # The running client still runs the executable it started from
            # (replaced by rename, so its file lives on while it runs), keeps
            # its window, engine and page, and a launch of the new version
            # brings it to the front.
            assert os.readlink(f"/proc/{first.pid}/exe").endswith(" (deleted)")
            assert first.process.poll() is None
            assert instance_checks.all_windows(env) == [window]
            assert instance_checks.engine_owners() == {first.pid}
            instance_checks.minimize(env, window)
            later = subprocess.run(["/usr/bin/mirtelo"], env=env, capture_output=True, text=True, timeout=60,
                                   preexec_fn=child_setup)
            assert later.returncode == 0, later.stderr
            assert instance_checks.until(lambda: instance_checks.is_raised(env, window), 10), "not raised"
            assert instance_checks.until(lambda: shows_start_page(env, window), 30)
            assert instance_checks.all_windows(env) == [window]

            subprocess.run(["wmctrl", "-i", "-c", window], env=env, check=True, timeout=10)
            assert first.wait(timeout=30) == 0
        finally:
            first.stop()

        # The next start runs the new version.
        again = Running(["/usr/bin/mirtelo"], env, wrapper=["unshare", "--net", "--"])
        try:
            window = instance_checks.window_of(env, again.pid)
            assert window, again.stderr()
            assert digest(f"/proc/{again.pid}/exe") == digest("/usr/bin/mirtelo") != old_binary
            subprocess.run(["wmctrl", "-i", "-c", window], env=env, check=True, timeout=10)
            assert again.wait(timeout=30) == 0
        finally:
            again.stop()

        listed = subprocess.run(["dpkg", "-L", PACKAGE], capture_output=True, text=True, check=True).stdout
        upgraded_files = [pathlib.Path(line) for line in listed.splitlines()
                          if line.strip() and line != "/." and not pathlib.Path(line).is_dir()]
        removed = dpkg("-r", PACKAGE)
        assert removed.returncode == 0, removed.stderr
        assert "installed" not in status(PACKAGE).split()
        left = [str(path) for path in {*files, *upgraded_files, *new_folders} if path.exists() or path.is_symlink()]
        assert left == []
