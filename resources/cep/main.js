// The panel's side of the bridge: it reports itself to the Corvi Runtime
// through a file in the shared bridge folder and shows whether the runtime
// has answered. A stand-in written for this project.
const CEP_BRIDGE_VERSION = "0.10.0";

(function start() {
  const host = new CorviHost();
  const state = document.getElementById('state');
  function show(connected, text) {
    state.dataset.connected = String(connected);
    state.textContent = text;
  }
  function poll() {
    host.evalScript('corviPanelHeartbeat("' + CEP_BRIDGE_VERSION + '")', (answer) => {
      if (answer && answer.indexOf('ok') === 0) show(true, 'Connected to the Corvi Runtime.');
      else show(false, 'Waiting for the Corvi Runtime…');
    });
  }
  poll();
  setInterval(poll, 2000);
})();
