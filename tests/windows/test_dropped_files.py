"""A file dropped on the window where the page takes no drop: the runtime
opens it in the main frame, as a navigation the user started to its
file: address, and the guard would then put the login page where the
user's page was. The client names such a navigation a drop, which never
navigates: it is cancelled, nothing is handed to another program, and the
page stays and goes on working. Drops still reach the page (external drops
stay allowed). The stand-in engine plays the drops on the oldest runtime
the client supports and on a current one."""

import pytest

from conftest import CURRENT_RUNTIME, OLD_RUNTIME, prepared_wine, run_client, setting
from test_current_runtime import Recorder


def service(path):
    return "https://" + setting("MIRTELO_SERVICE_HOST") + path


DROPPED = ["file:///C:/Users/ana/Documents/relat%C3%B3rio.pdf", "file:///Z:/tmp/photo.png",
           "file://server/share/notes.txt"]
# A link the desktop's browser takes, clicked after the drops: once it has
# arrived, anything handed out before it has too.
ELSEWHERE = "https://elsewhere.example/after-the-drops"

STEPS = [
    {"do": "navigate", "url": service("/inbox")},
    *({"do": "drop", "url": url} for url in DROPPED),
    {"do": "navigate", "name": "still working", "url": service("/help"), "user": True},
    {"do": "navigate", "name": "a link elsewhere", "url": ELSEWHERE, "user": True},
]


@pytest.fixture(scope="module", params=[OLD_RUNTIME, CURRENT_RUNTIME])
def run(request, wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    folder = tmp_path_factory.mktemp(request.param)
    recorder = Recorder(folder)
    with prepared_wine(wine_template, display, folder) as wine:
        wine.set_registry(r"HKCU\Software\Wine\WineBrowser", "Browsers", str(recorder.folder / "xdg-open"))
        status, stderr, log, _ = run_client(wine, mirtelo_exe, stand_in_engine, folder, STEPS, seconds=180,
                                            runtime=request.param, env={"PATH": recorder.path()})
    assert (status, stderr) == (0, ""), log.entries[-12:]
    return log, recorder.opened(wait_for=1)


@pytest.mark.parametrize("url", DROPPED)
def test_a_dropped_file_never_replaces_the_page(run, url):
    log, _ = run
    segment = log.step(do="drop", url=url)
    assert log.events("drop", segment)[0]["allowed"] is True
    assert [(e["uri"], e["cancelled"]) for e in log.events("NavigationStarting", segment)] == [(url, True)]
    # No login page in its place, and nothing loaded at all.
    assert log.calls("Navigate", segment) == []
    assert log.calls("ExecuteScript", segment) == []
    assert log.events("committed", segment) == []


def test_nothing_dropped_is_handed_to_another_program(run):
    _, opened = run
    assert opened == ["xdg-open " + ELSEWHERE]


def test_the_page_goes_on_working(run):
    log, _ = run
    assert [e["uri"] for e in log.events("committed", log.step(name="still working"))] == [service("/help")]
    assert [e["uri"] for e in log.events("committed")] == [log.calls("Navigate")[0]["uri"], service("/inbox"), service("/help")]


def test_drops_still_reach_the_page(run):
    log, _ = run
    assert [e for e in log.calls("put_AllowExternalDrop") if e["value"] is False] == []
