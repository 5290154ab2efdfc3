"""Page calls on Windows under Wine: the stand-in engine delivers web
messages, each with the source address and frame the engine would report,
to the unchanged Mirtelo.exe, and writes down the replies the client posts
back and the state of the real Win32 window after each message."""

import json
import re

import pytest
from PIL import Image

from conftest import APP, SOURCE_DIR, prepared_wine, run_client, setting

SW_MAXIMIZE = 3
ICON = SOURCE_DIR / "icons" / "32x32.png"
WRONG_KEY = "0" * 32


RELAY_CALL = 41


def message(module, operation, args=None, key="@KEY@", page="@PAGE@", call_id=7):
    """The relay's envelope around one call, as the page's relay posts it,
    with the relay's own number for it."""
    call = {"key": key, "id": call_id, "operation": operation}
    if key is None:
        del call["key"]
    if module is not None:
        call["module"] = module
    if args is not None:
        call["args"] = args
    return '{"page":%s,"call":%d,"message":%s}' % (page, RELAY_CALL, json.dumps(json.dumps(call)))


def not_allowed(name):
    return name + " not allowed"


LOCAL = APP + "/"
SERVICE = "https://" + setting("MIRTELO_SERVICE_HOST") + "/app"
FOREIGN = "https://evil.example/"

# (name, source, envelope, expected result or None, expected error or None)
CALLS = [
    ("local", LOCAL, message("app", "version"), setting("MIRTELO_VERSION"), None),
    ("local-title", LOCAL, message("window", "title", {"label": "main"}), setting("MIRTELO_PRODUCT_NAME"), None),
    ("local-windows", LOCAL, message("window", "get_all_windows"), ["main"], None),
    ("local-webviews", LOCAL, message("webview", "get_all_webviews"), [{"label": "main", "window_label": "main"}], None),
    ("local-path", LOCAL, message("path", "join", {"paths": ["a", "b/../c"]}), "a/c", None),
    # The stand-in engine's version, as the vendor's loader read it.
    ("local-shell-version", LOCAL, message("app", "shell_version"), "120.0.2210.91", None),
    # Windows folders, with "/" between their parts.
    ("local-directory", LOCAL, message("path", "resolve_directory", {"directory": "appLocalData", "path": "a/./b"}),
     re.compile(r"C:/users/[^/]+/AppData/Local/" + re.escape(setting("MIRTELO_APP_IDENTIFIER")) + "/a/b"), None),
    ("local-directory-escape", LOCAL, message("path", "resolve_directory", {"directory": "home", "path": "../x"}), None,
     'path.resolve_directory: argument "path" leaves the directory'),
    # Decoded by the system's imaging component; the first resource of the
    # page has the id 1.
    ("local-image", LOCAL, message("image", "from_bytes", {"bytes": list(ICON.read_bytes())}), 1, None),
    ("local-image-size", LOCAL, message("image", "size", {"rid": 1}), {"width": 32, "height": 32}, None),
    ("local-image-rgba", LOCAL, message("image", "rgba", {"rid": 1}), "ICON_RGBA", None),
    ("local-image-broken", LOCAL, message("image", "from_bytes", {"bytes": [137, 80, 78, 71]}), None,
     "image.from_bytes: the image is in no format the system can decode"),
    ("service", SERVICE, message("app", "version"), None, not_allowed("app.version")),
    ("foreign", FOREIGN, message("app", "version"), None, not_allowed("app.version")),
    ("foreign-maximize", FOREIGN, message("window", "internal_toggle_maximize", {"label": "main"}), None,
     not_allowed("window.internal_toggle_maximize")),
    ("forged-key", LOCAL, message("app", "version", key=WRONG_KEY), None, "page call refused: message carries a wrong key"),
    ("no-key", LOCAL, message("app", "version", key=None), None, "page call refused: message carries no key"),
    # The first document's token, long after it was replaced.
    ("stale-token", LOCAL, message("app", "version", page="1"), None, not_allowed("app.version")),
    ("malformed", LOCAL, '{"page":@PAGE@,"call":41,"message":"{\\"key\\": "}', None, "page call refused: message is not JSON"),
    ("no-envelope", LOCAL, json.dumps({"key": "@KEY@", "id": 1, "module": "app", "operation": "version"}), None,
     "page call refused: message is not from the relay"),
    ("2-mib", LOCAL, message("app", "version", {"pad": "@PAD@"}), None, "page call refused: message is larger than 1 MiB"),
    ("unknown-module", LOCAL, message("nosuch", "version"), None, not_allowed("nosuch.version")),
    ("unknown-operation", LOCAL, message("app", "nosuch"), None, not_allowed("app.nosuch")),
    ("no-module", LOCAL, message(None, "greet"), None, "greet not handled: the application has no operations of its own"),
    ("menu", LOCAL, message("menu", "new"), None, "menu.new is not supported on this platform"),
]


def steps():
    listed = [{"do": "navigate", "url": LOCAL + "index.html"}]
    for name, source, envelope, _, _ in CALLS:
        step = {"do": "message", "name": name, "source": source, "json": envelope}
        if name == "2-mib":
            step["pad"] = 2 * 1024 * 1024
        listed.append(step)
    listed += [
        {"do": "frame_message", "name": "frame", "source": LOCAL, "json": message("app", "version")},
        {"do": "message", "name": "maximized", "source": LOCAL, "json": message("window", "is_maximized", {"label": "main"})},
        {"do": "message", "name": "toggle", "source": LOCAL,
         "json": message("window", "internal_toggle_maximize", {"label": "main"})},
        {"do": "message", "name": "restored", "source": LOCAL, "json": message("window", "is_maximized", {"label": "main"})},
        {"do": "message", "name": "size", "source": LOCAL, "json": message("window", "inner_size", {"label": "main"})},
        {"do": "message", "name": "listen", "source": LOCAL,
         "json": message("event", "listen", {"event": "ping", "handler": 5}, call_id=8)},
        {"do": "message", "name": "emit", "source": LOCAL,
         "json": message("event", "emit", {"event": "ping", "payload": {"n": 1}}, call_id=9)},
    ]
    return listed


@pytest.fixture(scope="module")
def calls(wine_template, display, tmp_path_factory, mirtelo_exe, stand_in_engine):
    folder = tmp_path_factory.mktemp("page-calls")
    with prepared_wine(wine_template, display, folder) as wine:
        status, stderr, log, _ = run_client(wine, mirtelo_exe, stand_in_engine, folder, steps(), seconds=240)
    assert (status, stderr) == (0, ""), log.entries[-10:]
    return log


def replies(log, name):
    """The replies the client posted for one message, decoded."""
    posted = log.calls("PostWebMessageAsJson", log.step(name=name))
    return [json.loads(json.loads(entry["json"])["reply"]) for entry in posted]


def window_after(log, name):
    return log.events("window", log.step(name=name))[0]


@pytest.mark.parametrize("name, expected, error", [(c[0], c[3], c[4]) for c in CALLS], ids=[c[0] for c in CALLS])
def test_each_message_is_answered_as_on_linux(calls, name, expected, error):
    answered = replies(calls, name)
    assert len(answered) == 1
    reply = answered[0]
    if expected == "ICON_RGBA":
        with Image.open(ICON) as icon:
            expected = list(icon.convert("RGBA").tobytes())
    if isinstance(expected, re.Pattern):
        assert reply["ok"] is True and expected.fullmatch(reply["result"]), reply
    elif error is None:
        assert reply == {"id": 7, "ok": True, "result": expected}
    else:
        assert reply["ok"] is False and reply["error"] == error
    # None of them changes the window.
    assert window_after(calls, name)["maximized"] is True
    assert window_after(calls, name)["title"] == setting("MIRTELO_PRODUCT_NAME")


def test_replies_name_the_callers_document_and_the_relays_call(calls):
    documents = [e["document"] for e in calls.events("committed")]
    assert documents[-1] == 2

    def posted(name):
        entry = json.loads(calls.calls("PostWebMessageAsJson", calls.step(name=name))[0]["json"])
        return entry["page"], entry["call"]

    assert posted("local") == (2, RELAY_CALL)
    # The replaced document's call is answered to it, so the page shown now
    # drops the reply rather than settling a call of its own with it.
    assert posted("stale-token") == (1, RELAY_CALL)
    # Not the relay's: nothing to settle.
    assert posted("no-envelope") == (2, None)


def test_a_frame_is_never_heard(calls):
    segment = calls.step(name="frame")
    assert [e["handlers"] for e in calls.events("WebMessageReceived", segment)] == [0]
    assert calls.calls("PostWebMessageAsJson", segment) == []


def test_window_operations_on_the_real_window(calls):
    assert replies(calls, "maximized")[0]["result"] is True
    assert window_after(calls, "toggle")["maximized"] is False
    assert replies(calls, "toggle")[0] == {"id": 7, "ok": True, "result": None}
    assert replies(calls, "restored")[0]["result"] is False
    width, height = window_after(calls, "size")["client"]
    assert replies(calls, "size")[0]["result"] == {"width": width, "height": height}


def test_scripts_are_in_place_before_the_first_document(calls):
    added = calls.calls("AddScriptToExecuteOnDocumentCreated")
    first_navigation = calls.first(lambda entry: entry.get("call") == "Navigate")
    assert len(added) == 2 and all(calls.entries.index(entry) < first_navigation for entry in added)
    assert added[0]["script"].startswith("if (window.top === window) ")
    assert "__MIRTELO_INTERNALS__" in added[0]["script"] and "const KEY = " not in added[0]["script"]
    assert "chrome.webview" in added[1]["script"]
    # Each committed document is given its token.
    tokens = [e["script"] for e in calls.calls("ExecuteScript") if "__mirteloRelay" in e["script"]]
    assert [t.split(".page(")[1].split(")")[0] for t in tokens] == ["1", "2"]


def test_events_reach_the_listening_page(calls):
    assert replies(calls, "listen")[0]["ok"] is True
    posted = [json.loads(entry["json"]) for entry in calls.calls("PostWebMessageAsJson", calls.step(name="emit"))]
    events = [entry for entry in posted if entry["kind"] == "event"]
    assert len(events) == 1
    assert (events[0]["page"], events[0]["handler"]) == (2, 5)
    assert (events[0]["event"]["event"], events[0]["event"]["payload"]) == ("ping", {"n": 1})
    assert [json.loads(entry["reply"])["ok"] for entry in posted if entry["kind"] == "reply"] == [True]
