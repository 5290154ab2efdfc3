"""Full screen on Windows, as a service video asks for it: the runtime
leaves it to its host (ContainsFullScreenElementChanged, in the base
interface of every runtime), and the window covers its monitor while the
page shows an element full screen, then comes back as it was. A page
cannot keep the window full screen once the window is down or the page is
gone. The stand-in engine plays the page's side on the oldest runtime the
client supports and on a current one; the window's facts are read by the
engine inside the real client's process."""

import pytest

from conftest import CURRENT_RUNTIME, OLD_RUNTIME, run_on_runtime, setting

SW_MAXIMIZE, SW_MINIMIZE, SW_RESTORE = 3, 6, 9
SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED = 2, 3
PROCESS_FAILED_RENDER_EXITED = 1


def service(path):
    return "https://" + setting("MIRTELO_SERVICE_HOST") + path


def on(name, **more):
    return {"do": "full_screen", "on": True, "name": name, **more}


def off(name):
    return {"do": "full_screen", "on": False, "name": name}


def facts(name, **more):
    return {"do": "window_facts", "name": name, **more}


STEPS = [
    {"do": "navigate", "url": service("/video")},
    # The window starts maximized; its restored size first.
    {"do": "show", "command": SW_RESTORE},
    facts("before"),
    on("from normal"),
    off("back to normal"),
    # From a maximized window, and back to it.
    {"do": "show", "command": SW_MAXIMIZE},
    facts("maximized"),
    on("from maximized"),
    off("back to maximized"),
    {"do": "show", "command": SW_RESTORE},
    facts("restored"),
    # Down to the taskbar while full screen: the page is made to leave it.
    on("before minimize"),
    {"do": "show", "name": "minimize", "command": SW_MINIMIZE},
    {"do": "await", "event": "page_left_full_screen"},
    facts("minimized"),
    {"do": "show", "command": SW_RESTORE},
    facts("up from minimized"),
    # The same from a maximized window: it comes up maximized.
    {"do": "show", "command": SW_MAXIMIZE},
    on("maximized before minimize"),
    {"do": "show", "command": SW_MINIMIZE},
    {"do": "await", "event": "page_left_full_screen"},
    {"do": "show", "command": SW_RESTORE},
    facts("maximized up from minimized"),
    {"do": "show", "command": SW_RESTORE},
    # A navigation takes the page that asked away.
    on("before navigation"),
    {"do": "navigate", "name": "next page", "url": service("/inbox")},
    facts("after navigation"),
    # A new page may ask again.
    on("on the next page"),
    off("off on the next page"),
    # The page's process dies: the page that asked is gone, whatever the
    # engine says of it.
    on("before the crash"),
    {"do": "process_failed", "kind": PROCESS_FAILED_RENDER_EXITED, "name": "the page crashed", "facts": True},
]


@pytest.fixture(scope="module", params=[OLD_RUNTIME, CURRENT_RUNTIME])
def log(request, wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    return run_on_runtime(request.param, wine_template, display, tmp_path_factory.mktemp(request.param), mirtelo_exe,
                          stand_in_engine, STEPS)


def seen(log, name):
    found = [e for e in log.events("window_facts") if e["name"] == name]
    assert len(found) == 1, (name, found)
    return found[0]


def shown_placement(window):
    """The placement of a window that is up. Whether it would come back
    maximized counts only for one that is down, and Wine keeps the last
    one's."""
    return window["placement"]["show"], window["placement"]["normal"]


def covers_its_monitor(window):
    return (not window["caption"] and not window["frame"] and window["rect"] == window["monitor"]
            and window["bounds"] == [0, 0, window["monitor"][2] - window["monitor"][0],
                                     window["monitor"][3] - window["monitor"][1]]
            and window["on_top"])


@pytest.mark.parametrize("name", ["from normal", "from maximized", "before minimize", "before navigation",
                                  "on the next page", "before the crash"])
def test_the_window_covers_its_monitor_without_caption_or_frame(log, name):
    window = seen(log, name)
    assert window["page_full_screen"]
    assert covers_its_monitor(window), window
    # The whole monitor, not the work area the taskbar leaves.
    assert window["rect"] != window["work_area"] or window["monitor"] == window["work_area"]
    assert window["bounds"][2:] == window["client"]


def test_it_comes_back_as_it_was(log):
    before, back = seen(log, "before"), seen(log, "back to normal")
    assert (back["caption"], back["frame"], back["maximized"]) == (True, True, False)
    assert back["rect"] == before["rect"] and back["client"] == before["client"]
    assert back["bounds"] == [0, 0, *before["client"]]
    assert shown_placement(back) == shown_placement(before)


def test_a_maximized_window_is_maximized_again_and_keeps_its_restored_size(log):
    before, maximized, back = seen(log, "before"), seen(log, "maximized"), seen(log, "back to maximized")
    assert maximized["maximized"] and back["maximized"]
    assert (back["caption"], back["frame"]) == (True, True)
    assert back["rect"] == maximized["rect"] and back["bounds"] == maximized["bounds"]
    assert back["placement"]["show"] == SW_SHOWMAXIMIZED
    assert back["placement"]["normal"] == before["placement"]["normal"]
    restored = seen(log, "restored")
    assert (restored["maximized"], restored["rect"]) == (False, before["rect"])


def test_a_window_that_goes_down_leaves_full_screen_and_the_page_leaves_it_too(log):
    before = seen(log, "before")
    down = seen(log, "minimized")
    assert down["minimized"] and not down["page_full_screen"]
    assert (down["caption"], down["frame"]) == (True, True)
    assert down["placement"]["normal"] == before["placement"]["normal"]
    assert (down["placement"]["show"], down["placement"]["restore_to_maximized"]) == (SW_SHOWMINIMIZED, False)
    assert [e["why"] for e in log.events("page_left_full_screen", log.step(name="minimize"))] == ["script"]
    up = seen(log, "up from minimized")
    assert (up["minimized"], up["maximized"], up["caption"], up["frame"]) == (False, False, True, True)
    assert up["rect"] == before["rect"] and up["bounds"] == [0, 0, *before["client"]]
    assert not up["page_full_screen"]


def test_a_maximized_window_that_went_down_comes_back_maximized(log):
    up, maximized = seen(log, "maximized up from minimized"), seen(log, "maximized")
    assert (up["maximized"], up["caption"], up["frame"]) == (True, True, True)
    assert up["rect"] == maximized["rect"] and up["bounds"] == maximized["bounds"]
    assert up["placement"]["normal"] == seen(log, "before")["placement"]["normal"]


def test_a_navigation_ends_it(log):
    before = seen(log, "before")
    after = seen(log, "after navigation")
    assert [e["uri"] for e in log.events("committed", log.step(name="next page"))] == [service("/inbox")]
    assert (after["caption"], after["frame"], after["maximized"], after["page_full_screen"]) == (True, True, False, False)
    assert after["rect"] == before["rect"] and shown_placement(after) == shown_placement(before)
    back = seen(log, "off on the next page")
    assert back["rect"] == before["rect"] and (back["caption"], back["frame"]) == (True, True)
    assert shown_placement(back) == shown_placement(before)


def test_a_page_whose_process_dies_ends_it(log):
    before, crashed = seen(log, "before"), seen(log, "the page crashed")
    # Out at once, before the engine reloads the page.
    assert crashed["page_full_screen"]
    assert (crashed["caption"], crashed["frame"], crashed["rect"]) == (True, True, before["rect"])
    assert crashed["bounds"] == [0, 0, *before["client"]]
