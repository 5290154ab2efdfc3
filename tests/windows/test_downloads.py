"""Downloads under Wine: the unchanged Mirtelo.exe and the stand-in engine,
which proposes each download as the engine does (a path in the Downloads
folder named as the server suggested) and writes the file where the client
tells it to. Every download goes through the Windows save dialog
("Salvar arquivo") on the Downloads folder with a safe name; replacing a
file asks first; cancel writes nothing; a download from a refused page or
address is cancelled before any dialog. Each case reads the Downloads
folder before and after.

What only a real runtime can show: that the engine keeps the user's file
untouched until the whole download is there (it writes beside the chosen
name and moves the file at the end, as the stand-in does), and the engine's
own progress flyout, which the client leaves in place."""

import os
import pwd
import subprocess
import time

import pytest

from conftest import run_client, setting, stand_in_engine_folder, x_windows_named

TITLE = "Salvar arquivo"
OLD = b"the user's own notes\r\n"
NEW = "a newer copy of the notes"


def service(path):
    return "https://" + setting("MIRTELO_SERVICE_HOST") + path


def downloads_folder(wine):
    # Wine names the profile after the Unix user; asking a Windows program
    # for %USERPROFILE% answered nothing at times under load.
    profile = wine.prefix / "drive_c" / "users" / pwd.getpwuid(os.getuid()).pw_name
    assert profile.is_dir(), f"no profile folder {profile}"
    folder = profile / "Downloads"
    # Wine links the folder to the host's home: the test must not write
    # there, so this prefix gets a folder of its own.
    if folder.is_symlink():
        folder.unlink()
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def contents(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def key(display, window, name):
    subprocess.run(["timeout", "10", "xdotool", "key", "--window", window, name], env={"DISPLAY": display},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class DialogDriver:
    """Answers the save dialog as a user would, once it has settled: each
    answer is a key for the dialog in turn, and `seen` keeps how many
    dialog windows were up at each answer, with the folder's contents at
    that moment."""

    def __init__(self, wine, folder, answers):
        self.wine = wine
        self.folder = folder
        self.answers = list(answers)
        self.seen = []
        self.last = None

    def __call__(self):
        windows = x_windows_named(self.wine.display, TITLE)
        if not windows or not self.answers:
            return
        # Wine may make a window's X window again as it comes up: act on
        # what stayed the same for a moment.
        time.sleep(1.5)
        if x_windows_named(self.wine.display, TITLE) != windows or windows == self.last:
            return
        self.last = windows
        self.seen.append((len(windows), contents(self.folder)))
        key(self.wine.display, windows[-1], self.answers.pop(0))


CASES = {
    # A name that tries to leave the folder is reduced to its last part.
    "saved-under-a-safe-name": dict(
        step={"url": service("/files/42"), "name": "..\\..\\Relatório final.pdf", "content": "%PDF-1.7 report"},
        answers=["Return"], dialog=True, saved=True,
        after={"Relatório final.pdf": b"%PDF-1.7 report"}),
    # The dialog asks before the file is replaced; until the answer, the
    # user's file is as it was.
    "replacing-asks-first": dict(
        step={"url": service("/files/notes"), "name": "notas.txt", "content": NEW},
        existing={"notas.txt": OLD}, answers=["Return", "Return"], dialog=True, saved=True, asks=True,
        after={"notas.txt": NEW.encode()}),
    "cancel-writes-nothing": dict(
        step={"url": service("/files/big"), "name": "video.mp4", "content": "movie"},
        existing={"notas.txt": OLD}, answers=["Escape"], dialog=True, saved=False,
        after={"notas.txt": OLD}),
    "refused-source": dict(
        step={"url": "https://evil.example/setup.exe", "name": "setup.exe", "content": "MZ"},
        answers=[], dialog=False, saved=False, after={}),
    "blob-of-a-refused-origin": dict(
        step={"url": "blob:https://evil.example/0b7c", "name": "setup.exe", "content": "MZ"},
        answers=[], dialog=False, saved=False, after={}),
    "refused-page": dict(
        step={"url": service("/files/42"), "page": "https://evil.example/", "name": "report.pdf", "content": "x"},
        answers=[], dialog=False, saved=False, after={}),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_download(wine, mirtelo_exe, tmp_path, case):
    folder = downloads_folder(wine)
    for name, data in case.get("existing", {}).items():
        (folder / name).write_bytes(data)
    before = contents(folder)

    driver = DialogDriver(wine, folder, case["answers"])
    steps = [{"do": "download", **case["step"], "pause": 500}]
    status, stderr, log, dialogs = run_client(wine, mirtelo_exe, stand_in_engine_folder(), tmp_path, steps,
                                              seconds=180, while_running=driver)
    assert (status, stderr, dialogs) == (0, "", [])

    [started] = log.events("DownloadStarting")
    assert started["uri"] == case["step"]["url"]
    # The engine's own progress stays: the client never marks the start
    # handled.
    assert started["handled"] is False
    expected = {**before, **case["after"]}
    assert contents(folder) == expected
    assert started["cancelled"] is not case["saved"]
    assert started.get("written") is (True if case["saved"] else None)
    if case["dialog"]:
        assert driver.seen, "no save dialog was shown"
        # The first answer was given on one dialog, with nothing written.
        assert driver.seen[0] == (1, before)
    else:
        assert driver.seen == []
    if case.get("asks"):
        # A second window, the question, came over the dialog while the
        # file was still the user's.
        assert [count for count, _ in driver.seen] == [1, 2]
        assert driver.seen[1][1] == before
