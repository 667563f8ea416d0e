// ExtendScript side of the panel: answers the panel's heartbeat with the
// facts of the open project. A stand-in written for this project.
#include "host/project.jsx"

function corviPanelHeartbeat(bridgeVersion) {
  return 'ok ' + bridgeVersion + ' ' + corviProjectSummary();
}
