"""The Windows installer under Wine: a silent install puts exactly the
program's files, a Start-menu shortcut and the "installed apps" entry in
place for the user alone; the installed client starts, showing its pages
with the stand-in engine and the runtime dialog without it; the silent
uninstall takes all of it away and leaves the user's profile as it was.
Without the WebView2 Runtime an interactive install says so, with the
download address, before it installs anything."""

import pathlib
import re
import struct
import subprocess
import time

import pytest

from conftest import (BUILD_DIR, SOURCE_DIR, require_file, run_client, setting, stand_in_engine_folder,
                      start_page_is_served, x_windows_named)
from test_wine import FAIL_FAST_STATUS, finish, only_report, run_client_through_dialog, wait_for

RUNTIME_DOWNLOAD_URL = "https://developer.microsoft.com/en-us/microsoft-edge/webview2/"
UNINSTALL_ROOT = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall"


@pytest.fixture(scope="session")
def installer():
    name = f"{setting('MIRTELO_PRODUCT_NAME')}-{setting('MIRTELO_VERSION')}-setup.exe"
    return require_file(BUILD_DIR / "packages" / name)


class Folders:
    """The user's folders in a prefix, as Windows paths and as the files
    under the prefix that they name."""

    def __init__(self, wine):
        self.wine = wine
        result = wine.call(["cmd", "/c", "echo %LOCALAPPDATA%^|%APPDATA%"])
        local, roaming = result.stdout.strip().split("|")
        self.local_app_data = local
        self.app_data = roaming

    def unix(self, windows_path):
        drive, _, rest = windows_path.partition(":\\")
        assert drive.upper() == "C", windows_path
        return self.wine.prefix / "drive_c" / pathlib.PureWindowsPath(rest).as_posix()

    @property
    def program_folder(self):
        return self.local_app_data + "\\Programs\\" + setting("MIRTELO_PRODUCT_NAME")

    @property
    def shortcut(self):
        return self.app_data + "\\Microsoft\\Windows\\Start Menu\\Programs\\" + setting("MIRTELO_PRODUCT_NAME") + ".lnk"

    @property
    def profile(self):
        return self.local_app_data + "\\" + setting("MIRTELO_APP_IDENTIFIER")


def registry_values(wine, key):
    """The values of a key as {name: (type, text)}; None when the key does
    not exist."""
    result = wine.call(["reg", "query", key])
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.splitlines():
        match = re.match(r"^\s+(.*?)\s+(REG_\w+)\s+(.*)$", line)
        if match:
            values[match.group(1)] = (match.group(2), match.group(3).strip())
    return values


def shortcut_target(path):
    """The local path a shell link points to (its LinkInfo's base path)."""
    data = path.read_bytes()
    assert struct.unpack_from("<I", data, 0)[0] == 0x4C, "not a shell link"
    flags = struct.unpack_from("<I", data, 20)[0]
    offset = 76
    if flags & 0x1:  # HasLinkTargetIDList
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    assert flags & 0x2, "the link has no LinkInfo"  # HasLinkInfo
    base_path_offset = struct.unpack_from("<I", data, offset + 16)[0]
    start = offset + base_path_offset
    return data[start:data.index(b"\0", start)].decode("cp1252")


def tree(folder):
    """Every file below a folder with its bytes."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def make_profile(folders):
    """A profile as the client leaves one: cookies and a cache file; returns
    its folder."""
    profile = folders.unix(folders.profile)
    for relative, content in (("EBWebView/Default/Cookies", b"cookie database"),
                              ("EBWebView/Default/Cache/data_0", b"cache"),
                              ("window-state.json", b"{}")):
        (profile / relative).parent.mkdir(parents=True, exist_ok=True)
        (profile / relative).write_bytes(content)
    return profile


def shows_the_runtime_dialog(wine, exe, tmp_path):
    """No WebView2 Runtime: the client shows its dialog, then fails fast."""
    stderr_path = tmp_path / "stderr.txt"
    assert run_client_through_dialog(wine, exe, stderr_path) == FAIL_FAST_STATUS
    assert only_report(stderr_path.read_text())["message"].startswith("Failed to setup app: ")


def shows_its_pages(wine, exe, tmp_path):
    """With the stand-in engine where the runtime would be: no dialog, and
    the installed loader (the client loads the one beside it, by full path)
    reaches the engine, which is asked for the start page and served it.
    The profile it names is the one the uninstaller must leave alone."""
    status, stderr, log, dialogs = run_client(wine, exe, stand_in_engine_folder(), tmp_path, [])
    assert (status, stderr, dialogs) == (0, "", [])
    start_page_is_served(log)
    created = log.calls("CreateWebViewEnvironmentWithOptionsInternal")
    assert [entry["user_data_folder"].lower() for entry in created] == [Folders(wine).profile.lower()]


# How the installed client starts, and what it must show.
START_CASES = {
    "no-runtime": shows_the_runtime_dialog,
    "stand-in-engine": shows_its_pages,
}


@pytest.mark.parametrize("check_start", START_CASES.values(), ids=START_CASES.keys())
def test_silent_install_start_and_silent_uninstall(wine, installer, mirtelo_exe, tmp_path, check_start):
    folders = Folders(wine)
    profile = make_profile(folders)

    installed = wine.call([installer, "/S"], seconds=180)
    assert installed.returncode == 0, installed.stderr

    # Exactly the program, the loader and the uninstaller, as built.
    program = folders.unix(folders.program_folder)
    exe_name = setting("MIRTELO_EXECUTABLE_NAME") + ".exe"
    uninstaller = "Uninstall " + setting("MIRTELO_PRODUCT_NAME") + ".exe"
    assert sorted(p.name for p in program.iterdir()) == sorted([exe_name, "WebView2Loader.dll", uninstaller])
    assert (program / exe_name).read_bytes() == mirtelo_exe.read_bytes()
    loader = SOURCE_DIR / "third_party" / "webview2" / "x64" / "WebView2Loader.dll"
    assert (program / "WebView2Loader.dll").read_bytes() == loader.read_bytes()

    shortcut = folders.unix(folders.shortcut)
    assert shortcut.is_file()
    assert shortcut_target(shortcut).lower() == (folders.program_folder + "\\" + exe_name).lower()

    key = UNINSTALL_ROOT + "\\" + setting("MIRTELO_APP_IDENTIFIER")
    values = registry_values(wine, key)
    assert values is not None, "no uninstall entry"
    exe_path = folders.program_folder + "\\" + exe_name
    uninstall_path = folders.program_folder + "\\" + uninstaller
    expected = {
        "DisplayName": ("REG_SZ", setting("MIRTELO_PRODUCT_NAME")),
        "DisplayVersion": ("REG_SZ", setting("MIRTELO_VERSION")),
        "Publisher": ("REG_SZ", setting("MIRTELO_PRODUCT_NAME")),
        "DisplayIcon": ("REG_SZ", exe_path + ",0"),
        "InstallLocation": ("REG_SZ", folders.program_folder),
        "UninstallString": ("REG_SZ", f'"{uninstall_path}"'),
        "QuietUninstallString": ("REG_SZ", f'"{uninstall_path}" /S'),
        "NoModify": ("REG_DWORD", "0x1"),
        "NoRepair": ("REG_DWORD", "0x1"),
    }
    assert {name: values.get(name) for name in expected} == expected
    kind, size = values["EstimatedSize"]
    total = sum(p.stat().st_size for p in program.iterdir())
    assert kind == "REG_DWORD" and abs(int(size, 16) - total / 1024) <= 4, (size, total)
    # Nothing for all users: the machine's uninstall list is untouched.
    assert registry_values(wine, key.replace("HKCU", "HKLM")) is None

    # The installed client, started as the shortcut starts it. A client that
    # shows its pages may write to its profile; what the uninstaller must
    # keep is the profile as the client left it.
    check_start(wine, exe_path, tmp_path)
    profile_files = tree(profile)

    # The uninstaller, as "installed apps" runs it, silently. It copies
    # itself to the temporary folder and runs from there, so the first
    # process ends at once: wait for its work instead.
    uninstall = wine.call([uninstall_path, "/S"], seconds=120)
    assert uninstall.returncode == 0, uninstall.stderr
    # Idle it takes a few seconds, far longer on a loaded machine. It removes
    # the files, then the shortcut, then the entry: the files are watched
    # where they lie, and the registry is read only once they have gone, as
    # each read starts a Windows program that competes with the uninstaller.
    wait_for(lambda: not program.exists() and not shortcut.exists(), 180, "the uninstaller to remove the files")
    wait_for(lambda: registry_values(wine, key) is None, 60, "the uninstaller to remove its entry")
    assert not shortcut.exists()
    assert tree(profile) == profile_files


def test_without_the_runtime_an_interactive_install_says_so_before_installing(wine, installer, tmp_path):
    folders = Folders(wine)
    caption = f"{setting('MIRTELO_PRODUCT_NAME')} {setting('MIRTELO_VERSION')} Setup"
    # Wine's message box writes its text to this debug channel.
    wine.env["WINEDEBUG"] = "-all,+msgbox"
    stderr_path = tmp_path / "stderr.txt"
    process = wine.start([installer], stderr_path)
    boxes = wait_for(lambda: x_windows_named(wine.display, caption) or process.poll() is not None, 90,
                     "the installer's message")
    assert process.poll() is None and len(boxes) == 1
    text = stderr_path.read_text(errors="replace")
    assert "WebView2 Runtime" in text and RUNTIME_DOWNLOAD_URL in text, text

    # Nothing is installed while the question is open, nor after Cancel.
    assert not folders.unix(folders.program_folder).exists()
    subprocess.run(["timeout", "10", "xdotool", "key", "--window", boxes[0], "Escape"],
                   env={"DISPLAY": wine.display}, check=False)
    status = finish(process, 60)
    assert status != 0
    assert not folders.unix(folders.program_folder).exists()
    assert registry_values(wine, UNINSTALL_ROOT + "\\" + setting("MIRTELO_APP_IDENTIFIER")) is None


def test_with_the_runtime_an_interactive_install_asks_nothing(wine, installer, tmp_path):
    wine.set_registry(r"HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", "pv",
                      "120.0.2210.91")
    caption = f"{setting('MIRTELO_PRODUCT_NAME')} {setting('MIRTELO_VERSION')} Setup"
    wine.env["WINEDEBUG"] = "-all,+msgbox"
    stderr_path = tmp_path / "stderr.txt"
    process = wine.start([installer], stderr_path)
    try:
        # The window that comes is the first page, the folder choice (its
        # title names the page); no message comes before it.
        def first_page():
            found = subprocess.run(["timeout", "10", "xdotool", "search", "--name", "^" + re.escape(caption) + ": "],
                                   env={"DISPLAY": wine.display}, capture_output=True, text=True)
            return found.stdout.split()

        wait_for(first_page, 90, "the installer's first page")
        time.sleep(2)
        assert x_windows_named(wine.display, caption) == []
        assert stderr_path.read_text(errors="replace").strip() == ""
    finally:
        process.kill()
        process.wait(timeout=20)
