#!/usr/bin/env bash
# The tool's main job on a safe default: a full station provisioning on one
# machine.  Two pseudo-terminals joined by socat form a virtual serial pair;
# the tool's own simulated station (--simulate-send) sends the demonstration
# identity on one end, and the tool in station mode provisions on the other,
# with the in-memory key store (no firmware is touched), the platform checks
# skipped, a legacy run (no Secure Boot key enrollment) and a store file in a
# temporary directory.  Ends by showing what was provisioned.  The temporary
# directory (the store file, the serial pair and the logs) is removed at exit;
# KPA_DEMO_KEEP=1 keeps it, and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

builddir=build
[ -f "$builddir/build.ninja" ] || meson setup "$builddir" >/dev/null
ninja -C "$builddir" kiv-payg-angaza-provision/kiv-payg-angaza-provision >/dev/null
tool="$PWD/$builddir/kiv-payg-angaza-provision/kiv-payg-angaza-provision"

work=$(mktemp -d /tmp/kiv-payg-demo.XXXXXX)
socat_pid=""
device_pid=""
cleanup () {
  if [ -n "$device_pid" ]; then kill "$device_pid" 2>/dev/null || true; fi
  if [ -n "$socat_pid" ]; then
    kill "$socat_pid" 2>/dev/null || true
    wait "$socat_pid" 2>/dev/null || true
  fi
  if [ -n "${KPA_DEMO_KEEP:-}" ]; then
    echo "The store file and the logs are kept in $work (KPA_DEMO_KEEP is set)."
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# The virtual serial pair: $work/station <-> $work/device.
socat -d -d "pty,raw,echo=0,link=$work/station" "pty,raw,echo=0,link=$work/device" \
  2>"$work/socat.log" &
socat_pid=$!
for _ in $(seq 50); do
  [ -e "$work/station" ] && [ -e "$work/device" ] && break
  sleep 0.1
done

store="$work/angaza"
export FAKE_EFI_KEYSTORE=1
unset KPN_NVM_BACKEND_FILE_PATH

echo "== Device: waiting for the station on $(readlink -f "$work/device")"
G_MESSAGES_DEBUG="${G_MESSAGES_DEBUG:-}" \
  "$tool" --tty "$(readlink -f "$work/device")" --legacy --skip-sanity-check \
  --nvm-path "$store" 2>"$work/device.log" &
device_pid=$!
# The device is ready once its engine has started and waits for the station.
for _ in $(seq 100); do
  grep -q "Starting Angaza provisioning" "$work/device.log" 2>/dev/null && break
  kill -0 "$device_pid" 2>/dev/null || break
  sleep 0.1
done

echo "== Station: sending the demonstration identity on $(readlink -f "$work/station")"
station_status=0
"$tool" --simulate-send irrevocablyprovisions --skip-sanity-check \
  --tty "$(readlink -f "$work/station")" 2>"$work/station.log" || station_status=$?
sed 's/^/  station| /' "$work/station.log"
if [ "$station_status" -ne 0 ]; then
  # Without a message the device would wait for ever.
  kill "$device_pid" 2>/dev/null || true
  wait "$device_pid" 2>/dev/null || true
  sed 's/^/   device| /' "$work/device.log"
  echo "The simulated station FAILED with status $station_status" >&2
  exit "$station_status"
fi

status=0
wait "$device_pid" || status=$?
sed 's/^/   device| /' "$work/device.log"
if [ "$status" -ne 0 ]; then
  echo "Provisioning FAILED with status $status" >&2
  exit "$status"
fi

echo
echo "== Provisioned"
python3 - "$store" "${KPA_DEMO_KEEP:-}" <<'PY'
import struct, sys, datetime
path, keep = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
version, bitmap, stamp = struct.unpack(">IIq", data[:16])
blocks = [i for i in range(32) if bitmap >> i & 1]
when = datetime.datetime.fromtimestamp(stamp / 1e6, datetime.timezone.utc)
# The stand-in engine keeps the identity in block 0, bytes 3-6, big-endian
# (payg-engine/README.md).
ident = None
if 0 in blocks:
    ident = struct.unpack(">I", data[16 + 3:16 + 7])[0]
print(f"PAYG ID:     {ident} (0x{ident:08X})" if ident is not None else "PAYG ID:     (not stored)")
print(f"Store file:  {path} ({len(data)} bytes)" if keep else
      f"Store file:  {len(data)} bytes, removed with the demonstration's temporary directory")
print(f"Header:      version {version}, valid blocks 0x{bitmap:08x} {blocks}, written {when:%Y-%m-%d %H:%M:%S} UTC")
PY
