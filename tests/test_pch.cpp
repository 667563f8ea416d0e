// Anchors the test precompiled header.
