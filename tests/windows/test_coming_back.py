"""The error page's back-off and the bound on a load that hangs, under Wine
with the stand-in engine: failed loads and a load that never gets an answer
are played by the engine's script, and what the client answers for each
address is read from the engine's log. The page's own timer and the
system's network-change reports need a real runtime and a real network:
the Linux window tests (tests/integration/test_network.py) show those."""

import re

from conftest import prepared_wine, run_client, setting

STATUS_CONNECTION_ABORTED = 9
STALL_BOUND_SECONDS = 30
# The error page's steps, shortest and longest wait, for the first, second
# and third failure in a row, and the first again after a page loaded.
STEPS_MS = [(1500, 3000), (3000, 6000), (6000, 12000), (1500, 3000)]


def service(path=""):
    return "https://" + setting("MIRTELO_SERVICE_HOST") + path


DOWN = service("/down")
STUCK = service("/stuck")
LOGIN = setting("MIRTELO_LOGIN_ENTRY_URL")
ELSEWHERE = "https://elsewhere.example/maintenance"

STEPS = [
    # The page fails; its retries (the timer, the user's click) fail too.
    {"do": "fail", "url": DOWN, "status": STATUS_CONNECTION_ABORTED, "name": "first"},
    {"do": "fail", "url": DOWN, "status": STATUS_CONNECTION_ABORTED, "name": "second"},
    {"do": "fail", "url": DOWN, "status": STATUS_CONNECTION_ABORTED, "name": "third"},
    # The service is back, then fails again later.
    {"do": "navigate", "url": DOWN, "name": "back"},
    {"do": "fail", "url": DOWN, "status": STATUS_CONNECTION_ABORTED, "name": "again"},
    # The login page itself sends the window to another host, as a service
    # in maintenance may: going back to it would loop.
    {"do": "redirect", "url": LOGIN, "to": ELSEWHERE, "name": "sent-away"},
    # A request that never gets an answer.
    {"do": "hang", "url": STUCK, "pause": (STALL_BOUND_SECONDS + 15) * 1000},
]


def error_page_delay(log, name):
    """The error page answered in that step, and the delay of its own retry
    in milliseconds."""
    answer = log.events("WebResourceRequested", log.step(name=name))[0]
    page = log.body(answer).decode("utf-8")
    assert "Não foi possível abrir a página." in page
    return int(re.search(r"setTimeout\(\(\) => location\.reload\(\), (\d+)\)", page).group(1))


def test_the_error_page_backs_off_and_a_hanging_load_ends_in_it(wine_template, display, tmp_path, mirtelo_exe,
                                                                stand_in_engine):
    with prepared_wine(wine_template, display, tmp_path) as wine:
        status, stderr, log, _ = run_client(wine, mirtelo_exe, stand_in_engine, tmp_path, STEPS, seconds=240)
    assert (status, stderr) == (0, ""), log.entries[-10:]

    # Each failure in a row doubles the step its wait is drawn from; a page
    # that loaded starts the schedule again.
    delays = [error_page_delay(log, name) for name in ("first", "second", "third", "again")]
    places = []
    for delay, (shortest, longest) in zip(delays, STEPS_MS):
        assert shortest <= delay <= longest, delays
        places.append((delay - shortest) / (longest - shortest))
    # Drawn from the system's random source, page by page: the same place
    # in every step, at either end or anywhere, would be a fixed draw. Four
    # draws within a thousandth of each other by chance: about 4e-9.
    assert max(places) - min(places) > 0.001, delays

    # The login page that sent the window away: no new trip to it, but the
    # error page under its address, on the back-off's first step.
    segment = log.step(name="sent-away")
    starts = [(e["uri"], e["redirected"], e["cancelled"]) for e in log.events("NavigationStarting", segment)]
    assert starts[:2] == [(LOGIN, False, False), (ELSEWHERE, True, True)], starts
    assert not [e for e in log.events("committed", segment) if e["uri"] == ELSEWHERE]
    answers = [e for e in log.events("WebResourceRequested", segment) if e["uri"] == LOGIN]
    assert len(answers) == 1, segment[-10:]
    page = log.body(answers[0]).decode("utf-8")
    assert "O serviço não respondeu como esperado." in page and "O serviço enviou a janela para um endereço fora dele." in page
    delay = int(re.search(r"setTimeout\(\(\) => location\.reload\(\), (\d+)\)", page).group(1))
    assert 1500 <= delay <= 3000, delay

    # The hanging load: nothing for the bound, then the error page under its
    # address, saying the server did not answer.
    segment = log.step(do="hang")
    answers = [e for e in log.events("WebResourceRequested", segment) if e["uri"] == STUCK]
    assert len(answers) == 1, segment[-10:]
    assert "O servidor não respondeu." in log.body(answers[0]).decode("utf-8")
    assert [e["uri"] for e in log.calls("Navigate", segment)] == [STUCK]
