"""The network as a laptop has it, with the real window: the client in a
network namespace of its own, the service stand-in (HTTPS with a test CA,
and a name server) in another, joined by a link with 50 ms each way that the
test can cut silently, take down or bring back (tests/support/netlab.py).

The window is mirtelo_probe: the client's shell with the real start page,
which hands over to the login entry URL of the build; the lab's name server
answers for its host. The probe prints what the window shows: "status …"
for the start page and the service's page, "error …" for the client's error
page.

Needs root and iproute2; the namespaces are removed after each test, also
when it fails.
"""

from __future__ import annotations

import os
import sys
import time
from urllib.parse import urlsplit

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from display_fixtures import Running  # noqa: E402
from netlab import NetworkLab  # noqa: E402

SERVICE_PAGE = "status login page"
CONNECTION_FAILED = "error Não foi possível abrir a página."
SERVICE_ERROR = "error O serviço não respondeu como esperado."
OFFLINE_MESSAGE = "status Sem conexão. Verifique a internet."

# The error page's steps: each wait is drawn between the step's shortest and
# longest, and the longest double from 3 s to a minute.
RETRY_STEPS = [(1.5, 3), (3, 6), (6, 12), (12, 24), (24, 48), (30, 60)]
# How long a load may wait for its first byte before the error page.
STALL_BOUND = 30


@pytest.fixture
def login_entry_url() -> str:
    url = os.environ.get("MIRTELO_LOGIN_ENTRY_URL")
    probe = os.environ.get("MIRTELO_PROBE")
    if not url or not probe:
        pytest.fail("run through CTest, or set MIRTELO_LOGIN_ENTRY_URL and MIRTELO_PROBE")
    return url


@pytest.fixture
def lab(login_entry_url):
    if os.geteuid() != 0:
        pytest.fail("the network tests make network namespaces: run them as root")
    with NetworkLab(urlsplit(login_entry_url).hostname) as made:
        yield made


class Window:
    """The probe started on the client's side of the lab."""

    def __init__(self, lab: NetworkLab, x_session) -> None:
        self.running = Running([os.environ["MIRTELO_PROBE"]], x_session.environment(), wrapper=lab.client_wrapper)

    def __enter__(self) -> "Window":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.running.stop()

    def wait_for(self, line: str, timeout: float, after: int = 0) -> int | None:
        return self.running.wait_for_line(line, timeout, start=after)

    def shown_since(self, index: int) -> list[str]:
        return [line for line in self.running.lines()[index:] if line.startswith(("status ", "error "))]

    def when(self, index: int) -> float:
        return self.running.stamped_lines()[index][0]

    def explain(self) -> str:
        return "\n".join(self.running.lines()[-30:]) + "\n" + self.running.stderr()[-2000:]


def asks(stamps: list[float], apart: float = 1.0) -> list[float]:
    """Connection attempts grouped into asks: the engine's warm-up and the
    load that follows it, or a load that tries twice at once, are one."""
    grouped: list[float] = []
    for stamp in sorted(stamps):
        if not grouped or stamp - grouped[-1] >= apart:
            grouped.append(stamp)
    return grouped


class TestComingBack:
    def test_after_the_link_goes_away_and_comes_back_the_page_returns_by_itself(self, lab, x_session):
        # The service is down when the window starts: the login page fails
        # and the error page is shown.
        lab.stop_service()
        with Window(lab, x_session) as window:
            failed = window.wait_for(CONNECTION_FAILED, 60)
            assert failed is not None, window.explain()

            # The link goes away; the page's own retries fail meanwhile. The
            # service is back before the link is, so only the link stands in
            # the way.
            lab.take_link_down()
            lab.start_service()
            time.sleep(10)
            mark = len(window.running.lines())
            lab.bring_link_up()
            back_at = time.monotonic()
            returned = window.wait_for(SERVICE_PAGE, 40, after=mark)
            assert returned is not None, window.explain()
            assert window.when(returned) - back_at <= 20, window.explain()

    def test_a_service_that_answers_again_on_the_same_link_returns_within_the_back_off(self, lab, x_session):
        lab.stop_service()
        with Window(lab, x_session) as window:
            failed = window.wait_for(CONNECTION_FAILED, 60)
            assert failed is not None, window.explain()
            lab.start_service()
            restarted = time.monotonic()
            returned = window.wait_for(SERVICE_PAGE, 60, after=failed)
            assert returned is not None, window.explain()
            # No change of link and no click: the first retries come a few
            # seconds apart (at most 3 s, then 6 s), so the page is back well
            # within the back-off's second step and a generous margin for load.
            assert window.when(returned) - restarted <= RETRY_STEPS[0][1] + RETRY_STEPS[1][1] + 10, window.explain()
            # Refused connections carry no request: the one that got through
            # is the page's, once.
            assert [path for _, path in lab.requests()] == ["/login?desktop=1"]


# How a service stays down, and how the test counts what the client asked.
DOWN_CASES = {
    # Nothing listens: every ask is a refused connection.
    "refused": dict(mode=None, shown=CONNECTION_FAILED),
    # A gateway answers an error with nothing in it: every ask is a request.
    "empty-503": dict(mode="empty-503", shown=SERVICE_ERROR),
}


class TestStayingDown:
    @pytest.mark.parametrize("case", DOWN_CASES.values(), ids=DOWN_CASES.keys())
    def test_a_service_that_stays_down_is_asked_no_more_often_than_the_schedule(self, lab, x_session, case,
                                                                                 login_entry_url):
        if case["mode"]:
            lab.set_service_mode(case["mode"])
        else:
            lab.stop_service()
        with Window(lab, x_session) as window:
            first_load = window.wait_for(f"load started {login_entry_url}", 60)
            assert first_load is not None, window.explain()
            assert window.wait_for(case["shown"], 60) is not None, window.explain()
            time.sleep(40)
            if case["mode"]:
                stamps = [stamp for stamp, _ in lab.requests()]
            else:
                stamps = lab.connection_attempts()
            # The start page's warm-up is no ask of the page: counted from
            # the login page's first load on.
            loaded_at = window.when(first_load) + time.time() - time.monotonic()
            times = asks([stamp for stamp in stamps if stamp >= loaded_at - 0.05])
            gaps = [later - earlier for earlier, later in zip(times, times[1:])]
            # It does come back by itself: at 3, 9 and 21 s after the first
            # failure at the latest, more on an idle machine.
            assert len(times) >= 3, (gaps, window.explain())
            # Never sooner than the schedule: each wait is at least the
            # step's shortest (less a little for the log's clock).
            for step, gap in enumerate(gaps):
                assert gap >= RETRY_STEPS[min(step, len(RETRY_STEPS) - 1)][0] - 0.5, (gaps, window.explain())
            # What the window showed stayed the error page throughout.
            assert set(window.shown_since(0)) <= {"status Mirtelo", case["shown"]}, window.explain()


# A load sent on a connection that then died silently, and how the link
# returns. A page of the service that reloads itself every 2 s sends its next
# request on the kept-alive connection, which the cut leaves hanging.
STUCK_CASES = {
    # The link works again and the system says the network changed (a VPN
    # or Wi-Fi coming back adds a route): the load starts again at once.
    "network-change": dict(change=True, within=15, shown=None),
    # The link never returns: the load ends in the error page at the bound.
    "never": dict(change=False, within=STALL_BOUND + 20, shown=CONNECTION_FAILED),
}


class TestDeadConnection:
    @pytest.mark.parametrize("case", STUCK_CASES.values(), ids=STUCK_CASES.keys())
    def test_a_load_stuck_on_a_dead_connection_does_not_hang(self, lab, x_session, case):
        lab.set_service_mode("refresh")
        with Window(lab, x_session) as window:
            assert window.wait_for(SERVICE_PAGE, 60) is not None, window.explain()
            # Wait for a refresh to be answered, so the connection is warm.
            served = len(lab.requests())
            deadline = time.monotonic() + 20
            while len(lab.requests()) <= served and time.monotonic() < deadline:
                time.sleep(0.1)
            lab.cut_link()
            cut_at = time.monotonic()
            mark = len(window.running.lines())
            asked = len(lab.requests())
            time.sleep(8)
            assert len(lab.requests()) == asked, "a request crossed a cut link"
            if case["change"]:
                lab.mend_link()
                lab.add_route("10.99.0.0/24")
                changed_at = time.time()
                deadline = time.monotonic() + case["within"]
                while time.monotonic() < deadline and not any(stamp >= changed_at for stamp, _ in lab.requests()):
                    time.sleep(0.1)
                answered = [stamp - changed_at for stamp, _ in lab.requests() if stamp >= changed_at]
                assert answered, "the stuck load was never sent again: " + window.explain()
            else:
                shown = window.wait_for(case["shown"], case["within"], after=mark)
                assert shown is not None, window.explain()
                # Not before the bound: a slow answer is not a dead one.
                assert window.when(shown) - cut_at >= STALL_BOUND - 3, window.explain()


class TestWarmUp:
    def test_the_connection_is_made_during_the_start_page_and_nothing_else_is_asked(self, lab, x_session,
                                                                                    login_entry_url):
        with Window(lab, x_session) as window:
            started = window.wait_for(f"load started {login_entry_url}", 60)
            assert started is not None, window.explain()
            assert window.wait_for(SERVICE_PAGE, 60) is not None, window.explain()
            handover = window.when(started) - time.monotonic() + time.time()
            attempts = lab.connection_attempts()
            # The connection the login page uses was asked for before the
            # start page handed over.
            assert attempts and attempts[0] < handover, (attempts, handover)
            # No request but the login page's own, and every name looked up
            # was the service's (the name server answers nothing else).
            assert [path for _, path in lab.requests()] == ["/login?desktop=1"]
            assert lab.looked_up_names() <= {lab.host}, lab.looked_up_names()

    def test_nothing_is_asked_when_the_window_starts_offline(self, lab, x_session):
        # No default route, so the system reports no network; the name
        # server is still reachable over the link's own route, and a lookup
        # would get through.
        lab.remove_default_route()
        with Window(lab, x_session) as window:
            assert window.wait_for(OFFLINE_MESSAGE, 60) is not None, window.explain()
            time.sleep(3)
            assert lab.name_lookups() == [] and lab.connection_attempts() == [], window.explain()
