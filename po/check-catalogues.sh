#!/usr/bin/env bash
# Checks the translation catalogues named in po/LINGUAS against the sources:
#  - every text marked for translation in the files of po/POTFILES has a
#    translation in each catalogue, none fuzzy, none left over from a text
#    no longer marked;
#  - every format directive of a translation matches its original
#    (msgfmt --check, with the c-format flags xgettext gives today);
#  - every text with a format directive is flagged c-format, so that the
#    check above covers it.
#
# Usage: po/check-catalogues.sh SOURCE_ROOT [XGETTEXT_OPTION...]
# The options are the flags po/meson.build gives xgettext.
set -euo pipefail

root=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$root"

xgettext --from-code=UTF-8 --language=C++ --keyword=_ --keyword=N_ --keyword=C_:1c,2 --keyword=NC_:1c,2 \
  --flag=N_:1:pass-c-format "$@" --files-from=po/POTFILES --no-wrap -o "$tmp/sources.pot"

failed=0
fail () {
  echo "$*" >&2
  failed=1
}

# A directive: % and an optional flag, width, precision and length, then the
# conversion.  An entry with one and without c-format escapes the check.
if ! awk '
  /^#,/ { flags = $0 }
  /^msgid / {
    if ($0 ~ /%[-+ #0-9.]*(hh|h|ll|l|j|z|t|L)?[diouxXeEfgGcsp]/ && flags !~ /[ ,]c-format/) {
      print "not flagged c-format: " $0; bad = 1
    }
    flags = ""
  }
  END { exit bad }' "$tmp/sources.pot" >&2; then
  failed=1
fi

while read -r lang; do
  [ -n "$lang" ] || continue
  po="po/$lang.po"
  echo "$lang" >&2
  msgfmt --check -o /dev/null "$po" || fail "$po: msgfmt --check failed"
  # The catalogue with today's texts and flags: a text added, changed or
  # newly flagged shows up as untranslated or as a format mismatch.
  msgmerge --quiet --no-fuzzy-matching --no-wrap -o "$tmp/$lang.po" "$po" "$tmp/sources.pot"
  msgfmt --check -o /dev/null "$tmp/$lang.po" || fail "$po: format directives do not match"
  for kind in untranslated only-fuzzy only-obsolete; do
    left=$(msgattrib --"$kind" --no-wrap "$tmp/$lang.po" | grep -c '^\(#~ \)\?msgid "..*"$' || true)
    [ "$left" -eq 0 ] || fail "$po: $left ${kind#only-} entries"
  done
done < po/LINGUAS

[ "$(grep -c . po/LINGUAS)" -gt 0 ] || fail "po/LINGUAS names no language"
exit "$failed"
