#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demonstration
# need.  Runs apt-get only when something is missing.
set -euo pipefail

packages=(
  meson ninja-build g++ pkg-config gettext
  libglib2.0-dev libglib2.0-bin libsodium-dev libssl-dev libjson-glib-dev
  socat efivar mokutil util-linux e2fsprogs
  clang libclang-rt-14-dev valgrind
  libjson-glib-dev
  scdoc pkgconf dpkg-dev debhelper devscripts lintian
  clang-format-14 shellcheck codespell gcovr
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
