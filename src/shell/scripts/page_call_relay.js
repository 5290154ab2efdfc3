// Isolated world @WORLD@, top frame, document start: the relay. Only code of
// the shell runs in this world; its globals are invisible to page script.
(() => {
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
  // The token the shell gave this document once it had seen it commit;
  // calls made before then wait for it. Everything the shell tells the
  // page comes as the answer to a message of the relay's own: the engine
  // counts a script that the window runs in a page as the user's gesture.
  let page = null;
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

  // Events for this document's listeners: the shell answers a "listen"
  // when it has some, and answers "" once the document is no longer the
  // one it saw commit last.
  const listen = (token) => {
    handler.postMessage("listen " + token).then((reply) => {
      if (token !== page || typeof reply !== "string" || reply === "") return;
      let events;
      try { events = JSON.parse(reply); } catch (error) { return; }
      if (!Array.isArray(events)) return;
      for (const [callback, event] of events)
        window.postMessage({ [MARK]: "event", handler: callback, event }, "*");
      listen(token);
    }, () => { });
  };

  // The document names its address; the shell answers with its token when
  // that is the address it saw commit, or "" for a document it no longer
  // shows. A document brought back from the back-forward cache commits
  // again and asks again.
  const greet = () => {
    page = null;
    handler.postMessage("hello " + location.href).then((reply) => {
      if (typeof reply !== "string" || !/^[1-9][0-9]{0,18}$/.test(reply)) return;
      page = reply;
      listen(reply);
      drain();
    }, () => { });
  };
  window.addEventListener("pageshow", (event) => { if (event.persisted) greet(); }, true);
  greet();
})();
