"""Shared fixtures of the Windows checks: the Windows build's files, and a
Wine prefix on a private Xvfb display, set up once per session and copied
for each test.

The Windows build is made by `cmake --preset windows` (scripts/test.sh does
it before the Linux tests run). A missing executable fails these checks; it
never skips them.
"""

import contextlib
import json
import os
import pathlib
import re
import select
import shutil
import subprocess
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("MIRTELO_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("MIRTELO_WINDOWS_BUILD_DIR", SOURCE_DIR / "build" / "windows"))

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
SCREEN = (1280, 800)

# Settings every prefix gets before anything runs in it: a crash must not
# open a dialog that waits for ever, and a virtual desktop lets windows
# really maximize without a window manager.
PREFIX_SETTINGS = r"""Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Default"="%dx%d"
""" % SCREEN


def setting(name):
    value = os.environ.get(name)
    if value is None:
        pytest.fail(f"{name} is not set: run these checks through CTest from the Linux build")
    return value


def require_file(path):
    if not path.is_file():
        pytest.fail(
            f"{path} does not exist. Build the Windows executable first:\n"
            f"  scripts/brotli-source.sh {BUILD_DIR}/brotli-source\n"
            f"  cmake --preset windows && cmake --build --preset windows",
            pytrace=False,
        )
    return path


@pytest.fixture(scope="session")
def mirtelo_exe():
    return require_file(BUILD_DIR / "src" / (setting("MIRTELO_EXECUTABLE_NAME") + ".exe"))


@pytest.fixture(scope="session")
def test_program():
    def find(name):
        return require_file(BUILD_DIR / "tests" / "windows" / "programs" / f"mirtelo_test_{name}.exe")

    return find


@pytest.fixture(scope="session")
def display():
    """A private X display, chosen by Xvfb itself."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(read_end, 64) if ready else b""
        if not chunk:
            server.kill()
            pytest.fail("Xvfb did not report a display number")
        number += chunk
    os.close(read_end)
    yield ":" + number.decode().strip()
    server.terminate()
    server.wait(timeout=10)


class Wine:
    """One Wine prefix on the test display. Every call is bounded by
    `timeout`; stop() ends this prefix's wineserver and nothing else."""

    def __init__(self, prefix, display):
        self.prefix = pathlib.Path(prefix)
        self.display = display
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEARCH": "win64",
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "DISPLAY": display,
        })

    def command(self, args, seconds):
        return ["timeout", "-k", "5", str(seconds), WINE, *map(str, args)]

    def call(self, args, seconds=120):
        """Runs a Windows program to its end; returns its status and output."""
        return subprocess.run(self.command(args, seconds), env=self.env, capture_output=True, text=True,
                              timeout=seconds + 15)

    def start(self, args, stderr_path, seconds=120, env=None):
        """Starts a Windows program with standard error redirected to a file,
        with env added to the prefix's environment."""
        with open(stderr_path, "wb") as stderr:
            return subprocess.Popen(self.command(args, seconds), env={**self.env, **(env or {})},
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)

    def server(self, flag, seconds=60):
        subprocess.run(["timeout", "-k", "5", str(seconds), WINESERVER, flag], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=seconds + 15)

    def set_registry(self, key, name, value):
        """Writes a text value; the name "" is the key's default value."""
        value_name = ["/ve"] if name == "" else ["/v", name]
        result = self.call(["reg", "add", key, *value_name, "/t", "REG_SZ", "/d", value, "/f"])
        assert result.returncode == 0, result.stderr

    def stop(self):
        self.server("-k")


@pytest.fixture(scope="session")
def wine_template(display, tmp_path_factory):
    """A booted prefix with the settings and fonts every test needs."""
    root = tmp_path_factory.mktemp("wine-template")
    wine = Wine(root / "prefix", display)
    try:
        booted = wine.call(["wineboot", "-i"], seconds=240)
        wine.server("-w", seconds=240)
        assert (wine.prefix / "system.reg").is_file(), f"wineboot failed: {booted.stderr}"

        settings = root / "settings.reg"
        settings.write_text(PREFIX_SETTINGS.replace("\n", "\r\n"), encoding="utf-8")
        imported = wine.call(["regedit", "/S", settings])
        assert imported.returncode == 0, imported.stderr

        fonts = wine.prefix / "drive_c" / "windows" / "Fonts"
        for font in pathlib.Path("/usr/share/wine/fonts").glob("*.ttf"):
            shutil.copy(font, fonts / font.name)
        wine.server("-w")
    finally:
        wine.stop()
    return wine.prefix


def x_windows_named(display, title):
    """X window ids whose name is exactly title."""
    found = subprocess.run(["timeout", "10", "xdotool", "search", "--name", f"^{re.escape(title)}$"],
                           env={"DISPLAY": display}, capture_output=True, text=True)
    return found.stdout.split()


def settled(find):
    """The X windows that find() returns once they have stayed the same for
    a second, or None: Wine may create a window's X window again (while the
    virtual desktop comes up, or after the window lost and regained the
    focus), and a key for the old one is lost."""
    before = find()
    time.sleep(1)
    after = find()
    return after if after and after == before else None


def press_through_server(display, window, key):
    """The key through the display server's input, to the window once it
    has the focus: sent to a window directly, Wine can leave a Return
    behind that answers the next box the moment it opens."""
    for args in (["windowfocus", "--sync", window], ["key", key]):
        subprocess.run(["timeout", "10", "xdotool", *args], env={"DISPLAY": display}, check=True)


@contextlib.contextmanager
def prepared_wine(wine_template, display, folder):
    """A fresh copy of the prepared prefix, with its virtual desktop already
    up. Left to the first program, the desktop comes up while that
    program's first windows exist, and Wine creates their X windows again
    under it."""
    prefix = pathlib.Path(folder) / "prefix"
    shutil.copytree(wine_template, prefix, symlinks=True)
    instance = Wine(prefix, display)
    desktop = None
    try:
        # Wine's own start of the desktop (its server, services and explorer)
        # takes seconds, and far longer on a loaded machine: it is waited
        # for, never started a second time.
        desktop = subprocess.Popen(instance.command(["explorer", "/desktop=Default,%dx%d" % SCREEN], 1200),
                                   env=instance.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not _desktop_came_up(display, seconds=180):
            pytest.fail("the Wine virtual desktop did not come up")
        yield instance
    finally:
        if desktop:
            _end_desktop(instance, desktop)


def _desktop_came_up(display, seconds):
    # The explorer started here may hand the desktop to one that Wine
    # starts on its own and end at once, so only the window decides.
    deadline = time.monotonic() + seconds
    while not x_windows_named(display, "Default - Wine desktop"):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.25)
    return True


def _end_desktop(instance, desktop):
    instance.stop()
    try:
        desktop.wait(timeout=20)
    except subprocess.TimeoutExpired:
        desktop.kill()
        desktop.wait()


@pytest.fixture
def wine(wine_template, display, tmp_path):
    """A prepared prefix of its own for one test."""
    with prepared_wine(wine_template, display, tmp_path) as instance:
        yield instance


def windows_path(path):
    """A Linux path as Wine's drive Z: names it."""
    return "Z:" + str(path).replace("/", "\\")


def stand_in_engine_folder():
    """The folder to name in WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: the vendor's
    loader finds the stand-in engine under EBWebView\\x64 there."""
    folder = BUILD_DIR / "tests" / "windows" / "engine"
    require_file(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll")
    return folder


@pytest.fixture(scope="session")
def stand_in_engine():
    return stand_in_engine_folder()


# The client's own pages, served from its assets under this origin.
APP = "http://app.localhost"
CONTEXT_DOCUMENT = 1


class EngineLog:
    """What the stand-in engine wrote, in order."""

    def __init__(self, path):
        self.folder = path.parent
        self.entries = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]

    def calls(self, name, entries=None):
        return [entry for entry in (self.entries if entries is None else entries) if entry.get("call") == name]

    def events(self, name, entries=None):
        """What the engine did, as opposed to what the client called."""
        return [entry for entry in (self.entries if entries is None else entries)
                if entry.get("event") == name and "call" not in entry]

    def first(self, predicate):
        return next(i for i, entry in enumerate(self.entries) if predicate(entry))

    def step(self, **fields):
        """The entries from the step with these fields up to the next step."""
        start = self.first(lambda entry: "step" in entry and all(entry["step"].get(k) == v for k, v in fields.items()))
        end = next((i for i in range(start + 1, len(self.entries)) if "step" in self.entries[i]), len(self.entries))
        return self.entries[start + 1:end]

    def body(self, entry):
        return (self.folder / entry["body"]).read_bytes()


def point_loader_at(wine, folder):
    """Makes the vendor's loader find the engine in folder, through the
    documented policy for every program of the prefix. The loader of SDK
    1.0.4314 under Wine does not read WEBVIEW2_BROWSER_EXECUTABLE_FOLDER,
    which the tests still set for the loaders that do. Written once for
    each folder: every Wine program started is one more chance for Wine to
    stall on a loaded machine, and no program of the tests changes it."""
    path = folder if isinstance(folder, str) else windows_path(folder)
    if getattr(wine, "loader_folder", None) == path:
        return
    wine.set_registry(r"HKLM\Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder", "*", path)
    wine.loader_folder = path


# The runtimes the stand-in engine plays: the oldest the client supports,
# with none of the interfaces of later SDKs, and a current one.
OLD_RUNTIME = "old"
CURRENT_RUNTIME = "current"


def run_client(wine, exe, engine, folder, steps, seconds=120, while_running=None, runtime=OLD_RUNTIME, env=None):
    """Runs the client against the stand-in engine until the script closes
    its window, calling while_running() about once a second; returns the
    exit status, standard error, the log and the runtime dialogs seen."""
    log = folder / "engine.jsonl"
    script = folder / "script.jsonl"
    script.write_text("".join(json.dumps(step) + "\n" for step in [*steps, {"do": "close"}]), encoding="utf-8")
    stderr_path = folder / "stderr.txt"
    point_loader_at(wine, engine)
    process = wine.start([exe], stderr_path, seconds=seconds, env={
        "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": windows_path(engine),
        "MIRTELO_STAND_IN_LOG": windows_path(log),
        "MIRTELO_STAND_IN_SCRIPT": windows_path(script),
        "MIRTELO_STAND_IN_RUNTIME": runtime,
        **(env or {}),
    })
    dialogs = []
    try:
        while process.poll() is None:
            dialogs += x_windows_named(wine.display, "Error")
            if while_running:
                while_running()
            try:
                process.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
    finally:
        if process.poll() is None:
            process.kill()
    assert log.is_file(), f"the engine was never called: {stderr_path.read_text()!r}"
    return process.returncode, stderr_path.read_text(), EngineLog(log), dialogs


def host_is_online():
    """Whether this machine has a default route, as the system's network
    status counts it."""
    routes = subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True).stdout
    routes += subprocess.run(["ip", "-6", "route", "show", "default"], capture_output=True, text=True).stdout
    return bool(routes.strip())


def run_on_runtime(runtime, wine_template, display, folder, mirtelo_exe, stand_in_engine, steps):
    """The log of one run of the client through steps, in a prefix of its
    own, on the runtime the stand-in plays; the run must end with status 0
    and nothing on standard error."""
    with prepared_wine(wine_template, display, folder) as wine:
        status, stderr, log, _ = run_client(wine, mirtelo_exe, stand_in_engine, folder, steps, seconds=180,
                                            runtime=runtime)
    assert (status, stderr) == (0, ""), log.entries[-12:]
    return log


def start_page_is_served(log):
    """The client's first navigation is to its start page, and the engine
    was answered with the built index.html for it; returns those bytes."""
    assert log.calls("Navigate")[0]["uri"] == APP + "/"
    start = [e for e in log.events("WebResourceRequested") if e["uri"] == APP + "/"][0]
    assert start["context"] == CONTEXT_DOCUMENT
    # The start page asks the engine to warm the login page's connection,
    # unless the system reports no network (Wine reports this machine's
    # routes).
    headers = "Content-Type: text/html; charset=utf-8"
    if host_is_online():
        headers += "\r\nLink: <https://" + setting("MIRTELO_SERVICE_HOST") + ">; rel=preconnect"
    assert (start["status"], start["headers"]) == (200, headers)
    index = (BUILD_DIR / "src" / "core" / "ui" / "index.html").read_bytes()
    assert log.body(start) == index
    return index


def report_lines(text):
    """The `key=value` lines that the test programs write."""
    return dict(line.split("=", 1) for line in text.splitlines() if re.match(r"^[a-z_.]+=", line))
