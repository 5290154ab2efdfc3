"""The Windows client on a current WebView2 runtime and on the oldest one
it supports. The stand-in engine plays each: a current one raises the
events of SDKs up to 1.0.2903 (notifications, the context menu,
certificate errors, other programs' schemes, screen sharing) and takes the
memory level; an old one has none of them and does what such a runtime
does on its own. One run of the client per runtime goes through every
scenario; the checks read its log.

What the client asks of the Windows shell that Wine cannot show (the
notification area's balloon, the taskbar's overlay and flashing) is
recorded by the stand-in at the client's own calls."""

import os
import time

import pytest

from conftest import (CURRENT_RUNTIME, OLD_RUNTIME, EngineLog, prepared_wine, run_client, setting,
                      x_windows_named)
from test_permissions import ALLOW_KEYS, LaterAnswerer

SW_MINIMIZE, SW_RESTORE = 6, 9
FLASHW_TRAY, FLASHW_TIMERNOFG = 2, 12
CERTIFICATE_IS_INVALID = 5


def service(path="/"):
    return "https://" + setting("MIRTELO_SERVICE_HOST") + path


MAIL = "mailto:someone@elsewhere.example"
OTHER_PROGRAM = "steam://run/1"
UNASKED_MAIL = "mailto:nobody@elsewhere.example"

MENU = ["back", "forward", "reload", "-", "openLinkInNewWindow", "copyLinkLocation", "-", "-",
        {"name": "share", "children": ["openImageInNewWindow"]}, "-", "print", "-", "inspectElement"]

STEPS = [
    {"do": "navigate", "url": service("/inbox")},
    # The taskbar's overlay follows the page's title.
    {"do": "taskbar_button"},
    {"do": "title", "name": "three", "title": "(3) Caixa de entrada"},
    {"do": "title", "name": "none", "title": "Caixa de entrada"},
    {"do": "title", "name": "many", "title": "(99+) Caixa de entrada"},
    {"do": "navigate", "name": "next page", "url": service("/settings")},
    {"do": "context_menu", "name": "link", "items": MENU},
    {"do": "certificate_error", "url": service("/secure"), "status": CERTIFICATE_IS_INVALID, "pause": 1500},
    {"do": "launch_scheme", "url": MAIL, "user": True},
    {"do": "launch_scheme", "url": OTHER_PROGRAM, "user": True},
    {"do": "launch_scheme", "url": UNASKED_MAIL, "user": False},
    {"do": "screen_capture", "name": "service", "uri": service("/call"), "pause": 4000},
    {"do": "screen_capture", "name": "again", "uri": service("/call")},
    {"do": "screen_capture", "name": "elsewhere", "uri": "https://elsewhere.example/", "pause": 1000},
    # Minimized and back.
    {"do": "show", "name": "minimize", "command": SW_MINIMIZE, "pause": 800},
    {"do": "show", "name": "restore", "command": SW_RESTORE, "pause": 800},
    # A notification while the window is down; the user clicks it.
    {"do": "show", "name": "down again", "command": SW_MINIMIZE, "pause": 800},
    {"do": "notification", "name": "mail", "title": "Nova mensagem", "body": "Ana: Olá!", "origin": service("")},
    {"do": "window_state", "name": "before the click"},
    {"do": "click_notification", "pause": 1000},
    {"do": "window_state", "name": "after the click"},
    # One the page takes back while the window is in front.
    {"do": "notification", "name": "withdrawn", "title": "Lembrete", "body": "", "origin": service("")},
    {"do": "close_notification", "name": "withdrawn"},
    # Another program has the front when one comes.
    {"do": "activate_other", "pause": 800},
    {"do": "notification", "name": "while away", "title": "Outra", "body": "mensagem", "origin": service("")},
    {"do": "activate", "pause": 500},
    # No notification area to be had: the runtime's own.
    {"do": "no_notification_area"},
    {"do": "notification", "name": "no area", "title": "Sem área", "body": "x", "origin": service("")},
    {"do": "look", "name": "end", "pause": 3000},
]


class Recorder:
    """A stand-in for the desktop's browser and mail program: what
    winebrowser hands them is written down."""

    def __init__(self, folder):
        self.folder = folder / "bin"
        self.folder.mkdir()
        self.record = folder / "opened.txt"
        for name in ("xdg-open", "xdg-email"):
            program = self.folder / name
            program.write_text(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s %s\\n' {name} \"$a\" >> '{self.record}'; done\n")
            program.chmod(0o755)

    def path(self):
        return f"{self.folder}:{os.environ.get('PATH', '/usr/bin:/bin')}"

    def opened(self, wait_for=0):
        deadline = time.monotonic() + 30
        while wait_for and time.monotonic() < deadline and len(self.lines()) < wait_for:
            time.sleep(0.5)
        time.sleep(2)
        return self.lines()

    def lines(self):
        return self.record.read_text().splitlines() if self.record.exists() else []


def run_on(runtime, wine_template, display, folder, exe, engine):
    recorder = Recorder(folder)
    # Only a current runtime lets the client ask; an old one has nothing to
    # answer (and a minimized window would pass for a question).
    keys = [ALLOW_KEYS] if runtime == CURRENT_RUNTIME else []
    answerer = LaterAnswerer(display, keys, folder / "engine.jsonl", after='"screen_capture"')
    with prepared_wine(wine_template, display, folder) as wine:
        # winebrowser hands mailto addresses to the first of its mailers.
        wine.set_registry(r"HKCU\Software\Wine\WineBrowser", "Mailers", str(recorder.folder / "xdg-email"))
        wine.set_registry(r"HKCU\Software\Wine\WineBrowser", "Browsers", str(recorder.folder / "xdg-open"))
        status, stderr, log, dialogs = run_client(wine, exe, engine, folder, STEPS, seconds=240, while_running=answerer,
                                                  runtime=runtime, env={"PATH": recorder.path()})
    assert (status, stderr) == (0, ""), log.entries[-15:]
    return log, recorder.opened(wait_for=1 if runtime == CURRENT_RUNTIME else 0), answerer


@pytest.fixture(scope="module")
def current(wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    return run_on(CURRENT_RUNTIME, wine_template, display, tmp_path_factory.mktemp("current"), mirtelo_exe, stand_in_engine)


@pytest.fixture(scope="module")
def old(wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    return run_on(OLD_RUNTIME, wine_template, display, tmp_path_factory.mktemp("old"), mirtelo_exe, stand_in_engine)


def only(entries):
    assert len(entries) == 1, entries
    return entries[0]


# --- one profile, one engine ---------------------------------------------

@pytest.mark.parametrize("runtime", ["current", "old"])
def test_the_profile_is_the_engines_alone_and_older_runtimes_are_welcome(runtime, request):
    log, _, _ = request.getfixturevalue(runtime)
    asked = only(log.calls("CreateWebViewEnvironmentWithOptionsInternal"))
    assert asked["exclusive_user_data_folder_access"] is True
    assert asked["target_version"] == "99.0.1150.38"


# --- the context menu -----------------------------------------------------

def test_the_menu_keeps_nothing_that_opens_a_second_window_nor_the_inspector(current):
    log, _, _ = current
    menu = only(log.events("ContextMenuRequested", log.step(do="context_menu")))
    assert menu["heard"] == 1 and menu["handled"] is False
    assert menu["shown"] == ["back", "forward", "reload", "-", "copyLinkLocation", "-", "print"]


def test_an_old_runtime_shows_its_menu_whole(old):
    log, _, _ = old
    menu = only(log.events("ContextMenuRequested", log.step(do="context_menu")))
    assert menu["heard"] == 0 and menu["shown"] == MENU


# --- certificate errors ---------------------------------------------------

def error_page_served(log, url):
    served = [e for e in log.events("WebResourceRequested", log.step(do="certificate_error")) if e["uri"] == url]
    assert served and served[-1]["status"] == 200, served
    return log.body(served[-1]).decode("utf-8")


@pytest.mark.parametrize("runtime", ["current", "old"])
def test_a_bad_certificate_shows_the_clients_page_and_never_offers_to_go_on(runtime, request):
    log, _, _ = request.getfixturevalue(runtime)
    segment = log.step(do="certificate_error")
    assert log.events("certificate_warning", segment) == []
    assert log.events("certificate_accepted", segment) == []
    if runtime == "current":
        assert only(log.events("ServerCertificateErrorDetected", segment))["action"] == "cancel"
    page = error_page_served(log, service("/secure"))
    # The words of the Linux client for the same certificate.
    assert "A conexão não é segura." in page and "inválido" in page


# --- other programs' schemes ----------------------------------------------

def test_the_rule_for_links_decides_and_the_runtime_never_asks(current):
    log, opened, _ = current
    launches = {e["uri"]: e for e in log.events("LaunchingExternalUriScheme")}
    assert set(launches) == {MAIL, OTHER_PROGRAM, UNASKED_MAIL}
    assert all(e["cancelled"] for e in launches.values())
    assert log.events("external_scheme_dialog") == []
    assert opened == ["xdg-email " + MAIL]


def test_an_old_runtime_asks_itself_and_the_client_hands_nothing_out(old):
    log, opened, _ = old
    assert [e["uri"] for e in log.events("external_scheme_dialog")] == [MAIL, OTHER_PROGRAM, UNASKED_MAIL]
    assert opened == []


# --- screen sharing -------------------------------------------------------

def test_screen_sharing_is_asked_once_a_run_and_only_for_the_service(current):
    log, _, answerer = current
    capture = {e["name"]: e for e in log.events("ScreenCaptureStarting")}
    assert {name: e["cancelled"] for name, e in capture.items()} == {"service": False, "again": False, "elsewhere": True}
    assert [e["name"] for e in log.events("screen_picker")] == ["service", "again"]
    assert len(answerer.answered) == 1


def test_an_old_runtime_shows_its_own_picker_without_a_question(old):
    log, _, _ = old
    assert [e["name"] for e in log.events("screen_picker")] == ["service", "again", "elsewhere"]
    assert log.events("ScreenCaptureStarting") == []


# --- minimized ------------------------------------------------------------

def visibility_and_level(log, name):
    segment = log.step(do="show", name=name)
    return ([e["value"] for e in log.calls("put_IsVisible", segment)],
            [e["level"] for e in log.calls("put_MemoryUsageTargetLevel", segment)])


def test_minimized_the_view_is_hidden_and_low_on_memory_and_restored_back(current):
    log, _, _ = current
    visible, level = visibility_and_level(log, "minimize")
    assert visible[-1] is False and level[-1] == "low"
    visible, level = visibility_and_level(log, "restore")
    assert visible[-1] is True and level[-1] == "normal"
    assert log.calls("TrySuspend") == []


def test_an_old_runtime_is_only_hidden(old):
    log, _, _ = old
    assert visibility_and_level(log, "minimize") == ([False], [])
    assert visibility_and_level(log, "restore")[0][-1] is True


# --- notifications --------------------------------------------------------

def notify_calls(log, name):
    return [e for e in log.calls("Shell_NotifyIconW", log.step(do="notification", name=name))]


def test_a_notification_is_the_clients_and_its_click_brings_the_window_forward(current):
    log, _, _ = current
    segment = log.step(do="notification", name="mail")
    assert only(log.events("NotificationReceived", segment))["handled"] is True
    added, _, shown = notify_calls(log, "mail")[:3]
    assert added["message"] == "add" and added["icon"] and added["tip"] == setting("MIRTELO_PRODUCT_NAME")
    assert (shown["message"], shown["title"], shown["body"]) == ("modify", "Nova mensagem", "Ana: Olá!")
    assert shown["balloon_icon"] and shown["user_icon"] and shown["done"]
    assert [e["name"] for e in log.calls("Notification.ReportShown", segment)] == ["mail"]
    before = only(log.events("window_state", log.step(do="window_state", name="before the click")))
    assert before["minimized"] is True

    clicked = log.step(do="click_notification")
    assert only(log.events("notification_clicked", clicked))["sent"] is True
    assert [e["name"] for e in log.calls("Notification.ReportClicked", clicked)] == ["mail"]
    assert [e["message"] for e in log.calls("Shell_NotifyIconW", clicked)] == ["delete"]
    after = only(log.events("window_state", log.step(do="window_state", name="after the click")))
    assert (after["minimized"], after["visible"], after["foreground"]) == (False, True, True)


def test_the_pages_close_takes_the_notification_back(current):
    log, _, _ = current
    assert [e["name"] for e in log.calls("Notification.ReportShown", log.step(do="notification", name="withdrawn"))] == ["withdrawn"]
    closed = log.step(do="close_notification")
    assert [e["message"] for e in log.calls("Shell_NotifyIconW", closed)] == ["delete"]
    assert log.calls("Notification.ReportClosed", closed) == []


def test_a_notification_asks_for_attention_only_while_the_window_is_elsewhere(current):
    log, _, _ = current
    flashes = {name: log.calls("FlashWindowEx", log.step(do="notification", name=name))
               for name in ("mail", "withdrawn", "while away")}
    assert flashes["withdrawn"] == []
    # Down in the taskbar, or behind another program's window.
    assert only(flashes["mail"])["minimized"] is True
    assert only(flashes["while away"])["foreground"] is False
    for name in ("mail", "while away"):
        flash = only(flashes[name])
        assert flash["window_is_client"] and flash["flags"] == FLASHW_TRAY | FLASHW_TIMERNOFG


def test_without_a_notification_area_the_runtime_shows_its_own(current):
    log, _, _ = current
    segment = log.step(do="notification", name="no area")
    assert only(log.events("NotificationReceived", segment))["handled"] is False
    assert [e["name"] for e in log.events("runtime_notification", segment)] == ["no area"]
    assert log.calls("Notification.ReportShown", segment) == []


def test_an_old_runtime_shows_every_notification_itself(old):
    log, _, _ = old
    assert [e["name"] for e in log.events("runtime_notification")] == ["mail", "withdrawn", "while away", "no area"]
    assert log.calls("Shell_NotifyIconW") == [] and log.calls("FlashWindowEx") == []
    assert only(log.events("notification_clicked"))["sent"] is False


# --- the unread count on the taskbar ----------------------------------------

@pytest.mark.parametrize("runtime", ["current", "old"])
def test_the_taskbar_button_shows_the_pages_unread_count(runtime, request):
    log, _, _ = request.getfixturevalue(runtime)

    def overlays(**step):
        return [(e["icon"], e["description"]) for e in log.calls("Taskbar.SetOverlayIcon", log.step(**step))]

    assert overlays(do="taskbar_button") == [(False, None)]
    assert overlays(do="title", name="three") == [(True, "3 não lidas")]
    assert overlays(do="title", name="none") == [(False, None)]
    assert overlays(do="title", name="many") == [(True, "99+ não lidas")]
    # A new page without a count takes it away.
    assert overlays(do="navigate", name="next page") == [(False, None)]
    assert all(e["window_is_client"] for e in log.calls("Taskbar.SetOverlayIcon"))
    sized = [e["size"] for e in log.calls("Taskbar.SetOverlayIcon") if e["icon"]]
    assert sized and all(w == h >= 16 for w, h in sized)
