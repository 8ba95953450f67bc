#!/usr/bin/env bash
# Runs the program's main modes under valgrind's memcheck and fails on any
# memory error or leak.  Not part of the test suite (a few minutes).
# Usage: tests/system/valgrind.sh [--quick] [build-dir]
#   --quick: only the demonstration and already-provisioned runs (a few
#   seconds; the system suite runs this where valgrind is installed).
#
# Modes: demonstration, command line, already provisioned, usage error, a
# refused store, a station lost mid-message, and a station provisioning in
# which the simulated station (also under valgrind) is the station, the two
# programs joined by a socat pseudo-terminal pair.
set -euo pipefail
cd "$(dirname "$0")/../.."

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
builddir="${1:-build}"
case "$builddir" in /*) ;; *) builddir="$PWD/$builddir" ;; esac
program="$builddir/kiv-payg-angaza-provision/kiv-payg-angaza-provision"
[ -x "$program" ] || { echo "no program at $program; build first" >&2; exit 2; }
command -v valgrind >/dev/null || bash scripts/deps.sh --valgrind
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

dir="$(mktemp -d valgrind-XXXXXX --tmpdir)"
socat_pid=""
cleanup () {
  if [ -n "$socat_pid" ]; then kill "$socat_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

unset KPN_NVM_BACKEND_FILE_PATH
export FAKE_EFI_KEYSTORE=1 G_MESSAGES_DEBUG=all G_SLICE=always-malloc G_DEBUG=gc-friendly

supp=()
[ -f /usr/share/glib-2.0/valgrind/glib.supp ] && supp=(--suppressions=/usr/share/glib-2.0/valgrind/glib.supp)
# The commas are valgrind's own list syntax, one argument each.
# shellcheck disable=SC2054
vg=(valgrind --tool=memcheck --leak-check=full --error-exitcode=1
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
    --track-fds=no "${supp[@]}")

failures=0
n=0

# check NAME EXPECTED-STATUS -- ARGS...: runs in the foreground.
check () {
  local name="$1" expected="$2"; shift 3
  n=$((n + 1))
  local log="$dir/vg-$n.log"
  set +e
  "${vg[@]}" --log-file="$log" "$program" "$@" >"$dir/out-$n" 2>"$dir/err-$n"
  local status=$?
  set -e
  report "$name" "$expected" "$status" "$log"
}

report () {
  local name="$1" expected="$2" status="$3" log="$4"
  local summary
  summary="$(grep -h 'ERROR SUMMARY' "$log" | tail -1 | sed 's/^==[0-9]*== //')"
  if [ "$status" != "$expected" ] || ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    failures=$((failures + 1))
    echo "FAIL  $name: status $status (expected $expected); $summary"
    sed 's/^/    /' "$log" | grep -v '^    ==[0-9]*== *$' | tail -40
  else
    echo "ok    $name: status $status; $summary"
  fi
}

store="$dir/angaza"
check "demonstration" 0 -- --simulate irrevocablyprovisions --legacy --skip-sanity-check --nvm-path "$store"
check "already provisioned" 2 -- --simulate irrevocablyprovisions --legacy --skip-sanity-check --nvm-path "$store"
if [ "$quick" -eq 1 ]; then
  echo "$n runs under valgrind, $failures failed"
  [ "$failures" -eq 0 ]
  exit
fi
rm -f "$store"
check "command line" 0 -- --payg-id 305419896 --secret 5ec7019a3b44d26f8017e92cb538710d --legacy --skip-sanity-check --nvm-path "$store"
check "usage error" 1 -- --payg-id 7 --secret 5ec7 --skip-sanity-check
check "store refused" 2 -- --simulate irrevocablyprovisions --legacy --skip-sanity-check --nvm-path /proc/angaza
check "version" 0 -- --version

# Two programs on a pseudo-terminal pair: a device in station mode and the
# simulated station.
socat pty,raw,echo=0,link="$dir/device" pty,raw,echo=0,link="$dir/station" &
socat_pid=$!
for _ in $(seq 50); do [ -e "$dir/device" ] && [ -e "$dir/station" ] && break; sleep 0.1; done
rm -f "$store"
n=$((n + 1)); device_n=$n
set +e
"${vg[@]}" --log-file="$dir/vg-$device_n.log" "$program" --tty "$(readlink -f "$dir/device")" --legacy \
  --skip-sanity-check --nvm-path "$store" >"$dir/out-$device_n" 2>"$dir/err-$device_n" &
device_pid=$!
set -e
# The device greets first; give valgrind time to start it.
sleep 3
check "simulated station" 0 -- --simulate-send irrevocablyprovisions --skip-sanity-check --tty "$(readlink -f "$dir/station")"
set +e
wait "$device_pid"
device_status=$?
set -e
report "station provisioning" 0 "$device_status" "$dir/vg-$device_n.log"
[ "$(stat -c %s "$store" 2>/dev/null || echo 0)" -eq 272 ] || { echo "FAIL  station provisioning: no store"; failures=$((failures + 1)); }

# A station that goes away: the link is closed under the device.
rm -f "$store"
n=$((n + 1)); lost_n=$n
set +e
"${vg[@]}" --log-file="$dir/vg-$lost_n.log" "$program" --tty "$(readlink -f "$dir/device")" --legacy \
  --skip-sanity-check --nvm-path "$store" >"$dir/out-$lost_n" 2>"$dir/err-$lost_n" &
lost_pid=$!
set -e
sleep 3
kill "$socat_pid"; wait "$socat_pid" 2>/dev/null || true; socat_pid=""
set +e
wait "$lost_pid"
lost_status=$?
set -e
report "station lost" 2 "$lost_status" "$dir/vg-$lost_n.log"

echo "$n runs under valgrind, $failures failed"
[ "$failures" -eq 0 ]
