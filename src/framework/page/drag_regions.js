// Window drag regions for undecorated windows, injected after the bridge.
// A primary-button press on an element marked data-corvi-drag-region (or
// inside one) moves the window; a double click toggles maximised. Presses on
// controls inside a region (buttons, inputs, text areas, selects, links,
// role="button" and anything marked data-corvi-no-drag) do not, and neither
// do presses on text: an element holding words of its own never drags, so
// text can be read, clicked and selected without moving the window.
(function () {
  "use strict";
  const bridge = window.__CORVI_BRIDGE__;
  if (!bridge) return;
  const exempt = "button, input, textarea, select, a, [role='button'], [data-corvi-no-drag]";

  const holdsText = (element) =>
    Array.prototype.some.call(
      element.childNodes,
      (node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== "",
    );

  document.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      const region = event.target.closest("[data-corvi-drag-region]");
      if (!region) return;
      const control = event.target.closest(exempt);
      if (control && region.contains(control)) return;
      if (holdsText(event.target)) return;
      event.preventDefault();
      const command = event.detail === 2 ? "window:internal_toggle_maximize" : "window:start_dragging";
      bridge.invoke(command).catch((error) => console.error("window drag failed", error));
    },
    true,
  );
})();
