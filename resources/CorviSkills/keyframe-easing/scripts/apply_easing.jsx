// Eases every selected keyframe of the active composition in and out.
// Argument: influence in percent (10..100), default 33.
(function applyEasing(influenceArg) {
  var influence = Math.max(10, Math.min(100, Number(influenceArg) || 33));
  var comp = app.project.activeItem;
  if (!(comp instanceof CompItem)) return JSON.stringify({ ok: false, error: "No active composition." });
  var eased = 0;
  app.beginUndoGroup("Corvi: ease keyframes");
  var properties = comp.selectedProperties;
  for (var i = 0; i < properties.length; i++) {
    var property = properties[i];
    if (!(property instanceof Property) || property.numKeys < 2) continue;
    var dimensions = property.propertyValueType === PropertyValueType.TwoD ? 2
      : property.propertyValueType === PropertyValueType.ThreeD ? 3 : 1;
    if (property.propertyValueType === PropertyValueType.TwoD_SPATIAL ||
        property.propertyValueType === PropertyValueType.ThreeD_SPATIAL) dimensions = 1;
    var ease = [];
    for (var d = 0; d < dimensions; d++) ease.push(new KeyframeEase(0, influence));
    var keys = property.selectedKeys.length ? property.selectedKeys : [];
    if (!keys.length) for (var k = 1; k <= property.numKeys; k++) keys.push(k);
    for (var j = 0; j < keys.length; j++) {
      property.setInterpolationTypeAtKey(keys[j], KeyframeInterpolationType.BEZIER);
      property.setTemporalEaseAtKey(keys[j], ease, ease);
      eased++;
    }
  }
  app.endUndoGroup();
  return JSON.stringify({ ok: true, easedKeyframes: eased, influence: influence });
})(typeof corviArgs !== "undefined" ? corviArgs.influence : undefined);
