#!/usr/bin/env bash
# The Debian machine of the test machine (tests/vm/debian.py): a small Debian
# 12 root file system with systemd and udev, as a golden image starts from,
# built once with mmdebstrap from apt's configured mirror and kept in a cache
# directory.  The package under test is not in it: each scenario installs the
# built .deb into a copy of this image with apt, offline, as a line would.
#
# Usage: tests/vm/debian-image.sh MODULES-DIR
#   MODULES-DIR is the kernel's module directory the test machine boots with
#   (scripts/deps.sh --vm); the modules the guest needs are copied into the
#   image and indexed there.
# Prints the path of the image (an ext4 file system, no partition table) on
# standard output, progress lines on standard error.  The image is rebuilt
# only when this script, its package list or the kernel changes; the cache
# is ${KPA_VM_DEBIAN_CACHE:-~/.cache/kiv-payg-angaza-provision/vm-debian}
# and holds only the current image.  Building needs root (mmdebstrap's root
# mode, and mke2fs -d keeping the files' owners), the network to the mirror,
# and about 1.5 GB of scratch space for a few minutes; no mount on this
# machine's own tree.
set -euo pipefail

modules=${1:?usage: debian-image.sh MODULES-DIR}
modules=$(realpath "$modules")
version=$(basename "$modules")
here=$(cd "$(dirname "$0")" && pwd)

# What the guest runs: systemd and udev, the program's run-time libraries (the
# package's Depends, installed later from its .deb), and the tools of the
# test machine's enrollment script (openssl, efitools, chattr).
packages=(
  systemd udev kmod e2fsprogs
  libglib2.0-0 libsodium23 libssl3 libjson-glib-1.0-0
  openssl efitools
)
# The kernel modules the guest loads: the root disk and its file system
# (also in the small initramfs that mounts it), the USB host controller and
# the FTDI adapter, the firmware's variables.
guest_modules=(
  virtio_pci virtio_blk ext4 crc32c_generic
  xhci_pci usbserial ftdi_sio efivarfs
)

# The cache key: the package list, the modules, the kernel, the guest's own
# files and the layout of the build below (raise it when the build changes).
layout=2
key=$( { printf '%s\n' "$layout" "${packages[@]}" "${guest_modules[@]}" "$version"
         cd "$here/debian-guest" && find . -type f | LC_ALL=C sort | while read -r f; do echo "$f"; cat "$f"; done; } | sha256sum | cut -c1-16)
cache=${KPA_VM_DEBIAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-payg-angaza-provision/vm-debian}
image="$cache/$key/root.img"
if [ -f "$image" ]; then
  echo "$image"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "debian-image: building the image needs root (mmdebstrap, mke2fs -d)" >&2
  exit 77
fi
for tool in mmdebstrap mke2fs depmod; do
  if ! command -v "$tool" >/dev/null; then
    echo "debian-image: $tool not found (bash scripts/deps.sh --vm)" >&2
    exit 77
  fi
done

mkdir -p "$cache"
# Scenarios run in parallel: one builds, the others wait for its image.
exec 9>"$cache/.lock"
flock 9
if [ -f "$image" ]; then
  echo "$image"
  exit 0
fi
tmp=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root="$tmp/root"
started=$(date +%s)
echo "debian-image: building the Debian 12 image $key (mmdebstrap, a few minutes; cached in $cache)" >&2

# Manual pages, documentation and translations are left out: nobody reads
# them in the guest, and they are half of a minimal system's size.  The
# hooks are shell commands of mmdebstrap's, their $1 the new root.
# shellcheck disable=SC2016
mmdebstrap --variant=apt --mode=root --format=directory \
  --aptopt='APT::Install-Recommends "false"' \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --include="$(IFS=,; echo "${packages[*]}")" \
  --customize-hook='echo kpa-vm >"$1/etc/hostname"' \
  --customize-hook='echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$1/etc/fstab"' \
  --customize-hook='rm -f "$1/etc/machine-id" "$1/var/lib/dbus/machine-id"; touch "$1/etc/machine-id"' \
  --customize-hook="cp -a '$here/debian-guest/.' \"\$1/\"" \
  --customize-hook='chroot "$1" systemctl mask apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer systemd-timesyncd.service' \
  --skip=cleanup/apt/lists \
  bookworm "$root" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main" \
  >"$tmp/mmdebstrap.log" 2>&1 || {
    tail -n 30 "$tmp/mmdebstrap.log" >&2
    echo "debian-image: mmdebstrap failed" >&2
    exit 1
  }
echo "debian-image: system installed after $(( $(date +%s) - started )) s; adding the kernel modules" >&2

# The modules and their dependencies, uncompressed, with the kernel's own
# lists, indexed by depmod for this tree.
dest="$root/usr/lib/modules/$version"
mkdir -p "$dest"
cp "$modules"/modules.order "$modules"/modules.builtin* "$dest/"
declare -A seen=()
add_module () {
  local name=$1 rel dep
  rel=$(awk -v m="$name" -F: '{ n = $1; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n)
          if (n == m) { print $1; exit } }' "$modules/modules.dep")
  if [ -z "$rel" ]; then
    grep -q "/${name//_/[-_]}\.ko" "$modules/modules.builtin" && return 0
    echo "debian-image: module $name not found in $modules" >&2
    return 1
  fi
  [ -z "${seen[$rel]:-}" ] || return 0
  seen[$rel]=1
  mkdir -p "$dest/$(dirname "$rel")"
  case "$rel" in
    *.xz) xz -dc "$modules/$rel" >"$dest/${rel%.xz}" ;;
    *) cp "$modules/$rel" "$dest/$rel" ;;
  esac
  # shellcheck disable=SC2013  # one dependency per word
  for dep in $(awk -v m="$rel" -F': *' '$1 == m { print $2 }' "$modules/modules.dep"); do
    dep=${dep##*/}
    dep=${dep%%.ko*}
    add_module "${dep//-/_}"
  done
}
for m in "${guest_modules[@]}"; do
  add_module "$m"
done
depmod -b "$root" "$version"

# The image is a golden image: prepared and checked as a line prepares its
# own (line-package.md, "Preparing the golden image"); automatic start stays
# off until a scenario turns it on.
sh "$here/../../data/kiv-payg-golden-image" prepare "$root" --autostart off >&2 || {
  echo "debian-image: the image is not fit to copy" >&2
  exit 1
}

# Room for the package, the journal and the reports; the file is sparse.
mkdir -p "$tmp/out"
mke2fs -q -t ext4 -L kpa-vm-root -d "$root" "$tmp/out/root.img" 1536M >/dev/null
rm -rf "$root"
rm -rf "${cache:?}/$key"
mv "$tmp/out" "$cache/$key"
# Images of earlier package lists or kernels.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" ! -name '.*' -exec rm -rf {} +
echo "debian-image: ready after $(( $(date +%s) - started )) s: $image ($(du -m "$image" | cut -f1) MB on disk)" >&2
echo "$image"
