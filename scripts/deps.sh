#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs, in groups, always without
# Recommends.  Runs apt-get only when something is missing.
#
# Usage: scripts/deps.sh [--package] [--checks] [--fuzz] [--coverage]
#                        [--valgrind] [--bench] [--ci] [--vm] [--all]
#
# With no option: what building, the test suite and the demonstration need
# (scripts/test.sh and scripts/demo.sh ask for nothing more).  Each option
# adds a group; --ci is every group CI needs but the test machine's, --all
# is every group (what .ci/run asks for).  A group list holds one Debian
# package per word: add a package to the group of the task that needs it.
set -euo pipefail

# Building, the default test suite and scripts/demo.sh.
default_group=(
  meson ninja-build g++ pkgconf gettext scdoc locales
  libglib2.0-dev libglib2.0-bin libsodium-dev libssl-dev libjson-glib-dev
  python3 socat efivar mokutil e2fsprogs systemd-journal-remote
)
# scripts/package.sh: the Debian package, lintian, hardening-check
# (devscripts) and the autopkgtest runner; systemd-analyze (systemd) for the
# service unit's check in .ci/run.
package_group=(
  dpkg-dev debhelper fakeroot devscripts lintian autopkgtest systemd
)
# scripts/check-format.sh, check-shell.sh and check-spelling.sh.
checks_group=(
  clang-format-14 shellcheck codespell
)
# fuzzing/run.sh: clang with libFuzzer and the sanitizer runtimes; .ci/run
# also builds the whole tree with clang.
fuzz_group=(
  clang libclang-rt-14-dev
)
# scripts/coverage.sh.
coverage_group=(
  gcovr
)
# The system suite's memcheck runs (skipped without valgrind).
valgrind_group=(
  valgrind
)
# bench/run.sh.
bench_group=(
  python3 strace valgrind time
)
# The test machine (tests/vm): QEMU, OVMF and what its guests are built from
# (the busybox initramfs; the Debian image of tests/vm/debian-image.sh, made
# with mmdebstrap and mke2fs).  Its kernel is not installed on this machine:
# see vm_kernel below.
vm_group=(
  qemu-system-x86 ovmf busybox-static efitools dash openssl python3 kmod
  mmdebstrap e2fsprogs
)

usage () {
  sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"
  exit "$1"
}

groups=(default)
for arg in "$@"; do
  case "$arg" in
    --package|--checks|--fuzz|--coverage|--valgrind|--bench|--vm) groups+=("${arg#--}") ;;
    --ci) groups+=(package checks fuzz coverage valgrind bench) ;;
    --all) groups+=(package checks fuzz coverage valgrind bench vm) ;;
    -h|--help) usage 0 ;;
    *) echo "deps.sh: unknown option $arg" >&2; usage 2 >&2 ;;
  esac
done

wanted=()
want_kernel=0
for group in "${groups[@]}"; do
  case "$group" in
    default) wanted+=("${default_group[@]}") ;;
    package) wanted+=("${package_group[@]}") ;;
    checks) wanted+=("${checks_group[@]}") ;;
    fuzz) wanted+=("${fuzz_group[@]}") ;;
    coverage) wanted+=("${coverage_group[@]}") ;;
    valgrind) wanted+=("${valgrind_group[@]}") ;;
    bench) wanted+=("${bench_group[@]}") ;;
    vm) wanted+=("${vm_group[@]}"); want_kernel=1 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  case " ${missing[*]} " in *" $p "*) continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
updated=0
apt_update () {
  [ "$updated" -eq 0 ] || return 0
  $SUDO apt-get update
  updated=1
}

if [ "${#missing[@]}" -gt 0 ]; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The test machine boots Debian's kernel from a cache directory, never from
# this machine's /boot: the versioned package that linux-image-amd64 depends
# on is downloaded and unpacked there (dpkg -x), with its module index made
# by depmod.  Only the current version is kept.  tests/vm/vmlib.py looks in
# the same directory.
vm_kernel () {
  local cache="${KPA_VM_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-payg-angaza-provision/vm-kernel}"
  local image version tmp deb
  image_of () {
    apt-cache depends --important linux-image-amd64 2>/dev/null \
      | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n1
  }
  image=$(image_of)
  if [ -z "$image" ]; then
    apt_update
    image=$(image_of)
  fi
  if [ -z "$image" ]; then
    echo "deps.sh: no kernel package found for linux-image-amd64" >&2
    return 1
  fi
  version=${image#linux-image-}
  if [ -f "$cache/$version/lib/modules/$version/modules.dep" ] \
     && [ -f "$cache/$version/boot/vmlinuz-$version" ]; then
    return 0
  fi
  echo "deps.sh: unpacking $image for the test machine into $cache"
  mkdir -p "$cache"
  tmp=$(mktemp -d "$cache/.download.XXXXXX")
  # apt's download sandbox user cannot enter a private home directory.
  if ! (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$image"); then
    rm -rf "$tmp"
    return 1
  fi
  deb=$(ls "$tmp"/*.deb)
  mkdir "$tmp/root"
  dpkg -x "$deb" "$tmp/root"
  depmod -b "$tmp/root" "$version"
  rm -rf "${cache:?}/$version" "$deb"
  mv "$tmp/root" "$cache/$version"
  rmdir "$tmp"
  # Older kernels of earlier runs.
  find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$version" ! -name '.*' -exec rm -rf {} +
}

if [ "$want_kernel" -eq 1 ]; then
  vm_kernel
fi
