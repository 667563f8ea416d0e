#!/usr/bin/env bash
# The layer check on a copy of src/: it passes on the tree as it stands and
# fails on each planted include below, naming the planted line.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$repo/src" "$work/src"
"$repo/scripts/check-layers" "$work" || { echo "FAIL: the unchanged tree is refused"; exit 1; }

planted=(
  # file                                     include
  "src/files/private_files.cpp               framework/gtk/gtk_backend.h"
  "src/files/private_files.cpp               framework/app.h"
  "src/common/log.cpp                        files/private_files.h"
  "src/backend/backend_client.cpp            storage/conversation_store.h"
  "src/runtime/mcp_client.cpp                shell/corvi_desktop_lib.h"
  "src/runtime/open_project.cpp              files/corvi_files.h"
)
failed=0
for row in "${planted[@]}"; do
  read -r file include <<<"$row"
  cp "$repo/$file" "$work/$file.orig"
  printf '#include "%s"\n' "$include" >>"$work/$file"
  if out=$("$repo/scripts/check-layers" "$work" 2>&1); then
    echo "FAIL: $file including $include passed the check"
    failed=1
  elif ! grep -q "includes $include" <<<"$out"; then
    echo "FAIL: $file including $include was refused for another reason: $out"
    failed=1
  fi
  mv "$work/$file.orig" "$work/$file"
done
[ "$failed" = 0 ] && echo "check-layers: every planted include refused"
exit "$failed"
