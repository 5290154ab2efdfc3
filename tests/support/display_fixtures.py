"""pytest fixtures for tests that start the client's programs as processes.

Import them into a conftest.py (`from display_fixtures import *`) with this
folder on sys.path. Every fixture gives each test fresh servers and a fresh
temporary home; whatever the programs leave running is ended afterwards.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import threading
import time
from typing import Callable

import pytest

import resource

from xsession import XSession, become_subreaper, die_with_parent, reap_orphans

__all__ = ["Running", "child_setup", "x_session", "bare_x_session", "temporary_home", "reaper"]


def child_setup() -> None:
    """For preexec_fn of every program a test starts: it dies with the test
    and leaves no core file when it aborts, as several tests make it do."""
    die_with_parent()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Running:
    """A program started with its output collected line by line as it comes,
    so that a test can wait for a line instead of sleeping."""

    def __init__(self, argv: list[str], env: dict[str, str], wrapper: list[str] | None = None) -> None:
        self.argv = (wrapper or []) + argv
        self.process = subprocess.Popen(
            self.argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, errors="replace", preexec_fn=child_setup)
        self.started = time.monotonic()
        self._lines: list[tuple[float, str]] = []
        self._errors: list[str] = []
        self._changed = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, self._lines, True), daemon=True),
            threading.Thread(target=self._read, args=(self.process.stderr, self._errors, False), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, into: list, stamped: bool) -> None:
        for line in stream:
            with self._changed:
                into.append((time.monotonic(), line.rstrip("\n")) if stamped else line)
                self._changed.notify_all()

    @property
    def pid(self) -> int:
        return self.process.pid

    def lines(self) -> list[str]:
        with self._changed:
            return [line for _, line in self._lines]

    def stamped_lines(self) -> list[tuple[float, str]]:
        with self._changed:
            return list(self._lines)

    def stderr(self) -> str:
        with self._changed:
            return "".join(self._errors)

    def wait_for_line(self, wanted: Callable[[str], bool] | str, timeout: float, start: int = 0) -> int | None:
        """Index of the first line from `start` on that is `wanted` (a
        line, or a test on a line); None when none came in time."""
        test = wanted if callable(wanted) else (lambda line: line == wanted)
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for index in range(start, len(self._lines)):
                    if test(self._lines[index][1]):
                        return index
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.process.poll() is not None and not any(r.is_alive() for r in self._readers)):
                    return None
                self._changed.wait(min(remaining, 0.2))

    def wait(self, timeout: float) -> int:
        status = self.process.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout=5)
        return status

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.wait(timeout=10)


@pytest.fixture(scope="session")
def reaper() -> None:
    become_subreaper()


def _session(window_manager: bool):
    with XSession(window_manager=window_manager) as session:
        yield session
        # The test has waited for (or stopped) its own programs; what they
        # left behind goes now, before the session's home is removed.
        reap_orphans(keep=session.server_pids())


@pytest.fixture
def x_session(reaper: None):
    """Xvfb and openbox, with HOME and the XDG folders in a temporary folder."""
    yield from _session(True)


@pytest.fixture
def bare_x_session(reaper: None):
    """Xvfb alone, for tests that need no window manager."""
    yield from _session(False)


@pytest.fixture
def temporary_home(reaper: None):
    """An environment with no display at all and a temporary home."""
    home = tempfile.mkdtemp(prefix="mirtelo-home-")
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    env["HOME"] = home
    for name, sub in (("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config")):
        env[name] = os.path.join(home, sub)
    yield env
    reap_orphans()
    shutil.rmtree(home, ignore_errors=True)
