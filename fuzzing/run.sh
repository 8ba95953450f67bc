#!/bin/bash
# Runs the libFuzzer targets: fuzzing/run.sh SECONDS [target...]
#
# Configures and builds the fuzz build (clang, ASan and UBSan) in build-fuzz/
# when needed, then runs each target (all of them when none is named) for
# SECONDS on a scratch copy of its seed corpus in fuzzing/corpus/<target>/, so
# that the repository's corpus does not grow.  Prints per target the number of
# executions, the coverage (libFuzzer's cov: and ft:) and any crash; exits
# non-zero when a target crashed.
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (ninja -j,
# default 2), FUZZ_KEEP=1 keeps the scratch directories (grown corpus, logs,
# crash inputs) and prints where they are.
set -u

usage () {
  echo "usage: $0 SECONDS [target...]" >&2
  exit 1
}

[ $# -ge 1 ] || usage
seconds=$1
shift
case "$seconds" in
  ''|*[!0-9]*) usage ;;
esac

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${FUZZ_BUILD_DIR:-$src/build-fuzz}")
all_targets=()
for dir in "$src"/fuzzing/corpus/*/; do
  all_targets+=("$(basename "$dir")")
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

if [ ! -f "$build/build.ninja" ]; then
  CXX=${CXX:-clang++} meson setup "$build" "$src" -Dfuzzing=true \
    -Db_sanitize=address,undefined -Db_lundef=false >/dev/null || exit 2
fi
ninja -C "$build" -j"${FUZZ_JOBS:-2}" "${targets[@]/#/fuzzing/fuzz-}" >/dev/null || {
  echo "build of the fuzz targets failed" >&2
  exit 2
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=0
for t in "${targets[@]}"; do
  exe=$build/fuzzing/fuzz-$t
  if [ ! -x "$exe" ]; then
    echo "$t: no such target" >&2
    failed=1
    continue
  fi
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$t.XXXXXX")
  mkdir "$scratch/corpus" "$scratch/artifacts"
  cp "$src/fuzzing/corpus/$t"/* "$scratch/corpus/"
  (cd "$scratch" && "$exe" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$scratch/artifacts/" corpus >"$scratch/log" 2>&1)
  rc=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/log" | tail -1)
  # The last status line libFuzzer printed carries the final coverage.
  status=$(grep -E '^#[0-9]+' "$scratch/log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corpus_units=$(find "$scratch/corpus" -mindepth 1 -maxdepth 1 | wc -l)
  crashes=$(find "$scratch/artifacts" -mindepth 1 -maxdepth 1 | wc -l)
  printf '%s: %s executions in %ss, cov: %s ft: %s, corpus %s units\n' \
    "$t" "${execs:-?}" "$seconds" "${cov:-?}" "${ft:-?}" "$corpus_units"
  if [ $rc -ne 0 ] || [ "$crashes" -gt 0 ]; then
    failed=1
    echo "$t: CRASH (exit status $rc)"
    grep -E 'ERROR: |invariant failed|runtime error|ERROR \*\*|assertion' "$scratch/log" | head -5 | sed 's/^/  /'
    for a in "$scratch"/artifacts/*; do
      [ -e "$a" ] || continue
      echo "  input: $a"
      od -An -tx1 -v "$a" | head -8 | sed 's/^/    /'
    done
    echo "  log: $scratch/log"
  elif [ "${FUZZ_KEEP:-0}" = 1 ]; then
    echo "  kept: $scratch"
  else
    rm -rf "$scratch"
  fi
done
exit $failed
