"""A private Wayland session for window tests: a headless Weston (drawn in
memory with pixman, no seat, allowed to take screenshots) with a fresh
temporary home, so that a program started in it talks to this compositor
only and writes nothing into the real home.

Weston needs XDG_RUNTIME_DIR and makes its socket there; the session's own
runtime folder holds it, so parallel sessions never meet.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import tempfile
import time

from xsession import SessionError, die_with_parent

# Larger than the window's smallest size (1024 x 700), which a maximized
# window keeps on a smaller output.
WIDTH, HEIGHT = 1920, 1080
SOCKET = "mirtelo-weston"


class WestonSession:
    """Starts on __enter__, stops everything it started on __exit__."""

    def __init__(self, start_timeout: float = 30.0) -> None:
        self.start_timeout = start_timeout
        self.home = ""
        self._weston: subprocess.Popen | None = None
        self._log = None

    def environment(self, base: dict[str, str] | None = None) -> dict[str, str]:
        """The caller's environment with this compositor as the only display."""
        env = dict(os.environ if base is None else base)
        for name in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND",
                     "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID", "WAYLAND_DEBUG"):
            env.pop(name, None)
        env["WAYLAND_DISPLAY"] = SOCKET
        env["HOME"] = self.home
        for name, sub in (("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
            env[name] = os.path.join(self.home, sub)
        return env

    def __enter__(self) -> "WestonSession":
        try:
            self.home = tempfile.mkdtemp(prefix="mirtelo-wayland-")
            for sub in ("data", "cache", "config", "state", "runtime"):
                os.makedirs(os.path.join(self.home, sub))
            os.chmod(os.path.join(self.home, "runtime"), 0o700)
            self._start_weston()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def server_pids(self) -> tuple[int, ...]:
        return (self._weston.pid,) if self._weston is not None else ()

    def log(self) -> str:
        path = pathlib.Path(self.home) / "weston.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def screenshot(self, name: str) -> pathlib.Path:
        """The compositor's whole output as a PNG, taken by weston-screenshooter
        (which writes into its working folder) and saved under `name`."""
        folder = pathlib.Path(tempfile.mkdtemp(dir=self.home, prefix="shot-"))
        result = subprocess.run(["weston-screenshooter"], cwd=folder, env=self.environment(), capture_output=True,
                                text=True, timeout=30, preexec_fn=die_with_parent)
        shots = sorted(folder.glob("*.png"))
        if result.returncode != 0 or len(shots) != 1:
            raise SessionError(f"weston-screenshooter gave {shots}: {result.stdout}{result.stderr}")
        target = pathlib.Path(self.home) / name
        shutil.move(shots[0], target)
        shutil.rmtree(folder, ignore_errors=True)
        return target

    def close(self) -> None:
        if self._weston is not None and self._weston.poll() is None:
            self._weston.terminate()
            try:
                self._weston.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._weston.kill()
                self._weston.wait()
        self._weston = None
        if self._log is not None:
            self._log.close()
            self._log = None
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)
            self.home = ""

    def _start_weston(self) -> None:
        env = self.environment()
        self._log = open(os.path.join(self.home, "weston.log"), "w")
        # --debug allows weston-screenshooter; --idle-time=0 keeps the output
        # from blanking, which would leave nothing to see.
        self._weston = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--debug", f"--socket={SOCKET}",
             "--idle-time=0", f"--width={WIDTH}", f"--height={HEIGHT}"],
            env=env, cwd=self.home, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            preexec_fn=die_with_parent)
        socket = pathlib.Path(env["XDG_RUNTIME_DIR"]) / SOCKET
        deadline = time.monotonic() + self.start_timeout
        while True:
            if self._weston.poll() is not None:
                raise SessionError("weston ended at start:\n" + self.log())
            # The socket exists before the shell's own client has drawn the
            # desktop; a client that connects now is served all the same.
            if socket.exists() and self._answers(env):
                return
            if time.monotonic() > deadline:
                raise SessionError("weston did not start:\n" + self.log())
            time.sleep(0.1)

    @staticmethod
    def _answers(env: dict[str, str]) -> bool:
        probe = subprocess.run(["wayland-info"] if shutil.which("wayland-info") else ["weston-info"], env=env,
                               capture_output=True, text=True, timeout=20)
        return probe.returncode == 0 and "xdg_wm_base" in probe.stdout
