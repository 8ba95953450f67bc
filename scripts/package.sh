#!/usr/bin/env bash
# Builds the Debian package from the working tree and checks it as CI does:
# dpkg-buildpackage -us -uc (source and binary packages), lintian on both (no
# error, no warning), the package unpacked into a scratch root with dpkg -x,
# hardening-check on the program there, and the unpacked program's --version
# and --help.  With --autopkgtest, also the package's autopkgtest with the
# null runner, which installs the package on this machine and purges it
# afterwards (unless it was installed before).
#
# Usage: scripts/package.sh [--autopkgtest] [out-dir]   (default build-deb)
# Works in a git checkout and in an unpacked source tarball alike.  The
# source is copied to OUT/src first (from a checkout: the files git tracks
# and new ones it does not ignore; otherwise the tree less build directories
# and OUT), so the working tree stays clean and the packages, .dsc,
# .changes and .buildinfo land in OUT.  OUT/root is the unpacked package.
# Each check prints "ok NAME" or "FAIL NAME" and is appended to
# OUT/results; the exit status is non-zero when any check failed.
# DEB_BUILD_OPTIONS (CI sets nocheck: it has run the test suite already),
# DEB_BUILD_PROFILES and the KPA_* variables of debian/rules are passed
# through: a package with the default MAC key is built only as a
# demonstration package (debian/README.Debian).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
src_root=$(pwd)

autopkgtest=0
if [ "${1:-}" = --autopkgtest ]; then
  autopkgtest=1
  shift
fi
out=$(realpath -m "${1:-build-deb}")
pkg=kiv-payg-angaza-provision

bash scripts/deps.sh --package || exit 2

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

copy_source () {
  if git -C "$src_root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Tracked and new files, without build directories or anything ignored
    # (a tracked file deleted in the working tree is left out).
    git -C "$src_root" ls-files -z --cached --others --exclude-standard \
      | while IFS= read -r -d '' f; do
          if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
        done \
      | tar -C "$src_root" --no-recursion --null --files-from=- -cf - \
      | tar -xf - -C "$out/src/$pkg"
  else
    # No git: the whole tree but version control files, Meson build
    # directories (they hold meson-private/) and OUT itself.
    local rel excludes=(--exclude-vcs --exclude-tag-all=meson-private)
    rel=$(realpath -m --relative-to="$src_root" "$out")
    case "$rel" in
      ../*|/*) ;;
      *) excludes+=("--exclude=./$rel") ;;
    esac
    tar -C "$src_root" "${excludes[@]}" -cf - . | tar -xf - -C "$out/src/$pkg"
  fi
}

if ! copy_source; then
  result package-build 1
  exit 1
fi

(cd "$out/src/$pkg" && dpkg-buildpackage -us -uc) > "$out/build.log" 2>&1
rc=$?
[ $rc -eq 0 ] || tail -n 40 "$out/build.log"
sed -n '/^Package contents:$/,/^  package:/p' "$out/build.log"
result package-build $rc
if [ $rc -ne 0 ]; then
  exit 1
fi

# A demonstration package holds the default key: the same build, asked for
# as a line's package (even with a version suffix), must be refused.
case " ${DEB_BUILD_PROFILES:-} " in
  *" pkg.$pkg.demo "*)
    refusal=$(cd "$out/src/$pkg" && debian/build-options obj-* "" +line1 2>&1)
    rc=$?
    echo "$refusal"
    if [ $rc -eq 1 ] && grep -q "public default provisioning MAC key" <<<"$refusal"; then
      rc=0
    else
      rc=1
    fi
    result default-key-refused $rc
    ;;
esac

# The .dsc, source tarball, .changes, .buildinfo and .debs (the program's
# and its -dbgsym).
find "$out/src" -maxdepth 1 -type f -exec mv -t "$out" {} +
changes=$(ls "$out"/${pkg}_*.changes)
deb=$(ls "$out"/${pkg}_*.deb)

# The .changes names the source package and the binary packages: lintian
# checks them all.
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
for page in README.md docs/*.md debian/README.Debian; do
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

if [ "$autopkgtest" -eq 1 ]; then
  # The null runner tests on this machine: it installs the packages of the
  # .changes (and the tests' dependencies) here.
  installed_before=0
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' && installed_before=1
  autopkgtest --output-dir "$out/autopkgtest" "$changes" -- null 2>&1 | tee "$out/autopkgtest.log"
  result autopkgtest "${PIPESTATUS[0]}"
  if [ "$installed_before" -eq 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO dpkg --purge "$pkg" "$pkg-dbgsym" >/dev/null 2>&1 || true
  fi
fi

exit $failed
