#!/bin/busybox sh
# shellcheck shell=dash
# First process of the test machine's guest: mounts what the program needs,
# loads the kernel modules, then runs the scenario's script.  Everything the
# host reads comes on the second serial line (/dev/ttyS1) as lines
# "VMT <key> <value...>"; the console (ttyS0) carries the kernel's messages
# and the scripts' own output.
/bin/busybox mkdir -p /proc /sys /dev /tmp /run /boot /bbin
/bin/busybox --install -s /bbin
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/bbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# shellcheck disable=SC2013  # one module file name per word
for m in $(cat /etc/vm-modules); do
  insmod "/lib/modules/$m" || echo "init: insmod $m failed"
done
mount -t efivarfs efivarfs /sys/firmware/efi/efivars
# /dev/rtc is a udev link on a full system.
[ -e /etc/vm-no-rtc-link ] || ln -s rtc0 /dev/rtc
stty -F /dev/ttyS1 raw -echo 2>/dev/null
exec 3>/dev/ttyS1
echo "VMT boot $(cat /proc/uptime)" >&3
# shellcheck source=tests/vm/vm-lib.sh
. /etc/vm-lib.sh
# shellcheck source=/dev/null  # written by the host for each scenario
. /scenario.sh
echo "VMT end" >&3
exec 3>&-
sync
poweroff -f
