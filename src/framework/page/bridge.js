// The page side of the bridge, injected at document start into every page of
// the application's own origin in its windows. The host calls this function
// with the window's label.
//
//   window.__CORVI_BRIDGE__ = {
//     label,                          // the calling window's label
//     invoke(command, args?),         // → Promise of the answer; rejects with the error text
//     listen(event, handler),         // → Promise of a function that stops listening;
//                                     //   handler({ event, id, payload })
//     emit(event, payload?),          // to every window
//     emitTo(label, event, payload?), // to one window
//   }
//
// Calls travel as POST requests to "ipc://localhost/<command>" with the JSON
// arguments as body; the host answers 200 with the JSON value, or another
// status with the error text. The host knows the calling window from the web
// view the request came from, never from the page.
//
// The framework's commands, with their argument keys (every window command
// also takes an optional `label` naming another window; the caller's own by
// default):
//   window:close, window:destroy, window:hide, window:show, window:maximize,
//   window:unmaximize, window:minimize, window:set_focus, window:start_dragging,
//   window:internal_toggle_maximize                              → null
//   window:is_maximized, window:is_minimized, window:is_visible,
//   window:is_focused                                            → boolean
//   window:inner_size → { width, height }; window:title → text;
//   window:get_all_windows → [label]
//   event:listen { event } → listener id; event:unlisten { event, eventId }
//   event:emit { event, payload? }; event:emit_to { target, event, payload? }
//   dialog:open { title?, defaultPath?, directory?, multiple?,
//                 filters?: [{ name, extensions: [text] }] }
//                 → null (cancelled) | path | [path] (with multiple)
//   dialog:save { title?, defaultPath?, filters? } → null | path
//   dialog:message { message, title?, kind?: "info" | "warning" | "error",
//                    buttons?: "ok" | "ok_cancel" | "yes_no" } → confirmed
//   global_shortcut:is_registered { shortcut } → boolean
//   global_shortcut:register { shortcut }, global_shortcut:unregister { shortcut }
//     (accelerators such as "CommandOrControl+Shift+Space"; each press sends
//      "global_shortcut:pressed" { shortcut, state: "Pressed" } to the window
//      that registered it)
//   opener:open_url { url }                 (mailto:, tel:, http: and https: only)
//   opener:reveal_item_in_dir { path }      (one absolute path or a list)
//
// Events the host sends to a window on its own: "window:focus_changed" with
// true or false as payload.
(function (label) {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__CORVI_BRIDGE__")) return;

  const handlers = new Map(); // listener id → { event, handler }

  async function invoke(command, args) {
    let response;
    try {
      response = await fetch("ipc://localhost/" + encodeURIComponent(command), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args === undefined ? {} : args),
      });
    } catch (error) {
      throw String(error && error.message ? error.message : error);
    }
    const text = await response.text();
    if (!response.ok) throw text;
    return text === "" ? null : JSON.parse(text);
  }

  async function listen(event, handler) {
    const id = await invoke("event:listen", { event });
    handlers.set(id, { event, handler });
    return async function unlisten() {
      if (!handlers.delete(id)) return;
      await invoke("event:unlisten", { event, eventId: id });
    };
  }

  function emit(event, payload) {
    return invoke("event:emit", { event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke("event:emit_to", { target, event, payload: payload === undefined ? null : payload });
  }

  // Called by the host with each event this window listens to.
  function dispatch(event, payload) {
    for (const [id, entry] of Array.from(handlers)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const bridge = { label, invoke, listen, emit, emitTo };
  Object.defineProperty(bridge, "__dispatch", { value: dispatch });
  Object.defineProperty(window, "__CORVI_BRIDGE__", {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
