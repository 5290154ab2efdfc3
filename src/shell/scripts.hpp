#pragma once

// The JavaScript that the shell injects into pages, one raw string each.
// Words in @...@ are filled in by the backend before injection.
//
// How a page call travels, and why the channel key never meets page script:
//
//   page script (main world)                        relay (isolated world, top frame)
//   __MIRTELO_INTERNALS__.invoke(m, op, args)
//     "__mirtelo-call" event on the document ──▶ heard only on the top document
//                                                      appends the key, adds the page token
//                                                      handler.postMessage("<page> <call>")
//                                                             │ (native side answers)
//     Promise settles  ◀── "__mirtelo-reply" event on the document
//
// Events on the document are dispatched at once, where window messages would
// wait for a task each way. Frames of other origins cannot reach the top
// document; a window message that a frame posts is answered with a refusal.
//
// The message handler exists only in the isolated world, where no page script
// and no frame's script can run; the key lives in the relay's closure there.
// The page token is what the shell hands the relay after each committed
// load, so a message from a page that has since been replaced can be told
// apart from one of the page that is shown now.

#include "ipc.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace mirtelo::shell::scripts {

// Fills the @WORDS@ of a script. Each word is replaced in turn, so a value
// that a page has any say in goes last, where nothing it contains can be
// taken for a later word.
inline std::string fill(std::string_view script, std::initializer_list<std::pair<std::string_view, std::string_view>> words)
{
    std::string out(script);
    for (auto const& [word, value] : words) {
        for (auto at = out.find(word); at != std::string::npos; at = out.find(word, at + value.size()))
            out.replace(at, word.size(), value);
    }
    return out;
}

// Main world, top frame, document start: the page's side of the channel.
// It holds nothing secret: a page may forge replies to itself, but nothing a
// page posts can make the shell run more than the page's own calls may.
// The object is an own, non-enumerable, read-only and non-configurable
// property with an internal name; it is not an interface pages should use,
// and frames get none.
inline constexpr std::string_view PAGE_CALLS = R"js((() => {
  "use strict";
  const MARK = "__mirtelo";
  // Captured before any script of the page can replace them.
  const listen = window.addEventListener.bind(window);
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const CALL_EVENT = "__mirtelo-call";
  const REPLY_EVENT = "__mirtelo-reply";
  const pending = new Map();
  const callbacks = new Map();
  let nextCall = 1;
  let nextCallback = 1;

  // Calls and their answers travel as DOM events on this document, which
  // are dispatched at once; a window message would wait for a task of its
  // own each way. Only this document's own scripts can reach it.
  const settle = (id, data) => {
    if (data === null || typeof data !== "object") return;
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (data.ok === true) call.resolve(data.result);
    else call.reject(new Error(String(data.error)));
  };
  // A reply is "<id> <JSON>": the id is the call's own, whatever the shell
  // could read of it, and the JSON comes from the shell as it is.
  doc.addEventListener(REPLY_EVENT, (event) => {
    const text = String(event.detail);
    const space = text.indexOf(" ");
    let data = null;
    try { data = parse(text.slice(space + 1)); } catch (error) { return; }
    settle(Number(text.slice(0, space)), data);
  }, true);
  listen("message", (event) => {
    if (event.source !== window || !event.isTrusted) return;
    const data = event.data;
    if (data === null || typeof data !== "object") return;
    if (data[MARK] === "reply") {
      settle(data.id, data);
    } else if (data[MARK] === "event") {
      const callback = callbacks.get(data.handler);
      if (callback) callback(data.event);
    }
  });

  // A call names a shell module and one of its operations; a call without a
  // module asks the application itself.
  const invoke = (module, operation, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    // The names come before the arguments, where a shell that refuses the
    // call reads them without going through the arguments.
    const message = { id };
    if (module !== undefined && module !== null) message.module = module;
    message.operation = operation;
    message.args = args === undefined ? {} : args;
    pending.set(id, { resolve, reject });
    try {
      dispatch.call(doc, new Custom(CALL_EVENT, { detail: id + " " + JSON.stringify(message) }));
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });

  // Listeners are page functions that the shell names by number.
  const registerCallback = (callback) => {
    if (typeof callback !== "function") throw new TypeError("callback is not a function");
    const id = nextCallback++;
    callbacks.set(id, callback);
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };

  Object.defineProperty(window, "__MIRTELO_INTERNALS__", {
    value: Object.freeze({ invoke, registerCallback, unregisterCallback }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();)js";

// Isolated world @WORLD@, top frame, document start: the relay. Only code of
// the shell runs in this world; its globals are invisible to page script.
inline constexpr std::string_view PAGE_CALL_RELAY = R"js((() => {
  "use strict";
  const KEY = "@KEY@";
  const MARK = "__mirtelo";
  const LIMIT = @LIMIT@;
  const MAX_QUEUED = 1024;
  // Calls of this page that the shell has not answered yet: the rest wait
  // here, so a page that sends a flood of calls never has more than these
  // on their way to the window's process at once.
  const MAX_IN_FLIGHT = 8;
  let inFlight = 0;
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  // Set by the shell once it has seen this page commit; calls made before
  // then wait for it.
  let page = typeof globalThis.@PAGE_SLOT@ === "number" ? globalThis.@PAGE_SLOT@ : null;
  const queued = [];

  const answer = (target, id, ok, value) => {
    const reply = ok ? { [MARK]: "reply", id, ok: true, result: value }
                     : { [MARK]: "reply", id, ok: false, error: String(value) };
    if (target === window)
      document.dispatchEvent(new CustomEvent("__mirtelo-reply", { detail: id + " " + JSON.stringify(reply) }));
    else
      target.postMessage(reply, "*");
  };

  // The top document's own calls, as "<id> <JSON>". A frame of another
  // origin cannot reach this document; one of the same origin could call
  // through the page's own function anyway, and is judged as the page.
  document.addEventListener("__mirtelo-call", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    if (space > 0) accept(detail.slice(0, space), detail.slice(space + 1));
  }, true);

  const accept = (id, text) => {
    if (page === null && queued.length >= MAX_QUEUED)
      answer(window, id, false, "page call refused: too many calls before the page was ready");
    else if (page !== null && inFlight < MAX_IN_FLIGHT) send(id, text);
    // Held in the page's own process, which made them.
    else queued.push([id, text]);
  };
  const drain = () => {
    while (page !== null && inFlight < MAX_IN_FLIGHT && queued.length > 0) {
      const [id, text] = queued.shift();
      send(id, text);
    }
  };

  // The page's JSON object is passed on as it came, with the key added as
  // its last member: the relay neither parses nor re-encodes it, and the
  // shell reads it in full. A member that the page names "key" is followed
  // by this one, which is the one that counts; text that is not one JSON
  // object stays invalid whatever it ends with, and the shell refuses it.
  const KEY_MEMBER = ',"key":"' + KEY + '"}';
  const send = (id, text) => {
    if (text.length > LIMIT - KEY_MEMBER.length) {
      answer(window, id, false, "page call refused: message is larger than 1 MiB");
      return;
    }
    // The shell's answer is the reply's JSON as the page reads it.
    ++inFlight;
    const done = () => { --inFlight; drain(); };
    handler.postMessage(page + " " + text.slice(0, -1) + KEY_MEMBER).then((reply) => {
      done();
      if (typeof reply === "string")
        document.dispatchEvent(new CustomEvent("__mirtelo-reply", { detail: id + " " + reply }));
      else
        answer(window, id, false, "page call failed: no answer");
    }, (error) => {
      done();
      answer(window, id, false, "page call failed: " + String(error && error.message || error));
    });
  };

  window.addEventListener("message", (event) => {
    const data = event.data;
    if (data === null || typeof data !== "object" || data[MARK] !== "call") return;
    // Frames, same-origin or not, post here as their own window; only the
    // top page speaks for itself. They hear why, not nothing.
    if (event.source !== window || !event.isTrusted) {
      if (event.source && typeof event.source.postMessage === "function")
        answer(event.source, data.id, false, "page call refused: only the page shown in the window may call");
      return;
    }
    let text;
    try {
      const call = { id: data.id };
      if (data.module !== undefined) call.module = data.module;
      call.operation = data.operation;
      if (data.args !== undefined) call.args = data.args;
      text = JSON.stringify(call);
    } catch (error) {
      answer(window, data.id, false, "page call refused: message is not JSON");
      return;
    }
    accept(String(data.id), text);
  }, true);

  Object.defineProperty(globalThis, "@RELAY_SLOT@", {
    value: Object.freeze({
      page(token) {
        page = token;
        drain();
      },
      // An event for the page that the shell saw commit as `token`; a page
      // that has replaced it gets nothing.
      deliver(token, callback, event) {
        if (token !== page) return;
        window.postMessage({ [MARK]: "event", handler: callback, event }, "*");
      },
    }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();)js";

// Isolated world, evaluated when a page has committed: gives the page its
// token, whether or not the relay has started yet.
inline constexpr std::string_view PAGE_TOKEN = R"js(if (globalThis.@RELAY_SLOT@) globalThis.@RELAY_SLOT@.page(@TOKEN@);
else globalThis.@PAGE_SLOT@ = @TOKEN@;)js";

// Isolated world: one event for one listener of the page with that token.
inline constexpr std::string_view EVENT_DELIVERY = R"js(if (globalThis.@RELAY_SLOT@) globalThis.@RELAY_SLOT@.deliver(@TOKEN@, @HANDLER@, @EVENT@);)js";

// WebView2 has no isolated world: the relay runs in the page's own world,
// in the top document only, and talks to the shell through the engine's
// web-message channel, whose messages the engine labels with the address
// of the document that sent them. Nothing here is secret from the page,
// which can only speak as itself; the key and the token keep the message
// form the same as on Linux, and the token still tells the shell which
// document a late message belongs to.
//
// The page's calls arrive in the same form as on Linux ("<id> <JSON>") and
// travel on as {page, call, message}, with the key appended to the call's
// JSON; the shell posts back {kind: "reply", page, call, reply}. Web
// messages have no answer of their own, so the relay numbers what it sends
// and settles by that number: a reply names the relay's call, not whatever
// id the shell could read in the page's text.
inline constexpr std::string_view PAGE_CALLS_TOP_ONLY_PREFIX = "if (window.top === window) ";
inline constexpr std::string_view WEB_MESSAGE_RELAY_SLOT = "__mirteloRelay";
inline constexpr std::string_view WEB_MESSAGE_PAGE_SLOT = "__mirteloPage";

inline constexpr std::string_view WEB_MESSAGE_RELAY = R"js((() => {
  "use strict";
  if (window.top !== window) return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const KEY = "@KEY@";
  const MARK = "__mirtelo";
  const LIMIT = @LIMIT@;
  const MAX_QUEUED = 1024;
  // As on Linux: at most this many calls unanswered at once.
  const MAX_IN_FLIGHT = 8;
  // Captured before any script of the page can replace them.
  const post = webview.postMessage.bind(webview);
  const listenToShell = webview.addEventListener.bind(webview);
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const postToWindow = window.postMessage.bind(window);
  let page = typeof window.@PAGE_SLOT@ === "number" ? window.@PAGE_SLOT@ : null;
  const queued = [];
  // The page's id of each call the shell has not answered yet, by the
  // relay's own number.
  const waiting = new Map();
  let nextCall = 1;

  const toPage = (id, text) => dispatch.call(doc, new Custom("__mirtelo-reply", { detail: id + " " + text }));
  const answer = (target, id, ok, value) => {
    const reply = ok ? { [MARK]: "reply", id, ok: true, result: value }
                     : { [MARK]: "reply", id, ok: false, error: String(value) };
    if (target === window) toPage(id, stringify(reply));
    else target.postMessage(reply, "*");
  };

  const KEY_MEMBER = ',"key":"' + KEY + '"}';
  const send = (id, text) => {
    if (text.length > LIMIT - KEY_MEMBER.length) {
      answer(window, id, false, "page call refused: message is larger than 1 MiB");
      return;
    }
    const call = nextCall++;
    waiting.set(call, id);
    post({ page, call, message: text.slice(0, -1) + KEY_MEMBER });
  };

  const accept = (id, text) => {
    if (page === null && queued.length >= MAX_QUEUED)
      answer(window, id, false, "page call refused: too many calls before the page was ready");
    else if (page !== null && waiting.size < MAX_IN_FLIGHT) send(id, text);
    else queued.push([id, text]);
  };
  const drain = () => {
    while (page !== null && waiting.size < MAX_IN_FLIGHT && queued.length > 0) {
      const [id, text] = queued.shift();
      send(id, text);
    }
  };

  doc.addEventListener("__mirtelo-call", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    if (space > 0) accept(detail.slice(0, space), detail.slice(space + 1));
  }, true);

  window.addEventListener("message", (event) => {
    const data = event.data;
    if (data === null || typeof data !== "object" || data[MARK] !== "call") return;
    if (event.source !== window || !event.isTrusted) {
      if (event.source && typeof event.source.postMessage === "function")
        answer(event.source, data.id, false, "page call refused: only the page shown in the window may call");
      return;
    }
    let text;
    try {
      const call = { id: data.id };
      if (data.module !== undefined) call.module = data.module;
      call.operation = data.operation;
      if (data.args !== undefined) call.args = data.args;
      text = stringify(call);
    } catch (error) {
      answer(window, data.id, false, "page call refused: message is not JSON");
      return;
    }
    accept(String(data.id), text);
  }, true);

  // Replies and events from the shell, for this document's token only.
  listenToShell("message", (event) => {
    const data = event.data;
    if (data === null || typeof data !== "object" || page === null || data.page !== page) return;
    if (data.kind === "reply") {
      const id = waiting.get(data.call);
      if (id === undefined) return;
      waiting.delete(data.call);
      toPage(id, String(data.reply));
      drain();
    } else if (data.kind === "event") {
      postToWindow({ [MARK]: "event", handler: data.handler, event: data.event }, "*");
    }
  });

  Object.defineProperty(window, "@RELAY_SLOT@", {
    value: Object.freeze({
      page(token) {
        page = token;
        drain();
      },
    }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();)js";

// Evaluated in the top document once the shell has seen it commit.
inline constexpr std::string_view WEB_MESSAGE_PAGE_TOKEN = R"js(if (window.@RELAY_SLOT@) window.@RELAY_SLOT@.page(@TOKEN@);
else window.@PAGE_SLOT@ = @TOKEN@;)js";

// What a WebView2 document runs at its creation, in this order: the page's
// side of the channel, then the relay with the channel key (hex).
inline std::array<std::string, 2> web_message_document_scripts(std::string_view key_hex)
{
    return {
        std::string(PAGE_CALLS_TOP_ONLY_PREFIX) + std::string(PAGE_CALLS),
        fill(WEB_MESSAGE_RELAY, {
            { "@KEY@", key_hex },
            { "@LIMIT@", std::to_string(MAX_PAGE_CALL_BYTES) },
            { "@PAGE_SLOT@", WEB_MESSAGE_PAGE_SLOT },
            { "@RELAY_SLOT@", WEB_MESSAGE_RELAY_SLOT },
        }),
    };
}

inline std::string web_message_page_token(std::uint64_t token)
{
    return fill(WEB_MESSAGE_PAGE_TOKEN, {
        { "@RELAY_SLOT@", WEB_MESSAGE_RELAY_SLOT },
        { "@PAGE_SLOT@", WEB_MESSAGE_PAGE_SLOT },
        { "@TOKEN@", std::to_string(token) },
    });
}

}
