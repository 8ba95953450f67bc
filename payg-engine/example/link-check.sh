#!/usr/bin/env bash
# Links the minimal engine (minimal-engine.c) into the program the way a
# vendor engine is linked, and runs a demonstration with it:
#
#  1. by pkg-config name: the engine is installed as a static library with a
#     .pc file in a scratch prefix, and the program is configured with
#     -Dengine=minimal-payg-engine and that prefix on PKG_CONFIG_PATH;
#  2. by library name: the same library, no .pc file on the path, found in
#     -Dengine-libdir.
#
# Usage: payg-engine/example/link-check.sh [out-dir]   (default build-engine)
# Prints "ok NAME" or "FAIL NAME" per check and appends them to OUT/results;
# exits non-zero when any failed.
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$src/build-engine}")
rm -rf "$out"
mkdir -p "$out/prefix/lib/pkgconfig" "$out/prefix/include"
: > "$out/results"
failed=0

result () {
  if [ "$2" -eq 0 ]; then
    echo "ok $1" | tee -a "$out/results"
  else
    echo "FAIL $1" | tee -a "$out/results"
    failed=1
  fi
}

# The engine and the program must hold the same provisioning MAC key.
key=000102030405060708090a0b0c0d0e0f
key_bytes=$(echo "$key" | sed 's/\(..\)/0x\1, /g; s/, $//')

# The vendor's side: a static library, its header and a .pc file.
cc -std=c99 -O2 -Wall -Wextra -Werror -fPIE -I"$src/libkiv-payg-angaza" \
   "-DMINIMAL_ENGINE_MAC_KEY=$key_bytes" \
   -c "$src/payg-engine/example/minimal-engine.c" -o "$out/minimal-engine.o" \
  && ar rcs "$out/prefix/lib/libminimal-payg-engine.a" "$out/minimal-engine.o"
result engine-library-built $?
cat > "$out/prefix/lib/pkgconfig/minimal-payg-engine.pc" <<PC
prefix=$out/prefix
libdir=\${prefix}/lib

Name: minimal-payg-engine
Description: Minimal PAYG engine (example)
Version: 1
Libs: -L\${libdir} -lminimal-payg-engine
PC

# The run report names the engine as the build found it (ENGINE).
demonstration () {
  local name="$1" build="$2" engine="$3"
  local dir store
  dir=$(mktemp -d)
  store="$dir/store"
  FAKE_EFI_KEYSTORE=1 "$build/kiv-payg-angaza-provision/kiv-payg-angaza-provision" \
    --simulate irrevocablyprovisions --legacy --skip-sanity-check --nvm-path "$store" \
    --report "$dir/report.json" > "$dir/log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ] || [ "$(stat -c %s "$store" 2>/dev/null)" != 272 ] \
     || ! grep -q "Angaza provisioning complete" "$dir/log" \
     || ! grep -qF "\"engine\" : \"$engine\"" "$dir/report.json"; then
    tail -n 20 "$dir/log"
    grep -F '"engine"' "$dir/report.json"
    rc=1
  fi
  rm -rf "$dir"
  result "$name" $rc
}

build_program () {
  local build="$1"; shift
  meson setup "$build" "$src" -Dprovisioning-mac-key=$key "$@" > "$build.log" 2>&1 \
    && ninja -C "$build" kiv-payg-angaza-provision/kiv-payg-angaza-provision >> "$build.log" 2>&1
  local rc=$?
  [ $rc -eq 0 ] || tail -n 30 "$build.log"
  return $rc
}

PKG_CONFIG_PATH="$out/prefix/lib/pkgconfig" build_program "$out/by-pkg-config" -Dengine=minimal-payg-engine
rc=$?
grep -q "PAYG engine: pkg-config package minimal-payg-engine" "$out/by-pkg-config.log" || rc=1
result engine-by-pkg-config-linked $rc
if [ $rc -eq 0 ]; then
  demonstration engine-by-pkg-config-demonstration "$out/by-pkg-config" "pkg-config minimal-payg-engine 1"
else
  result engine-by-pkg-config-demonstration 1
fi

build_program "$out/by-library" -Dengine=minimal-payg-engine -Dengine-libdir="$out/prefix/lib"
rc=$?
grep -q "PAYG engine: library minimal-payg-engine" "$out/by-library.log" || rc=1
result engine-by-library-linked $rc
if [ $rc -eq 0 ]; then
  demonstration engine-by-library-demonstration "$out/by-library" "library minimal-payg-engine"
else
  result engine-by-library-demonstration 1
fi

exit $failed
