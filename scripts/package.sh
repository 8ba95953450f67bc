#!/usr/bin/env bash
# Builds the Debian package from the working tree and checks it as CI does:
# dpkg-buildpackage -b -us -uc, lintian (no error, no warning), the package
# unpacked into a scratch root with dpkg -x, hardening-check on the program
# there, and the unpacked program's --version and --help.
#
# Usage: scripts/package.sh [out-dir]   (default build-deb)
# The source is copied to OUT/src first, so the working tree stays clean and
# the .deb, .changes and .buildinfo land in OUT.  OUT/root is the unpacked
# package.  Each check prints "ok NAME" or "FAIL NAME" and is appended to
# OUT/results; the exit status is non-zero when any check failed.
# DEB_BUILD_OPTIONS is passed through (CI sets nocheck: it has run the test
# suite already).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
src_root=$(pwd)

out=$(realpath -m "${1:-build-deb}")
pkg=kiv-payg-angaza-provision
rm -rf "$out"
mkdir -p "$out/src/$pkg"
: > "$out/results"
failed=0

result () {
  local name="$1" rc="$2"
  if [ "$rc" -eq 0 ]; then
    echo "ok $name" | tee -a "$out/results"
  else
    echo "FAIL $name" | tee -a "$out/results"
    failed=1
  fi
}

# Tracked and new files, without build directories or anything ignored.
git -C "$src_root" ls-files -z --cached --others --exclude-standard \
  | tar -C "$src_root" --null --files-from=- --no-recursion --ignore-failed-read -cf - \
  | tar -xf - -C "$out/src/$pkg"

(cd "$out/src/$pkg" && dpkg-buildpackage -b -us -uc) > "$out/build.log" 2>&1
rc=$?
[ $rc -eq 0 ] || tail -n 40 "$out/build.log"
result package-build $rc
if [ $rc -ne 0 ]; then
  exit 1
fi

# The .changes, .buildinfo and .debs (the program's and its -dbgsym).
find "$out/src" -maxdepth 1 -type f -exec mv -t "$out" {} +
changes=$(ls "$out"/${pkg}_*.changes)
deb=$(ls "$out"/${pkg}_*.deb)

lintian --info --display-info --show-overrides --fail-on error,warning "$changes" 2>&1 | tee "$out/lintian.log"
result lintian "${PIPESTATUS[0]}"

dpkg -x "$deb" "$out/root"
program="$out/root/usr/sbin/$pkg"

# Control-flow protection is left out of the verdict (still shown): the
# program is built with -fcf-protection, but Debian 12's crt1.o carries no
# IBT/SHSTK note, so no program linked on it (/usr/bin/ls included) has one.
hardening-check --nocfprotection --verbose "$program" 2>&1 | tee "$out/hardening-check.log"
result hardening-check "${PIPESTATUS[0]}"

version=$("$program" --version 2>&1)
rc=$?
[ $rc -eq 0 ] && [ "$version" = "1" ] || rc=1
echo "--version: $version"
result installed-version $rc

help=$("$program" --help 2>&1)
rc=$?
grep -q -- '--help-all' <<<"$help" && grep -q 'Factory use only' <<<"$help" || rc=1
echo "$help"
result installed-help $rc

# Every page of docs/ and the README reach the documentation directory.
rc=0
for page in README.md docs/*.md; do
  name=$(basename "$page")
  if [ ! -e "$out/root/usr/share/doc/$pkg/$name" ] && [ ! -e "$out/root/usr/share/doc/$pkg/$name.gz" ]; then
    echo "not installed: $page"
    rc=1
  fi
done
[ -e "$out/root/usr/share/man/man8/$pkg.8.gz" ] || { echo "not installed: manual page"; rc=1; }
result documentation-installed $rc

echo "contents of $(basename "$deb"):"
dpkg -c "$deb"

exit $failed
