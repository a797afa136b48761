/*
 * Builds the script that gives a page its bridge to the host, and draws the random key that the
 * script puts before each message. The key is made first and then joined between two fixed halves
 * of script text. In the script, commands and host operations alike go through post, which turns
 * the message into JSON, sends it and unpacks the reply envelope into a resolved or rejected
 * promise. Events travel the other way: the host side calls deliver, exposed as __deliver, and
 * that hands the payload to the callbacks kept in the listeners map.
 */
#include "platform/webview/host_script.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace platform::webview {

// window.__QOR_HOST__ = {
//   core:    { invoke(command, args) -> Promise<result>, rejects with the command's error value }
//   event:   { listen(event, callback({event, payload})) -> Promise<unlisten()>, emitted by the host }
//   window:  { minimize(), toggleMaximize(), close(), startDragging(), startResizeDragging(edge),
//              internalToggleMaximize() } -> Promise
//   webview: { onDragDropEvent(handler({type: "enter"|"over"|"drop"|"leave", paths})) -> Promise<unlisten()> }
//   dialog:  { open({title, directory, multiple, filters: [{name, extensions}], defaultPath})
//              -> Promise<path | null> }
// }
// Every message goes to the host as the view's key followed by JSON text and comes back as an envelope
// {ok, value} or {ok, error}, so an error that is an object reaches the caller as that object.
std::string host_bridge_script(std::string_view key) {
  // Stops inside an open JavaScript string literal, so that the key appended next lands between
  // its quotes. The guard at the top returns early when the object already exists, so a second run
  // in the same document keeps the first object and its listeners. It also returns where the
  // message channel is absent, and the page then has no bridge object at all.
  static constexpr std::string_view head = R"js((function () {
  "use strict";
  if (window.__QOR_HOST__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.qor) {
    return;
  }
  var key = ")js";
  // Begins with the quote that closes the key literal. A callback enters the listeners map only
  // after the host has accepted event:listen, under an id of its own: one function registered
  // twice gets ids 1 and 2, runs twice per event, and stopping 1 leaves 2 in place. Each unlisten
  // still sends its own operation to the host, to match its listen. deliver loops over a copy, so
  // a callback may unlisten while it runs, and one that throws does not keep the others from
  // running.
  static constexpr std::string_view body = R"js(";
  var channel = window.webkit.messageHandlers.qor;
  // Taken before any page script runs: what the page may later replace never sees the key.
  var send = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse;
  function post(message) {
    var text;
    try {
      text = stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (typeof text !== "string") return Promise.reject("the message cannot be sent");
    return Promise.resolve(send(key + text)).then(function (reply) {
      var envelope = parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  }
  function op(name, args) {
    return post({ kind: "op", name: name, args: args || {} });
  }

  var listeners = new Map();
  var nextId = 1;
  function unlisten(event, id) {
    var set = listeners.get(event);
    if (set) {
      set.delete(id);
      if (set.size === 0) listeners.delete(event);
    }
    return op("event:unlisten", { event: event }).then(function () {}, function () {});
  }
  function listen(event, callback) {
    if (typeof event !== "string" || typeof callback !== "function") {
      return Promise.reject("listen needs an event name and a callback");
    }
    return op("event:listen", { event: event }).then(function () {
      var id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return function () { return unlisten(event, id); };
    });
  }
  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (callback) {
      try {
        callback({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  var dragKinds = [["host:drag-enter", "enter"], ["host:drag-over", "over"], ["host:drag-drop", "drop"],
                   ["host:drag-leave", "leave"]];
  function onDragDropEvent(handler) {
    return Promise.all(dragKinds.map(function (pair) {
      return listen(pair[0], function (record) {
        var paths = record.payload && Array.isArray(record.payload.paths) ? record.payload.paths : [];
        handler({ type: pair[1], paths: paths });
      });
    })).then(function (stops) {
      return function () { return Promise.all(stops.map(function (stop) { return stop(); })).then(function () {}); };
    });
  }

  // Frameless windows: a press on an element marked with data-qor-drag-region moves the window, a double
  // press toggles maximize. "" or "true" counts on the element itself, "deep" on its whole subtree, "false"
  // blocks; clickable elements block unless they carry the mark themselves.
  var clickableTags = ["A", "BUTTON", "INPUT", "SELECT", "TEXTAREA", "LABEL", "SUMMARY"];
  var clickableRoles = ["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"];
  function clickable(el) {
    if (clickableTags.indexOf(el.tagName) >= 0 || el.isContentEditable) return true;
    if (el.hasAttribute("tabindex") && el.getAttribute("tabindex") !== "-1") return true;
    var role = el.getAttribute("role");
    return role !== null && clickableRoles.indexOf(role) >= 0;
  }
  function dragRegion(target) {
    var first = true;
    for (var el = target; el && el.nodeType === 1; el = el.parentElement, first = false) {
      var mark = el.getAttribute("data-qor-drag-region");
      if (mark === "false") return false;
      if (mark !== null) {
        if (first && (mark === "" || mark === "true")) return true;
        if (mark === "deep") return true;
        return false;
      }
      if (clickable(el)) return false;
    }
    return false;
  }
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !dragRegion(e.target)) return;
    e.preventDefault();
    if (e.detail === 2) {
      op("window:internal_toggle_maximize").catch(function () {});
    } else {
      op("window:start_dragging").catch(function () {});
    }
  }, true);

  function freeze(o) { return Object.freeze(o); }
  var host = freeze({
    core: freeze({
      invoke: function (command, args) {
        return post({ kind: "command", name: String(command), args: args === undefined ? {} : args });
      }
    }),
    event: freeze({ listen: listen }),
    window: freeze({
      minimize: function () { return op("window:minimize"); },
      toggleMaximize: function () { return op("window:toggle_maximize"); },
      close: function () { return op("window:close"); },
      startDragging: function () { return op("window:start_dragging"); },
      startResizeDragging: function (edge) { return op("window:start_resize_dragging", { edge: edge }); },
      internalToggleMaximize: function () { return op("window:internal_toggle_maximize"); }
    }),
    webview: freeze({ onDragDropEvent: onDragDropEvent }),
    dialog: freeze({
      open: function (options) { return op("dialog:open", options || {}); }
    }),
    __deliver: deliver
  });
  Object.defineProperty(window, "__QOR_HOST__", { value: host, writable: false, configurable: false });
})();
)js";
  // The key goes in as it is, without escaping, so it must hold no quote, backslash or line break.
  // The hexadecimal digits from new_bridge_key meet that.
  return std::string(head) + std::string(key) + std::string(body);
}

// Fills a byte array from the kernel's random source, then spells it as text with two digits to a
// byte.
std::string new_bridge_key() {
  // Half the key length, because each byte becomes two digits: 16 bytes give the 32 characters. An
  // odd bridge_key_length would lose a digit in this division.
  std::array<unsigned char, bridge_key_length / 2> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so each round continues at offset got until
  // the array is full.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    // Only a positive count moves the offset. A call interrupted by a signal leaves got as it was
    // and is repeated with the same remainder.
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      std::abort();  // no random source: no key worth the name
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3f becomes "3f": 0x3f >> 4 is 3, and 0x3f & 15 is 15, the
    // digit f. Leading zeros are kept, which holds the length constant.
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

}  // namespace platform::webview
