// The few host calls the panel makes, over the CEP page's own bridge when it
// is there and answering nothing otherwise. Written for this project.
function CorviHost() {}

CorviHost.prototype.evalScript = function evalScript(script, callback) {
  const bridge = window.__adobe_cep__;
  if (bridge && typeof bridge.evalScript === 'function') {
    bridge.evalScript(script, callback || function ignore() {});
  } else if (callback) {
    callback('');
  }
};
