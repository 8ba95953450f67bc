#!/usr/bin/env bash
# Builds with coverage instrumentation, runs the whole test suite (system
# tests included: they run the real program and are most of its coverage)
# and prints line and branch coverage per source directory with gcovr.
# Information only: there is no threshold, and failing tests do not change
# the exit status (the main CI runs count them); it exits non-zero only
# when the build or gcovr itself fails.
# Usage: scripts/coverage.sh [build-dir]   (default build-coverage)
set -euo pipefail
cd "$(dirname "$0")/.." || exit 2

builddir="${1:-build-coverage}"
dirs=(libkiv-payg libkiv-payg-angaza kiv-payg-angaza-provision payg-engine)

if [ ! -f "$builddir/build.ninja" ]; then
  meson setup "$builddir" -Db_coverage=true >/dev/null
fi
ninja -C "$builddir" >/dev/null
find "$builddir" -name '*.gcda' -delete
meson test -C "$builddir" --num-processes 2 >/dev/null 2>&1 \
  || echo "coverage: some tests failed (see $builddir/meson-logs/testlog.txt)"

filters=()
for d in "${dirs[@]}"; do
  filters+=(--filter "$d/")
done
# Throw branches and branches the compiler marks unreachable are left out:
# they are C++ landing pads, not decisions in the code.
gcovr --root . --object-directory "$builddir" "${filters[@]}" \
  --exclude-throw-branches --exclude-unreachable-branches \
  --json-summary "$builddir/coverage-summary.json" >/dev/null

python3 - "$builddir/coverage-summary.json" "${dirs[@]}" <<'PY'
import json, sys
summary = json.load(open(sys.argv[1]))
dirs = sys.argv[2:]
totals = {d: [0, 0, 0, 0] for d in dirs}
for f in summary["files"]:
    top = f["filename"].split("/", 1)[0]
    if top in totals:
        t = totals[top]
        t[0] += f["line_covered"]; t[1] += f["line_total"]
        t[2] += f["branch_covered"]; t[3] += f["branch_total"]
def pct(a, b):
    return f"{100.0 * a / b:5.1f}%" if b else "    -"
print(f"{'directory':28} {'lines':>20} {'branches':>20}")
all_ = [0, 0, 0, 0]
for d in dirs:
    t = totals[d]
    all_ = [x + y for x, y in zip(all_, t)]
    print(f"{d:28} {pct(t[0], t[1])} {t[0]:6}/{t[1]:<6} {pct(t[2], t[3])} {t[2]:6}/{t[3]:<6}")
t = all_
print(f"{'total':28} {pct(t[0], t[1])} {t[0]:6}/{t[1]:<6} {pct(t[2], t[3])} {t[2]:6}/{t[3]:<6}")
PY
