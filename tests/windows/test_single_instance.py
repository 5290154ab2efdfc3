"""One client per profile under Wine, with two real Mirtelo.exe processes
and the stand-in engine: a second launch on the same profile brings the
running window to the front (restored from minimized) and ends with 0
before it asks for an engine; a holder that never answers makes the second
launch give up with one report after 15 s, without an engine; a launch on
another profile is a client of its own.

What only Windows itself can show: whether the foreground really moves to
the running window when the user starts the second launch from the Start
menu (Windows' foreground rules, which Wine does not apply)."""

import json
import pathlib

from conftest import EngineLog, point_loader_at, setting, stand_in_engine_folder, windows_path
from test_wine import FAIL_FAST_STATUS, finish, only_report, wait_for

SW_MINIMIZE = 6
SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"


class Client:
    """One Mirtelo.exe under Wine with the stand-in engine, started in the
    background with its own script and log; the script does not close the
    window unless it says so."""

    def __init__(self, wine, exe, folder, steps, seconds=300, env=None):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.log_path = self.folder / "engine.jsonl"
        self.stderr_path = self.folder / "stderr.txt"
        script = self.folder / "script.jsonl"
        script.write_text("".join(json.dumps(step) + "\n" for step in steps), encoding="utf-8")
        point_loader_at(wine, stand_in_engine_folder())
        self.process = wine.start([exe], self.stderr_path, seconds=seconds, env={
            "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": windows_path(stand_in_engine_folder()),
            "MIRTELO_STAND_IN_LOG": windows_path(self.log_path),
            "MIRTELO_STAND_IN_SCRIPT": windows_path(script),
            **(env or {}),
        })

    def log(self):
        return EngineLog(self.log_path) if self.log_path.is_file() else None

    def engine_started(self):
        log = self.log()
        return bool(log and log.calls("CreateWebViewEnvironmentWithOptionsInternal"))

    def wait_for_step(self, seconds=120, **fields):
        """Waits until the script has reached the step with these fields."""
        def reached():
            assert self.process.poll() is None, f"the client ended: {self.stderr_path.read_text()!r}"
            log = self.log()
            return log and any("step" in entry and all(entry["step"].get(k) == v for k, v in fields.items())
                               for entry in log.entries)
        wait_for(reached, seconds, f"the client's step {fields}")

    def window_state(self, name):
        return [e for e in self.log().events("window_state") if e["name"] == name][-1]

    def stderr(self):
        return self.stderr_path.read_text()


def test_second_launch_brings_the_window_back_and_ends_without_an_engine(wine, mirtelo_exe, tmp_path):
    go = tmp_path / "go"
    first = Client(wine, mirtelo_exe, tmp_path / "first", [
        {"do": "show", "command": SW_MINIMIZE},
        {"do": "window_state", "name": "minimized"},
        {"do": "wait_file", "path": windows_path(go)},
        {"do": "window_state", "name": "after"},
        {"do": "close"},
    ])
    first.wait_for_step(do="wait_file")
    assert first.window_state("minimized")["minimized"]

    # The same user, the same profile: handed over, ended with 0, and never
    # an engine of its own (no log: the engine was never loaded).
    second = Client(wine, mirtelo_exe, tmp_path / "second", [{"do": "close"}])
    assert finish(second.process, 120) == 0, second.stderr()
    assert second.stderr() == ""
    assert not second.log_path.exists()

    go.touch()
    assert finish(first.process, 120) == 0, first.stderr()
    after = first.window_state("after")
    assert (after["minimized"], after["visible"], after["foreground"]) == (False, True, True)
    assert len(first.log().calls("CreateWebViewEnvironmentWithOptionsInternal")) == 1


def test_a_holder_that_never_answers_makes_the_second_launch_give_up(wine, mirtelo_exe, tmp_path):
    # The running client's thread is stuck for longer than the 15 s that a
    # second launch waits.
    first = Client(wine, mirtelo_exe, tmp_path / "first", [{"do": "freeze", "seconds": 75}, {"do": "close"}])
    first.wait_for_step(do="freeze")

    second = Client(wine, mirtelo_exe, tmp_path / "second", [{"do": "close"}])
    assert finish(second.process, 90) == FAIL_FAST_STATUS, second.stderr()
    report = only_report(second.stderr())
    assert "did not answer within 15 s" in report["message"], report["message"]
    assert not second.log_path.exists()

    # The holder itself goes on once its thread is free again.
    assert finish(first.process, 150) == 0, first.stderr()


def test_another_profile_is_a_client_of_its_own(wine, mirtelo_exe, tmp_path):
    go = tmp_path / "go"
    first = Client(wine, mirtelo_exe, tmp_path / "first", [
        {"do": "wait_file", "path": windows_path(go)},
        {"do": "close"},
    ])
    first.wait_for_step(do="wait_file")

    # Another user has another LocalAppData, and with it another profile:
    # the same folder setting that a roaming or redirected account changes.
    other_local = "C:\\users\\other\\AppData\\Local"
    wine.call(["cmd", "/c", "mkdir", other_local])
    result = wine.call(["reg", "add", SHELL_FOLDERS, "/v", "Local AppData", "/t", "REG_EXPAND_SZ", "/d", other_local,
                        "/f"])
    assert result.returncode == 0, result.stderr
    second = Client(wine, mirtelo_exe, tmp_path / "second", [{"do": "close"}])
    assert finish(second.process, 120) == 0, second.stderr()
    folders = [entry["user_data_folder"].lower()
               for entry in second.log().calls("CreateWebViewEnvironmentWithOptionsInternal")]
    assert folders == [(other_local + "\\" + setting("MIRTELO_APP_IDENTIFIER")).lower()]

    go.touch()
    assert finish(first.process, 120) == 0, first.stderr()
    first_folders = [entry["user_data_folder"].lower()
                     for entry in first.log().calls("CreateWebViewEnvironmentWithOptionsInternal")]
    assert len(first_folders) == 1 and first_folders != folders


def test_a_squatter_of_the_names_gets_nothing_and_the_launch_says_so(wine, mirtelo_exe, test_program, tmp_path):
    # Another program of the same user holds the names before any client
    # runs: the mutex (under the session name that Wine, which has no
    # private namespaces, leaves the client) and a message-only window of
    # the client's class and name that answers with the client's constant.
    # On Windows the mutex is in the user's private namespace, out of reach
    # of another user and of a lower-integrity program; what Wine shows is
    # the rest: a launch asks only a window whose process runs as the same
    # user from the same executable, and never hands a stranger the
    # foreground or exits 0 as if it had handed over.
    stop = tmp_path / "stop"
    squatter_err = tmp_path / "squatter.txt"
    squatter = wine.start([test_program("squatter"), windows_path(stop)], squatter_err, seconds=200)
    try:
        wait_for(lambda: "squatting=" in squatter_err.read_text(), 60, "the squatter")
        assert "squatting=1" in squatter_err.read_text()

        launch = Client(wine, mirtelo_exe, tmp_path / "launch", [{"do": "close"}])
        assert finish(launch.process, 120) == FAIL_FAST_STATUS, launch.stderr()
        report = only_report(launch.stderr())
        assert "is not this user's Mirtelo" in report["message"], report["message"]
        assert not launch.log_path.exists()
        assert "asked=" not in squatter_err.read_text()
    finally:
        stop.touch()
        finish(squatter, 60)
