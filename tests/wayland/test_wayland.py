"""The client on a Wayland compositor, as a Wayland session starts it: a
headless Weston of the test's own as the only display, the shipped
executable as a process. WAYLAND_DEBUG=client makes the client print every
request it sends to the compositor, so the test reads the window's app id
and title as the compositor receives them; weston-screenshooter shows what
the compositor draws.

The client runs in a network namespace of its own (no network: the start
page stays, with its logo, instead of leaving for the service). Weston has
no seat here; GDK's complaints about the missing keyboard are expected.

Weston 10 offers no xdg-activation-v1, the protocol through which a
window comes forward on Wayland. The activation test puts a relay of its
own (activation_relay.py) between the client and Weston that adds it and
records what the client asks; the window itself is still Weston's.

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
from activation_relay import ActivationRelay
from display_fixtures import Running, child_setup
from wayland_session import SOCKET

BACKGROUND = (7, 11, 20)
TITLE = "Mirtelo"
OFFLINE = ["unshare", "--net", "--"]

# How later launches arrive: with the activation token of a Wayland
# launcher, with a startup id (where GTK 3 launchers put the token), or with
# neither; and the token the window must spend on coming forward.
LAUNCHES = {
    "activation-token": ({"XDG_ACTIVATION_TOKEN": "mirtelo-test-token-2"}, "mirtelo-test-token-2"),
    "startup-id": ({"DESKTOP_STARTUP_ID": "mirtelo-test-launch-3"}, "mirtelo-test-launch-3"),
    # No proof of a user's action, and no seat to ask the compositor for one.
    "nothing": ({}, None),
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


def toplevel_surface(stderr: str) -> int | None:
    """The wl_surface of the one toplevel: xdg_wm_base.get_xdg_surface names
    it beside the new xdg_surface, which get_toplevel then makes the
    toplevel."""
    surfaces = {}
    toplevels = []
    for line in stderr.splitlines():
        match = REQUEST.search(line)
        if match and match["name"] == "get_xdg_surface":
            made, surface = re.findall(r"@(\d+)", match["arguments"])
            surfaces[made] = int(surface)
        elif match and match["interface"] == "xdg_surface" and match["name"] == "get_toplevel":
            toplevels.append(match["id"])
    return surfaces.get(toplevels[0]) if len(toplevels) == 1 else None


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

            for name, (launch, _) in LAUNCHES.items():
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

    def test_later_launches_bring_the_window_forward_through_xdg_activation(self, weston):
        env = weston.environment()
        runtime = env["XDG_RUNTIME_DIR"]
        relay = ActivationRelay(os.path.join(runtime, "with-activation"), os.path.join(runtime, SOCKET))
        env["WAYLAND_DISPLAY"] = "with-activation"
        first = Running([setting("MIRTELO_CLIENT")],
                        dict(env, WAYLAND_DEBUG="client", XDG_ACTIVATION_TOKEN="mirtelo-test-token-1"),
                        wrapper=OFFLINE)
        try:
            assert until(lambda: requests(first.stderr(), "xdg_surface", "get_toplevel")
                         or first.process.poll() is not None, 60), first.stderr()[-4000:]
            surface = toplevel_surface(first.stderr())
            assert surface is not None, first.stderr()[-4000:]

            # The client's own token is spent on its window when it maps.
            assert until(lambda: ("activate", "mirtelo-test-token-1", surface) in relay.recorded(), 60), \
                relay.recorded()
            assert until(lambda: drawing_problem(weston, "wayland-relayed.png") is None, 60), \
                drawing_problem(weston, "wayland-relayed.png")

            for name, (launch, token) in LAUNCHES.items():
                before = relay.recorded()
                second = subprocess.run([setting("MIRTELO_CLIENT")], env=dict(env, **launch), capture_output=True,
                                        text=True, timeout=60, preexec_fn=child_setup)
                assert second.returncode == 0, f"{name}: {second.stderr}"
                if token:
                    # The running window, not a new one, comes forward with
                    # the launch's token.
                    assert until(lambda: relay.recorded()[len(before):] == [("activate", token, surface)], 10), \
                        (name, relay.recorded())
                else:
                    time.sleep(2)
                    assert relay.recorded() == before, name
                assert first.process.poll() is None, name
            assert len(requests(first.stderr(), "xdg_surface", "get_toplevel")) == 1
            assert instance_checks.engine_owners() == {first.pid}
            assert complaints(first.stderr(), setting("MIRTELO_APP_IDENTIFIER")) == []
        finally:
            first.stop()
            relay.close()
