"""Mirtelo.exe and the Windows test programs run under Wine on a private
Xvfb display: the runtime dialog and the fatal error when the vendor's
loader finds no web view runtime, the fatal error of a missing or broken
loader, the context thread, fatal start-up errors, stack overflows and the
window `main`. The web view itself: test_web_view.py."""

import io
import re
import shutil
import subprocess
import time

import pytest
from PIL import Image

from conftest import (SCREEN, SOURCE_DIR, point_loader_at, press_through_server, report_lines, setting,
                      settled, x_windows_named)

# Wine turns fail-fast (0xC0000409) into Linux status 9, and the overflow
# reporter's 0xC00000FD into its low byte.
FAIL_FAST_STATUS = 9
STACK_OVERFLOW_STATUS = 0xC00000FD & 0xFF

FATAL_REPORT = re.compile(r"^Mirtelo: fatal error on thread '(?P<thread>[^']+)' at (?P<where>\S+:\d+): (?P<message>.*)$")


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.25)
    pytest.fail(f"timed out after {seconds} s waiting for {what}")


def finish(process, seconds=60):
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail(f"the program did not end within {seconds} s")


def only_report(stderr_text):
    """The one fatal report on standard error, as its named parts."""
    lines = [line for line in stderr_text.splitlines() if line.strip()]
    assert len(lines) == 1, f"expected one report, got: {lines}"
    match = FATAL_REPORT.match(lines[0])
    assert match, f"not a fatal-error report: {lines[0]!r}"
    return match


def press(display, window, *keys):
    for key in keys:
        subprocess.run(["timeout", "10", "xdotool", "key", "--window", window, key], env={"DISPLAY": display},
                       check=True)
        time.sleep(0.3)


def dismiss(display):
    """Return on the runtime dialog, once, through the display server's
    input, once the dialog's window has settled."""
    dialogs = wait_for(lambda: settled(lambda: x_windows_named(display, "Error")), 30, "the dialog to settle")
    assert len(dialogs) == 1, "shown more than once"
    press_through_server(display, dialogs[0], "Return")


def run_client_through_dialog(wine, exe, stderr_path, while_shown=None, env=None):
    """Starts the client, waits for the runtime dialog, checks that the
    client waits on it, runs while_shown(dialog), dismisses the dialog with
    Return; returns the exit status."""
    process = wine.start([exe], stderr_path, env=env)
    dialogs = wait_for(lambda: x_windows_named(wine.display, "Error") or process.poll() is not None, 90,
                       "the runtime dialog")
    assert process.poll() is None, f"ended without a dialog: {stderr_path.read_text()!r}"
    assert len(dialogs) == 1

    # Wine may create the dialog's X window again while the virtual
    # desktop comes up: act only on a window that stays the same.
    dialogs = wait_for(lambda: settled(lambda: x_windows_named(wine.display, "Error")), 30, "the dialog to settle")
    assert len(dialogs) == 1, "shown more than once"
    assert process.poll() is None and stderr_path.read_bytes() == b"", "did not wait for the dialog"

    if while_shown:
        while_shown(dialogs[0])
        assert process.poll() is None and stderr_path.read_bytes() == b"", "the dialog closed"
    dismiss(wine.display)
    return finish(process)


@pytest.mark.parametrize("env", [
    pytest.param({}, id="no-runtime"),
    # The documented override, naming a folder without an engine.
    pytest.param({"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": "C:\\windows\\temp"}, id="override-without-engine"),
])
def test_missing_runtime_shows_the_dialog_then_fails_fast(wine, mirtelo_exe, tmp_path, env):
    stderr_path = tmp_path / "stderr.txt"
    if "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER" in env:
        point_loader_at(wine, env["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"])

    status = run_client_through_dialog(wine, mirtelo_exe, stderr_path, env=env)

    assert status == FAIL_FAST_STATUS
    report = only_report(stderr_path.read_text())
    assert report["thread"] == "main"
    assert report["message"].startswith("Failed to setup app: ")
    assert "WebView2 runtime" in report["message"]


def test_dialog_link_opens_the_download_page_and_the_dialog_stays(wine, mirtelo_exe, tmp_path):
    # The system's handler for https addresses, replaced by one that writes
    # down the address it was asked to open.
    opened = wine.prefix / "drive_c" / "opened.txt"
    wine.set_registry(r"HKLM\Software\Classes\https\shell\open\command", "",
                      r"C:\windows\system32\cmd.exe /c echo %1> C:\opened.txt")
    stderr_path = tmp_path / "stderr.txt"

    def follow_link(dialog):
        press(wine.display, dialog, "Tab", "Return")  # the link has the focus after OK
        wait_for(opened.exists, 30, "the link to be opened")
        time.sleep(1)
        assert x_windows_named(wine.display, "Error") == [dialog]
        # The started handler took the focus: click the title bar to give
        # it back to the dialog's link, then move on to OK.
        subprocess.run(["timeout", "10", "xdotool", "mousemove", "--window", dialog, "150", "10", "click", "1"],
                       env={"DISPLAY": wine.display}, check=True)
        time.sleep(0.5)
        press(wine.display, dialog, "Tab")

    status = run_client_through_dialog(wine, mirtelo_exe, stderr_path, follow_link)

    assert opened.read_text().strip() == "https://developer.microsoft.com/en-us/microsoft-edge/webview2/"
    assert status == FAIL_FAST_STATUS
    assert only_report(stderr_path.read_text())["message"].startswith("Failed to setup app: ")


def client_without_loader(mirtelo_exe, folder, loader_bytes=None):
    """A copy of the client alone in a folder, or beside a file of the
    loader's name holding loader_bytes."""
    folder.mkdir()
    exe = folder / mirtelo_exe.name
    shutil.copy(mirtelo_exe, exe)
    if loader_bytes is not None:
        (folder / "WebView2Loader.dll").write_bytes(loader_bytes)
    return exe


@pytest.mark.parametrize("loader_bytes, problem", [
    pytest.param(None, "is missing; reinstall the application", id="missing"),
    pytest.param(b"MZ this is not a DLL", "cannot be loaded: ", id="broken"),
])
def test_damaged_installation_is_fatal_without_the_runtime_dialog(wine, mirtelo_exe, tmp_path, loader_bytes, problem):
    exe = client_without_loader(mirtelo_exe, tmp_path / "installed", loader_bytes)
    stderr_path = tmp_path / "stderr.txt"

    status = finish(wine.start([exe], stderr_path), 90)

    assert status == FAIL_FAST_STATUS
    assert x_windows_named(wine.display, "Error") == []
    message = only_report(stderr_path.read_text())["message"]
    loader = "Z:" + str(tmp_path / "installed" / "WebView2Loader.dll").replace("/", "\\")
    assert message.startswith(f"Failed to setup app: the web view loader {loader} {problem}"), message


def test_arguments_change_nothing(wine, mirtelo_exe, tmp_path):
    exe = client_without_loader(mirtelo_exe, tmp_path / "installed")
    reports = []
    for args in ([], ["--help", "https://example.org/", "/S"]):
        stderr_path = tmp_path / f"stderr-{len(args)}.txt"
        status = finish(wine.start([exe, *args], stderr_path), 90)
        message = only_report(stderr_path.read_text())["message"]
        reports.append((status, message))
    assert reports[0] == reports[1]


def test_context_thread_has_its_name_and_an_8_mib_reservation(wine, test_program):
    result = wine.call([test_program("context_thread")])
    assert result.returncode == 0, result.stderr
    report = report_lines(result.stderr)
    assert report["context.name"] == "app-context"
    assert report["context.description"] == "app-context"
    assert int(report["context.stack_reserved"]) == 8 * 1024 * 1024
    # The main thread keeps the executable's own reservation.
    assert report["main.name"] == "main"
    assert report["main.description"] == "main"
    assert int(report["main.stack_reserved"]) == 1024 * 1024


def test_failing_context_construction_is_fatal_on_the_context_thread(wine, test_program):
    result = wine.call([test_program("failing_context")])
    assert result.returncode == FAIL_FAST_STATUS
    report = only_report(result.stderr)
    assert report["thread"] == "app-context"
    assert report["message"] == "the test construction fails on purpose"
    # Relative to the project, whatever folder the build ran in.
    assert re.fullmatch(r"src/lib\.cpp:\d+", report["where"]), report["where"]


@pytest.mark.parametrize("where, thread", [("main", "main"), ("context", "app-context")])
def test_stack_overflow_names_the_thread_and_ends_the_process(wine, test_program, where, thread):
    result = wine.call([test_program("stack_overflow"), where])
    assert result.returncode == STACK_OVERFLOW_STATUS
    lines = [line for line in result.stderr.splitlines() if line.strip()]
    assert lines == [f"Mirtelo: thread '{thread}' has overflowed its stack"]


def screen_pixel(display, x, y):
    shot = subprocess.run(["timeout", "20", "import", "-display", display, "-window", "root", "png:-"],
                          capture_output=True, check=True).stdout
    with Image.open(io.BytesIO(shot)) as image:
        return image.convert("RGB").getpixel((x, y))


def icon_bgra():
    with Image.open(SOURCE_DIR / "icons" / "32x32.png") as image:
        red, green, blue, alpha = image.convert("RGBA").split()
        return Image.merge("RGBA", (blue, green, red, alpha)).tobytes().hex()


@pytest.mark.parametrize("dpi, restored, minimum", [
    (96, "1366x900", "1024x700"),
    # 150 %: the logical sizes are scaled by the window's DPI.
    (144, "2049x1350", "1536x1050"),
])
def test_window_main(wine, test_program, tmp_path, dpi, restored, minimum):
    if dpi != 96:
        result = wine.call(["reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                            "/d", str(dpi), "/f"])
        assert result.returncode == 0, result.stderr
    stderr_path = tmp_path / "stderr.txt"
    process = wine.start([test_program("window")], stderr_path)
    wait_for(lambda: "shown=yes" in stderr_path.read_text() or process.poll() is not None, 90, "the window")
    # Maximized over the whole desktop: its middle shows the background.
    assert screen_pixel(wine.display, SCREEN[0] // 2, SCREEN[1] // 2) == (7, 11, 20)
    assert finish(process) == 0, stderr_path.read_text()

    report = report_lines(stderr_path.read_text())
    identifier = setting("MIRTELO_APP_IDENTIFIER")
    assert re.fullmatch(r"C:\\users\\[^\\]+\\AppData\\Local\\" + re.escape(identifier), report["profile_folder"])
    assert report["title"] == setting("MIRTELO_PRODUCT_NAME")
    assert (report["visible"], report["maximized"]) == ("yes", "yes")
    assert report["restored_client"] == restored
    assert report["restored_actual_client"] == restored
    assert report["shrunk_client"] == minimum
    assert report["client_pixel"] == "070b14"
    assert report["icon_big"] == "32x32:" + icon_bgra()
    assert report["icon_small"] == "32x32:" + icon_bgra()
