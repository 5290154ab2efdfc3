"""The client's executables started as processes, as a user or a session
manager starts them: exit statuses, fatal reports on standard error, the
network going away and coming back, and the profile across a restart.

CTest passes the programs' paths in the environment (see CMakeLists.txt):
MIRTELO_CLIENT is the shipped executable; MIRTELO_PROBE runs the same shell
with an observer that prints page loads and the start page's status text;
MIRTELO_FAILING_START and MIRTELO_OVERFLOW_PROBE are built from the client's
start-up code to fail in the two ways no configuration of the shipped
program can; MIRTELO_ENGINE_MODULE is the engine module the client loads
after its first frame.
"""

from __future__ import annotations

import fcntl
import http.server
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

import pytest

import instance_checks
from display_fixtures import Running, child_setup
from instance_checks import until
from xsession import reap_orphans

OFFLINE_MESSAGE = "Sem conexão. Verifique a internet."
START_ADDRESS = "app://localhost/"

# Nothing a user could pass may change anything.
ARGUMENT_CASES = {
    "no-arguments": [],
    "help": ["--help"],
    "several": ["--version", "https://example.org/", "-x", "--display=:99", "extra"],
}


@dataclass
class Programs:
    client: str
    probe: str
    failing_start: str
    overflow_probe: str
    engine_module: str
    login_entry_url: str
    app_identifier: str


@pytest.fixture(scope="session")
def programs() -> Programs:
    names = ("MIRTELO_CLIENT", "MIRTELO_PROBE", "MIRTELO_FAILING_START", "MIRTELO_OVERFLOW_PROBE",
             "MIRTELO_ENGINE_MODULE", "MIRTELO_LOGIN_ENTRY_URL", "MIRTELO_APP_IDENTIFIER")
    missing = [name for name in names if not os.environ.get(name)]
    if missing:
        pytest.fail("run through CTest, or set " + ", ".join(missing))
    return Programs(*(os.environ[name] for name in names))


def run_in(session, argv: list[str], timeout: float = 20) -> subprocess.CompletedProcess:
    return subprocess.run(argv, env=session.environment(), capture_output=True, text=True, timeout=timeout)


def window_of(session, pid: int, timeout: float = 30) -> str | None:
    """The id of the window that the process shows, once the window manager
    manages it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in run_in(session, ["wmctrl", "-lp"]).stdout.splitlines():
            fields = line.split(None, 4)
            if len(fields) >= 3 and fields[2] == str(pid):
                return fields[0]
        time.sleep(0.1)
    return None


def window_title(session, window: str) -> str:
    for line in run_in(session, ["wmctrl", "-l"]).stdout.splitlines():
        fields = line.split(None, 3)
        if fields and fields[0] == window:
            return fields[3] if len(fields) > 3 else ""
    return ""


def is_maximized(session, window: str) -> bool:
    state = run_in(session, ["xprop", "-id", window, "_NET_WM_STATE"]).stdout
    return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state


def close_window(session, window: str) -> None:
    # A close request through the window manager, as the title bar's close
    # button sends it; the window is asked, not destroyed.
    result = run_in(session, ["wmctrl", "-i", "-c", window])
    assert result.returncode == 0, result.stderr


def close_and_wait(session, probe: Running) -> None:
    """Closes the window of a running shell as the user does, and expects
    the process to end with 0."""
    window = window_of(session, probe.pid)
    assert window
    close_window(session, window)
    assert probe.wait(timeout=30) == 0


def fatal_reports(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("Mirtelo: fatal error")]


class TestExit:
    @pytest.mark.parametrize("arguments", ARGUMENT_CASES.values(), ids=ARGUMENT_CASES.keys())
    def test_closing_the_window_ends_the_process_with_status_0(self, x_session, programs, arguments):
        client = Running([programs.client, *arguments], x_session.environment())
        try:
            window = window_of(x_session, client.pid)
            assert window, "the client showed no window"
            assert window_title(x_session, window) == "Mirtelo"
            assert until(lambda: is_maximized(x_session, window), 10)
            # Let the start page load, so the close meets a running page.
            time.sleep(1)
            close_window(x_session, window)
            assert client.wait(timeout=30) == 0
        finally:
            client.stop()
        assert fatal_reports(client.stderr()) == []


class TestFatalStart:
    @pytest.mark.parametrize("arguments", ARGUMENT_CASES.values(), ids=ARGUMENT_CASES.keys())
    def test_without_a_display_one_report_then_abort(self, temporary_home, programs, arguments):
        result = subprocess.run([programs.client, *arguments], env=temporary_home, capture_output=True,
                                text=True, timeout=60, preexec_fn=child_setup)
        assert result.returncode == -signal.SIGABRT, result.stderr
        assert result.stderr.count("erro ao iniciar Mirtelo: ") == 1, result.stderr
        reports = fatal_reports(result.stderr)
        assert len(reports) == 1, result.stderr
        assert "thread 'main'" in reports[0]
        # Named relative to the project, whatever folder the build ran in.
        assert re.search(r" at src/lib\.cpp:\d+: ", reports[0]), reports[0]

    def test_failing_construction_aborts_before_any_window_naming_its_thread(self, x_session, programs):
        # Every window that the window manager takes on is listed on the root
        # window; the spy prints the list at once and again at each change.
        spy = Running(["xprop", "-root", "-spy", "_NET_CLIENT_LIST"], x_session.environment())
        try:
            assert spy.wait_for_line(lambda line: line.startswith("_NET_CLIENT_LIST"), 10) is not None
            result = subprocess.run([programs.failing_start], env=x_session.environment(), capture_output=True,
                                    text=True, timeout=60, preexec_fn=child_setup)
            time.sleep(0.5)
        finally:
            spy.stop()

        assert result.returncode == -signal.SIGABRT, result.stderr
        reports = fatal_reports(result.stderr)
        assert len(reports) == 1, result.stderr
        assert "thread 'app-context'" in reports[0]
        assert "refuses to build a context" in reports[0]
        windows = [line for line in spy.lines() if "0x" in line]
        assert windows == [], "a window appeared before the abort"


def needed_libraries(path: str) -> list[str]:
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", path], capture_output=True, text=True, check=True)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic.stdout)


# A broken installation: the module the client loads after its first frame
# is missing, or is not a module at all.
ENGINE_MODULE_DAMAGE = {
    "missing": None,
    "damaged": b"not a shared object\n",
}


class TestEngineModule:
    def test_the_executable_draws_its_first_frame_without_loading_the_engine(self, programs):
        # The engine's libraries are bound in full when they load; linked to
        # the executable they all load before its first frame.
        executable = needed_libraries(programs.client)
        assert any(name.startswith("libgtk-3") for name in executable), executable
        assert not [name for name in executable if "webkit" in name or "javascriptcore" in name], executable
        module = needed_libraries(programs.engine_module)
        assert any(name.startswith("libwebkit2gtk-4.1") for name in module), module

    @pytest.mark.parametrize("content", ENGINE_MODULE_DAMAGE.values(), ids=ENGINE_MODULE_DAMAGE.keys())
    def test_a_broken_engine_module_is_one_report_then_abort(self, x_session, programs, tmp_path, content):
        # The same executable in an installation of its own, where the module
        # sits (or not) where the client looks for it.
        relative = os.path.relpath(os.path.dirname(programs.engine_module), os.path.dirname(programs.client))
        folder = tmp_path / "bin"
        folder.mkdir()
        client = folder / os.path.basename(programs.client)
        client.write_bytes(open(programs.client, "rb").read())
        client.chmod(0o755)
        module = os.path.normpath(os.path.join(os.path.realpath(folder), relative,
                                               os.path.basename(programs.engine_module)))
        if content is not None:
            os.makedirs(os.path.dirname(module))
            with open(module, "wb") as damaged:
                damaged.write(content)

        result = subprocess.run([str(client)], env=x_session.environment(), capture_output=True, text=True,
                                timeout=60, preexec_fn=child_setup)
        assert result.returncode == -signal.SIGABRT, result.stderr
        reports = fatal_reports(result.stderr)
        assert len(reports) == 1, result.stderr
        assert "thread 'main'" in reports[0]
        assert f"Failed to setup app: the engine module {module} cannot be loaded: " in reports[0], reports[0]
        assert reports[0].endswith("; reinstall the application"), reports[0]
        assert instance_checks.engine_owners() == set()


def environment_of(pid: int) -> dict[str, str] | None:
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            entries = environ.read().split(b"\0")
    except OSError:
        return None
    return dict(entry.decode(errors="replace").split("=", 1) for entry in entries if b"=" in entry)


# What the client changes for its own first frame must never reach a
# process it starts: each sees the environment the user started it with.
FIRST_FRAME_VARIABLES = ("GDK_GL", "GTK_THEME")
USER_ENVIRONMENTS = {
    "as-started": {},
    "user-settings-kept": {"GDK_GL": "gles", "GTK_THEME": "Adwaita:dark"},
}


class TestChildEnvironment:
    @pytest.mark.parametrize("settings", USER_ENVIRONMENTS.values(), ids=USER_ENVIRONMENTS.keys())
    def test_the_engine_processes_inherit_the_users_environment(self, x_session, programs, settings):
        env = {name: value for name, value in x_session.environment().items() if name not in FIRST_FRAME_VARIABLES}
        env.update(settings)
        client = Running([programs.client], env)
        try:
            def engine_processes() -> dict[int, dict[str, str]]:
                found = {}
                for pid in descendants(client.pid):
                    try:
                        program = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
                    except OSError:
                        continue
                    environ = environment_of(pid)
                    if environ is not None and program.startswith("WebKit"):
                        found[pid] = environ
                return found

            assert until(lambda: len(engine_processes()) >= 2, 30), "the engine started no web and network process"
            for pid, environ in engine_processes().items():
                seen = {name: environ[name] for name in FIRST_FRAME_VARIABLES if name in environ}
                assert seen == settings, f"process {pid}"
        finally:
            client.stop()


class TestStackOverflow:
    @pytest.mark.parametrize("mode, thread", [("thread", "deep-recursion"), ("main", "main")])
    def test_an_overflow_names_the_thread_and_aborts(self, temporary_home, programs, mode, thread):
        result = subprocess.run([programs.overflow_probe, mode], env=temporary_home, capture_output=True,
                                text=True, timeout=60, preexec_fn=child_setup)
        assert result.returncode == -signal.SIGABRT, result.stderr
        assert result.stderr.count("has overflowed its stack") == 1, result.stderr
        assert f"thread '{thread}' has overflowed its stack" in result.stderr

    def test_any_other_fault_keeps_its_default_behaviour(self, temporary_home, programs):
        result = subprocess.run([programs.overflow_probe, "fault"], env=temporary_home, capture_output=True,
                                text=True, timeout=60, preexec_fn=child_setup)
        assert result.returncode == -signal.SIGSEGV, result.stderr
        assert "overflowed" not in result.stderr


class TestOffline:
    def test_offline_start_waits_with_the_message_until_a_default_route_appears(self, x_session, programs):
        # A network namespace of its own: no interface but a loopback that is
        # down, so the engine reports the machine offline.
        probe = Running([programs.probe], x_session.environment(), wrapper=["unshare", "--net", "--"])
        try:
            assert probe.wait_for_line(f"load finished {START_ADDRESS}", 30) is not None, probe.stderr()
            offline = probe.wait_for_line(f"status {OFFLINE_MESSAGE}", 15)
            assert offline is not None, probe.lines()

            # And it stays: no timed retry, no navigation.
            assert probe.wait_for_line(lambda line: line.startswith("load "), 4, start=offline + 1) is None
            assert probe.lines()[-1] == f"status {OFFLINE_MESSAGE}"

            # The connection comes back: a veth pair and a default route in
            # that namespace. Nothing can leave it; the engine only has to see
            # a route to consider itself online.
            inside = ["nsenter", f"--net=/proc/{probe.pid}/ns/net", "--"]
            for command in (["ip", "link", "add", "mirtelo0", "type", "veth", "peer", "name", "mirtelo1"],
                            ["ip", "link", "set", "mirtelo0", "up"],
                            ["ip", "link", "set", "mirtelo1", "up"],
                            ["ip", "route", "add", "default", "dev", "mirtelo0"]):
                result = subprocess.run(inside + command, capture_output=True, text=True, timeout=20)
                assert result.returncode == 0, f"{command}: {result.stderr}"

            login = probe.wait_for_line(f"load started {programs.login_entry_url}", 20, start=offline + 1)
            assert login is not None, probe.lines()
        finally:
            probe.stop()


def descendants(pid: int) -> set[int]:
    """Every process below pid, at any depth, read from /proc."""
    parent_of = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parent_of[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            pass
    found: set[int] = set()
    changed = True
    while changed:
        changed = False
        for child, parent in parent_of.items():
            if child not in found and (parent == pid or parent in found):
                found.add(child)
                changed = True
    return found


def alive(pids: set[int]) -> set[int]:
    living = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] != "Z":
                    living.add(pid)
        except OSError:
            pass
    return living


class LoopbackPages:
    """Pages on 127.0.0.1, on a thread of their own: `answer` answers each
    GET request."""

    def __init__(self) -> None:
        pages = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802 (the library's name)
                pages.answer(self)

            def log_message(self, *args) -> None:
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def answer(self, request: http.server.BaseHTTPRequestHandler) -> None:
        raise NotImplementedError

    @staticmethod
    def send_page(request: http.server.BaseHTTPRequestHandler, body: bytes, headers: list[tuple[str, str]]) -> None:
        request.send_response(200)
        request.send_header("Content-Type", "text/html; charset=utf-8")
        request.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            request.send_header(name, value)
        request.end_headers()
        request.wfile.write(body)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()


class StuckPageServer(LoopbackPages):
    """A page on 127.0.0.1 that never yields its thread once it has loaded."""

    def answer(self, request) -> None:
        self.send_page(request, b"<!doctype html><title>stuck</title><p>busy</p>"
                       b"<script>addEventListener('load', () => setTimeout(() => { for (;;) {} }, 100));</script>", [])

    def url(self, path: str = "/stuck") -> str:
        return super().url(path)


class TestHungPage:
    def test_closing_ends_every_process_of_the_client_within_seconds(self, x_session, programs):
        server = StuckPageServer()
        probe = Running([programs.probe, server.url()], x_session.environment())
        try:
            assert probe.wait_for_line(f"load finished {server.url()}", 30) is not None, probe.lines()
            time.sleep(1)
            family = descendants(probe.pid)
            assert family, "the engine started no process"
            window = window_of(x_session, probe.pid)
            assert window
            close_window(x_session, window)
            assert probe.wait(timeout=15) == 0
            assert until(lambda: not alive(family), 5), f"still running after the window closed: {alive(family)}"
        finally:
            probe.stop()
            server.close()


class PrintLoopServer(LoopbackPages):
    """A page on 127.0.0.1 that calls print() thirty times in a row once it
    has loaded, and wants to be asked before it is left."""

    def answer(self, request) -> None:
        self.send_page(request, b"<!doctype html><title>loop</title>"
                       b"<script>addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });"
                       b"addEventListener('load', () => setTimeout(() => { for (let i = 0; i < 30; i++) print(); }, 100));"
                       b"</script>", [])

    def url(self, path: str = "/loop") -> str:
        return super().url(path)


class TestPrintLoop:
    def test_closing_under_the_print_dialog_ends_the_client_within_two_seconds(self, x_session, programs):
        server = PrintLoopServer()
        probe = Running([programs.probe, server.url()], x_session.environment())
        try:
            window = window_of(x_session, probe.pid)
            assert window

            def other_window() -> str | None:
                for line in run_in(x_session, ["wmctrl", "-lp"]).stdout.splitlines():
                    fields = line.split(None, 4)
                    if len(fields) >= 3 and fields[2] == str(probe.pid) and fields[0] != window:
                        return fields[0]
                return None

            assert until(lambda: other_window() is not None, 30), "no print dialog came up"
            family = descendants(probe.pid)
            closed_at = time.monotonic()
            close_window(x_session, window)
            assert probe.wait(timeout=15) == 0
            assert time.monotonic() - closed_at <= 2, "the client took longer than 2 s to end"
            assert until(lambda: not alive(family), 5), f"still running after the window closed: {alive(family)}"
        finally:
            probe.stop()
            server.close()


class CookieServer(LoopbackPages):
    """A page on 127.0.0.1 that sets a cookie with Max-Age and one without
    (a session cookie), and a page that records the cookies it is sent."""

    def __init__(self) -> None:
        self.token = secrets.token_hex(8)
        self.received: list[str] = []
        super().__init__()

    def answer(self, request) -> None:
        headers = []
        if request.path.startswith("/set"):
            headers = [("Set-Cookie", f"kept={self.token}; Max-Age=3600; Path=/"),
                       ("Set-Cookie", f"session={self.token}; Path=/")]
        elif request.path.startswith("/check"):
            self.received.append(request.headers.get("Cookie", ""))
        self.send_page(request, b"<!doctype html><title>cookies</title><p>ok", headers)


@pytest.fixture
def cookie_server():
    server = CookieServer()
    yield server
    server.close()


class TestProfile:
    def visit(self, session, programs, url: str, env: dict[str, str] | None = None) -> None:
        """One run of the shell: load the address, then close the window."""
        probe = Running([programs.probe, url], env or session.environment())
        try:
            assert probe.wait_for_line(f"load finished {url}", 30) is not None, probe.lines()
            close_and_wait(session, probe)
        finally:
            probe.stop()

    def test_a_cookie_with_max_age_survives_a_restart(self, x_session, programs, cookie_server):
        self.visit(x_session, programs, cookie_server.url("/set"))
        profile = os.path.join(x_session.environment()["XDG_DATA_HOME"], programs.app_identifier)
        assert os.path.isfile(os.path.join(profile, "cookies.sqlite"))

        self.visit(x_session, programs, cookie_server.url("/check"))
        assert len(cookie_server.received) == 1
        sent = cookie_server.received[0]
        assert f"kept={cookie_server.token}" in sent
        # The session cookie is gone: the second run really was a new one.
        assert "session=" not in sent

        # The profile is the one under the data folder: with another data
        # folder the same home starts without the cookie.
        env = x_session.environment()
        env["XDG_DATA_HOME"] = os.path.join(x_session.home, "other-data")
        self.visit(x_session, programs, cookie_server.url("/check"), env)
        assert cookie_server.received[1] == ""


class MarkerServer(LoopbackPages):
    """A page on 127.0.0.1 that the engine keeps in its disk cache, holding
    a marker that another user must not find in the profile."""

    def __init__(self) -> None:
        self.marker = "mirtelo-private-" + secrets.token_hex(12)
        super().__init__()

    def answer(self, request) -> None:
        self.send_page(request, f"<!doctype html><title>marker</title><p>{self.marker}".encode(),
                       [("Cache-Control", "public, max-age=3600")])


@pytest.fixture
def marker_server():
    server = MarkerServer()
    yield server
    server.close()


NOBODY = 65534


def readable_by_another_user(paths: list[str]) -> list[str]:
    """The paths that a user other than the owner (nobody) can open, tried
    for real in a child that has become that user; only root can become
    another user, so elsewhere the modes along each path are read."""
    if os.geteuid() != 0:
        def reachable(path: str) -> bool:
            folder = os.path.dirname(path)
            while folder and folder != "/":
                if not os.stat(folder).st_mode & 0o001:
                    return False
                folder = os.path.dirname(folder)
            return bool(os.stat(path).st_mode & 0o004)
        return [path for path in paths if reachable(path)]
    script = ("import sys\n"
              "for path in sys.stdin.read().splitlines():\n"
              "    try:\n"
              "        open(path, 'rb').read(1)\n"
              "        print(path)\n"
              "    except OSError:\n"
              "        pass\n")
    out = subprocess.run([sys.executable, "-c", script], input="\n".join(paths), capture_output=True, text=True,
                         user=NOBODY, group=NOBODY, extra_groups=[], check=True, timeout=60).stdout
    return [line for line in out.splitlines() if line]


def tree(folder: str) -> list[str]:
    found = []
    for root, folders, files in os.walk(folder):
        found.extend(os.path.join(root, name) for name in files)
    return found


def mode(path: str) -> int:
    return os.stat(path).st_mode & 0o7777


class TestPrivateProfile:
    """Both profile folders are private (0700) before the engine writes in
    them, however they came to be: another user on the machine must not
    read the service's pages out of the cache, nor the cookies."""

    def run_once(self, session, programs, url: str, env: dict[str, str], cache: str) -> None:
        previous = os.umask(0o022)
        try:
            probe = Running([programs.probe, url], env)
        finally:
            os.umask(previous)
        try:
            assert probe.wait_for_line(f"load finished {url}", 30) is not None, probe.lines()
            # The engine writes its disk cache a moment after the load.
            until(lambda: any(name.startswith("Blobs") or "Records" in root
                              for root, _, names in os.walk(cache) for name in names), 10)
            time.sleep(1)
            close_and_wait(session, probe)
        finally:
            probe.stop()

    def folders(self, env, programs) -> tuple[str, str]:
        return (os.path.join(env["XDG_DATA_HOME"], programs.app_identifier),
                os.path.join(env["XDG_CACHE_HOME"], programs.app_identifier))

    def test_a_first_start_under_umask_022_makes_both_folders_and_their_new_parents_private(
            self, x_session, programs, marker_server):
        # A home that others may walk through, as many are, with data and
        # cache folders that do not exist yet, two levels deep.
        os.chmod(x_session.home, 0o755)
        env = x_session.environment()
        env["XDG_DATA_HOME"] = os.path.join(x_session.home, "new-data", "share")
        env["XDG_CACHE_HOME"] = os.path.join(x_session.home, "new-cache", "cache")
        data, cache = self.folders(env, programs)
        self.run_once(x_session, programs, marker_server.url("/page"), env, cache)

        assert (mode(data), mode(cache)) == (0o700, 0o700)
        for created in (os.path.dirname(data), os.path.dirname(os.path.dirname(data)),
                        os.path.dirname(cache), os.path.dirname(os.path.dirname(cache))):
            assert mode(created) == 0o700, created
        files = tree(data) + tree(cache)
        assert os.path.isfile(os.path.join(data, "cookies.sqlite"))
        # The page is in the engine's cache, where another user ran grep.
        holding = [path for path in tree(cache) if marker_server.marker.encode() in open(path, "rb").read()]
        assert holding, "the engine cached nothing: the test would show nothing"
        assert readable_by_another_user(files + [data, cache]) == []

    def test_an_existing_0755_folder_is_made_private_before_the_engine_gets_it(
            self, x_session, programs, marker_server):
        os.chmod(x_session.home, 0o755)
        env = x_session.environment()
        data, cache = self.folders(env, programs)
        for folder in (data, cache):
            os.makedirs(folder)
            os.chmod(os.path.dirname(folder), 0o755)
            os.chmod(folder, 0o755)
            left = os.path.join(folder, "left-before.txt")
            with open(left, "w") as file:
                file.write(marker_server.marker)
            os.chmod(left, 0o644)
        assert readable_by_another_user([os.path.join(cache, "left-before.txt")]) != []

        self.run_once(x_session, programs, marker_server.url("/page"), env, cache)
        assert (mode(data), mode(cache)) == (0o700, 0o700)
        assert readable_by_another_user(tree(data) + tree(cache)) == []


# How a second launch may find the environment: with the runtime folder
# that a login session provides, or without one (GLib then names a folder
# in the cache). Neither has a session bus: the hand-over needs none.
LAUNCH_ENVIRONMENTS = {
    "runtime-folder": {},
    "no-runtime-folder": {"XDG_RUNTIME_DIR": None},
    # GLib then falls back to the cache folder, which a new account may lack.
    "no-runtime-or-cache-folder": {"XDG_RUNTIME_DIR": None, "XDG_CACHE_HOME": "{home}/new-cache"},
    # Longer than a socket address can hold: the one-client rule still holds.
    "long-runtime-folder": {"XDG_RUNTIME_DIR": "{long_runtime}"},
}
LONG_RUNTIME_FOLDER_LENGTH = 180
# A launcher may pass a startup notification id; the running client takes it
# over with the request to show its window.
STARTUP_IDS = {"no-startup-id": None, "startup-id": "mirtelo-test-launch"}


def cpu_seconds(pid: int) -> float:
    """The CPU time (user and system) the process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def environment_for(session, changes: dict[str, str | None]) -> dict[str, str]:
    env = session.environment()
    assert "DBUS_SESSION_BUS_ADDRESS" not in env
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value.format(home=session.home, long_runtime=long_runtime_folder(session.home))
    return env


def long_runtime_folder(home) -> str:
    """A private runtime folder whose path is LONG_RUNTIME_FOLDER_LENGTH
    characters long, made the way a login session makes one."""
    base = os.path.join(str(home), "run")
    path = base + "/" + "r" * (LONG_RUNTIME_FOLDER_LENGTH - len(base) - 1)
    assert len(path) == LONG_RUNTIME_FOLDER_LENGTH
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


class TestOneInstance:
    @pytest.mark.parametrize("startup_id", STARTUP_IDS.values(), ids=STARTUP_IDS.keys())
    @pytest.mark.parametrize("changes", LAUNCH_ENVIRONMENTS.values(), ids=LAUNCH_ENVIRONMENTS.keys())
    def test_a_second_launch_raises_the_window_and_exits_0_without_an_engine(self, x_session, programs, changes,
                                                                              startup_id):
        env = environment_for(x_session, changes)
        first = Running([programs.client], env)
        try:
            window = window_of(x_session, first.pid)
            assert window, "the client showed no window"
            # Class and name are the identifier, which names the desktop entry.
            assert instance_checks.wm_class(env, window) == (programs.app_identifier, programs.app_identifier)
            assert instance_checks.until(lambda: instance_checks.engine_owners() == {first.pid}, 20)
            instance_checks.minimize(env, window)

            second_env = dict(env)
            if startup_id:
                second_env["DESKTOP_STARTUP_ID"] = startup_id
            second = subprocess.run([programs.client], env=second_env, capture_output=True, text=True, timeout=30,
                                    preexec_fn=child_setup)
            assert second.returncode == 0, second.stderr
            assert instance_checks.until(lambda: instance_checks.is_raised(env, window), 10), "not raised"
            assert instance_checks.all_windows(env) == [window]
            assert instance_checks.engine_owners() == {first.pid}
            assert first.process.poll() is None

            close_window(x_session, window)
            assert first.wait(timeout=30) == 0
        finally:
            first.stop()

    def test_a_client_that_was_killed_leaves_nothing_that_stops_the_next(self, x_session, programs):
        env = x_session.environment()
        first = Running([programs.client], env)
        try:
            assert window_of(x_session, first.pid)
            first.process.kill()
            first.wait(timeout=10)
        finally:
            first.stop()
        reap_orphans(keep=x_session.server_pids())

        # Its socket file is still there; the lock went with the process.
        runtime = env["XDG_RUNTIME_DIR"]
        assert any(name.startswith(programs.app_identifier) for name in os.listdir(runtime))
        again = Running([programs.client], env)
        try:
            window = window_of(x_session, again.pid)
            assert window, again.stderr()
            assert again.process.poll() is None
            close_window(x_session, window)
            assert again.wait(timeout=30) == 0
        finally:
            again.stop()

    def test_a_holder_that_never_answers_is_never_joined_by_a_second_engine(self, x_session, programs):
        # Something holds the profile's lock and does not listen: a client
        # stuck before its main loop, say. The launch must give up with a
        # report, not start an engine of its own on the profile.
        env = x_session.environment()
        profile = os.path.join(env["XDG_DATA_HOME"], programs.app_identifier)
        os.makedirs(profile)
        with open(os.path.join(profile, "instance.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = subprocess.run([programs.client], env=env, capture_output=True, text=True, timeout=60,
                                    preexec_fn=child_setup)
        assert result.returncode == -signal.SIGABRT, result.stderr
        reports = fatal_reports(result.stderr)
        assert len(reports) == 1 and "another Mirtelo holds the profile" in reports[0], result.stderr
        assert instance_checks.all_windows(env) == []
        assert instance_checks.engine_owners() == set()

    def test_a_flood_of_idle_connections_neither_keeps_a_launch_out_nor_keeps_the_client_busy(
            self, x_session, programs):
        # Another program of the same user opens as many connections to the
        # instance socket as it can and says nothing on any of them. The
        # client runs with the descriptor limit a desktop session gives it.
        env = x_session.environment()
        first = Running([programs.client], env, wrapper=["prlimit", "--nofile=1024:1024", "--"])
        flood: list[socket.socket] = []
        try:
            window = window_of(x_session, first.pid)
            assert window, first.stderr()
            assert instance_checks.until(lambda: instance_checks.engine_owners() == {first.pid}, 20)
            runtime = env["XDG_RUNTIME_DIR"]
            sockets = [name for name in os.listdir(runtime)
                       if name.startswith(programs.app_identifier) and name.endswith(".socket")]
            assert len(sockets) == 1, sockets
            path = os.path.join(runtime, sockets[0])

            # Attempts until the socket takes no more for a while: more than
            # the client's whole descriptor table.
            quiet_since = time.monotonic()
            attempts = 0
            while attempts < 1200 and time.monotonic() - quiet_since < 1.5:
                peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                peer.setblocking(False)
                attempts += 1
                try:
                    peer.connect(path)
                except (BlockingIOError, ConnectionRefusedError):
                    peer.close()
                    time.sleep(0.01)
                    continue
                flood.append(peer)
                quiet_since = time.monotonic()
            assert len(flood) >= 8, len(flood)

            # A real launch is still answered, and quickly.
            started = time.monotonic()
            second = subprocess.run([programs.client], env=env, capture_output=True, text=True, timeout=30,
                                    preexec_fn=child_setup)
            took = time.monotonic() - started
            assert second.returncode == 0, second.stderr
            assert took < 2, f"the second launch took {took:.1f} s"
            assert instance_checks.engine_owners() == {first.pid}

            # With the idle connections still open on this side, the client
            # is idle: no source firing in a loop.
            before = cpu_seconds(first.pid)
            time.sleep(3)
            busy = cpu_seconds(first.pid) - before
            assert busy < 0.3, f"the client used {busy:.2f} s of CPU in 3 s"
            assert first.process.poll() is None
        finally:
            for peer in flood:
                peer.close()
            first.stop()

    def test_the_socket_file_is_made_with_the_owners_access_only(self, x_session, programs):
        env = x_session.environment()
        previous = os.umask(0)
        try:
            first = Running([programs.client], env)
        finally:
            os.umask(previous)
        try:
            assert window_of(x_session, first.pid), first.stderr()
            runtime = env["XDG_RUNTIME_DIR"]
            sockets = [os.path.join(runtime, name) for name in os.listdir(runtime)
                       if name.startswith(programs.app_identifier) and name.endswith(".socket")]
            assert len(sockets) == 1, sockets
            assert os.stat(sockets[0]).st_mode & 0o7777 == 0o600
        finally:
            first.stop()

    def test_each_profile_has_a_client_of_its_own(self, x_session, programs):
        env = x_session.environment()
        other = dict(env, XDG_DATA_HOME=os.path.join(x_session.home, "other-data"))
        clients = [Running([programs.client], env), Running([programs.client], other)]
        try:
            windows = [window_of(x_session, client.pid) for client in clients]
            assert all(windows), [client.stderr() for client in clients]
            assert instance_checks.until(
                lambda: instance_checks.engine_owners() == {client.pid for client in clients}, 20)
        finally:
            for client in clients:
                client.stop()
