// The shell's global API object, installed in the page before any of its
// scripts run: invoke, listen and unlisten, and the plug-ins' namespaces
// (whose commands the window's grant refuses).
//
//   quorelShell.invoke(cmd, args?)      -> Promise of the JSON answer (keys in the
//                                          order the command wrote them); rejects
//                                          with the failure's text
//   quorelShell.listen(event, handler)  -> Promise of an unlisten function;
//                                          handler(payload)
//   quorelShell.unlisten(event, id)
//
// An event that arrives before anyone listens to it waits (a few per name)
// for the first listener: the page's first `window-visibility` comes while
// its modules still load.
#include "platform/web_shell.hpp"

namespace qv::platform {

std::string shell_global_api_script(bool record_events) {
  std::string script = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.quorelShell;
  if (!port || window.quorelShell) return;
  const post = (message) => port.postMessage(message);
  const RECORD = @RECORD@;
  const MAX_EARLY = 32;
  const listeners = new Map();
  const early = new Map();
  const log = [];
  let nextId = 1;

  // The shell answers with JSON text, read here so that the page sees the
  // answer's keys in the order the command wrote them.
  function read(text) {
    if (typeof text !== 'string') return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  }

  function invoke(cmd, args) {
    const message = { cmd: String(cmd), args: args === undefined ? {} : args };
    return post(message).then((text) => {
      const answer = read(text);
      if (answer && answer.ok === true) return answer.value;
      throw answer && typeof answer.error === 'string' ? answer.error : 'the app gave no answer';
    });
  }

  function deliver(handler, payload) {
    try {
      handler(payload);
    } catch (e) {
      console.error(e);
    }
  }

  function unlisten(event, id) {
    const set = listeners.get(String(event));
    if (set) set.delete(id);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('a listener must be a function');
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const waiting = early.get(name);
    if (waiting) {
      early.delete(name);
      queueMicrotask(() => waiting.forEach((payload) => deliver(handler, payload)));
    }
    return Promise.resolve(() => unlisten(name, id));
  }

  function emit(event, payload) {
    if (RECORD) log.push({ event, payload });
    const set = listeners.get(event);
    if (!set || set.size === 0) {
      const queue = early.get(event) || [];
      if (queue.length < MAX_EARLY) queue.push(payload);
      early.set(event, queue);
      return;
    }
    for (const handler of [...set.values()]) deliver(handler, payload);
  }

  const plugin = (prefix, methods) =>
    Object.freeze(Object.fromEntries(methods.map(([method, command, keys]) => [
      method,
      (...values) => invoke(`${prefix}.${command}`, Object.fromEntries(keys.map((k, i) => [k, values[i]]))),
    ])));

  const api = {
    invoke,
    listen,
    unlisten,
    clipboard: plugin('clipboard', [['writeText', 'write_text', ['text']], ['readText', 'read_text', []],
                                    ['clear', 'clear', []]]),
    opener: plugin('opener', [['openUrl', 'open_url', ['url']], ['openPath', 'open_path', ['path']],
                              ['revealItemInDir', 'reveal_item_in_dir', ['path']]]),
    process: plugin('process', [['exit', 'exit', ['code']], ['restart', 'restart', []]]),
    updater: plugin('updater', [['check', 'check', []], ['downloadAndInstall', 'download_and_install', []]]),
  };
  if (RECORD) api.recordedEvents = () => log.slice();
  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, 'quorelShell', fixed(Object.freeze(api)));
  Object.defineProperty(window, '__quorelShellEmit', fixed(emit));
  post({ ready: true }).catch(() => {});
})();
)JS";
  const std::string marker = "@RECORD@";
  script.replace(script.find(marker), marker.size(), record_events ? "true" : "false");
  return script;
}

}  // namespace qv::platform
