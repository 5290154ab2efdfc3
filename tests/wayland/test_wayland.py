"""The client on a Wayland compositor, as a Wayland session starts it: a
headless Weston of the test's own as the only display, the shipped
executable as a process. WAYLAND_DEBUG=client makes the client print every
request it sends to the compositor, so the test reads the window's app id
and title as the compositor receives them; weston-screenshooter shows what
the compositor draws.

The client runs in a network namespace of its own (no network: the start
page stays, with its logo, instead of leaving for the service). Weston has
no seat here; GDK's complaints about the missing keyboard are expected.

CTest passes MIRTELO_CLIENT and MIRTELO_APP_IDENTIFIER (see CMakeLists.txt).
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest
from PIL import Image

import instance_checks
from display_fixtures import Running, child_setup

BACKGROUND = (7, 11, 20)
TITLE = "Mirtelo"
OFFLINE = ["unshare", "--net", "--"]

# How later launches arrive: with the activation token of a Wayland
# launcher, with an X11-style startup id, or with neither.
LAUNCHES = {
    "activation-token": {"XDG_ACTIVATION_TOKEN": "mirtelo-test-token-2"},
    "startup-id": {"DESKTOP_STARTUP_ID": "mirtelo-test-launch_TIME0"},
    "nothing": {},
}

REQUEST = re.compile(r"-> (?P<interface>\w+)@(?P<id>\d+)\.(?P<name>\w+)\((?P<arguments>.*)\)$")


def setting(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run this test through CTest")
    return value


def requests(stderr: str, interface: str, name: str) -> list[str]:
    """The arguments of every `interface.name` request the client sent."""
    found = []
    for line in stderr.splitlines():
        match = REQUEST.search(line)
        if match and match["interface"] == interface and match["name"] == name:
            found.append(match["arguments"])
    return found


def complaints(stderr: str, identifier: str) -> list[str]:
    """GLib's warnings and criticals of the client's own process (GLib
    names it by the program name, the identifier), but those about the
    missing seat, and any protocol error the compositor reported. The
    engine's processes complain of the session bus that this test has not
    started; that is theirs."""
    return [line for line in stderr.splitlines()
            if (line.startswith(f"({identifier}:") and re.search(r"-(WARNING|CRITICAL)", line)
                and "seat" not in line.lower()) or "wl_display@1.error" in line]


def until(condition, timeout: float):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.5)


def is_near(pixel, colour, tolerance: int = 6) -> bool:
    return all(abs(a - b) <= tolerance for a, b in zip(pixel[:3], colour))


def drawing_problem(weston, name: str) -> str | None:
    """None when the compositor shows the window: the background colour
    over most of the output and the orange logo in the middle of it (the
    first look, then the start page's own logo in the same place).
    Otherwise what it saw, with the screenshot kept in the working folder."""
    path = weston.screenshot(name)
    with Image.open(path) as shot:
        image = shot.convert("RGB")
    width, height = image.size
    # The lower half holds nothing but the page's background and its text.
    lower = [image.getpixel((x, y)) for x in range(0, width, 16) for y in range(height // 2, height, 16)]
    background = sum(is_near(pixel, BACKGROUND) for pixel in lower) / len(lower)
    middle = [image.getpixel((x, y)) for x in range(width // 2 - 150, width // 2 + 150, 2)
              for y in range(height // 2 - 150, height // 2 + 150, 2)]
    orange = sum(r > 200 and 70 < g < 190 and b < 130 for r, g, b in middle)
    if background > 0.9 and orange > 200:
        return None
    kept = shutil.copy(path, pathlib.Path.cwd() / name)
    return f"{kept}: background {background:.2f} of the lower half, {orange} orange pixels in the middle"


class TestWayland:
    def test_native_window_identity_drawing_and_later_launches(self, weston):
        identifier = setting("MIRTELO_APP_IDENTIFIER")
        env = weston.environment()
        # Started by a Wayland launcher: with a token of its own.
        first_env = dict(env, WAYLAND_DEBUG="client", XDG_ACTIVATION_TOKEN="mirtelo-test-token-1")
        first = Running([setting("MIRTELO_CLIENT")], first_env, wrapper=OFFLINE)
        try:
            # The window as the compositor learns it: one toplevel, named by
            # the identifier that names the desktop entry, titled, maximized.
            assert until(lambda: requests(first.stderr(), "xdg_toplevel", "set_app_id") or first.process.poll() is not None,
                         60), first.stderr()[-4000:]
            stderr = first.stderr()
            assert requests(stderr, "xdg_toplevel", "set_app_id") == [f'"{identifier}"']
            assert requests(stderr, "xdg_toplevel", "set_title") == [f'"{TITLE}"']
            assert len(requests(stderr, "xdg_surface", "get_toplevel")) == 1
            assert requests(stderr, "xdg_toplevel", "set_maximized")

            assert until(lambda: drawing_problem(weston, "wayland-first.png") is None, 60), \
                drawing_problem(weston, "wayland-first.png")
            assert until(lambda: instance_checks.engine_owners() == {first.pid}, 30)
            # The token that started the client was spent on its own window;
            # the engine's processes do not inherit it.
            for engine in instance_checks.engines_below_us():
                with open(f"/proc/{engine}/environ", "rb") as environ:
                    assert b"XDG_ACTIVATION_TOKEN=" not in environ.read()

            for name, launch in LAUNCHES.items():
                second = subprocess.run([setting("MIRTELO_CLIENT")], env=dict(env, WAYLAND_DEBUG="client", **launch),
                                        capture_output=True, text=True, timeout=60, preexec_fn=child_setup)
                # Handed over before it ever spoke to the compositor.
                assert second.returncode == 0, f"{name}: {second.stderr}"
                assert "wl_display@1" not in second.stderr, name
                assert first.process.poll() is None, name

            stderr = first.stderr()
            # Weston offers no xdg-activation here: nothing to spend the
            # tokens on, and nothing breaks for it.
            assert requests(stderr, "xdg_activation_v1", "activate") == []
            assert len(requests(stderr, "xdg_surface", "get_toplevel")) == 1
            assert instance_checks.engine_owners() == {first.pid}
            assert complaints(stderr, identifier) == []
            problem = drawing_problem(weston, "wayland-after-launches.png")
            assert problem is None, problem
        finally:
            first.stop()
