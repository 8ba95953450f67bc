#!/usr/bin/env bash
# Builds the project with warnings as errors and runs every test.
# Usage: scripts/test.sh [build-dir [extra meson options...]]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

builddir="${1:-build}"
shift || true

if [ ! -f "$builddir/build.ninja" ]; then
  meson setup "$builddir" -Dwerror=true "$@"
fi
ninja -C "$builddir"
meson test -C "$builddir" --print-errorlogs --num-processes 2
