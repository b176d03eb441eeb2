// The shell's global API object, installed in the page before any of its
// scripts run: invoke, listen and unlisten, and the plug-ins' namespaces
// (whose commands the window's grant refuses).
//
//   quorelShell.invoke(cmd, args?, options?)
//                                       -> Promise of the JSON answer (keys in the
//                                          order the command wrote them); rejects
//                                          with the failure's text
//   quorelShell.listen(event, handler)  -> Promise of an unlisten function;
//                                          handler(payload)
//   quorelShell.unlisten(event, id)
//
// An event that arrives before anyone listens to it waits (a few per name)
// for the first listener: the page's first `window-visibility` comes while
// its modules still load.
//
// Commands that move file bytes send them apart from the message (see
// web_shell.hpp): the base64 arguments go as the bytes they spell, and the
// answer's bytes come back raw and are spelled in base64 here, so a caller
// sees the same values either way. Text that is not canonical padded base64
// stays in the message, where the command refuses it with its own words.
// A caller that holds the bytes passes them as a Uint8Array, and one that
// wants them asks with { rawBytes: true }: the answer's file bytes then come
// as Uint8Arrays, and tens of megabytes are never spelled in base64 at all.
// Answer bytes larger than one slice are fetched as slices, all at once.
#include <nlohmann/json.hpp>

#include "platform/web_shell.hpp"

namespace qv::platform {

std::string shell_global_api_script(bool record_events, const ByteCommands& byte_commands, std::size_t max_call_bytes) {
  std::string script = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.quorelShell;
  if (!port || window.quorelShell) return;
  const post = (message) => port.postMessage(message);
  const RECORD = @RECORD@;
  const canSpell = typeof Uint8Array.fromBase64 === 'function' && typeof Uint8Array.prototype.toBase64 === 'function';
  const BYTES = new Map(canSpell ? @BYTES@ : []);
  const MAX_BYTES = @MAX_BYTES@;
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

  function settle(answer) {
    if (answer && answer.ok === true) return answer.value;
    throw answer && typeof answer.error === 'string' ? answer.error : 'the app gave no answer';
  }

  function invoke(cmd, args, options) {
    const name = String(cmd);
    const keys = BYTES.get(name);
    const raw = options !== null && typeof options === 'object' && options.rawBytes === true;
    if (keys && args !== null && typeof args === 'object') return invokeWithBytes(name, args, keys, raw);
    return post({ cmd: name, args: args === undefined ? {} : args }).then((text) => settle(read(text)));
  }

  // The bytes of canonical padded base64 text, or null.
  function bytesOf(text) {
    if (typeof text !== 'string' || text.length % 4 !== 0 || (text.length / 4) * 3 > MAX_BYTES + 2) return null;
    let bytes;
    try {
      bytes = Uint8Array.fromBase64(text, { lastChunkHandling: 'strict' });
    } catch (e) {
      return null;
    }
    // White space, which the decoder skips, shows as missing bytes.
    const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
    return bytes.length === (text.length / 4) * 3 - pad && bytes.length <= MAX_BYTES ? bytes : null;
  }

  // The answer's bytes, fetched as the slices the head announces.
  async function slices(token, slice, total) {
    const whole = new Uint8Array(total);
    const count = Math.ceil(total / slice);
    await Promise.all(Array.from({ length: count }, async (_, n) => {
      const response = await fetch(`/.ipc/${token}/${n}`, { cache: 'no-store', credentials: 'omit' });
      if (!response.ok) throw new Error(String(response.status));
      const got = new Uint8Array(await response.arrayBuffer());
      if (got.length !== Math.min(slice, total - n * slice)) throw new Error('short slice');
      whole.set(got, n * slice);
    }));
    return whole;
  }

  async function invokeWithBytes(cmd, args, keys, raw) {
    const head = { ...args };
    const parts = [];
    for (const key of keys) {
      const given = head[key];
      const bytes = given instanceof Uint8Array ? given : bytesOf(given);
      if (bytes && bytes.length > MAX_BYTES) throw 'malformed call';
      if (!bytes) continue;
      head[key] = null;
      parts.push([key, bytes]);
    }
    const told = read(await post({ cmd, args: head, bytes: parts.map(([key, bytes]) => [key, bytes.length]) }));
    if (!told || typeof told.send !== 'string') return settle(told);
    let body;
    if (parts.length === 1) body = parts[0][1];
    else if (parts.length > 1) {
      body = new Uint8Array(parts.reduce((n, [, bytes]) => n + bytes.length, 0));
      parts.reduce((at, [, bytes]) => (body.set(bytes, at), at + bytes.length), 0);
    }
    let all;
    try {
      const response = await fetch(`/.ipc/${told.send}`, { method: 'POST', body, cache: 'no-store', credentials: 'omit' });
      if (!response.ok) throw new Error(String(response.status));
      all = new Uint8Array(await response.arrayBuffer());
    } catch (e) {
      post({ cancel: told.send }).catch(() => {});
      throw 'the app gave no answer';
    }
    const end = all.indexOf(10);
    const answer = end < 0 ? null : read(new TextDecoder().decode(all.subarray(0, end)));
    if (!answer || !Array.isArray(answer.bytes)) return settle(null);
    let at = end + 1;
    if (typeof answer.slice === 'number') {
      try {
        all = await slices(told.send, answer.slice, answer.bytes.reduce((n, [, length]) => n + length, 0));
      } catch (e) {
        post({ cancel: told.send }).catch(() => {});
        throw 'the app gave no answer';
      }
      at = 0;
    }
    for (const [key, length] of answer.bytes) {
      const bytes = all.subarray(at, at + length);
      const value = raw ? bytes : bytes.toBase64();
      at += length;
      if (key === '') answer.value = value;
      else answer.value[key] = value;
    }
    return settle(answer);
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
  auto put = [&script](std::string_view marker, const std::string& value) {
    script.replace(script.find(marker), marker.size(), value);
  };
  put("@RECORD@", record_events ? "true" : "false");
  // Names and keys are the manifest's own snake and camel case words.
  put("@BYTES@", nlohmann::json(byte_commands).dump());
  put("@MAX_BYTES@", std::to_string(max_call_bytes));
  return script;
}

}  // namespace qv::platform
