"""The window as a screen reader meets it: the client runs in a private X
session with a session bus and an accessibility bus that the test starts
itself (at-spi2-core), and the test reads the running window's tree through
the AT-SPI bindings, as an assistive technology does, and acts through it
and through the keyboard alone.

CTest passes MIRTELO_PROBE: the client's own shell, which loads an address
given on its command line after the start page and prints each load.
"""

from __future__ import annotations

import http.server
import os
import signal
import subprocess
import threading
import time
import warnings

import pytest

from display_fixtures import Running, child_setup
from instance_checks import until

WINDOW_TITLE = "Mirtelo"
ERROR_TITLE = "Não foi possível abrir a página."
RETRY = "Tentar novamente"
UNRESPONSIVE = "Esta página não está respondendo."
SAVE_TITLE = "Salvar arquivo"
LARGE = 4 * 1024 * 1024
FIND = "Localizar na página"
# GTK names its buttons "push button"; the engine's may read "button".
BUTTON = ("push button", "button")


class AccessibilityBus:
    """A session bus and, on it, the accessibility bus of at-spi2-core."""

    def __init__(self, env: dict[str, str]) -> None:
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, preexec_fn=child_setup)
        self.address = self.daemon.stdout.readline().strip()
        assert self.address, "the session bus did not start"
        self.env = dict(env, DBUS_SESSION_BUS_ADDRESS=self.address, GTK_A11Y="atspi")
        self.env.pop("NO_AT_BRIDGE", None)
        self.launcher = subprocess.Popen(
            ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=child_setup)
        assert until(lambda: self._bus_address() is not None, 20), "the accessibility bus did not start"
        # What a desktop does when the user turns a screen reader on.
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", "<true>"],
                       env=self.env, capture_output=True, timeout=20)

    def _bus_address(self) -> str | None:
        result = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                 "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                                env=self.env, capture_output=True, text=True, timeout=20)
        return result.stdout if result.returncode == 0 and "unix:" in result.stdout else None

    def close(self) -> None:
        for process in (self.launcher, self.daemon):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()


@pytest.fixture(scope="module")
def atspi(reaper):
    """The test's own AT-SPI client, bound to the buses of one X session for
    the whole module: the bindings keep their first bus."""
    from xsession import XSession
    with XSession(window_manager=True) as session:
        bus = AccessibilityBus(session.environment())
        os.environ["DISPLAY"] = bus.env["DISPLAY"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        Atspi.init()
        yield session, bus, Atspi
        bus.close()


class Files(http.server.ThreadingHTTPServer):
    """Pages and a slow download on 127.0.0.1."""

    def __init__(self) -> None:
        pages = {
            "/hang": b"<!doctype html><title>hang</title><p>busy soon</p>"
                     b"<script>setTimeout(() => { for (;;) {} }, 800)</script>",
            "/files": b"<!doctype html><title>files</title><a href=\"/files/large\">large.bin</a>",
            "/words": b"<!doctype html><title>words</title><p>alfa beta alfa</p>",
        }

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802 (the library's name)
                if self.path == "/files/large":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Disposition", "attachment; filename=\"large.bin\"")
                    self.send_header("Content-Length", str(LARGE))
                    self.end_headers()
                    try:
                        for _ in range(LARGE // 16384):
                            self.wfile.write(b"x" * 16384)
                            time.sleep(0.1)
                    except OSError:
                        pass
                    return
                body = pages.get(self.path)
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args) -> None:
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.daemon_threads = True
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


@pytest.fixture
def files():
    server = Files()
    yield server
    server.shutdown()
    server.server_close()


def closed_port_url() -> str:
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/"


def walk(node, depth: int = 0, limit: int = 60, pages: bool = True):
    """Every node under `node`, depth first; nodes that vanish while read
    are skipped. Without `pages`, web content is not entered: a page whose
    process hangs answers no question about its tree."""
    if node is None or depth > limit:
        return
    yield node
    try:
        if not pages and node.get_role_name() == "document web":
            return
        count = node.get_child_count()
    except Exception:  # noqa: BLE001 (a node that has gone)
        return
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except Exception:  # noqa: BLE001
            continue
        yield from walk(child, depth + 1, limit)


def describe(node) -> str:
    try:
        return f"{node.get_role_name()} \"{node.get_name()}\""
    except Exception:  # noqa: BLE001
        return "<gone>"


def showing(Atspi, node) -> bool:
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:  # noqa: BLE001
        return False


class Client:
    def __init__(self, atspi, programs_probe: str, url: str) -> None:
        self.session, self.bus, self.Atspi = atspi
        env = dict(self.bus.env)
        self.process = Running([programs_probe, url], env)

    def application(self):
        desktop = self.Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            try:
                if app and app.get_process_id() == self.process.pid:
                    return app
            except Exception:  # noqa: BLE001
                continue
        return None

    def find(self, role: str | tuple[str, ...], name: str | None = None, within=None, timeout: float = 30,
             pages: bool = True):
        """The first showing node of that role (or one of those roles), and
        that name, in the client's tree, waiting for it."""
        found = []
        roles = (role,) if isinstance(role, str) else role

        def look() -> bool:
            root = within or self.application()
            for node in walk(root, pages=pages):
                try:
                    if node.get_role_name() in roles and (name is None or node.get_name() == name) \
                            and showing(self.Atspi, node):
                        found.append(node)
                        return True
                except Exception:  # noqa: BLE001
                    continue
            return False

        return found[0] if until(look, timeout) else None

    def tree(self, pages: bool = True) -> str:
        return "\n".join(describe(node) for node in walk(self.application(), limit=40, pages=pages))

    def press(self, node) -> None:
        """The node's own action, as a screen reader's user activates it."""
        with warnings.catch_warnings():
            # The bindings call every way to read an action's name deprecated.
            warnings.simplefilter("ignore", DeprecationWarning)
            names = [node.get_action_name(index) for index in range(node.get_n_actions())]
        for wanted in ("press", "click", "jump", "activate"):
            if wanted in names:
                assert node.do_action(names.index(wanted)), f"{describe(node)} refused {wanted}"
                return
        raise AssertionError(f"{describe(node)} offers no action to press: {names}")

    def key(self, *keys: str) -> None:
        for key in keys:
            subprocess.run(["xdotool", "key", key], env=self.session.environment(), check=True, timeout=20)
            time.sleep(0.3)

    def click_window(self) -> None:
        env = self.session.environment()
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(self.process.pid)],
                               env=env, capture_output=True, text=True, timeout=30)
        window = found.stdout.split()[-1]
        subprocess.run(["xdotool", "mousemove", "--window", window, "300", "300", "click", "1"],
                       env=env, check=True, timeout=20)

    def focused(self, node) -> bool:
        try:
            return node.get_state_set().contains(self.Atspi.StateType.FOCUSED)
        except Exception:  # noqa: BLE001
            return False

    def stop(self) -> None:
        if self.process.process.poll() is None:
            self.process.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.stop()


@pytest.fixture
def client_for(atspi, probe):
    started: list[Client] = []

    def start(url: str) -> Client:
        client = Client(atspi, probe, url)
        started.append(client)
        return client

    yield start
    for client in started:
        client.stop()


class TestScreenReader:
    def test_the_window_and_the_error_page_are_read_and_pressed(self, client_for):
        url = closed_port_url()
        client = client_for(url)
        frame = client.find("frame", WINDOW_TITLE)
        assert frame is not None, "no window named Mirtelo:\n" + client.tree()
        heading = client.find("heading", ERROR_TITLE, within=frame)
        assert heading is not None, "the error page's heading is not in the tree:\n" + client.tree()
        button = client.find(BUTTON, RETRY, within=frame)
        assert button is not None, "the retry button is not in the tree:\n" + client.tree()

        before = len(client.process.lines())
        client.press(button)
        assert client.process.wait_for_line(f"load started {url}", 20, start=before) is not None, \
            "pressing the button through AT-SPI did not retry"

    def test_the_error_page_works_by_keyboard_alone(self, client_for):
        url = closed_port_url()
        client = client_for(url)
        frame = client.find("frame", WINDOW_TITLE)
        assert frame is not None
        button = client.find(BUTTON, RETRY, within=frame)
        assert button is not None, client.tree()
        # Tab walks to the button and Return presses it, as with any page.
        assert until(lambda: (client.key("Tab"), client.focused(button))[1], 20), \
            "Tab never reached the retry button"
        before = len(client.process.lines())
        client.key("Return")
        assert client.process.wait_for_line(f"load started {url}", 20, start=before) is not None, \
            "Return on the focused button did not retry"

    def test_the_unresponsive_page_bar_is_read_and_pressed(self, client_for, files):
        url = files.url("/hang")
        client = client_for(url)
        assert client.process.wait_for_line(f"load finished {url}", 30) is not None, client.process.lines()
        # The user clicks and types on the frozen page: the engine notices
        # that nobody answers.
        time.sleep(1.5)
        client.click_window()
        client.key("space")
        bar = client.find("info bar", UNRESPONSIVE, timeout=60, pages=False)
        assert bar is not None, "the bar is not in the tree:\n" + client.tree(pages=False)
        names = [describe(node) for node in walk(bar)]
        assert "push button \"Aguardar\"" in names and "push button \"Recarregar\"" in names, names
        reload = client.find("push button", "Recarregar", within=bar, pages=False)
        before = len(client.process.lines())
        client.press(reload)
        assert client.process.wait_for_line(f"load started {url}", 30, start=before) is not None, \
            "pressing Recarregar through AT-SPI did not reload"

    def test_the_save_dialog_and_the_download_strip_are_read_and_pressed(self, client_for, files):
        client = client_for(files.url("/files"))
        link = client.find("link", "large.bin")
        assert link is not None, client.tree()
        client.press(link)

        dialog = client.find(("dialog", "file chooser"), SAVE_TITLE)
        assert dialog is not None, "the save dialog is not in the tree:\n" + client.tree()
        save = client.find("push button", "Salvar", within=dialog)
        assert save is not None, "\n".join(describe(node) for node in walk(dialog))
        client.press(save)

        strip = client.find("panel", "Downloads", pages=False)
        assert strip is not None, "the download strip is not in the tree:\n" + client.tree(pages=False)
        progress = client.find("progress bar", "large.bin", within=strip)
        assert progress is not None, "\n".join(describe(node) for node in walk(strip))
        cancel = client.find("push button", "Cancelar", within=strip)
        assert cancel is not None, "\n".join(describe(node) for node in walk(strip))
        # By keyboard alone: Tab leaves the page for the strip, Return
        # presses its button.
        assert until(lambda: (client.key("Tab"), client.focused(cancel))[1], 30), \
            "Tab never reached the strip's Cancelar"
        client.key("Return")
        assert until(lambda: not showing(client.Atspi, strip), 20), "the strip stayed after Cancelar"

    def test_the_find_bar_is_read_and_worked_by_keyboard(self, client_for, files):
        url = files.url("/words")
        client = client_for(url)
        assert client.process.wait_for_line(f"load finished {url}", 30) is not None, client.process.lines()
        client.click_window()
        client.key("ctrl+f")
        field = client.find(("text", "entry"), FIND, pages=False)
        assert field is not None, "the find field is not in the tree:\n" + client.tree(pages=False)
        assert until(lambda: client.focused(field), 10), "the keyboard is not in the find field"
        client.key("a", "l", "f", "a")
        assert client.find("label", "1 de 2", pages=False) is not None, client.tree(pages=False)
        for name in ("Anterior", "Próximo"):
            assert client.find("push button", name, pages=False) is not None, client.tree(pages=False)
        close = client.find("push button", "Fechar", pages=False)
        assert close is not None, client.tree(pages=False)
        # Tab reaches the bar's buttons from its field.
        assert until(lambda: (client.key("Tab"), client.focused(close))[1], 20), "Tab never reached Fechar"
        client.key("Return")
        assert until(lambda: not showing(client.Atspi, field), 20), "the find bar stayed after Fechar"
