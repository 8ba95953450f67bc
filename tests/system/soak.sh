#!/usr/bin/env bash
# Soak: N demonstration runs of the program, each into a fresh store file.
# Usage: tests/system/soak.sh N [program]
#   program defaults to build/kiv-payg-angaza-provision/kiv-payg-angaza-provision
# Prints the number of runs and failures; exits 1 when any run failed.
set -euo pipefail

runs="${1:?usage: $0 N [program]}"
program="${2:-$(dirname "$0")/../../build/kiv-payg-angaza-provision/kiv-payg-angaza-provision}"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 2; }

dir="$(mktemp -d soak-XXXXXX --tmpdir)"
trap 'rm -rf "$dir"' EXIT
unset KPN_NVM_BACKEND_FILE_PATH
export FAKE_EFI_KEYSTORE=1

failures=0
for ((i = 1; i <= runs; i++)); do
  store="$dir/angaza"
  rm -f "$store"
  if ! "$program" --simulate irrevocablyprovisions --legacy --skip-sanity-check \
        --nvm-path "$store" >"$dir/out" 2>"$dir/err" \
     || [ "$(stat -c %s "$store" 2>/dev/null || echo 0)" -ne 272 ] \
     || ! grep -q 'Angaza provisioning complete' "$dir/err"; then
    failures=$((failures + 1))
    echo "run $i failed:" >&2
    cat "$dir/err" >&2
  fi
  if ((i % 1000 == 0)); then
    echo "$i runs, $failures failures"
  fi
done

echo "$runs runs, $failures failures"
[ "$failures" -eq 0 ]
