// Main world, top frame, document start: the page's side of the channel.
// It holds nothing secret: a page may forge replies to itself, but nothing a
// page posts can make the shell run more than the page's own calls may.
// The object is an own, non-enumerable, read-only and non-configurable
// property with an internal name; it is not an interface pages should use,
// and frames get none.
(() => {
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
})();
