// Reports what would go wrong when the active composition (or the named one)
// is rendered. Changes nothing.
(function preflight(compName) {
  var comp = app.project.activeItem;
  if (compName) {
    for (var c = 1; c <= app.project.numItems; c++) {
      var item = app.project.item(c);
      if (item instanceof CompItem && item.name === compName) comp = item;
    }
  }
  if (!(comp instanceof CompItem)) return JSON.stringify({ ok: false, error: "No composition to check." });
  var findings = [];
  for (var i = 1; i <= app.project.numItems; i++) {
    var footage = app.project.item(i);
    if (footage instanceof FootageItem && footage.footageMissing)
      findings.push({ kind: "missing-footage", item: footage.name });
  }
  if (comp.width % 2 || comp.height % 2)
    findings.push({ kind: "odd-size", width: comp.width, height: comp.height });
  var blurred = 0;
  for (var l = 1; l <= comp.numLayers; l++) {
    var layer = comp.layer(l);
    if (!layer.enabled) findings.push({ kind: "disabled-layer", layer: layer.name });
    if (layer.solo) findings.push({ kind: "solo-layer", layer: layer.name });
    if (layer.motionBlur) blurred++;
  }
  if (blurred > 10) findings.push({ kind: "heavy-motion-blur", layers: blurred });
  return JSON.stringify({ ok: true, composition: comp.name, findings: findings });
})(typeof corviArgs !== "undefined" ? corviArgs.composition : undefined);
