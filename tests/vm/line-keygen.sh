#!/bin/sh
# An enrollment script written as lines write theirs, for the test machine's
# Debian guest: it logs to /var/log, keeps the keys it makes in
# /etc/secureboot/keys, works in a temporary directory, leaves a note under
# /root, and enrolls the keys in the firmware with efitools as keygen.sh
# does (db and KEK unsigned in Setup Mode, then the PK, which ends it).
set -eu
log=/var/log/kiv-payg-keygen.log
keys=/etc/secureboot/keys
exec 3>>"$log"
echo "$(date -u +%FT%TZ) start: $*" >&3
mkdir -p "$keys"
chmod 700 "$keys"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
guid=11111111-2222-3333-4444-555555555555
for k in PK KEK db; do
  openssl req -new -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
    -subj "/CN=line $k/" -keyout "$keys/$k.key" -out "$keys/$k.crt" 2>&3
  cert-to-efi-sig-list -g $guid "$keys/$k.crt" $k.esl
done
sign-efi-sig-list -k "$keys/PK.key" -c "$keys/PK.crt" PK PK.esl PK.auth >&3 2>&1
efi-updatevar -e -f db.esl db >&3 2>&1
efi-updatevar -e -f KEK.esl KEK >&3 2>&1
efi-updatevar -f PK.auth PK >&3 2>&1
echo "$*" >/root/kiv-payg-enrolled
echo "$(date -u +%FT%TZ) enrolled: $*" >&3
echo "Secure Boot keys enrolled; copies in $keys"
