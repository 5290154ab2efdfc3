"""What the window manager and the process table say about a running client:
its window's class and state, which window is active, and which web engine
processes run, so that a test can see a later launch hand over to the
running client instead of starting an engine of its own.

Every function takes the environment of the X session the client runs in.
"""

from __future__ import annotations

import os
import subprocess
import time

ENGINE_PREFIX = "WebKit"  # WebKitWebProcess, WebKitNetworkProcess (names cut to 15 bytes)


def _x(env: dict[str, str], argv: list[str]) -> str:
    return subprocess.run(["timeout", "10", *argv], env=env, capture_output=True, text=True).stdout


def window_of(env: dict[str, str], pid: int, timeout: float = 30) -> str | None:
    """The id of the window that the process shows, once the window manager
    manages it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in _x(env, ["wmctrl", "-lp"]).splitlines():
            fields = line.split(None, 4)
            if len(fields) >= 3 and fields[2] == str(pid):
                return fields[0]
        time.sleep(0.1)
    return None


def all_windows(env: dict[str, str]) -> list[str]:
    return [line.split()[0] for line in _x(env, ["wmctrl", "-l"]).splitlines() if line.strip()]


def wm_class(env: dict[str, str], window: str) -> tuple[str, ...]:
    """WM_CLASS as (instance name, class name)."""
    text = _x(env, ["xprop", "-id", window, "WM_CLASS"])
    _, _, value = text.partition("=")
    return tuple(part.strip().strip('"') for part in value.split(",") if part.strip())


def is_hidden(env: dict[str, str], window: str) -> bool:
    return "_NET_WM_STATE_HIDDEN" in _x(env, ["xprop", "-id", window, "_NET_WM_STATE"])


def active_window(env: dict[str, str]) -> int | None:
    text = _x(env, ["xprop", "-root", "_NET_ACTIVE_WINDOW"])
    word = text.strip().split()[-1] if text.strip() else ""
    return int(word, 16) if word.startswith("0x") else None


def until(condition, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def minimize(env: dict[str, str], window: str) -> None:
    """Hides the window, as its minimize button does; the window manager
    then gives the focus away."""
    subprocess.run(["timeout", "10", "xdotool", "windowminimize", window], env=env, check=True)
    assert until(lambda: is_hidden(env, window), 10), "the window did not minimize"
    assert active_window(env) != int(window, 16)


def is_raised(env: dict[str, str], window: str) -> bool:
    return not is_hidden(env, window) and active_window(env) == int(window, 16)


def _parent(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except OSError:
        return None
    return int(text[text.rindex(")") + 2:].split()[1])


def _name(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def _ancestors(pid: int) -> list[int]:
    chain = []
    parent = _parent(pid)
    while parent and parent not in chain:
        chain.append(parent)
        parent = _parent(parent)
    return chain


def engines_below_us() -> dict[int, list[int]]:
    """The web engine's processes that descend from this test process (a
    child subreaper, so a launch that ended leaves its engine processes
    with us), each with its ancestors."""
    me = os.getpid()
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and _name(int(entry)).startswith(ENGINE_PREFIX):
            chain = _ancestors(int(entry))
            if me in chain:
                found[int(entry)] = chain
    return found


def engine_owners() -> set[int]:
    """For every engine process below us, the child of ours it runs under:
    one number for one client."""
    me = os.getpid()
    owners = set()
    for pid, chain in engines_below_us().items():
        lineage = [pid, *chain]
        owners.add(lineage[lineage.index(me) - 1])
    return owners
