"""The start page's first look on Windows: the window draws the logo where
the page will draw it, over the web view, until the view starts a page
after the start page. The unchanged Mirtelo.exe runs under Wine with the
vendor's real loader and the stand-in engine, whose view window paints the
default background colour until a step paints the page in one colour; the
pixels are read from the X display."""

import io
import json
import math
import subprocess

import pytest
from PIL import Image

from conftest import APP, SCREEN, prepared_wine, run_client, setting

BACKGROUND = (7, 11, 20)
PAGE = (255, 255, 255)
SW_MAXIMIZE = 3
# Long enough for the test to see the step in the log and read the screen.
HOLD = 4000
# Long enough for the window to draw again after a change.
SETTLE = 1000

STEPS = [
    {"do": "look", "name": "start page", "pause": HOLD},
    {"do": "show", "command": SW_MAXIMIZE, "pause": SETTLE},
    {"do": "look", "name": "maximized", "pause": HOLD},
    # The engine's view paints over its whole area; the logo stays on top.
    {"do": "paint", "color": "#ffffff", "pause": SETTLE},
    {"do": "look", "name": "page painted", "pause": HOLD},
    {"do": "navigate", "url": "https://" + setting("MIRTELO_SERVICE_HOST") + "/app", "pause": SETTLE},
    {"do": "look", "name": "next page", "pause": HOLD},
]


def is_orange(pixel):
    red, green, blue = pixel
    return red >= 230 and 80 <= green <= 170 and blue <= 110


def page_logo_box(client, scale):
    """Where ui/index.html draws its logo: a 56 px image heading a block
    88 px high, both centred, the box snapped to device pixels halves up."""
    def halves_up(value):
        return math.floor(value + 0.5)
    size = 56 * scale
    return halves_up((client[0] - size) / 2), halves_up((client[1] - 88 * scale) / 2), halves_up(size)


def read_screen(display):
    shot = subprocess.run(["timeout", "20", "import", "-display", display, "-window", "root", "png:-"],
                          capture_output=True, check=True).stdout
    with Image.open(io.BytesIO(shot)) as image:
        return image.convert("RGB")


def run_and_look(wine_template, display, folder, exe, stand_in_engine, dpi, steps):
    """Runs the steps; returns the engine's log and each look's client area
    with the screen read while the engine held it."""
    looks = {}

    def look_when_asked():
        log = folder / "engine.jsonl"
        if not log.is_file():
            return
        for line in log.read_text(encoding="utf-8").splitlines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue  # still being written
            if entry.get("event") == "client_area" and entry["name"] not in looks:
                looks[entry["name"]] = (entry, read_screen(display))

    with prepared_wine(wine_template, display, folder) as wine:
        if dpi != 96:
            result = wine.call(["reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                                "/d", str(dpi), "/f"])
            assert result.returncode == 0, result.stderr
        status, stderr, log, _ = run_client(wine, exe, stand_in_engine, folder, steps, while_running=look_when_asked)
    assert (status, stderr) == (0, "")
    assert sorted(looks) == sorted(step["name"] for step in steps if step["do"] == "look")
    return log, looks


def logo_on_screen(looks, name, scale):
    """The screen of a look, and where the page's logo is on it."""
    entry, screen = looks[name]
    x, y, size = page_logo_box(entry["client"], scale)
    left, top = entry["origin"][0] + x, entry["origin"][1] + y
    assert 2 <= left and left + size + 2 <= SCREEN[0] and 2 <= top and top + size + 2 <= SCREEN[1], \
        f"{name}: the logo's place {left},{top} is off the screen"
    return lambda dx, dy: screen.getpixel((left + dx, top + dy)), size


@pytest.mark.parametrize("dpi", [96, 144], ids=["100%", "150%"])
def test_logo_shows_over_the_view_until_the_next_page_starts(wine_template, display, tmp_path, mirtelo_exe,
                                                           stand_in_engine, dpi):
    scale = dpi / 96
    log, looks = run_and_look(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine, dpi, STEPS)
    assert [e["uri"] for e in log.events("NavigationStarting")][:2] == [APP + "/", STEPS[5]["url"]]

    for name, surrounding, logo_shown in [
        ("start page", BACKGROUND, True),
        ("maximized", BACKGROUND, True),
        ("page painted", PAGE, True),
        ("next page", PAGE, False),
    ]:
        at, size = logo_on_screen(looks, name, scale)
        # Two pixels out from the box, all round: what the view shows.
        ring = [(dx, -2) for dx in range(-2, size + 2)] + [(dx, size + 1) for dx in range(-2, size + 2)] \
            + [(-2, dy) for dy in range(size)] + [(size + 1, dy) for dy in range(size)]
        wrong = [(d, at(*d)) for d in ring if at(*d) != surrounding]
        assert not wrong, f"{name}: around the logo {wrong[:5]} (of {len(wrong)})"

        if not logo_shown:
            inside = [(dx, dy) for dy in range(size) for dx in range(size) if at(dx, dy) != PAGE]
            assert not inside, f"{name}: the logo showed through the next page at {inside[:5]} (of {len(inside)})"
            continue

        # The orange square, sampled where the white letter is not, and the
        # middle of each edge: the box is where the page's is, to the pixel.
        inner = [(round(d * scale), round(e * scale)) for d, e in [(28, 6), (28, 50), (6, 28), (50, 28)]]
        edges = [(size // 2, 0), (size // 2, size - 1), (0, size // 2), (size - 1, size // 2)]
        not_orange = [(d, at(*d)) for d in inner + edges if not is_orange(at(*d))]
        assert not not_orange, f"{name}: not the logo's orange at {not_orange}"
        outside = [(size // 2, -1), (size // 2, size), (-1, size // 2), (size, size // 2)]
        assert [at(*d) for d in outside] == [surrounding] * 4, f"{name}: the logo is larger than its box"
        # The rounded corners show the page's background colour, over the
        # page as well: the page's own logo sits on that colour.
        corners = [(0, 0), (size - 1, 0), (0, size - 1), (size - 1, size - 1)]
        assert [at(*d) for d in corners] == [BACKGROUND] * 4, f"{name}: the corners are not rounded"
        # The corners are anti-aliased: along each arc, pixels between the
        # two colours, as where the page clips its logo.
        radius = round(14 * scale)
        for corner_x, corner_y in [(0, 0), (size - radius, size - radius)]:
            blended = [d for d in ((corner_x + dx, corner_y + dy) for dy in range(radius) for dx in range(radius))
                       if at(*d) != BACKGROUND and not is_orange(at(*d))]
            assert len(blended) >= radius // 2, f"{name}: a hard edge at the corner {corner_x},{corner_y}"


def test_no_logo_over_a_window_that_starts_elsewhere(wine_template, display, tmp_path, test_program, stand_in_engine):
    # The client's own start-up with one change: the window starts on
    # another built-in address.
    steps = [
        {"do": "look", "name": "unpainted", "pause": HOLD},
        {"do": "paint", "color": "#ffffff", "pause": SETTLE},
        {"do": "look", "name": "painted", "pause": HOLD},
    ]
    log, looks = run_and_look(wine_template, display, tmp_path, test_program("other_start_page"), stand_in_engine, 96,
                              steps)
    assert log.calls("Navigate")[0]["uri"] == APP + "/help.html"
    for name, shown in [("unpainted", BACKGROUND), ("painted", PAGE)]:
        at, size = logo_on_screen(looks, name, 1.0)
        wrong = [(dx, dy) for dy in range(-2, size + 2) for dx in range(-2, size + 2) if at(dx, dy) != shown]
        assert not wrong, f"{name}: not the view's colour at {wrong[:5]} (of {len(wrong)})"
