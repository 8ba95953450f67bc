#!/usr/bin/env bash
# Runs codespell over every file git knows, less the paths that are not
# prose: binary fuzzing seeds, raw firmware-variable fixtures and
# translations.  Settings in .codespellrc; words that are right here go in
# .codespell-ignore.  Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.." || exit 2

mapfile -d '' files < <(git ls-files -z -- . \
  ':(exclude)fuzzing/corpus/**' \
  ':(exclude,glob)tests/data/efi/*-*-*-*-*-*' \
  ':(exclude)*.po')
existing=()
for f in "${files[@]}"; do
  [ -f "$f" ] && existing+=("$f")
done
echo "check-spelling: ${#existing[@]} files"
codespell --config .codespellrc "${existing[@]}"
