(() => {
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
})();
