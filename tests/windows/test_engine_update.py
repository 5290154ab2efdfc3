"""A runtime that updates under a running client, on Windows: the runtime
installs a newer engine beside the running one and says so on the
environment (NewBrowserVersionAvailable, in the base interface of every
runtime); only a new environment runs it. The client moves to it the next
time the window is down and the page lets go without asking: the old web
view and environment are released, new ones made on the same profile, and
the page the user was on is loaded, never the start page. A page holding
the user's work keeps its engine. The stand-in engine plays both runtimes;
that a real runtime then runs its new version only a real runtime shows."""

import pytest

from conftest import APP, CURRENT_RUNTIME, OLD_RUNTIME, run_on_runtime, setting

SW_MINIMIZE, SW_RESTORE = 6, 9
NEWER = "131.0.2903.70"


def service(path):
    return "https://" + setting("MIRTELO_SERVICE_HOST") + path


PAGE = service("/inbox?folder=2#m-17")
LEAVE_CHECK = APP + "/leaving"

STEPS = [
    {"do": "navigate", "url": service("/inbox")},
    {"do": "navigate", "url": PAGE, "user": True},
    # The user is looking: nothing moves.
    {"do": "new_browser_version", "version": NEWER, "pause": 1000},
    # The user typed something the page has not saved: its beforeunload
    # would ask.
    {"do": "beforeunload", "page": "ask"},
    {"do": "show", "name": "down with unsaved work", "command": SW_MINIMIZE},
    {"do": "await", "event": "beforeunload"},
    {"do": "show", "name": "back", "command": SW_RESTORE},
    # Saved: the page lets go.
    {"do": "beforeunload", "page": "none"},
    {"do": "show", "name": "down again", "command": SW_MINIMIZE},
    {"do": "windows", "name": "moved", "creations": 2, "loaded": True},
    {"do": "window_state", "name": "still down"},
    {"do": "show", "name": "up", "command": SW_RESTORE},
    {"do": "window_facts", "name": "the user is back"},
    {"do": "navigate", "name": "on the new engine", "url": service("/settings"), "user": True},
]


@pytest.fixture(scope="module", params=[OLD_RUNTIME, CURRENT_RUNTIME])
def log(request, wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    return run_on_runtime(request.param, wine_template, display, tmp_path_factory.mktemp(request.param), mirtelo_exe,
                          stand_in_engine, STEPS)


def only(entries):
    assert len(entries) == 1, entries
    return entries[0]


def between(log, first, last):
    """The entries from the step with the first fields to the step with the
    last ones."""
    start = log.first(lambda e: "step" in e and all(e["step"].get(k) == v for k, v in first.items()))
    end = log.first(lambda e: "step" in e and all(e["step"].get(k) == v for k, v in last.items()))
    return log.entries[start:end]


def test_nothing_moves_while_the_user_looks(log):
    shown = between(log, {"do": "new_browser_version"}, {"name": "down with unsaved work"})
    assert only(log.events("NewBrowserVersionAvailable", shown))["handlers"] == 1
    assert log.calls("CreateWebViewEnvironmentWithOptionsInternal", shown) == []
    assert [e for e in log.calls("Navigate", shown)] == []


def test_a_page_with_unsaved_work_keeps_its_engine_and_the_user_is_never_asked(log):
    down = between(log, {"name": "down with unsaved work"}, {"name": "down again"})
    assert [e["uri"] for e in log.calls("Navigate", down)] == [LEAVE_CHECK]
    assert only(log.events("ScriptDialogOpening", down))["kind"] == "beforeunload"
    assert [e["answer"] for e in log.events("beforeunload", down)] == ["stay"]
    assert log.calls("ScriptDialog.Accept", down) == []
    assert log.calls("CreateWebViewEnvironmentWithOptionsInternal", down) == []
    assert log.calls("Close", down) == []
    assert log.events("committed", down) == []
    # Nothing of the page was replaced; its engine's dialogs are back.
    assert [e["value"] for e in log.calls("put_AreDefaultScriptDialogsEnabled", down)] == [False, True]


def test_the_next_minimize_without_it_moves_to_a_new_engine_on_the_same_profile(log):
    first, second = log.calls("CreateWebViewEnvironmentWithOptionsInternal")
    assert first["user_data_folder"] and second["user_data_folder"] == first["user_data_folder"]
    assert (first["window_minimized"], second["window_minimized"]) == (False, True)
    controllers = log.calls("CreateCoreWebView2Controller")
    assert [e["parent_minimized"] for e in controllers] == [False, True]
    moved = between(log, {"name": "down again"}, {"name": "still down"})
    # The old view is let go before the new environment is asked for.
    close = log.first(lambda e: e.get("call") == "Close")
    assert close < log.entries.index(second)
    assert log.calls("Close", moved)
    assert not only(log.events("windows", moved))["waited_out"]
    assert only(log.events("window_state", log.step(name="still down")))["minimized"] is True


def test_the_new_engine_opens_the_page_the_user_was_on_without_the_start_page(log):
    second = log.calls("CreateWebViewEnvironmentWithOptionsInternal")[1]
    after = log.entries[log.entries.index(second):]
    before_the_close = after[:next(i for i, e in enumerate(after) if e.get("step", {}).get("do") == "close")]
    assert [e["uri"] for e in log.calls("Navigate", before_the_close)] == [PAGE]
    assert [e for e in log.events("WebResourceRequested", after) if e["uri"] == APP + "/"] == []
    # And it works: the user's next click inside the service opens.
    assert [e["uri"] for e in log.events("committed", after)] == [PAGE, service("/settings")]
    # Hidden while down, shown when the user is back.
    moved = between(log, {"name": "down again"}, {"name": "up"})
    assert [e["value"] for e in log.calls("put_IsVisible", moved)][-1] is False
    up = only(log.events("window_facts", log.step(name="the user is back")))
    assert up["view_visible"] and not up["minimized"]


def test_the_new_engine_takes_the_settings_the_old_one_had(log):
    second = log.calls("CreateWebViewEnvironmentWithOptionsInternal")[1]
    after = log.entries[log.entries.index(second):]
    colours = [e["argb"] for e in log.calls("put_DefaultBackgroundColor")]
    assert len(colours) == 2 and colours[0] == colours[1]
    assert [e["uri"] for e in log.calls("AddWebResourceRequestedFilter", after)] == [APP + "/*"]
    assert [e["event"] for e in log.calls("add_handler", after) if e["event"].startswith("NewBrowserVersionAvailable")]
