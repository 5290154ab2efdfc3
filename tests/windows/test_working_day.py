"""A working day on Windows, end to end under Wine: closing asks the page,
the user's clicks on other sites reach the desktop's browser, a page that
keeps crashing ends on the error page, and certificate and empty server
errors get their own words. The unchanged Mirtelo.exe and the vendor's
loader drive the stand-in engine (tests/windows/engine), which plays the
engine's side; the user's answers are keys sent to the real windows."""

import os
import re
import subprocess
import time

import pytest

from conftest import APP, CONTEXT_DOCUMENT, prepared_wine, run_client, setting, x_windows_named

PROCESS_FAILED_RENDER_EXITED = 1
PROCESS_FAILED_UNRESPONSIVE = 2
REASON_TERMINATED = 2
REASON_OUT_OF_MEMORY = 5
STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT = 1
STATUS_CERTIFICATE_EXPIRED = 2
STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS = 3
STATUS_CERTIFICATE_REVOKED = 4
STATUS_CERTIFICATE_IS_INVALID = 5

CLOSING = APP + "/closing"


def service(path=""):
    return "https://" + setting("MIRTELO_SERVICE_HOST") + path


def login():
    return setting("MIRTELO_LOGIN_ENTRY_URL")


class Answerer:
    """Answers the client's questions (message boxes titled like its
    window, and far smaller) with the given keys, one question each, in
    order. The keys go through the display server's input to the box, once
    focused: sent to its window directly, Wine left the Return behind, and
    it answered the next question the moment that box opened."""

    def __init__(self, display, keys):
        self.display = display
        self.keys = list(keys)
        self.answered = []

    def x(self, *args):
        return subprocess.run(["timeout", "10", "xdotool", *args], env={"DISPLAY": self.display},
                              capture_output=True, text=True).stdout

    def is_question(self, window):
        size = re.search(r"Geometry: (\d+)x(\d+)", self.x("getwindowgeometry", window))
        return bool(size) and int(size.group(1)) < 800

    def __call__(self):
        for window in x_windows_named(self.display, setting("MIRTELO_PRODUCT_NAME")):
            if not self.keys or window in self.answered or not self.is_question(window):
                continue
            self.answered.append(window)
            self.x("windowfocus", "--sync", window)
            self.x("key", *self.keys.pop(0).split())


def run(wine_template, display, folder, exe, engine, steps, answers=(), env=None, registry=()):
    """Runs the client through steps, with the prefix's registry given the
    (key, name, value) texts first; returns its exit status and standard
    error, the engine's log and how many questions were answered."""
    answerer = Answerer(display, answers)
    with prepared_wine(wine_template, display, folder) as wine:
        for key, name, value in registry:
            wine.set_registry(key, name, value)
        wine.env.update(env or {})
        status, stderr, log, _ = run_client(wine, exe, engine, folder, steps, seconds=180, while_running=answerer)
    return status, stderr, log, len(answerer.answered)


# --- closing asks the page ------------------------------------------------

# The user's answers to the page's question: the default button ("No",
# stay) takes Return; "Yes" (leave) is one Tab away.
STAY = "Return"
LEAVE = "Tab Return"

# Each case: what the page does when it is asked, the questions the user
# answers, and what the engine must have seen. The script always ends with
# one more close, which a page without a handler lets through at once.
CLOSE_CASES = {
    "no handler: closes at once": dict(
        steps=[], answers=[]),
    "the page asks and the user leaves": dict(
        steps=[{"do": "beforeunload", "page": "ask", "pause": 3000}],
        answers=[LEAVE]),
    "the page asks and the user stays": dict(
        steps=[{"do": "beforeunload", "page": "ask", "pause": 3000},
               # Long past the bound, while and after the user answers.
               {"do": "close", "name": "asked", "pause": 9000},
               {"do": "message", "name": "after staying", "source": APP + "/", "json": "{}"}],
        # The page still has its handler: the next close asks again.
        answers=[STAY, LEAVE]),
    "a stuck page: closes after the bound": dict(
        steps=[{"do": "beforeunload", "page": "hang"}], answers=[]),
    "an unresponsive page is not asked": dict(
        steps=[{"do": "beforeunload", "page": "ask"},
               {"do": "process_failed", "kind": PROCESS_FAILED_UNRESPONSIVE, "pause": 2000}],
        answers=[]),
}


@pytest.mark.parametrize("case", CLOSE_CASES)
def test_closing_asks_the_page(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine, case):
    chosen = CLOSE_CASES[case]
    status, stderr, log, answered = run(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine,
                                        chosen["steps"], chosen["answers"])
    assert (status, stderr) == (0, ""), log.entries[-12:]
    assert answered == len(chosen["answers"])
    asks = [e for e in log.calls("Navigate") if e["uri"] == CLOSING]
    dialogs = log.events("ScriptDialogOpening")
    answers = [e["answer"] for e in log.events("beforeunload") if "answer" in e]
    # The engine's own question would wait for an answer nobody gives here;
    # the client always takes the question over while it asks.
    assert [e for e in log.events("beforeunload") if e.get("dialog") == "engine"] == []
    # Nothing of the page is ever replaced while it is asked.
    assert [e for e in log.events("committed") if e["uri"] == CLOSING] == []

    if case == "no handler: closes at once":
        assert len(asks) == 1 and dialogs == []
        starts = [e for e in log.events("NavigationStarting") if e["uri"] == CLOSING]
        assert [e["cancelled"] for e in starts] == [True]
    elif case == "the page asks and the user leaves":
        assert len(asks) == 1
        assert [(e["deferred"], e["handlers"]) for e in dialogs] == [(True, 1)]
        assert answers == ["leave"]
        assert log.calls("ScriptDialog.Accept")
        assert [e["value"] for e in log.calls("put_AreDefaultScriptDialogsEnabled")][-1] is False
    elif case == "the page asks and the user stays":
        asked = log.step(do="close", name="asked")
        assert [e["answer"] for e in log.events("beforeunload", asked) if "answer" in e] == ["stay"]
        assert log.calls("ScriptDialog.Accept", asked) == []
        # The engine's dialogs are back for the page that stays.
        assert [e["value"] for e in log.calls("put_AreDefaultScriptDialogsEnabled", asked)] == [False, True]
        after = log.events("window", log.step(do="message", name="after staying"))
        assert after and after[0]["visible"] is True
        # The page went on as it was: no navigation, no reload.
        assert [e["uri"] for e in log.calls("Navigate", asked)] == [CLOSING]
        assert log.calls("Reload", asked) == []
        # The next close asks the same page again, and leaving closes.
        assert answers == ["stay", "leave"] and len(asks) == 2
    elif case == "a stuck page: closes after the bound":
        assert len(asks) == 1 and dialogs == []
        assert [e["page"] for e in log.events("beforeunload")] == ["stuck"]
    elif case == "an unresponsive page is not asked":
        assert asks == [] and dialogs == []


# --- links to other sites -------------------------------------------------

ELSEWHERE = "https://elsewhere.example/doc?a=1&b=two#part"
POPUP = "http://elsewhere.example/popup"
SCRIPTED = "https://elsewhere.example/by-script"
FORM = "https://elsewhere.example/form"
REDIRECT_FROM = service("/go")
REDIRECT_TO = "https://elsewhere.example/landing"
OTHER_SCHEMES = ["ftp://elsewhere.example/file", "file:///C:/windows/win.ini"]
# An address to write to goes to the desktop's mail program.
MAIL = "mailto:someone@elsewhere.example"
# Addresses with bytes outside the URL character set: no engine serializes
# one, and ShellExecuteW would hand the quote, the space or the tab to the
# browser's command line. The stand-in plays them as clicks all the same.
NOT_URL_TEXT = ['https://elsewhere.example/a" --new-window "b', "https://elsewhere.example/a b",
                "https://elsewhere.example/a\tb"]

LINK_STEPS = [
    {"do": "navigate", "url": service("/inbox")},
    {"do": "navigate", "url": ELSEWHERE, "user": True},
    {"do": "new_window", "url": POPUP, "user": True},
    {"do": "navigate", "url": service("/help"), "user": True},
    {"do": "navigate", "url": SCRIPTED},
    {"do": "new_window", "url": SCRIPTED + "/popup"},
    {"do": "navigate", "url": FORM, "user": True, "form": True},
    {"do": "redirect", "url": REDIRECT_FROM, "to": REDIRECT_TO, "user": True},
    *({"do": "navigate", "url": url, "user": True} for url in OTHER_SCHEMES),
    {"do": "navigate", "url": MAIL, "user": True},
    *({"do": "navigate", "url": url, "user": True} for url in NOT_URL_TEXT),
    # Room for the desktop's handler to start before the client ends.
    {"do": "look", "name": "end", "pause": 4000},
]


@pytest.fixture(scope="module")
def links(wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    folder = tmp_path_factory.mktemp("links")
    # What the desktop's handler for http and https receives: Wine's
    # winebrowser runs the first xdg-open on PATH.
    bin_folder = folder / "bin"
    bin_folder.mkdir()
    record = folder / "opened.txt"
    recorder = bin_folder / "xdg-open"
    recorder.write_text(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{record}'; done\n")
    recorder.chmod(0o755)
    # And what winebrowser hands the mail program, which it names itself.
    mail_record = folder / "mailed.txt"
    mailer = bin_folder / "mailer"
    mailer.write_text(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{mail_record}'; done\n")
    mailer.chmod(0o755)
    path = f"{bin_folder}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    status, stderr, log, _ = run(wine_template, display, folder, mirtelo_exe, stand_in_engine, LINK_STEPS,
                                 env={"PATH": path}, registry=[(r"HKCU\Software\Wine\WineBrowser", "Mailers", str(mailer))])
    assert (status, stderr) == (0, ""), log.entries[-12:]
    # The handler runs beside the client and may end after it.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (len(opened(record)) < 2 or not opened(mail_record)):
        time.sleep(0.5)
    time.sleep(2)
    return log, opened(record), opened(mail_record)


def opened(record):
    return record.read_text().splitlines() if record.exists() else []


def test_clicked_links_to_other_sites_reach_the_desktops_browser_and_nothing_else_does(links):
    _, handed_out, mailed = links
    assert handed_out == [ELSEWHERE, POPUP]
    assert mailed == [MAIL]


def test_the_window_stays_where_it_was(links):
    log, _, _ = links
    for step in (dict(do="navigate", url=ELSEWHERE), dict(do="new_window", url=POPUP), dict(do="navigate", url=MAIL)):
        segment = log.step(**step)
        assert log.calls("Navigate", segment) == []
        assert log.events("committed", segment) == []
    starts = log.events("NavigationStarting", log.step(do="navigate", url=ELSEWHERE))
    assert [(e["uri"], e["cancelled"]) for e in starts] == [(ELSEWHERE, True)]
    popup = log.events("NewWindowRequested", log.step(do="new_window", url=POPUP))
    assert [(e["handled"], e["second_view"]) for e in popup] == [(True, False)]


@pytest.mark.parametrize("step, refused", [
    (dict(do="navigate", url=SCRIPTED), SCRIPTED),
    (dict(do="navigate", url=FORM), FORM),
    (dict(do="redirect", url=REDIRECT_FROM), REDIRECT_TO),
], ids=["script", "form", "redirect"])
def test_everything_else_stays_with_the_guard(links, step, refused):
    log, _, _ = links
    segment = log.step(**step)
    cancelled = [e["uri"] for e in log.events("NavigationStarting", segment) if e["cancelled"]]
    assert cancelled == [refused]
    assert [e["uri"] for e in log.calls("Navigate", segment)] == [login()]


@pytest.mark.parametrize("url", [*OTHER_SCHEMES, *NOT_URL_TEXT], ids=[*OTHER_SCHEMES, "quote", "space", "tab"])
def test_a_clicked_link_that_neither_the_browser_nor_the_window_takes_leaves_the_page_as_it_was(links, url):
    # The guard would only have put the login page where the user's page was.
    log, _, _ = links
    segment = log.step(do="navigate", url=url)
    cancelled = [e["uri"] for e in log.events("NavigationStarting", segment) if e["cancelled"]]
    assert cancelled == [url]
    assert log.calls("Navigate", segment) == []
    assert log.events("committed", segment) == []


def test_clicks_inside_the_service_and_script_popups_are_as_before(links):
    log, _, _ = links
    inside = log.step(do="navigate", url=service("/help"))
    assert [e["uri"] for e in log.events("committed", inside)] == [service("/help")]
    dropped = log.step(do="new_window", url=SCRIPTED + "/popup")
    assert log.calls("Navigate", dropped) == []
    assert [(e["handled"], e["second_view"]) for e in log.events("NewWindowRequested", dropped)] == [(True, False)]


# --- a page that keeps crashing -------------------------------------------

PAGE = service("/inbox")


def exited(name, reason=0, pause=250):
    return {"do": "process_failed", "kind": PROCESS_FAILED_RENDER_EXITED, "reason": reason, "name": name,
            "pause": pause}


CRASH_STEPS = [
    {"do": "navigate", "url": PAGE},
    # The client reloads a stuck page when the user agrees; the end of its
    # process that follows is the client's own.
    {"do": "process_failed", "kind": PROCESS_FAILED_UNRESPONSIVE, "pause": 6000},
    exited("asked for", REASON_TERMINATED),
    exited("first"),
    exited("again", REASON_OUT_OF_MEMORY),
    # "Tentar novamente" loads the address again, from the network.
    {"do": "navigate", "url": PAGE, "name": "retry"},
]


@pytest.fixture(scope="module")
def crashes(wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    folder = tmp_path_factory.mktemp("crashes")
    # The stuck page's question: Return takes "Yes", reload.
    status, stderr, log, answered = run(wine_template, display, folder, mirtelo_exe, stand_in_engine, CRASH_STEPS,
                                        answers=["Return"])
    assert (status, stderr) == (0, ""), log.entries[-12:]
    assert answered == 1
    return log


def test_a_crash_reloads_the_page_once(crashes):
    log = crashes
    assert [e["uri"] for e in log.calls("Reload", log.step(kind=PROCESS_FAILED_UNRESPONSIVE))] == [PAGE]
    for name in ("asked for", "first"):
        segment = log.step(do="process_failed", name=name)
        assert [e["uri"] for e in log.calls("Reload", segment)] == [PAGE], name
        assert log.calls("Navigate", segment) == [], name


def test_a_second_crash_within_30_s_shows_the_error_page_under_the_address(crashes):
    log = crashes
    segment = log.step(do="process_failed", name="again")
    assert log.calls("Reload", segment) == []
    assert [e["uri"] for e in log.calls("Navigate", segment)] == [PAGE]
    answer = [e for e in log.events("WebResourceRequested", segment) if e["uri"] == PAGE][0]
    assert (answer["context"], answer["status"]) == (CONTEXT_DOCUMENT, 200)
    page = log.body(answer).decode("utf-8")
    assert "A página parou de funcionar." in page and "Tentar novamente" in page
    assert "memória esgotada" in page
    assert [e["uri"] for e in log.events("committed", segment)] == [PAGE]
    retry = log.step(do="navigate", name="retry")
    assert log.events("WebResourceRequested", retry) == []
    assert [e["uri"] for e in log.events("committed", retry)] == [PAGE]


# --- error texts ----------------------------------------------------------

CERTIFICATES = [
    (STATUS_CERTIFICATE_EXPIRED, "Certificado: expirado"),
    (STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT, "Certificado: emitido para outro endereço"),
    (STATUS_CERTIFICATE_REVOKED, "Certificado: revogado"),
    (STATUS_CERTIFICATE_IS_INVALID, "Certificado: inválido"),
]
EMPTY = [(service("/empty"), 502, ""), (service("/blank"), 500, " \r\n ")]
MADE_BY_THE_SERVICE = service("/maintenance")

ERROR_STEPS = [
    *({"do": "fail", "url": service(f"/cert/{status}"), "status": status} for status, _ in CERTIFICATES),
    {"do": "fail", "url": service("/client-cert"), "status": STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS},
    *({"do": "navigate", "url": url, "http_status": status, "body": body} for url, status, body in EMPTY),
    {"do": "navigate", "url": MADE_BY_THE_SERVICE, "http_status": 503, "body": "<h1>Em manutenção</h1>"},
]


@pytest.fixture(scope="module")
def errors(wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    folder = tmp_path_factory.mktemp("errors")
    status, stderr, log, _ = run(wine_template, display, folder, mirtelo_exe, stand_in_engine, ERROR_STEPS)
    assert (status, stderr) == (0, ""), log.entries[-12:]
    return log


def error_page(log, url):
    """The page the client answered the engine with for url, after it sent
    the view there again."""
    segment = log.step(url=url)
    assert [e["uri"] for e in log.calls("Navigate", segment)] == [url]
    answers = [e for e in log.events("WebResourceRequested", segment) if e["uri"] == url]
    assert [(e["context"], e["status"]) for e in answers] == [(CONTEXT_DOCUMENT, 200)]
    assert [e["uri"] for e in log.events("committed", segment)][-1] == url
    return log.body(answers[0]).decode("utf-8")


@pytest.mark.parametrize("status, detail", CERTIFICATES)
def test_an_untrusted_certificate_says_so_with_a_retry_only(errors, status, detail):
    page = error_page(errors, service(f"/cert/{status}"))
    assert "A conexão não é segura." in page and detail in page
    assert page.count("<button") == 1 and "Tentar novamente" in page
    assert "<a " not in page


def test_a_rejected_client_certificate_is_a_failed_connection(errors):
    page = error_page(errors, service("/client-cert"))
    assert "Não foi possível abrir a página." in page


@pytest.mark.parametrize("url, status, body", EMPTY)
def test_an_error_status_with_an_empty_body_gets_the_clients_words(errors, url, status, body):
    page = error_page(errors, url)
    assert "O serviço não respondeu como esperado." in page and f"HTTP {status}" in page


def test_the_services_own_error_page_is_shown_as_made(errors):
    segment = errors.step(url=MADE_BY_THE_SERVICE)
    assert [e["status"] for e in errors.events("WebResourceResponseReceived", segment)] == [503]
    assert errors.calls("ResponseView.GetContent", segment), "the body was never read"
    assert errors.calls("Navigate", segment) == []
    assert [e["uri"] for e in errors.events("committed", segment)] == [MADE_BY_THE_SERVICE]
