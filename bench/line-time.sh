#!/usr/bin/env bash
# The line's time per laptop on the test machine, from the plug to the
# verdict on the screen, by phase: runs the test machine's debian-verdict
# scenario (tests/vm/debian.py: the package installed on a Debian 12 image,
# the adapter plugged through QEMU's monitor, the host playing the station)
# and prints the phases it measured in the guest's journal, each with its
# share of the whole.  See bench/README.md for what the phases are and the
# figures of the last measurement.
#
# Usage: KPA_VM_PACKAGE=path/to/kiv-payg-angaza-provision_*.deb bench/line-time.sh [BUILD-DIR]
#   BUILD-DIR is a Meson build of the same tree (default build/); the
#   package must hold the build's MAC key (a demonstration package does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
: "${KPA_VM_PACKAGE:?KPA_VM_PACKAGE names the package to install (see HACKING.md, Set-up)}"
export KPA_VM_PACKAGE
out=$(meson test -C "$build" --setup vm debian-verdict --verbose 2>&1 || true)
if ! grep -q 'line time:' <<<"$out"; then
  echo "line-time: the scenario measured nothing; its log:" >&2
  tail -n 40 <<<"$out" >&2
  exit 1
fi
grep -a 'line time:' <<<"$out" | sed 's/^.*line time: //'
