"""What a later launch and the running client say to each other, pinned
byte for byte. A package upgrade puts a new executable beside a client that
still runs the old one, so both directions must keep working across
versions: a launch of the new executable reaches an old client, and the new
client answers a launch of the old executable. Changing anything here
(names, paths, the lines) breaks that; a changed conversation needs a
request that older clients can tell apart, never a changed one.

The conversation: the client holding the profile keeps an exclusive flock
on <profile>/instance.lock and listens on a unix socket in the runtime
folder named "<identifier>-<16 hex digits of the SHA-256 of the profile
folder's real path>.socket". A launch sends one line, "activate <token>\\n"
(its activation token or startup id, or nothing), and the holder answers
"ok\\n" once it has brought its window forward.

CTest passes MIRTELO_CLIENT and MIRTELO_APP_IDENTIFIER (see CMakeLists.txt).
"""

from __future__ import annotations

import fcntl
import hashlib
import os
import socket
import subprocess
import threading

import pytest

import instance_checks
from display_fixtures import Running, child_setup

ANSWER = b"ok\n"
# What a launch carries, and the line the holder must receive for it.
LAUNCHES = {
    "activation-token": ({"XDG_ACTIVATION_TOKEN": "wayland-token-1"}, b"activate wayland-token-1\n"),
    "startup-id": ({"DESKTOP_STARTUP_ID": "launcher-1_TIME42"}, b"activate launcher-1_TIME42\n"),
    "both": ({"XDG_ACTIVATION_TOKEN": "same-1", "DESKTOP_STARTUP_ID": "same-1"}, b"activate same-1\n"),
    "nothing": ({}, b"activate \n"),
}


def setting(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run this test through CTest")
    return value


def profile_and_socket(env: dict[str, str]) -> tuple[str, str]:
    identifier = setting("MIRTELO_APP_IDENTIFIER")
    profile = os.path.join(env["XDG_DATA_HOME"], identifier)
    os.makedirs(profile, exist_ok=True)
    digest = hashlib.sha256(os.path.realpath(profile).encode()).hexdigest()[:16]
    return profile, os.path.join(env["XDG_RUNTIME_DIR"], f"{identifier}-{digest}.socket")


class TestInstanceProtocol:
    @pytest.mark.parametrize("launch,line", LAUNCHES.values(), ids=LAUNCHES.keys())
    def test_a_launch_speaks_to_a_holder_of_the_first_release(self, temporary_home, launch, line):
        env = dict(temporary_home, XDG_RUNTIME_DIR=os.path.join(temporary_home["HOME"], "runtime"), **launch)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        profile, path = profile_and_socket(env)
        heard: list[bytes] = []
        with open(os.path.join(profile, "instance.lock"), "w") as lock, \
                socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
            fcntl.flock(lock, fcntl.LOCK_EX)
            listener.bind(path)
            listener.listen(1)
            listener.settimeout(60)

            def hold() -> None:
                connection, _ = listener.accept()
                with connection:
                    received = b""
                    while not received.endswith(b"\n"):
                        chunk = connection.recv(512)
                        if not chunk:
                            break
                        received += chunk
                    heard.append(received)
                    connection.sendall(ANSWER)

            holder = threading.Thread(target=hold, daemon=True)
            holder.start()
            # No display at all: a launch that hands over never opens one.
            result = subprocess.run([setting("MIRTELO_CLIENT")], env=env, capture_output=True, text=True,
                                    timeout=60, preexec_fn=child_setup)
            holder.join(timeout=10)
        assert result.returncode == 0, result.stderr
        assert heard == [line]

    def test_the_holder_answers_a_launch_of_the_first_release(self, x_session):
        env = x_session.environment()
        _, path = profile_and_socket(env)
        client = Running([setting("MIRTELO_CLIENT")], env)
        try:
            window = instance_checks.window_of(env, client.pid)
            assert window, client.stderr()
            for request in (b"activate \n", b"activate launcher-2_TIME7\n"):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as launch:
                    launch.settimeout(30)
                    launch.connect(path)
                    launch.sendall(request)
                    answer = b""
                    while len(answer) < len(ANSWER):
                        chunk = launch.recv(16)
                        if not chunk:
                            break
                        answer += chunk
                assert answer == ANSWER, request
            assert client.process.poll() is None
            assert instance_checks.all_windows(env) == [window]
            subprocess.run(["wmctrl", "-i", "-c", window], env=env, check=True, timeout=10)
            assert client.wait(timeout=30) == 0
        finally:
            client.stop()
