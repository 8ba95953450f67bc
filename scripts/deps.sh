#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demonstration
# need.  Runs apt-get only when something is missing.
set -euo pipefail

packages=(
  meson ninja-build g++ pkg-config gettext locales
  libglib2.0-dev libglib2.0-bin libsodium-dev libssl-dev libjson-glib-dev
  socat efivar mokutil util-linux e2fsprogs
  clang libclang-rt-14-dev valgrind
  libjson-glib-dev
  scdoc pkgconf dpkg-dev debhelper devscripts lintian
  clang-format-14 shellcheck codespell gcovr
)

# The test machine (tests/vm): QEMU, OVMF, Debian's kernel and what its
# guest is built from.  Without recommends: the kernel image then comes with
# initramfs-tools only, which installs and runs in a container.
vm_packages=(
  qemu-system-x86 ovmf linux-image-amd64 busybox-static efitools dash
  openssl python3
)

missing_of () {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t vm_missing < <(missing_of "${vm_packages[@]}")

if [ "${#missing[@]}" -gt 0 ] || [ "${#vm_missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  if [ "${#missing[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
  fi
  if [ "${#vm_missing[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${vm_missing[@]}"
  fi
fi
