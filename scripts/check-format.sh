#!/usr/bin/env bash
# Checks the formatting of C and C++ lines changed since BASE against
# .clang-format; lines nobody touched are never checked and nothing is
# rewritten.  Exits 1 and prints what clang-format would write instead when
# a changed line is not formatted.
#
# Usage: scripts/check-format.sh [BASE]
#        scripts/check-format.sh --self-test
#
# BASE defaults to the commit recorded in .clang-format-base: every line
# added or changed since that commit (committed or not) must be formatted.
# To move it (for example after a deliberate reformat of a file, or when
# code written before this check was merged), record the new commit:
#   git rev-parse HEAD > .clang-format-base
# In a branch, "scripts/check-format.sh main" checks only the branch's lines.
#
# clang-format 14 cannot write "g_autoptr(T)", "g_auto(T)" and "_("...")"
# without a space before the parenthesis while writing one before every
# function call, so its output is normalised to those forms before the
# comparison.
set -euo pipefail
cd "$(dirname "$0")/.." || exit 2

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}

self_test () {
  local tmp rc=0 out
  tmp=$(mktemp -d)
  # shellcheck disable=SC2064  # $tmp is meant to be expanded now
  trap "rm -rf '$tmp'" RETURN
  git init -q "$tmp/repo"
  cp .clang-format "$tmp/repo/"
  mkdir "$tmp/repo/scripts"
  cp "$0" "$tmp/repo/scripts/check-format.sh"
  (
    cd "$tmp/repo"
    git config user.email test@localhost
    git config user.name test
    printf '%s\n' 'static int' 'old (int  a)' '{' '  return a+1;' '}' > a.c
    git add . && git commit -qm base
    git rev-parse HEAD > .clang-format-base
  )
  check () {
    local want="$1" what="$2"
    if out=$(bash "$tmp/repo/scripts/check-format.sh" 2>&1); then got=0; else got=1; fi
    if [ "$got" != "$want" ]; then
      echo "self-test FAILED: $what (exit $got, wanted $want)"; echo "$out"; rc=1
    else
      echo "self-test ok: $what"
    fi
  }
  check 0 "untouched badly formatted lines are not checked"
  printf '%s\n' '' 'static void' 'good (void)' '{' '  g_autoptr(GError) error = NULL;' \
    '  g_autofree char *s = g_strdup (_("x"));' '  g_print ("%s", s);' '}' >> "$tmp/repo/a.c"
  check 0 "formatted new lines, g_autoptr(T) and _() pass"
  printf '%s\n' '' 'static void' 'bad (void)' '{' '  g_print("x");' '}' >> "$tmp/repo/a.c"
  check 1 "a badly formatted new line fails"
  sed -i 's/^  g_print("x");/  g_print ("x");/; s/g_autoptr(GError)/g_autoptr (GError)/' "$tmp/repo/a.c"
  check 1 "g_autoptr (T) with a space fails"
  sed -i 's/g_autoptr (GError)/g_autoptr(GError)/; s/^old (int  a)/old (int a)/' "$tmp/repo/a.c"
  check 0 "fixing an old line is allowed"
  sed -i 's/^  return a+1;/  return a+2;/' "$tmp/repo/a.c"
  check 1 "a badly formatted changed old line fails"
  return $rc
}

if [ "${1:-}" = "--self-test" ]; then
  self_test
  exit
fi

base="${1:-}"
if [ -z "$base" ]; then
  [ -f .clang-format-base ] || { echo "check-format: no BASE given and no .clang-format-base" >&2; exit 2; }
  base=$(tr -d '[:space:]' < .clang-format-base)
fi
if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "check-format: base commit $base is not in this clone (a shallow clone?)" >&2
  exit 2
fi

command -v "$CLANG_FORMAT" >/dev/null || { echo "check-format: $CLANG_FORMAT not found" >&2; exit 2; }

# Changed line ranges, one "FILE START COUNT" per hunk, from a diff of the
# working tree against BASE.
git diff -U0 --no-color --no-ext-diff --diff-filter=AMRC "$base" -- \
    '*.c' '*.h' '*.cc' '*.cpp' '*.hh' '*.hpp' \
  | awk '
      /^\+\+\+ / { file = substr ($0, 7); next }
      /^@@ / {
        split ($3, r, ",")
        start = substr (r[1], 2); count = (2 in r) ? r[2] : 1
        if (count > 0) print file, start, count
      }' \
  | CLANG_FORMAT="$CLANG_FORMAT" python3 -c '
import collections, difflib, os, re, subprocess, sys

ranges = collections.defaultdict(list)
for line in sys.stdin:
    name, start, count = line.rsplit(" ", 2)
    ranges[name].append((int(start), int(start) + int(count) - 1))

# clang-format writes a space before every parenthesis; these take none.
NORMALISE = [
    (re.compile(r"\b(g_autoptr|g_auto|g_autolist|g_autoslist|g_autoqueue) \("), r"\1("),
    (re.compile(r"(^|[^A-Za-z0-9_])(N?_|C_|NC_|Q_) \("), r"\1\2("),
]

bad = 0
checked = 0
for name, spans in sorted(ranges.items()):
    if not os.path.isfile(name):
        continue
    with open(name, encoding="utf-8", errors="surrogateescape") as f:
        original = f.read().splitlines()
    args = [os.environ["CLANG_FORMAT"], "--style=file", "--assume-filename=" + name]
    args += ["--lines=%d:%d" % span for span in spans]
    with open(name, "rb") as f:
        formatted = subprocess.run(args, stdin=f, capture_output=True, check=True).stdout
    formatted = formatted.decode("utf-8", "surrogateescape").splitlines()
    for pattern, repl in NORMALISE:
        formatted = [pattern.sub(repl, l) for l in formatted]
    changed = set()
    for a, b in spans:
        changed.update(range(a, b + 1))
    checked += len(changed)
    matcher = difflib.SequenceMatcher(None, original, formatted, autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == "equal":
            continue
        # Lines i1+1..i2 (1-based) of the file; an insertion sits between
        # lines i1 and i1+1.
        touched = range(i1 + 1, i2 + 1) if i2 > i1 else range(i1, i1 + 2)
        if not changed.intersection(touched):
            continue
        bad += 1
        print("%s:%d: not formatted as .clang-format says" % (name, i1 + 1))
        for l in original[i1:i2]:
            print("-" + l)
        for l in formatted[j1:j2]:
            print("+" + l)
print("check-format: %d changed lines in %d files, %d not formatted"
      % (checked, len(ranges), bad), file=sys.stderr)
sys.exit(1 if bad else 0)
'
