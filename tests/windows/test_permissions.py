"""The web platform's permissions on Windows: the stand-in engine raises
PermissionRequested for each kind, from the service's pages and from
another origin, and records the state the client left when the engine
would go on. The client asks the user in a task dialog over its window;
the test answers it through the display server's input."""

import pytest

from conftest import prepared_wine, run_client, setting, x_windows_named
from test_working_day import Answerer

MICROPHONE, CAMERA, GEOLOCATION, NOTIFICATIONS, OTHER_SENSORS, CLIPBOARD_READ = 1, 2, 3, 4, 5, 6
UNKNOWN = 0
# Kinds that runtimes newer than the client's SDK send: several automatic
# downloads, and one the client knows nothing of.
AUTOMATIC_DOWNLOADS, LATER_KIND = 7, 12
EVERY_KIND = [UNKNOWN, MICROPHONE, CAMERA, GEOLOCATION, NOTIFICATIONS, OTHER_SENSORS, CLIPBOARD_READ,
              AUTOMATIC_DOWNLOADS, LATER_KIND]

# The state the engine finds: DEFAULT would be its own prompt.
DEFAULT, ALLOW, DENY = 0, 1, 2

# The question's default button is "Não permitir" (Return); "Permitir" is
# one Tab away. Closing the question is Alt+F4.
REFUSE = "Return"
ALLOW_KEYS = "Tab Return"
CLOSE = "alt+F4"


def service(path="/", host=None):
    return "https://" + (host or setting("MIRTELO_SERVICE_HOST")) + path


def ask(name, kind, uri, **extra):
    return {"do": "permission", "name": name, "kind": kind, "uri": uri, "pause": 500, **extra}


def states(log):
    """Each request's name and the state the engine took."""
    found = {}
    for entry in log.events("PermissionRequested"):
        assert not entry.get("unheard"), f"{entry['name']} was left to the engine"
        found[entry["name"]] = entry["state"]
    return found


class LaterAnswerer(Answerer):
    """Answers only once the engine has played the step named `after`, and
    notes how many questions were on screen together."""

    def __init__(self, display, keys, log, after):
        super().__init__(display, keys)
        self.log = log
        self.after = after
        self.most_at_once = 0

    def __call__(self):
        questions = [w for w in x_windows_named(self.display, setting("MIRTELO_PRODUCT_NAME")) if self.is_question(w)]
        self.most_at_once = max(self.most_at_once, len(questions))
        if self.after is None or (self.log.is_file() and self.after in self.log.read_text(encoding="utf-8")):
            super().__call__()


@pytest.fixture
def client(wine_template, display, tmp_path, mirtelo_exe, stand_in_engine):
    def start(steps, answers, after=None):
        answerer = LaterAnswerer(display, answers, tmp_path / "engine.jsonl", after)
        with prepared_wine(wine_template, display, tmp_path) as wine:
            status, stderr, log, _ = run_client(wine, mirtelo_exe, stand_in_engine, tmp_path, steps, seconds=180,
                                                while_running=answerer)
        return status, stderr, log, answerer
    return start


def test_every_kind_from_another_origin_and_the_unasked_kinds_are_settled_without_a_question(client):
    steps = []
    expected = {}
    for kind in EVERY_KIND:
        for origin in ("https://example.org/", "http://127.0.0.1:8080/", service(host="mail." + setting("MIRTELO_SERVICE_HOST")),
                       "http://" + setting("MIRTELO_SERVICE_HOST") + "/"):
            name = f"other {kind} {origin}"
            steps.append(ask(name, kind, origin))
            expected[name] = DENY
    for kind, state in ((NOTIFICATIONS, ALLOW), (CLIPBOARD_READ, DENY), (OTHER_SENSORS, DENY), (UNKNOWN, DENY),
                        (AUTOMATIC_DOWNLOADS, DENY), (LATER_KIND, DENY)):
        for uri in (service("/inbox"), service("/inbox", host="www." + setting("MIRTELO_SERVICE_HOST"))):
            name = f"service {kind} {uri}"
            steps.append(ask(name, kind, uri))
            expected[name] = state
    status, stderr, log, answerer = client(steps, answers=[REFUSE])
    assert (status, stderr) == (0, "")
    assert states(log) == expected
    assert answerer.most_at_once == 0, "a question was shown for a kind nobody is asked about"


def test_asked_kinds_are_asked_once_and_the_answer_holds(client):
    steps = [
        ask("camera", CAMERA, service("/call")),
        ask("camera again", CAMERA, service("/call", host="www." + setting("MIRTELO_SERVICE_HOST"))),
        ask("microphone", MICROPHONE, service("/call")),
        ask("microphone again", MICROPHONE, service("/call")),
        ask("location", GEOLOCATION, service("/map")),
        ask("location again", GEOLOCATION, service("/map")),
        # Another origin is never asked, whatever the service was given.
        ask("camera elsewhere", CAMERA, "https://example.org/"),
    ]
    status, stderr, log, answerer = client(steps, answers=[ALLOW_KEYS, REFUSE, CLOSE])
    assert (status, stderr) == (0, "")
    assert states(log) == {
        "camera": ALLOW, "camera again": ALLOW,
        "microphone": DENY, "microphone again": DENY,
        "location": DENY, "location again": DENY,
        "camera elsewhere": DENY,
    }
    assert len(answerer.answered) == 3


def test_a_page_that_moves_on_takes_its_question_along(client):
    steps = [
        # Asked, and while the question is open the page goes.
        ask("camera", CAMERA, service("/call"), wait=False, pause=3000),
        {"do": "navigate", "url": service("/next"), "pause": 3000},
        # Nothing was answered: the next page is asked again.
        ask("camera on the next page", CAMERA, service("/next")),
    ]
    status, stderr, log, answerer = client(steps, answers=[REFUSE], after='"name":"camera on the next page"')
    assert (status, stderr) == (0, "")
    assert states(log) == {"camera": DENY, "camera on the next page": DENY}
    # The first question went with its page; only the second was answered,
    # and never beside the first.
    assert len(answerer.answered) == 1
    assert answerer.most_at_once == 1
