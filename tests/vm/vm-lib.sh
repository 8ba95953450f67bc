# shellcheck shell=dash
# Helpers for the scenario scripts of the test machine's guest (sourced by
# init.sh; file descriptor 3 is the results line to the host).
PROG=/usr/bin/kiv-payg-angaza-provision
EFIVARS=/sys/firmware/efi/efivars
GLOBAL=8be4df61-93ca-11d2-aa0d-00e098032b8c
IMAGE_SECURITY=d719b2cb-3d3a-4596-a3bc-dad00e67656f

vmt () {
  echo "VMT $*" >&3
}

# run NAME ARGS...: runs the program; its output as "VMT out NAME <line>",
# then "VMT status NAME <exit status>".
run () {
  name=$1; shift
  "$PROG" "$@" >"/tmp/$name.out" 2>&1
  rc=$?
  while IFS= read -r line; do vmt out "$name" "$line"; done <"/tmp/$name.out"
  vmt status "$name" "$rc"
}

hexof () {
  od -An -tx1 -v "$1" | tr -d ' \n'
}

# dump NAME: every variable of this system as "VMT var NAME <file> <hex>",
# the hex including the 4-byte attribute word.
dump () {
  for f in "$EFIVARS"/KIVPAYG_*; do
    [ -e "$f" ] || continue
    vmt var "$1" "${f##*/}" "$(hexof "$f")"
  done
  vmt vars-end "$1"
}

# fw NAME: the firmware's Secure Boot variables.
fw () {
  for v in SecureBoot SetupMode PK KEK db; do
    g=$GLOBAL
    [ $v = db ] && g=$IMAGE_SECURITY
    if [ -e "$EFIVARS/$v-$g" ]; then
      vmt fw "$1" "$v" "$(hexof "$EFIVARS/$v-$g")"
    else
      vmt fw "$1" "$v" missing
    fi
  done
}

# space NAME: efivarfs's statfs figures: total, free, available bytes.  The
# firmware's figures can lag a second behind the latest writes.
space () {
  sleep 1.2
  # shellcheck disable=SC2046  # three figures, one argument each
  vmt space "$1" $(stat -f -c '%b %f %a' "$EFIVARS")
}

# store NAME: what the program's backend reads from the variables.
store () {
  # shellcheck disable=SC2046  # the store's fields, one argument each
  vmt store "$1" $(/usr/bin/vm-store-read 2>/dev/null)
}

# wipe: deletes every variable of this system.
wipe () {
  for f in "$EFIVARS"/KIVPAYG_*; do
    [ -e "$f" ] || continue
    chattr -i "$f" 2>/dev/null
    rm -f "$f"
  done
}

# emmc: the virtio disk as the eMMC boot partition: a node of the same
# numbers under the name the eMMC backend looks for.
emmc () {
  if [ ! -e /sys/block/vda/dev ]; then
    vmt emmc-node missing
    return
  fi
  mm=$(cat /sys/block/vda/dev)
  [ -e /dev/mmcblk0boot0 ] || mknod /dev/mmcblk0boot0 b "${mm%%:*}" "${mm##*:}"
  # shellcheck disable=SC2046  # "major:minor" holds no blank
  vmt emmc-node $(stat -c '%t:%T' /dev/mmcblk0boot0) "$mm"
}
