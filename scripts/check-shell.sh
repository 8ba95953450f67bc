#!/usr/bin/env bash
# Runs shellcheck over every shell script git knows: files named *.sh or
# *.bash and files whose first line is a sh/bash shebang, so that a new
# script is covered without being listed here.  Exits 1 on any finding.
# A finding that is a false positive is silenced in the script itself with
# "# shellcheck disable=SCxxxx" and a one-line reason above it.
set -euo pipefail
cd "$(dirname "$0")/.." || exit 2

shell_scripts () {
  git ls-files -z | while IFS= read -r -d '' f; do
    [ -f "$f" ] || continue
    case "$f" in
      *.sh|*.bash) printf '%s\0' "$f" ;;
      *) if head -n1 "$f" | grep -qE '^#!.*[/ ](ba|da|k)?sh([[:space:]]|$)'; then printf '%s\0' "$f"; fi ;;
    esac
  done
}

mapfile -d '' scripts < <(shell_scripts)
if [ "${#scripts[@]}" -eq 0 ]; then
  echo "check-shell: no shell scripts found" >&2
  exit 1
fi
echo "check-shell: ${#scripts[@]} scripts"
shellcheck -x "${scripts[@]}"
