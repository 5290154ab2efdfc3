"""A fleet of clients meets one outage: several windows on one display, each
with a profile of its own, are on a service page of a server on 127.0.0.1
when the service starts answering 503 with nothing to show, all at the same
moment. Every window shows its error page and tries again by itself; the
server records when each try arrives. Clients that failed together must not
come back together.

The windows are mirtelo_probe, the client's shell with an observer in place
of the guard (the shipped executable cannot be pointed at a server of the
test's), started as processes with a home of their own each.
"""

from __future__ import annotations

import http.server
import os
import threading
import time

import pytest

from display_fixtures import Running

CLIENTS = 10

# A service page that waits for the outage: its request for /outage is held
# until every window has sent one, then all are answered together and every
# page reloads into the outage at the same moment.
SERVICE_PAGE = (b"<!doctype html><title>work</title><p id=\"status\">working</p>"
                b"<script>fetch('/outage').then(() => location.reload());</script>")

# The error page's steps (the shortest and longest wait of each) for its
# first and second failure in a row.
STEPS = [(1.5, 3.0), (3.0, 6.0)]

# How far apart the clients' tries must be at least, measured from each
# client's own failure, so that how closely the failures came together
# does not count. The first retries are drawn uniformly over a step 1.5 s
# wide; ten draws all within 0.15 s of each other happen with probability
# 10 x 0.1^9 - 9 x 0.1^10 < 1e-8, and the second retries, summed over two
# steps 4.5 s wide together, fall within it far more rarely still. Ten
# clients waiting the same time, as the plain doubling had them, spread
# only by their pages' own few milliseconds of work.
LEAST_SPREAD = 0.15


class OutageServer:
    """The service on 127.0.0.1: /work/N is the page of client N until the
    outage, then an empty 503; every request for it during the outage is
    recorded with its time of arrival."""

    def __init__(self, clients: int) -> None:
        self.clients = clients
        self._lock = threading.Condition()
        self._waiting = 0
        self._outage = threading.Event()
        self.tries: dict[int, list[float]] = {n: [] for n in range(clients)}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802 (the library's name)
                server.answer(self)

            def log_message(self, *args) -> None:
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, client: int) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/work/{client}"

    def answer(self, request: http.server.BaseHTTPRequestHandler) -> None:
        arrived = time.monotonic()
        if request.path == "/outage":
            with self._lock:
                self._waiting += 1
                self._lock.notify_all()
            # Held until the outage; a window that goes away meanwhile
            # leaves nothing to answer.
            self._outage.wait()
            self.send(request, 200, b"now")
            return
        prefix = "/work/"
        client = int(request.path[len(prefix):]) if request.path.startswith(prefix) else -1
        if client not in self.tries:
            self.send(request, 404, b"")
        elif not self._outage.is_set():
            self.send(request, 200, SERVICE_PAGE)
        else:
            with self._lock:
                self.tries[client].append(arrived)
                self._lock.notify_all()
            self.send(request, 503, b"")

    @staticmethod
    def send(request, status: int, body: bytes) -> None:
        request.send_response(status)
        request.send_header("Content-Type", "text/html; charset=utf-8")
        request.send_header("Content-Length", str(len(body)))
        request.send_header("Cache-Control", "no-store")
        request.end_headers()
        request.wfile.write(body)

    def wait_for_all_pages(self, timeout: float) -> bool:
        with self._lock:
            return self._lock.wait_for(lambda: self._waiting >= self.clients, timeout)

    def begin_outage(self) -> None:
        self._outage.set()

    def wait_for_tries(self, count: int, timeout: float) -> bool:
        with self._lock:
            return self._lock.wait_for(lambda: all(len(t) >= count for t in self.tries.values()), timeout)

    def recorded(self) -> dict[int, list[float]]:
        with self._lock:
            return {client: list(times) for client, times in self.tries.items()}

    def close(self) -> None:
        self._outage.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    made = OutageServer(CLIENTS)
    yield made
    made.close()


def own_profile(session, client: int) -> dict[str, str]:
    """The session's environment with a home and XDG folders of this
    client's own, so that no two windows share a profile."""
    home = os.path.join(session.home, f"client-{client}")
    env = session.environment()
    env["HOME"] = home
    for name, sub in (("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
        env[name] = os.path.join(home, sub)
        os.makedirs(env[name], exist_ok=True)
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    return env


def spread(times: list[float]) -> float:
    return max(times) - min(times)


def test_clients_that_fail_together_try_again_apart(x_session, probe, server):
    windows = [Running([probe, server.url(n)], own_profile(x_session, n)) for n in range(CLIENTS)]
    try:
        def explain() -> str:
            return "\n".join(f"client {n}: {w.lines()[-4:]} {w.stderr()[-300:]}" for n, w in enumerate(windows))

        assert server.wait_for_all_pages(120), explain()
        server.begin_outage()
        # The failing load, then the first and the second retry.
        assert server.wait_for_tries(3, 60), (server.recorded(), explain())
        tries = server.recorded()
    finally:
        for window in windows:
            window.stop()

    failed = [tries[n][0] for n in range(CLIENTS)]
    first_retry = [tries[n][1] - tries[n][0] for n in range(CLIENTS)]
    second_retry = [tries[n][2] - tries[n][0] for n in range(CLIENTS)]
    report = {
        "failures within": round(spread(failed), 3),
        "first retries after": [round(t, 3) for t in first_retry],
        "second retries after": [round(t, 3) for t in second_retry],
        "first retries within": round(spread([tries[n][1] for n in range(CLIENTS)]), 3),
        "second retries within": round(spread([tries[n][2] for n in range(CLIENTS)]), 3),
    }

    # Whatever each client drew, none came back sooner than its step allows
    # (less a little for the clock the server reads).
    for n in range(CLIENTS):
        assert tries[n][1] - tries[n][0] >= STEPS[0][0] - 0.02, report
        assert tries[n][2] - tries[n][1] >= STEPS[1][0] - 0.02, report

    # The fleet spread out: the second and the third tries of the clients
    # are apart, not in one instant.
    assert spread(first_retry) >= LEAST_SPREAD, report
    assert spread(second_retry) >= LEAST_SPREAD, report
