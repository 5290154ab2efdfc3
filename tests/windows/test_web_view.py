"""The Windows web view end to end under Wine: the unchanged Mirtelo.exe,
the vendor's real WebView2Loader.dll beside it, and the stand-in engine
(tests/windows/engine) where WEBVIEW2_BROWSER_EXECUTABLE_FOLDER points.
The engine writes down every call the client makes and plays the engine's
events from a script; these checks read what it wrote."""

import subprocess

import pytest

from conftest import (APP, CONTEXT_DOCUMENT, SOURCE_DIR, prepared_wine, run_client, setting, start_page_is_served,
                      x_windows_named)

STATUS_HOST_NAME_NOT_RESOLVED = 13
STATUS_OPERATION_CANCELED = 14
PROCESS_FAILED_BROWSER_EXITED = 0
PROCESS_FAILED_RENDER_EXITED = 1
PROCESS_FAILED_UNRESPONSIVE = 2
SW_MAXIMIZE, SW_MINIMIZE, SW_RESTORE = 3, 6, 9


def service(path=""):
    return "https://" + setting("MIRTELO_SERVICE_HOST") + path


ADMITTED = [service("/app"), "https://www." + setting("MIRTELO_SERVICE_HOST") + "/x", "http://localhost:3000/",
            "http://127.0.0.1:8000/dev", APP + "/index.html"]
REFUSED = ["https://evil.example/", "https://" + setting("MIRTELO_SERVICE_HOST") + ".evil.example/",
           "https://user@" + setting("MIRTELO_SERVICE_HOST") + "/", "file:///C:/windows/win.ini",
           "http://app.localhost.evil/", "javascript:alert(1)"]

# Browser keys with the modifiers held; whether the client swallows them.
KEYS = [
    ("ctrl+n", 0x4E, dict(ctrl=True), True),
    ("ctrl+shift+n", 0x4E, dict(ctrl=True, shift=True), True),
    ("ctrl+t", 0x54, dict(ctrl=True), True),
    ("ctrl+u", 0x55, dict(ctrl=True), True),
    ("ctrl+s", 0x53, dict(ctrl=True), True),
    ("ctrl+h", 0x48, dict(ctrl=True), True),
    ("ctrl+j", 0x4A, dict(ctrl=True), True),
    ("alt+home", 0x24, dict(alt=True), True),
    ("f12", 0x7B, {}, True),
    ("ctrl+shift+i", 0x49, dict(ctrl=True, shift=True), True),
    ("ctrl+plus", 0xBB, dict(ctrl=True), True),
    ("ctrl+shift+plus", 0xBB, dict(ctrl=True, shift=True), True),
    ("ctrl+minus", 0xBD, dict(ctrl=True), True),
    ("ctrl+0", 0x30, dict(ctrl=True), True),
    ("f5", 0x74, {}, False),
    ("ctrl+r", 0x52, dict(ctrl=True), False),
    ("ctrl+f", 0x46, dict(ctrl=True), False),
    ("ctrl+p", 0x50, dict(ctrl=True), False),
    ("alt+left", 0x25, dict(alt=True), False),
    ("alt+right", 0x27, dict(alt=True), False),
    ("f3", 0x72, {}, False),
    ("shift+f3", 0x72, dict(shift=True), False),
    ("ctrl+g", 0x47, dict(ctrl=True), False),
    ("ctrl+shift+r", 0x52, dict(ctrl=True, shift=True), False),
    ("ctrl+f5", 0x74, dict(ctrl=True), False),
    ("ctrl+c", 0x43, dict(ctrl=True), False),
    ("n", 0x4E, {}, False),
]

OFFLINE = service("/offline")
POPUP_REFUSED = "https://evil.example/popup"
POPUP_ADMITTED = service("/help")
REDIRECTED_FROM = service("/out")
REDIRECTED_TO = "https://evil.example/landing"

TOUR = [
    {"do": "request", "url": APP + "/logo.png", "context": "image"},
    {"do": "request", "url": APP + "/index.html?v=2#top", "context": "document"},
    {"do": "request", "url": APP + "/no/such/file.js", "context": "fetch"},
    *({"do": "navigate", "url": url} for url in ADMITTED),
    *({"do": "navigate", "url": url} for url in REFUSED),
    {"do": "redirect", "url": REDIRECTED_FROM, "to": REDIRECTED_TO},
    {"do": "new_window", "url": POPUP_REFUSED},
    {"do": "new_window", "url": POPUP_ADMITTED},
    {"do": "fail", "url": OFFLINE, "status": STATUS_HOST_NAME_NOT_RESOLVED},
    # What "Tentar novamente" does: the same address, from the network.
    {"do": "navigate", "url": OFFLINE, "name": "retry"},
    {"do": "process_failed", "kind": PROCESS_FAILED_RENDER_EXITED},
    *({"do": "key", "name": name, "key": key, **mods} for name, key, mods, _ in KEYS),
    {"do": "show", "command": SW_RESTORE},
    {"do": "show", "command": SW_MINIMIZE},
    {"do": "show", "command": SW_MAXIMIZE},
    {"do": "process_failed", "kind": PROCESS_FAILED_BROWSER_EXITED, "pause": 1000},
]


@pytest.fixture(scope="module")
def tour(wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    folder = tmp_path_factory.mktemp("tour")
    with prepared_wine(wine_template, display, folder) as wine:
        status, stderr, log, dialogs = run_client(wine, mirtelo_exe, stand_in_engine, folder, TOUR, seconds=240)
    assert (status, stderr) == (0, ""), log.entries[-10:]
    return log, dialogs


def test_start_up_without_dialog_with_the_profile_folder(tour):
    log, dialogs = tour
    assert dialogs == []
    created = log.calls("CreateWebViewEnvironmentWithOptionsInternal")[0]
    assert created["user_data_folder"].endswith("\\AppData\\Local\\" + setting("MIRTELO_APP_IDENTIFIER"))
    assert created["user_data_folder"].startswith("C:\\users\\")
    # The client's own options: one engine for the profile, and any runtime
    # from the oldest the client supports.
    assert created["options"] is True
    assert created["exclusive_user_data_folder_access"] is True
    assert created["target_version"] == "99.0.1150.38"


def test_background_and_bounds_are_set_before_the_first_navigation(tour):
    log, _ = tour
    first_navigation = log.first(lambda entry: entry.get("call") == "Navigate")
    assert log.entries[first_navigation]["uri"] == APP + "/"
    before = log.entries[:first_navigation]
    assert [entry["argb"] for entry in log.calls("put_DefaultBackgroundColor", before)] == ["ff070b14"]
    assert log.calls("put_Bounds", before), "the view has no size before it loads"
    assert log.calls("AddWebResourceRequestedFilter", before) == [
        {"call": "AddWebResourceRequestedFilter", "uri": APP + "/*", "context": 0}]
    # No setting changes once pages are loading, until a new view is made.
    recreated = log.first(lambda entry: entry.get("step", {}).get("kind") == PROCESS_FAILED_BROWSER_EXITED)
    assert not any(entry.get("call", "")[4:] in SETTINGS for entry in log.entries[first_navigation:recreated])


SETTINGS = {
    "IsScriptEnabled": True,
    "IsWebMessageEnabled": True,
    "AreDefaultScriptDialogsEnabled": True,
    "IsStatusBarEnabled": False,
    "AreDevToolsEnabled": False,  # a release build
    "AreDefaultContextMenusEnabled": True,  # without the developer tools, no "Inspect"
    "IsZoomControlEnabled": False,
    "AreHostObjectsAllowed": False,
    "IsBuiltInErrorPageEnabled": False,
    "AreBrowserAcceleratorKeysEnabled": True,
    "IsGeneralAutofillEnabled": True,
}


def test_settings(tour):
    log, _ = tour
    first_navigation = log.first(lambda entry: entry.get("call") == "Navigate")
    set_values = {entry["call"][4:]: entry["value"] for entry in log.entries[:first_navigation]
                  if entry.get("call", "").startswith("put_") and "value" in entry
                  and entry["call"][4:] in SETTINGS}
    assert set_values == SETTINGS
    assert not log.calls("put_UserAgent")


def test_start_page_and_logo_are_the_assets(tour):
    log, _ = tour
    index = start_page_is_served(log)

    logo = log.events("WebResourceRequested", log.step(do="request", context="image"))[0]
    assert (logo["status"], logo["headers"]) == (200, "Content-Type: image/png")
    assert log.body(logo) == (SOURCE_DIR / "ui" / "logo.png").read_bytes()

    # Query and fragment are not part of the asset's name, and a path that
    # names no asset falls back to the start page, as the core decides.
    for context in ("document", "fetch"):
        answer = log.events("WebResourceRequested", log.step(do="request", context=context))[0]
        assert (answer["status"], log.body(answer)) == (200, index)


@pytest.mark.parametrize("url", ADMITTED)
def test_admitted_navigations_go_ahead(tour, url):
    log, _ = tour
    segment = log.step(do="navigate", url=url)
    assert [(e["uri"], e["cancelled"]) for e in log.events("NavigationStarting", segment)] == [(url, False)]
    assert log.calls("Navigate", segment) == []


@pytest.mark.parametrize("url", REFUSED)
def test_refused_navigations_are_replaced_by_the_login_entry(tour, url):
    log, _ = tour
    segment = log.step(do="navigate", url=url)
    starts = log.events("NavigationStarting", segment)
    assert (starts[0]["uri"], starts[0]["cancelled"]) == (url, True)
    assert [e["uri"] for e in log.calls("Navigate", segment)] == [setting("MIRTELO_LOGIN_ENTRY_URL")]
    assert not [e for e in log.events("committed", segment) if e["uri"] == url]


def test_server_redirect_to_a_refused_page_is_cancelled(tour):
    log, _ = tour
    segment = log.step(do="redirect")
    starts = [(e["uri"], e["redirected"], e["cancelled"]) for e in log.events("NavigationStarting", segment)]
    assert starts[:2] == [(REDIRECTED_FROM, False, False), (REDIRECTED_TO, True, True)]
    assert [e["uri"] for e in log.calls("Navigate", segment)] == [setting("MIRTELO_LOGIN_ENTRY_URL")]
    assert not [e for e in log.events("committed", segment) if e["uri"] == REDIRECTED_TO]


def test_new_windows_never_make_a_second_view(tour):
    log, _ = tour
    refused = log.step(do="new_window", url=POPUP_REFUSED)
    assert [(e["handled"], e["second_view"]) for e in log.events("NewWindowRequested", refused)] == [(True, False)]
    assert log.calls("Navigate", refused) == []
    admitted = log.step(do="new_window", url=POPUP_ADMITTED)
    assert [(e["handled"], e["second_view"]) for e in log.events("NewWindowRequested", admitted)] == [(True, False)]
    assert [e["uri"] for e in log.calls("Navigate", admitted)] == [POPUP_ADMITTED]
    assert [e["count"] for e in log.calls("CreateCoreWebView2Controller")] == [1, 2]  # the second after the browser exit


def test_failed_load_shows_the_error_page_under_its_address(tour):
    log, _ = tour
    segment = log.step(do="fail")
    completed = log.events("NavigationCompleted", segment)
    assert (completed[0]["success"], completed[0]["status"]) == (False, STATUS_HOST_NAME_NOT_RESOLVED)
    assert [e["uri"] for e in log.calls("Navigate", segment)] == [OFFLINE]
    answer = log.events("WebResourceRequested", segment)[0]
    assert (answer["uri"], answer["context"], answer["status"]) == (OFFLINE, CONTEXT_DOCUMENT, 200)
    assert answer["headers"] == "Content-Type: text/html; charset=utf-8"
    page = log.body(answer).decode("utf-8")
    assert "Não foi possível abrir a página." in page and "Tentar novamente" in page
    # The engine's reason, escaped.
    assert "the server&#39;s name cannot be resolved" in page
    assert completed[-1]["success"] is True and completed[-1]["uri"] == OFFLINE
    # Answered once: the retry goes to the network.
    retry = log.step(do="navigate", name="retry")
    assert log.events("WebResourceRequested", retry) == []
    assert [e["uri"] for e in log.events("committed", retry)] == [OFFLINE]


def test_crashed_render_process_reloads_the_page(tour):
    log, _ = tour
    segment = log.step(do="process_failed", kind=PROCESS_FAILED_RENDER_EXITED)
    assert [e["uri"] for e in log.calls("Reload", segment)] == [OFFLINE]
    assert log.events("committed", segment)


def test_exited_browser_process_recreates_the_view_in_the_same_window(tour):
    log, _ = tour
    segment = log.step(do="process_failed", kind=PROCESS_FAILED_BROWSER_EXITED)
    assert log.calls("Close", segment)
    assert len(log.calls("CreateWebViewEnvironmentWithOptionsInternal", segment)) == 1
    created = log.calls("CreateCoreWebView2Controller", segment)
    assert [(e["count"], e["parent_is_window"]) for e in created] == [(2, True)]
    assert [e["argb"] for e in log.calls("put_DefaultBackgroundColor", segment)] == ["ff070b14"]
    assert [e["uri"] for e in log.calls("Navigate", segment)] == [APP + "/"]


@pytest.mark.parametrize("name, swallowed", [(name, swallowed) for name, _, _, swallowed in KEYS])
def test_browser_keys(tour, name, swallowed):
    log, _ = tour
    pressed = log.events("AcceleratorKeyPressed", log.step(do="key", name=name))
    assert [e["handled"] for e in pressed] == [swallowed]


def test_view_follows_the_window(tour):
    log, _ = tour
    restored = log.calls("put_Bounds", log.step(do="show", command=SW_RESTORE))
    assert restored and restored[-1]["rect"] == [0, 0, 1366, 900]
    minimized = log.step(do="show", command=SW_MINIMIZE)
    assert [e["value"] for e in log.calls("put_IsVisible", minimized)][-1] is False
    maximized = log.step(do="show", command=SW_MAXIMIZE)
    assert [e["value"] for e in log.calls("put_IsVisible", maximized)][-1] is True
    rect = log.calls("put_Bounds", maximized)[-1]["rect"]
    assert rect[:3] == [0, 0, 1280]
    assert log.calls("MoveFocus"), "the view never got the keyboard focus"


def test_the_guard_never_had_to_act_inside_a_page(tour):
    log, _ = tour
    # Refused pages never started, so the page-load hook never sent one away.
    assert [e for e in log.calls("ExecuteScript") if "location.replace" in e["script"]] == []
    assert [e for e in log.entries if "unimplemented" in e] == []


def test_unresponsive_page_is_reported_and_reloaded_when_the_user_agrees(wine_template, display, tmp_path, mirtelo_exe,
                                                                        stand_in_engine):
    title = setting("MIRTELO_PRODUCT_NAME")
    seen = []

    def answer_yes():
        # The question is a message box titled like the window; Return
        # picks its default button, "Yes". The window itself ignores it.
        windows = x_windows_named(display, title)
        if len(windows) > 1:
            seen.append(len(windows))
            for window in windows:
                subprocess.run(["timeout", "10", "xdotool", "key", "--window", window, "Return"],
                               env={"DISPLAY": display}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    steps = [{"do": "process_failed", "kind": PROCESS_FAILED_UNRESPONSIVE, "pause": 15000}]
    with prepared_wine(wine_template, display, tmp_path) as wine:
        status, stderr, log, _ = run_client(wine, mirtelo_exe, stand_in_engine, tmp_path, steps, seconds=120,
                                            while_running=answer_yes)
    assert (status, stderr) == (0, "")
    assert seen, "no question was shown"
    segment = log.step(kind=PROCESS_FAILED_UNRESPONSIVE)
    assert [e["uri"] for e in log.calls("Reload", segment)] == [APP + "/"]


def test_view_fills_the_client_area_at_150_percent(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine):
    # Bounds are physical pixels: the record's 1366 x 900 logical client
    # area at 144 DPI.
    with prepared_wine(wine_template, display, tmp_path) as wine:
        result = wine.call(["reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                            "/d", "144", "/f"])
        assert result.returncode == 0, result.stderr
        status, stderr, log, _ = run_client(wine, mirtelo_exe, stand_in_engine, tmp_path,
                                            [{"do": "show", "command": SW_RESTORE}])
    assert (status, stderr) == (0, "")
    restored = log.calls("put_Bounds", log.step(do="show", command=SW_RESTORE))
    assert restored and restored[-1]["rect"] == [0, 0, 2049, 1350]
