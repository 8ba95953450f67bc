#!/bin/sh
# Enrollment script of the test machine: records its command line, then makes
# a platform key, a key-exchange key and a signature-database key for the
# machine and enrolls them in the firmware with efitools.  In Setup Mode the
# firmware takes db and KEK unsigned; the PK goes in last, signed by itself,
# and ends Setup Mode.  With /etc/vm-keygen-record-only it only records.
echo "$*" >/tmp/keygen.args
[ -e /etc/vm-keygen-record-only ] && exit 0
read -r up _ </proc/uptime; echo "$up" >/tmp/keygen.times
trap 'read -r up _ </proc/uptime; echo "$up" >>/tmp/keygen.times' EXIT
set -e
cd /tmp
guid=11111111-2222-3333-4444-555555555555
for k in PK KEK db; do
  openssl req -new -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
    -subj "/CN=test machine $k/" -keyout $k.key -out $k.crt 2>/dev/null
  cert-to-efi-sig-list -g $guid $k.crt $k.esl
done
sign-efi-sig-list -k PK.key -c PK.crt PK PK.esl PK.auth
efi-updatevar -e -f db.esl db
efi-updatevar -e -f KEK.esl KEK
efi-updatevar -f PK.auth PK
