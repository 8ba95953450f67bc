#!/usr/bin/env bash
# Builds an optimised program and the bench programs in build-bench/, then
# prints one line per figure: name, value, unit, target, verdict.
# Wall times are medians; the machine may be shared, so repeat a run before
# trusting a single miss.  A figure whose tool is missing is skipped with a
# message.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
runs=${BENCH_RUNS:-41}

if [ ! -d "$build" ]; then
  meson setup "$build" "$root" --buildtype=release -Dbenchmarks=true >/dev/null
else
  meson configure "$build" --buildtype=release -Dbenchmarks=true >/dev/null
fi
ninja -C "$build" -j2 >/dev/null

prog="$build/kiv-payg-angaza-provision/kiv-payg-angaza-provision"
measure="python3 $root/bench/measure.py"
export FAKE_EFI_KEYSTORE=1
unset KPN_NVM_BACKEND_FILE_PATH G_MESSAGES_DEBUG || true

line() { printf '%-40s %12s %-6s %-12s %s\n' "$1" "$2" "$3" "$4" "$5"; }
skip() { printf '%-40s %12s %-6s %-12s %s\n' "$1" "-" "-" "$2" "SKIPPED: $3"; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = (op == "<=") ? (v <= t) : (v == t); print ok ? "ok" : "MISSED" }'; }
have() { command -v "$1" >/dev/null 2>&1; }

line "figure" "value" "unit" "target" "verdict"

# 1. Demonstration run into a fresh store file, against the floor: a program
#    that does only the run's mandated work (loads the same libraries, one
#    SipHash tag through EVP_MAC, the 272-byte store written to a temporary
#    name, synced, renamed, directory synced).  Each figure is the median of
#    the ratios of pairs run back to back.  The store is written durably, so
#    the file system matters: the temporary directory ($TMPDIR or /tmp) is
#    measured, and tmpfs as well when present.
floor="$build/bench/bench-floor"
ratio_line() {
  local label=$1 ratio=$2 detail=$3
  line "$label" "$ratio" "x" "<= 1.25" "$(verdict "$ratio" "<=" 1.25) ($detail)"
}
startup_ratio() {
  local label=$1 ratio tool base
  read -r _ ratio tool base < <($measure startup "$prog" "$floor" "$runs")
  ratio_line "demo run / floor, wall ($label)" "$(printf '%.3f' "$ratio")" "$tool ms / $base ms"
}
startup_ratio "${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ "${TMPDIR:-/tmp}" != /dev/shm ]; then
  TMPDIR=/dev/shm startup_ratio "tmpfs"
fi

# 2. Peak resident memory (GNU time) and instructions (callgrind) of the same
#    pair.
demo_args() { echo --simulate irrevocablyprovisions --skip-sanity-check --legacy --nvm-path "$1"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -x /usr/bin/time ]; then
  read -r _ ratio tool base < <($measure rss "$prog" "$floor" "${BENCH_RSS_RUNS:-61}")
  ratio_line "demo run / floor, peak RSS" "$(printf '%.3f' "$ratio")" \
    "$(awk -v a="$tool" -v b="$base" 'BEGIN { printf "%.2f MiB / %.2f MiB", a / 1024, b / 1024 }')"
else
  skip "demo run / floor, peak RSS" "<= 1.25" "/usr/bin/time not installed"
fi
if have valgrind; then
  instructions() { LC_ALL=C.UTF-8 valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }
  read -r -a args < <(demo_args "$tmp/store-cg")
  instr=$(instructions "$prog" "${args[@]}")
  instr_floor=$(instructions "$floor" "$tmp/store-cg-floor")
  line "demo run / floor, instructions" "$(awk -v a="$instr" -v b="$instr_floor" 'BEGIN { printf "%.3f", a / b }')" \
    "x" "track" "($instr / $instr_floor)"
else
  skip "demo run / floor, instructions" "track" "valgrind not installed"
fi

# 3. Station provisioning on a pty, less the protocol's own waits: 2000 ms of
#    quiet and 20 ms per message the device sent.
read -r _ wall sent < <($measure station "$prog" "${BENCH_STATION_RUNS:-5}")
over=$(awk -v w="$wall" -v n="$sent" 'BEGIN { printf "%.1f", w - 2000 - 20 * n }')
line "station run overhead" "$over" "ms" "<= 60" "$(verdict "$over" "<=" 60) ($wall ms, $sent sent)"

# 3b. The station's wait from its provisioning message to the first byte of
#     the answer, into a fresh store file: the answer leaves once the store is
#     on the medium, so the wait holds a durable write ($TMPDIR, and tmpfs).
answer_wait() {
  local label=$1 wait lo hi
  read -r _ wait lo hi < <($measure answer "$prog" "${BENCH_ANSWER_RUNS:-9}")
  line "station wait for the answer ($label)" "$wait" "ms" "track" "(min $lo, max $hi)"
}
answer_wait "${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ "${TMPDIR:-/tmp}" != /dev/shm ]; then
  TMPDIR=/dev/shm answer_wait "tmpfs"
fi

# 4. Wake-ups while the station says nothing for 10 s.  The engine asks for
#    processing every 60 s while unprovisioned and the link arms no timer
#    while idle, so none are expected.
if have strace; then
  $measure idle "$prog" 10 >"$tmp/idle"
  read -r _ n unexplained secs < <(tail -1 "$tmp/idle")
  per_s=$(awk -v n="$n" -v s="$secs" 'BEGIN { printf "%.2f", n / s }')
  line "idle wake-ups (10 s of silence)" "$per_s" "/s" "0 untimed" \
    "$(verdict "$unexplained" "==" 0) ($n in $secs s, $unexplained not asked for by a timer)"
  head -n -1 "$tmp/idle"
else
  skip "idle wake-ups" "0" "strace not installed"
fi

# 5. One catch-up pass after ten years away.
read -r _ median _ _ < <("$build/bench/bench-catch-up")
line "catch-up pass, 10 years" "$median" "ms" "<= 5" "$(verdict "$median" "<=" 5)"

# 6. Flash writes.
while read -r _ k writes deletes; do
  v=$( [ "$(verdict "$writes" "==" $((k + 1)))" = ok ] && [ "$(verdict "$deletes" "<=" $((k + 1)))" = ok ] && echo ok || echo MISSED)
  line "EFI flush of $k block(s): writes/deletes" "$writes/$deletes" "calls" "$((k + 1))/<=$((k + 1))" "$v"
done < <("$build/bench/bench-flash" efi 2>/dev/null)
while read -r _ n flushes; do
  line "backend flushes after $n engine writes" "$flushes" "flush" "1" "$(verdict "$flushes" "==" 1)"
done < <("$build/bench/bench-flash" coalesce 2>/dev/null)
if have strace; then
  mkdir "$tmp/emmc"
  strace -e trace=write,pwrite64,writev,pwritev,pwritev2 -y -o "$tmp/emmc.trace" \
    "$build/bench/bench-flash" emmc "$tmp/emmc" >"$tmp/emmc.out" 2>/dev/null
  read -r _ flushes part <"$tmp/emmc.out"
  # Writes through a descriptor on the partition itself (not its creation).
  sizes=$(grep -F "<$part>" "$tmp/emmc.trace" | sed -n 's/.*= \([0-9]*\)$/\1/p' | tr '\n' ' ')
  total=$(echo "$sizes" | awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; print s }')
  per=$(awk -v t="$total" -v f="$flushes" 'BEGIN { printf "%g", t / f }')
  once=$(echo "$sizes" | awk -v f="$flushes" '{ ok = (NF == f); for (i = 1; i <= NF; i++) ok = ok && $i == 512; print ok ? "ok" : "MISSED" }')
  line "eMMC bytes per flush" "$per" "B" "512 once" "$once (writes: $sizes)"
else
  skip "eMMC bytes per flush" "512 once" "strace not installed"
fi

# 7. The line's collector: the queries of docs/collecting.md over the journal
#    of 1,000 and 10,000 runs (BENCH_COLLECT_RUNS; 100000 takes about five
#    minutes and 700 MiB of temporary space), and its disk per run.
# shellcheck disable=SC2086
python3 "$root/bench/collect.py" --repeat "${BENCH_COLLECT_REPEAT:-5}" ${BENCH_COLLECT_RUNS:-1000 10000}
