// The open project as one line of text for the heartbeat.
function corviProjectSummary() {
  if (typeof app === 'undefined' || !app.project) return 'no-project';
  var file = app.project.file;
  return file ? file.fsName : 'unsaved';
}
