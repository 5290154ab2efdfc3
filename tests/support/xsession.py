"""A private X session for window tests.

Every session has its own Xvfb (the server picks a free display number and
reports it through -displayfd), optionally openbox as the window manager, and
a fresh temporary home: HOME and the XDG folders point into it, so neither
the web engine nor Mesa writes into the real home, and every test starts
with an empty web view profile.

Used by the `with-display` wrapper (CTest runs C++ window tests through it)
and by the pytest fixtures in `display_fixtures.py`.
"""

from __future__ import annotations

import ctypes
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

SCREEN = "1920x1080x24"

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36


def die_with_parent() -> None:
    """For preexec_fn: the child is killed when the process that started it
    dies (a CTest timeout, for instance) instead of lingering."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def become_subreaper() -> None:
    """Processes that our children leave behind (the web engine's helper
    processes outlive a client that aborts) become our children, so that
    reap_orphans() can wait for them and end them."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_CHILD_SUBREAPER, 1)


def _own_children() -> list[int]:
    me = os.getpid()
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields
        # after its closing parenthesis are state, then the parent's id.
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[1]) == me:
            children.append(int(entry))
    return children


def reap_orphans(keep: tuple[int, ...] = (), grace: float = 3.0) -> None:
    """Waits up to grace seconds for our children other than keep (which
    must include every child a subprocess.Popen still has to wait for) to
    end, then kills those that have not."""
    deadline = time.monotonic() + grace
    while True:
        alive = []
        for pid in _own_children():
            if pid in keep:
                continue
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                continue
            if done == 0:
                alive.append(pid)
        if not alive:
            return
        if time.monotonic() >= deadline:
            for pid in alive:
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass
            return
        time.sleep(0.05)


class SessionError(RuntimeError):
    pass


class XSession:
    """Starts on __enter__, stops everything it started on __exit__."""

    def __init__(self, window_manager: bool = False, home: str | None = None,
                 start_timeout: float = 15.0) -> None:
        self.window_manager = window_manager
        self.start_timeout = start_timeout
        self._given_home = home
        self.home = ""
        self.display = ""
        self._xvfb: subprocess.Popen | None = None
        self._wm: subprocess.Popen | None = None
        self._own_home = False

    # The environment a program in this session runs with: the caller's,
    # with the display and the home replaced and no other display reachable.
    def environment(self, base: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ if base is None else base)
        for name in ("WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        env["DISPLAY"] = self.display
        env["HOME"] = self.home
        env["XDG_DATA_HOME"] = os.path.join(self.home, "data")
        env["XDG_CACHE_HOME"] = os.path.join(self.home, "cache")
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, "config")
        env["XDG_STATE_HOME"] = os.path.join(self.home, "state")
        env["XDG_RUNTIME_DIR"] = os.path.join(self.home, "runtime")
        return env

    def __enter__(self) -> "XSession":
        try:
            self._make_home()
            self._start_xvfb()
            if self.window_manager:
                self._start_window_manager()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def server_pids(self) -> tuple[int, ...]:
        return tuple(p.pid for p in (self._xvfb, self._wm) if p is not None)

    def close(self) -> None:
        for process in (self._wm, self._xvfb):
            if process is None or process.poll() is not None:
                continue
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self._wm = None
        self._xvfb = None
        if self._own_home and self.home:
            shutil.rmtree(self.home, ignore_errors=True)
            self.home = ""

    def _make_home(self) -> None:
        if self._given_home:
            self.home = self._given_home
        else:
            self.home = tempfile.mkdtemp(prefix="mirtelo-home-")
            self._own_home = True
        for sub in ("data", "cache", "config", "state", "runtime"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        # GLib and D-Bus refuse a runtime folder that others can read.
        os.chmod(os.path.join(self.home, "runtime"), 0o700)

    def _start_xvfb(self) -> None:
        read_end, write_end = os.pipe()
        try:
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN,
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=die_with_parent)
            os.close(write_end)
            write_end = -1
            number = b""
            deadline = time.monotonic() + self.start_timeout
            while not number.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._xvfb.poll() is not None:
                    raise SessionError("Xvfb did not report a display number")
                ready, _, _ = select.select([read_end], [], [], remaining)
                if ready:
                    chunk = os.read(read_end, 64)
                    if not chunk:
                        raise SessionError("Xvfb closed its display pipe without a number")
                    number += chunk
            self.display = ":" + number.decode().strip()
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)

    def _start_window_manager(self) -> None:
        env = self.environment()
        self._wm = subprocess.Popen(
            ["openbox", "--sm-disable"], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        # openbox announces itself on the root window once it manages the
        # screen; a window mapped before that would not be managed.
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self._wm.poll() is not None:
                raise SessionError("openbox exited at start")
            probe = subprocess.run(["wmctrl", "-m"], env=env, capture_output=True, text=True)
            if probe.returncode == 0 and "Name: Openbox" in probe.stdout:
                return
            time.sleep(0.05)
        raise SessionError("openbox did not start managing the screen")
