"""An engine whose browser process keeps ending, under Wine: the unchanged
Mirtelo.exe and the vendor's loader drive the stand-in engine
(tests/windows/engine), told to end its browser process after each start
(MIRTELO_STAND_IN_BROWSER_ENDS). The client starts it again a bounded
number of times, then shows its own message; the engine writes down the
client's windows as the user sees them, and the user's clicks and keys go
through the display server's input."""

import io
import json
import subprocess

import pytest
from PIL import Image

from conftest import APP, prepared_wine, run_client, setting, windows_path, x_windows_named

MESSAGE = "O Mirtelo não conseguiu iniciar o navegador interno."
TRY_AGAIN = "Tentar novamente"
CLOSE = "Fechar"
# The first engine and the new ones that the client makes before it gives up.
CREATIONS_BEFORE_GIVING_UP = 1 + 3
BACKGROUND = (0x07, 0x0B, 0x14)
CLOSING = APP + "/closing"


def shown(name, **more):
    """A step that waits for the client's message, then writes down the
    client's windows under name."""
    return {"do": "windows", "name": name, "text": MESSAGE, "seconds": 120, **more}


def looked_file(folder, name):
    return folder / ("looked-" + name.replace(" ", "-"))


def until_looked(folder, name):
    """A step that holds the script until the user has looked at the
    screen of the windows named name, and acted on it."""
    return {"do": "wait_file", "path": windows_path(looked_file(folder, name))}


class User:
    """Acts on the client's window when the engine has written down the
    windows of a named step: clicks a button by its text, or presses keys
    on the window. Reads the log as the engine writes it, and tells the
    engine's script when it has looked (until_looked)."""

    def __init__(self, display, folder, actions):
        self.display = display
        self.folder = folder
        self.log_path = folder / "engine.jsonl"
        self.actions = dict(actions)
        self.done = []
        self.screens = {}

    def x(self, *args):
        subprocess.run(["timeout", "10", "xdotool", *map(str, args)], env={"DISPLAY": self.display},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def entries(self):
        if not self.log_path.is_file():
            return []
        found = []
        for line in self.log_path.read_text(encoding="utf-8").splitlines():
            try:
                found.append(json.loads(line))
            except ValueError:
                pass  # still being written
        return found

    def __call__(self):
        for entry in self.entries():
            name = entry.get("name")
            if entry.get("event") != "windows" or name in self.done:
                continue
            self.done.append(name)
            self.screens[name] = read_screen(self.display)
            # Kept beside the log, to look at when a check fails.
            self.screens[name].save(self.folder / f"screen-{name.replace(' ', '-')}.png")
            action, what = self.actions.get(name, (None, None))
            if action == "click":
                left, top, right, bottom = window_with_text(entry, what)["rect"]
                self.x("mousemove", "--sync", (left + right) // 2, (top + bottom) // 2)
                self.x("click", 1)
            elif action == "keys":
                main = x_windows_named(self.display, setting("MIRTELO_PRODUCT_NAME"))
                assert main, "the client's window has no X window"
                self.x("windowfocus", "--sync", main[0])
                self.x("key", *what.split())
            looked_file(self.folder, name).touch()


def read_screen(display):
    shot = subprocess.run(["timeout", "20", "import", "-display", display, "-window", "root", "png:-"],
                          capture_output=True, check=True).stdout
    with Image.open(io.BytesIO(shot)) as image:
        return image.convert("RGB")


def window_with_text(entry, text):
    matches = [w for w in entry["windows"] if w["text"] == text]
    assert matches, f"no window shows {text!r}: {entry['windows']}"
    return matches[0]


def run(wine_template, display, folder, exe, engine, steps, env, actions=()):
    user = User(display, folder, actions)
    with prepared_wine(wine_template, display, folder) as wine:
        wine.env.update(env)
        status, stderr, log, _ = run_client(wine, exe, engine, folder, steps, seconds=240, while_running=user)
    return status, stderr, log, user


def windows_entry(log, name):
    found = [e for e in log.events("windows") if e["name"] == name]
    assert len(found) == 1, f"the engine never wrote down the windows of {name!r}"
    assert not found[0]["waited_out"], found[0]
    return found[0]


def creations(log, entries=None):
    return [e["count"] for e in log.calls("CreateCoreWebView2Controller", entries)]


def assert_message_is_shown(entry, screen):
    """The message and both buttons over the whole client area, above
    everything else in it, and drawn: the message's letters on the
    window's background."""
    windows = entry["windows"]
    notice = windows[0]
    assert (notice["text"], notice["child_of_window"]) == (MESSAGE, True), windows
    message = [w for w in windows if w["text"] == MESSAGE and w["class"].lower() == "static"]
    assert len(message) == 1, windows
    message = message[0]
    for text in (TRY_AGAIN, CLOSE):
        left, top, right, bottom = window_with_text(entry, text)["rect"]
        assert notice["rect"][0] <= left < right <= notice["rect"][2]
        assert notice["rect"][1] <= top < bottom <= notice["rect"][3]
    left, top, right, bottom = notice["rect"]
    assert screen.getpixel((left + 4, top + 4)) == BACKGROUND
    left, top, right, bottom = message["rect"]
    pixels = [screen.getpixel((x, y)) for x in range(left, right) for y in range(top, bottom)]
    assert any(sum(pixel) > 3 * 160 for pixel in pixels), "the message's text is not on the screen"


def test_gives_up_after_three_new_engines_and_tries_again_on_request(wine_template, display, tmp_path, mirtelo_exe,
                                                                     stand_in_engine):
    steps = [shown("given up"),
             shown("given up again", creations=2 * CREATIONS_BEFORE_GIVING_UP),
             until_looked(tmp_path, "given up again")]
    status, stderr, log, user = run(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine, steps,
                                    {"MIRTELO_STAND_IN_BROWSER_ENDS": "every"},
                                    {"given up": ("click", TRY_AGAIN)})
    # Closed by the script while the message shows.
    assert (status, stderr) == (0, ""), log.entries[-12:]

    given_up = windows_entry(log, "given up")
    assert given_up["creations"] == CREATIONS_BEFORE_GIVING_UP
    assert_message_is_shown(given_up, user.screens["given up"])
    # Every engine ended, and only the ends of those the client had not yet
    # given up on brought a new one.
    ends = [e["creation"] for e in log.events("browser_process_exited")]
    assert ends == list(range(1, 2 * CREATIONS_BEFORE_GIVING_UP + 1))
    # "Tentar novamente" started over with a fresh count: three new engines
    # again, and then the message again; nothing after that.
    again = windows_entry(log, "given up again")
    assert again["creations"] == 2 * CREATIONS_BEFORE_GIVING_UP
    assert_message_is_shown(again, user.screens["given up again"])
    first_message = log.first(lambda e: e.get("event") == "windows" and e["name"] == "given up")
    assert creations(log, log.entries[:first_message]) == list(range(1, CREATIONS_BEFORE_GIVING_UP + 1))
    assert creations(log, log.entries[first_message:]) == list(range(CREATIONS_BEFORE_GIVING_UP + 1,
                                                                     2 * CREATIONS_BEFORE_GIVING_UP + 1))
    # Each new engine is set up as the first was, and shows the start page.
    assert [e["uri"] for e in log.calls("Navigate")] == [APP + "/"] * 2 * CREATIONS_BEFORE_GIVING_UP
    assert len(log.calls("Close")) == 2 * CREATIONS_BEFORE_GIVING_UP
    assert len(log.calls("CreateWebViewEnvironmentWithOptionsInternal")) == 2 * CREATIONS_BEFORE_GIVING_UP


def test_new_engines_that_cannot_be_made_count_as_ends(wine_template, display, tmp_path, mirtelo_exe,
                                                      stand_in_engine):
    steps = [shown("given up"), until_looked(tmp_path, "given up")]
    status, stderr, log, user = run(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine, steps,
                                    {"MIRTELO_STAND_IN_BROWSER_ENDS": "1", "MIRTELO_STAND_IN_CREATIONS_FAIL": "1"})
    assert (status, stderr) == (0, ""), log.entries[-12:]
    assert [e["creation"] for e in log.events("browser_process_exited")] == [1]
    assert [e["count"] for e in log.events("controller_failed")] == [2, 3, 4]
    assert creations(log) == list(range(1, CREATIONS_BEFORE_GIVING_UP + 1))
    assert_message_is_shown(windows_entry(log, "given up"), user.screens["given up"])


# How the user ends the client while the message shows: a click on
# "Fechar", the keyboard from "Tentar novamente" (which has the focus) to
# "Fechar", Alt+F4 on the window, or the window's close message, which is
# what its close button sends (the script's last step). Only that last way
# lets the script go on to its close.
CLOSE_WAYS = {
    "Fechar": ("click", CLOSE),
    "Tab, Return": ("keys", "Tab Return"),
    "Alt+F4": ("keys", "alt+F4"),
    "close button": (None, None),
}


@pytest.mark.parametrize("way", CLOSE_WAYS)
def test_closing_while_the_message_shows_ends_the_client(wine_template, display, tmp_path, mirtelo_exe,
                                                         stand_in_engine, way):
    closed_by_script = way == "close button"
    steps = [shown("given up"), until_looked(tmp_path, "given up" if closed_by_script else "never")]
    status, stderr, log, user = run(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine, steps,
                                    {"MIRTELO_STAND_IN_BROWSER_ENDS": "every"}, {"given up": CLOSE_WAYS[way]})
    assert (status, stderr) == (0, ""), log.entries[-12:]
    assert user.done == ["given up"]
    assert creations(log) == list(range(1, CREATIONS_BEFORE_GIVING_UP + 1))
    # The user's own way ended it before the script's close came.
    script_closed = [e for e in log.entries if e.get("step", {}).get("do") == "close"]
    assert bool(script_closed) == closed_by_script
    assert_message_is_shown(windows_entry(log, "given up"), user.screens["given up"])


def test_closing_while_a_new_engine_is_being_made_ends_the_client(wine_template, display, tmp_path, mirtelo_exe,
                                                                  stand_in_engine):
    # The second engine takes far longer to make than the script waits.
    steps = [{"do": "windows", "name": "making", "creations": 2, "seconds": 60, "pause": 500}]
    status, stderr, log, _ = run(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine, steps,
                                 {"MIRTELO_STAND_IN_BROWSER_ENDS": "every", "MIRTELO_STAND_IN_SLOW_CREATION": "60000"})
    assert (status, stderr) == (0, ""), log.entries[-12:]
    assert windows_entry(log, "making")["creations"] == 2
    assert [e["count"] for e in log.events("controller_ready")] == [1]
    assert [e for e in log.entries if e.get("step", {}).get("do") == "close"]


def test_an_engine_that_ends_once_is_made_again_once_and_shows_the_page(wine_template, display, tmp_path, mirtelo_exe,
                                                                        stand_in_engine):
    steps = [{"do": "windows", "name": "back", "creations": 2, "loaded": True, "seconds": 60, "pause": 3000},
             {"do": "windows", "name": "later"}]
    status, stderr, log, _ = run(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine, steps,
                                 {"MIRTELO_STAND_IN_BROWSER_ENDS": "1"})
    assert (status, stderr) == (0, ""), log.entries[-12:]
    assert [e["creation"] for e in log.events("browser_process_exited")] == [1]
    assert creations(log) == [1, 2]
    # The new engine loads the start page again, and it loads.
    recreated = log.first(lambda e: e.get("call") == "CreateCoreWebView2Controller" and e["count"] == 2)
    after = log.entries[recreated:]
    # (The window's close asks the page through an address of its own.)
    pages = [e for e in after if e.get("uri") != CLOSING]
    assert [e["uri"] for e in log.calls("Navigate", pages)] == [APP + "/"]
    assert [e["uri"] for e in log.events("committed", pages)] == [APP + "/"]
    assert [(e["uri"], e["success"]) for e in log.events("NavigationCompleted", pages)] == [(APP + "/", True)]
    for name in ("back", "later"):
        assert all(w["text"] != MESSAGE for w in windows_entry(log, name)["windows"])
