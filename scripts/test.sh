#!/usr/bin/env bash
# Builds the project with warnings as errors and runs every test.
# Usage: scripts/test.sh [build-dir [extra meson options...]]
# An existing build directory (the demonstration's, say) is switched to
# warnings as errors first, and given the extra options.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

builddir="${1:-build}"
shift || true

if [ ! -f "$builddir/build.ninja" ]; then
  meson setup "$builddir" -Dwerror=true "$@"
else
  werror=$(meson introspect "$builddir" --buildoptions \
    | python3 -c 'import json, sys; print([o["value"] for o in json.load(sys.stdin) if o["name"] == "werror"][0])')
  if [ "$werror" != True ] || [ "$#" -gt 0 ]; then
    meson configure "$builddir" -Dwerror=true "$@"
  fi
fi
ninja -C "$builddir"
meson test -C "$builddir" --print-errorlogs --num-processes 2
