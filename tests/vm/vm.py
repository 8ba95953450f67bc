#!/usr/bin/env python3
"""Scenarios of the test machine (see vmlib.py): python3 vm.py SCENARIO.

Each scenario boots as few times as it can and reports TAP."""

import os
import re
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402
from vmlib import Results, store_summary, short  # noqa: E402

STATION_ID = 0x12345678
STATION_SECRET = bytes.fromhex("00112233445566778899aabbccddeeff")
ATTRIBUTES = bytes.fromhex("07000000")
MARKER = "KIVPAYG_efi_storage-" + vmlib.VENDOR_GUID
BOOT_SECONDS = 120

WAIT_ADAPTER = """
i=0
while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done
vmt adapter $([ -e /dev/ttyUSB0 ] && echo present || echo missing)
"""

# Station provisioning with the real checks and automatic storage, then the
# evidence: the firmware's Secure Boot variables, the store's variables, what
# the backend reads, the enrollment's command line.
PROVISION = WAIT_ADAPTER + """
echo old capsule >/boot/BIOS.cap
fw before
space before
run provision
vmt keygen $(cat /tmp/keygen.args 2>/dev/null || echo none)
vmt keygen-times $(cat /tmp/keygen.times 2>/dev/null)
vmt bioscap $([ -e /boot/BIOS.cap ] && echo present || echo removed)
fw after
space after
dump after
store after
emmc
vmt emmc-first $(vm-emmc read)
vmt emmc-write $(vm-emmc write)
vmt emmc-read $(vm-emmc read)
dump final
"""


class Station:
    """The provisioning station on the host end of the adapter: answers the
    engine's greeting with one provisioning message and records what the
    engine sends."""

    def __init__(self, message):
        self.message = message
        self.received = []
        self.sent = 0

    def __call__(self, msg):
        self.received.append(msg)
        if msg[0] == 0x21 and msg[1] == 0x10 and self.sent == 0:
            self.sent += 1
            return self.message
        return None

    def acks(self):
        return [m for m in self.received if m[0] == 0x21 and m[1] == 0x11]


def finished(results_boot):
    return any(l[0] == "end" for l in results_boot.results())


def check_engine_blocks(tap, blocks, payg_id, secret, what):
    """The four blocks of the stand-in engine: block 0 carries the identity,
    blocks 1 to 3 the secret."""
    data = b"".join(blocks[i][4:] if len(blocks[i]) == 12 else blocks[i] for i in range(4))
    tap.ok(struct.pack(">I", payg_id) in data[:8], "%s: block 0 holds the PAYG ID" % what)
    tap.ok(secret[:6] in data[8:16] and secret[6:12] in data[16:24] and secret[12:16] in data[24:32],
           "%s: blocks 1 to 3 hold the secret" % what)


def check_provisioned_store(tap, res, name, payg_id, secret, others=()):
    variables = res.variables(name)
    markers, blocks, other = store_summary(variables)
    tap.equal(variables.get(MARKER), ATTRIBUTES + struct.pack("<I", 2),
              "%s: data store marker holds 2 with attributes NV|BS|RT" % name)
    tap.equal(len(markers), 1, "%s: one committed transaction" % name)
    n = next(iter(markers)) if markers else None
    tap.equal(sorted(blocks), [(i, n) for i in range(4)], "%s: blocks 0 to 3, all of that transaction" % name)
    tap.ok(all(v[:4] == ATTRIBUTES for v in variables.values()),
           "%s: every variable reads back with the attributes written" % name)
    tap.equal(sorted(other), sorted(["efi_storage", *others]), "%s: no other variable of this system" % name)
    if len(blocks) == 4 and n is not None:
        check_engine_blocks(tap, {i: blocks[(i, n)][4:] for i in range(4)}, payg_id, secret, name)
    kind, image = res.store(name)
    tap.equal(kind, "image", "%s: the backend reads the store" % name)
    if kind == "image":
        tap.equal(image[4:8], b"\0\0\0\x0f", "%s: the backend reads blocks 0 to 3" % name)
        if len(blocks) == 4:
            tap.equal([image[16 + 8 * i:24 + 8 * i] for i in range(4)],
                      [blocks[(i, n)][4:] for i in range(4)], "%s: read blocks equal the variables" % name)
    return variables


def provision_boot(tap, env, name, vars_fd, label, disk=None):
    """One boot of PROVISION with the station on the adapter; returns the
    results."""
    initrd = env.guest(name, PROVISION)
    station = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    with env.boot(name, initrd, vars_fd, disk=disk) as boot:
        how = boot.run(BOOT_SECONDS, station=station)
        tap.diag("%s: boot %s after %.1f s" % (name, how, boot.elapsed()))
        res = Results(boot.results())
    tap.ok(how == "exited" and res.first("end") is not None, "%s: the guest ran its script to the end" % label,
           "console: %s" % boot.console)
    tap.equal(res.first("adapter"), ["present"], "%s: the FTDI adapter appears as /dev/ttyUSB0" % label)
    tap.ok(len(station.acks()) == 1 and station.acks()[0][2:6] == struct.pack(">I", STATION_ID),
           "%s: the engine acknowledged the station's message with its PAYG ID" % label,
           "received: %s" % [m.hex() for m in station.received])
    return res


def scenario_provision(tap, env):
    tap.ok(vmlib.self_check_message(), "the station's SipHash-2-4 and CRC match their reference values")
    vars_fd = env.vars_copy("provision.vars.fd")
    disk = env.disk("emmc.img")
    res = provision_boot(tap, env, "provision", vars_fd, "provision", disk)
    tap.equal(res.fw("before", "SetupMode"), bytes.fromhex("0600000001"), "OVMF starts in Setup Mode")
    tap.equal(res.fw("before", "PK"), None, "OVMF starts without a platform key")
    tap.equal(res.status("provision"), 0, "station provisioning with the real checks ends with status 0",
              ) or tap.diag(res.output("provision"))
    out = res.output("provision")
    tap.ok("Angaza provisioning complete" in out, "the run reports provisioning complete")
    tap.ok("Failed due to secure boot key problem" not in out, "the platform-key check after enrollment passes")
    tap.equal(res.first("keygen"), ["-i", "angaza:%d" % STATION_ID, "-e"],
              "the enrollment script is called with the station's identity")
    tap.equal(res.first("bioscap"), ["removed"], "/boot/BIOS.cap is removed")
    check_provisioned_store(tap, res, "after", STATION_ID, STATION_SECRET)
    # Real key enrollment (efitools, openssl) in the enrollment script.
    tap.ok(res.fw("after", "PK") is not None and len(res.fw("after", "PK")) > 4,
           "enrollment: a platform key is enrolled")
    tap.ok(res.fw("after", "KEK") is not None and res.fw("after", "db") is not None,
           "enrollment: KEK and db are enrolled")
    tap.equal(res.fw("after", "SetupMode"), bytes.fromhex("0600000000"), "enrollment: SetupMode reads 0 afterwards")
    # The windows a power cut can hit: from the engine's acknowledgement (the
    # station then counts the unit as provisioned) to the committed store,
    # and from there to the end of the enrollment.
    stamps = {text: t for t, text in reversed(re.findall(
        r"(\d\d:\d\d:\d\d\.\d\d\d): (Angaza account information received|Angaza provisioning complete)", out))}
    if len(stamps) == 2:
        def secs(t):
            h, m, x = t.split(":")
            return int(h) * 3600 + int(m) * 60 + float(x)
        tap.diag("window from the acknowledgement to the committed store: %.2f s" % (
            secs(stamps["Angaza provisioning complete"]) - secs(stamps["Angaza account information received"])))
    times = res.first("keygen-times")
    if times and len(times) == 2:
        tap.diag("enrollment (key generation and efitools) after the store was committed: %.2f s"
                 % (float(times[1]) - float(times[0])))
    before, after = res.space("before"), res.space("after")
    if before and after:
        tap.diag("efivarfs statfs before: total %d free %d available %d; after: %d %d %d; used %d bytes" % (
            before + after + (before[1] - after[1],)))
        tap.ok(before[0] > 0 and before[2] < before[1], "efivarfs reports the firmware's storage and a reserve")
    # The eMMC backend and its encryption on the virtio disk, the key in the
    # firmware's variables.
    node = res.first("emmc-node")
    tap.ok(node is not None and len(node) == 2 and
           [int(x, 16) for x in node[0].split(":")] == [int(x) for x in node[1].split(":")],
           "eMMC: the virtio disk appears as /dev/mmcblk0boot0 with its own numbers", node)
    tap.equal(res.first("emmc-first"), ["absent"], "eMMC: a blank partition holds no store")
    tap.equal(res.first("emmc-write"), ["written"], "eMMC: the backend stores an image")
    tap.equal((res.first("emmc-read") or [None])[0:2], ["image", "expected"], "eMMC: the backend reads it back")
    key = res.variables("final").get("KIVPAYG_key-" + vmlib.VENDOR_GUID)
    tap.ok(key is not None and len(key) == 4 + 32, "eMMC: the data-store key is a 32-byte firmware variable")
    with open(disk, "rb") as f:
        raw = f.read()
    area = raw[len(raw) - 12288:len(raw) - 12288 + 512]
    tap.ok(any(area) and bytes((i * 7 + 1) & 0xFF for i in range(4, 40)) not in raw,
           "eMMC: the partition holds the store sealed, not in the clear")
    second_boot(tap, env, vars_fd, res.variables("final"), disk)


# The second boot over the same variables.  The readiness checks would stop
# the second run at once (the enrollment ended Setup Mode), so it runs with
# --skip-sanity-check to reach the store; the refusal itself is checked too.
SECOND = WAIT_ADAPTER + """
fw second
dump second
run again --skip-sanity-check
run checks
dump after
store after
emmc
vmt emmc-read $(vm-emmc read)
"""


def boot_reached(boot):
    return any(l[0] == "boot" for l in boot.results())


def firmware_gave_up(boot):
    """OVMF found nothing it would boot: the kernel was refused."""
    text = boot.console_text()
    if boot_reached(boot):
        return False
    return "No bootable option" in text or "Access Denied" in text \
        or "Security Violation" in text or boot.elapsed() > 60


def second_boot(tap, env, vars_fd, stored, disk):
    """The reboot: a second boot over the variables the first left."""
    initrd = env.guest("second", SECOND)
    # With the platform key enrolled the Secure Boot firmware enforces
    # signatures, and db holds only the machine's own key.  QEMU's direct
    # kernel boot still starts Debian's kernel: OVMF falls back to its legacy
    # Linux loader when the image fails to authenticate.  Should a firmware
    # refuse, the second boot runs on OVMF_CODE_4M.fd (no enforcement) over
    # the same variable store.
    with env.boot("second", initrd, vars_fd, disk=disk) as boot:
        how = boot.run(BOOT_SECONDS, station=Station(b""), until=firmware_gave_up)
        res = Results(boot.results())
        reached = boot_reached(boot)
    tap.diag("second boot on the Secure Boot firmware: kernel %s" % ("started" if reached else "refused"))
    if not reached:
        tap.diag("the enforcing firmware refused the test kernel; booting OVMF_CODE_4M.fd over the same variables")
        with env.boot("second-plain", initrd, vars_fd, code=vmlib.CODE_PLAIN, disk=disk) as boot:
            how = boot.run(BOOT_SECONDS, station=Station(b""))
            res = Results(boot.results())
    else:
        tap.equal(res.fw("second", "SecureBoot"), bytes.fromhex("0600000001"),
                  "second boot: the firmware reports Secure Boot on")
    tap.ok(res.first("end") is not None, "second boot: the guest ran its script to the end", boot.console)
    tap.equal(res.variables("second"), stored, "second boot: the variables are as the first boot left them")
    tap.equal(res.status("again"), 2, "second run: status 2")
    tap.ok("Device is already provisioned" in res.output("again"),
           "second run: \"Device is already provisioned\"", res.output("again"))
    tap.equal(res.variables("after"), stored, "second run: the blocks are unchanged")
    check_provisioned_store(tap, res, "after", STATION_ID, STATION_SECRET, others=("key",))
    tap.equal((res.first("emmc-read") or [None])[0:2], ["image", "expected"],
              "eMMC: after the reboot the store decrypts with the key from the firmware")
    tap.equal(res.status("checks"), 2, "a run with the readiness checks after enrollment: status 2")
    tap.ok("Please enable Secure Boot and reset to Setup Mode in the BIOS settings" in res.output("checks"),
           "the readiness checks refuse: Setup Mode has ended", res.output("checks"))


# ---- unplug ----

UNPLUG = WAIT_ADAPTER + """
timeout 40 $PROG >/tmp/unplug.out 2>&1
rc=$?
while IFS= read -r line; do vmt out unplug "$line"; done </tmp/unplug.out
vmt status unplug $rc
vmt adapter-after $([ -e /dev/ttyUSB0 ] && echo present || echo gone)
dump after
store after
"""


def scenario_unplug(tap, env):
    vars_fd = env.vars_copy("unplug.vars.fd")
    initrd = env.guest("unplug", UNPLUG)
    station = Station(None)
    state = {"unplugged": None}

    def until(boot):
        # Pull the adapter once the engine has greeted: the program is then
        # waiting for the station.  (Closing the host's end of the pty would
        # not do: QEMU keeps the adapter attached and the line goes quiet.)
        if state["unplugged"] is None and station.received:
            time.sleep(0.5)
            state["reply"] = boot.monitor("device_del adapter")
            state["unplugged"] = boot.elapsed()
        return False

    with env.boot("unplug", initrd, vars_fd) as boot:
        how = boot.run(BOOT_SECONDS, station=station, until=until)
        res = Results(boot.results())
    tap.ok(res.first("end") is not None, "the guest ran its script to the end", boot.console)
    tap.ok(station.received and station.received[0][:2] == b"!\x10",
           "the engine greeted the station before the adapter was pulled")
    tap.ok(state["unplugged"] is not None, "the adapter was unplugged (QEMU monitor device_del)",
           state.get("reply"))
    tap.equal(res.first("adapter-after"), ["gone"], "the guest lost /dev/ttyUSB0")
    tap.equal(res.status("unplug"), 2, "the run ends with status 2, well within its bound (no hang)")
    out = res.output("unplug")
    tap.ok("Angaza provisioning failed: " in out and ("Failed to read from TTY" in out or "Tried to read" in out),
           "the run reports the line's error", out)
    markers, blocks, other = store_summary(res.variables("after"))
    tap.ok(not markers and not blocks, "no store is written")
    tap.equal(res.store("after")[0], "absent", "the backend finds no store")


# ---- nearly full variable store ----

FILL_GUID = "0b6e4f4a-7d2c-4a3e-9f61-5c2d8e1a7b30"

FILL = """
printf '\\007\\000\\000\\000' >/tmp/big; head -c 7000 /dev/zero >>/tmp/big
printf '\\007\\000\\000\\000' >/tmp/small; head -c 500 /dev/zero >>/tmp/small
# fill LOW: other variables fill the store until no more than LOW bytes are
# available.  efivarfs's figures can lag a second behind the latest writes,
# so each round waits before it reads them.
i=0
fill () {
  while :; do
    sleep 1.2
    a=$(stat -f -c %a $EFIVARS)
    [ $a -le $1 ] && break
    if [ $a -gt $(($1 + 9000)) ]; then
      src=/tmp/big; n=$(( (a - $1 - 9000) / 7100 + 1 ))
    else
      src=/tmp/small; n=$(( (a - $1) / 620 + 1 ))
    fi
    while [ $n -gt 0 ]; do
      dd if=$src of=$EFIVARS/VmtFill$i-""" + FILL_GUID + """ bs=8192 count=1 2>/dev/null || return
      i=$((i + 1)); n=$((n - 1))
    done
  done
}
"""

# First a run on a store with little room left, enough for it; then, with
# the store filled further, a run that must be refused before the engine
# starts (it runs with the station on the adapter and the real checks).
FULL = WAIT_ADAPTER + FILL + """
space start
fill 26000
space room
run room --payg-id 305419896 --secret 00112233445566778899aabbccddeeff --skip-sanity-check
space provisioned
dump provisioned
store provisioned
fill 6000
space full
run full
space refused
dump refused
vmt keygen $(cat /tmp/keygen.args 2>/dev/null || echo none)
"""


def scenario_full_store(tap, env):
    vars_fd = env.vars_copy("full.vars.fd")
    initrd = env.guest("full", FULL, flags=("keygen-record-only",))
    station = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    with env.boot("full", initrd, vars_fd) as boot:
        boot.run(BOOT_SECONDS * 2, station=station)
        res = Results(boot.results())
    tap.ok(res.first("end") is not None, "the guest ran its script to the end", boot.console)
    room, done, full = res.space("room"), res.space("provisioned"), res.space("full")
    tap.diag("statfs (total, free, available): start %s, little room %s, provisioned %s, full %s, refused %s" % (
        res.space("start"), room, done, full, res.space("refused")))

    tap.ok(room is not None and room[2] <= 26000, "little room: at most 26000 bytes available")
    tap.equal(res.status("room"), 0, "a run with room provisions") or tap.diag(res.output("room"))
    check_provisioned_store(tap, res, "provisioned", 305419896, STATION_SECRET)

    tap.ok(full is not None and 0 < full[2] <= 6000, "the store is nearly full")
    tap.equal(res.status("full"), 2, "the run on a nearly full store ends with status 2")
    out = res.output("full")
    m = re.search(r"The firmware variable store is full: (\d+) of (\d+) bytes available, this run needs (\d+)\.", out)
    tap.ok(m is not None and "the firmware's variables to their defaults" in out and "reboot" in out,
           "the refusal names the full firmware variable store and what to do", out)
    tap.equal(station.received, [], "the engine never started: nothing was sent to the station")
    tap.equal(res.variables("refused"), res.variables("provisioned"), "the refused run wrote nothing")
    tap.equal(res.first("keygen"), ["-i", "angaza:305419896", "-e"],
              "the enrollment script ran only for the run with room")
    tap.equal(res.space("refused"), full, "the store's free space is unchanged by the refused run")
    if m and room and done:
        need = int(m.group(3))
        used = room[2] - done[2]
        tap.ok(used <= need, "the run with room used %d bytes of the store, within the %d a run asks for"
               % (used, need))


# ---- platforms the checks refuse ----

REFUSALS = """
fw start
rm -f /dev/rtc
run rtc --payg-id 305419896 --secret 00112233445566778899aabbccddeeff
ln -s rtc0 /dev/rtc
run secureboot --payg-id 305419896 --secret 00112233445566778899aabbccddeeff
dump after
# How efivarfs keeps this system's variables: immutable, and a write of the
# attribute word alone deletes one.
probe=$EFIVARS/KIVPAYG_probe-3f6a1c2e-7b94-4d05-9e81-c2d4f5a60b17
printf '\\007\\000\\000\\000\\001' >$probe
vmt immutable $(lsattr $probe 2>/dev/null | cut -c1-22 | tr -d -)
chattr -i $probe
printf '\\007\\000\\000\\000' >$probe
vmt emptied $? $([ -e $probe ] && echo kept || echo deleted)
"""


def scenario_refusals(tap, env):
    # The variable store the ovmf package ships with Microsoft's keys: a
    # platform key enrolled and Secure Boot enforced.
    vars_fd = env.vars_copy("refusals.vars.fd", vmlib.VARS_MS)
    initrd = env.guest("refusals", REFUSALS)
    with env.boot("refusals", initrd, vars_fd, station=False) as boot:
        boot.run(BOOT_SECONDS, until=firmware_gave_up)
        res = Results(boot.results())
        reached = boot_reached(boot)
    if not reached:
        tap.ok(True, "# SKIP the Secure Boot firmware with Microsoft's keys refused the test kernel")
        return
    tap.diag("QEMU's direct kernel boot starts Debian's kernel on the enforcing firmware (OVMF falls back "
             "to its legacy loader), so the program runs on it")
    tap.ok(res.first("end") is not None, "the guest ran its script to the end", boot.console)
    tap.equal(res.fw("start", "SecureBoot"), bytes.fromhex("0600000001"), "the firmware reports Secure Boot on")
    tap.equal(res.fw("start", "SetupMode"), bytes.fromhex("0600000000"), "the firmware is not in Setup Mode")
    pk = res.fw("start", "PK")
    tap.ok(pk is not None and len(pk) > 4, "a platform key is enrolled")
    tap.equal(res.status("rtc"), 2, "no /dev/rtc: status 2")
    tap.ok("Failed due to real time clock access failure" in res.output("rtc"),
           "no /dev/rtc: the RTC message", res.output("rtc"))
    tap.equal(res.status("secureboot"), 2, "Secure Boot on with a platform key: status 2")
    tap.ok("Please enable Secure Boot and reset to Setup Mode in the BIOS settings" in res.output("secureboot"),
           "Secure Boot on: the Setup Mode message", res.output("secureboot"))
    # UEFI leaves Setup Mode the moment a platform key is enrolled, so the
    # readiness check for Setup Mode always refuses first: the message
    # "Failed because a secure boot platform key is already set" cannot be
    # reached on conforming firmware.
    tap.diag("a platform key alone cannot be shown: UEFI ends Setup Mode when a PK is enrolled, so the Setup "
             "Mode check refuses first and \"Failed because a secure boot platform key is already set\" is "
             "unreachable on conforming firmware")
    tap.ok("Failed because a secure boot platform key is already set" not in res.output("secureboot"),
           "a platform key is refused by the Setup Mode check, which comes first")
    tap.equal(res.variables("after"), {}, "the refused runs wrote nothing")
    tap.equal(res.first("immutable"), ["i"], "efivarfs marks a variable of this system immutable")
    tap.equal(res.first("emptied"), ["0", "deleted"],
              "a write of the attribute word alone deletes the variable (the library refuses empty values)")


# ---- power cuts during flushes ----

# Identity B is the one the cut runs provision.  Series A cuts the first
# flush, on a fresh store, before each of its changes.  Series B starts from
# an existing store, identity A's, damaged (its last block gone, so that the
# engine wants provisioning again), and cuts before each change the run makes
# to it before its flush: the marker's write and the clearing of the old
# variables.  The flush that follows the clearing is on an empty store, the
# same as series A's (the cuts would repeat series A); series B cuts only
# before the marker's write and the first deletion (SETUP_CUTS), as every
# further deletion repeats the first on another old variable.  Series C flushes
# over a committed store, as the block store does when the engine writes
# over an existing one: identity A's blocks 0 and 1 over identity B's store,
# through the program's own EFI backend (vm-store-read flush).
SETUP_CUTS = 2
ID_A, SECRET_A = 0x0A0A0A0A, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
ID_B, SECRET_B = 0x0B0B0B0B, "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"

# Parameters come on the kernel command line (vmt.series, vmt.cut,
# vmt.verify, vmt.ref), so that every boot runs the same initramfs.
POWER = """
series=A; cut=1; verify=0; ref=0
for arg in $(cat /proc/cmdline); do
  case $arg in vmt.*=*) k=${arg%%=*}; eval "${k#vmt.}=${arg#*=}";; esac
done
B="--payg-id %(idb)d --secret %(sb)s --skip-sanity-check"
A="--payg-id %(ida)d --secret %(sa)s --skip-sanity-check"
if [ $verify = 1 ]; then
  # What the last boot's cut left, as the program's backend reads it, then
  # a run that must converge.
  store cut
  run converge $B
  store converged
fi
if [ $ref = 1 ]; then
  wipe
  run reference $B
  store reference
fi
while :; do
  wipe
  if [ $series = B ]; then
    run old $A
    for f in $EFIVARS/KIVPAYG_ablock_3_*; do chattr -i $f 2>/dev/null; rm -f $f; done
    store old
  fi
  if [ $series = C ]; then
    # Identity A's first two blocks, flushed over identity B's store.
    run old $A
    a=$(/usr/bin/vm-store-read | cut -d' ' -f2)
    a0=$(echo $a | cut -c33-48); a1=$(echo $a | cut -c49-64)
    wipe
    run base $B
    store base
    vmt cutting $series $cut
    VMT_CUT_AT=$cut LD_PRELOAD=/usr/lib/vm-cut-shim.so /usr/bin/vm-store-read flush $a0 $a1 >/tmp/cut.out 2>&1
    vmt nocut $series $cut $? $(tail -n 1 /tmp/cut.out)
    store nocut-$series
    break
  fi
  vmt cutting $series $cut
  phase=flush
  [ $series = B ] && phase=setup
  VMT_CUT_AT=$cut VMT_CUT_PHASE=$phase LD_PRELOAD=/usr/lib/vm-cut-shim.so $PROG $B >/tmp/cut.out 2>&1
  vmt nocut $series $cut $?
  store nocut-$series
  case $series in A) series=B;; B) series=C;; esac
  cut=1
done
""" % dict(ida=ID_A, sa=SECRET_A, idb=ID_B, sb=SECRET_B)


def blocks_of(image):
    mask = struct.unpack(">I", image[4:8])[0]
    return {i: image[16 + 8 * i:24 + 8 * i] for i in range(32) if mask & (1 << i)}


def scenario_power_cut(tap, env):
    vars_fd = env.vars_copy("power.vars.fd")
    initrd = env.guest("power", POWER, flags=("keygen-record-only",))
    # A dozen boots: on the firmware build without SMM, which boots in half
    # the time under TCG; the variable driver and its flash store are the
    # same code.
    series, cut, verify, ref = "A", 1, 0, 1
    new = old = None
    points = {"A": 0, "B": 0, "C": 0}
    boots = 0
    while boots < 40:
        boots += 1
        name = "power-%02d" % boots
        args = "vmt.series=%s vmt.cut=%d vmt.verify=%d vmt.ref=%d" % (series, cut, verify, ref)
        with env.boot(name, initrd, vars_fd, station=False, append=args, code=vmlib.CODE_PLAIN) as boot:
            how = boot.run(90)
            res = Results(boot.results())
            console = boot.console_text()
        m = re.search(r"VMT-CUT (\d+) (\S+) (\S+)", console)
        where = "%s (%s)" % (name, args)
        if ref:
            kind, image = res.store("reference")
            tap.equal(res.status("reference"), 0, "reference run without a cut provisions")
            tap.equal(kind, "image", "reference store reads")
            new = blocks_of(image) if kind == "image" else {}
            tap.equal(sorted(new), [0, 1, 2, 3], "reference store holds blocks 0 to 3")
        if verify:
            kind, image = res.store("cut")
            view = blocks_of(image) if kind == "image" else None
            if last_series == "B" and old is not None:
                olds = old
            else:
                olds = {}
            if last_series == "C":
                new_c = {**new, **{i: old[i] for i in (0, 1)}} if old else None
                if view == new:
                    verdict = "old"
                elif view == new_c:
                    verdict = "new"
                else:
                    verdict = None
            elif kind == "absent":
                verdict = "old (no store)"
            elif view == new:
                verdict = "new"
            elif view is not None and olds and all(olds.get(i) == b for i, b in view.items()):
                # The clearing of a damaged store is not a transaction: a
                # cut in it leaves fewer of the old blocks, never a new one.
                verdict = "old (%d of its blocks)" % len(view)
            else:
                verdict = None
            tap.ok(verdict is not None, "series %s, cut before change %d (%s): the next boot reads %s"
                   % (last_series, last_cut, last_where, verdict or "a mix or an unreadable store"),
                   "store: %s %s" % (kind, image.hex() if isinstance(image, bytes) else image))
            conv = res.status("converge")
            out = res.output("converge")
            # "Already provisioned" is convergence only over a complete store.
            complete = view == new or (last_series == "C" and verdict is not None)
            tap.ok(conv == 0 or (conv == 2 and "Device is already provisioned" in out and complete),
                   "series %s, cut %d: a following run converges (status %s)" % (last_series, last_cut, conv), out)
            kind2, image2 = res.store("converged")
            if last_series == "C":
                # Blocks 0 and 1 of identity A do not go with B's secret: the
                # engine then provisions afresh.
                tap.ok(kind2 == "image" and blocks_of(image2) in (view, new),
                       "series C, cut %d: the store is then as read, or provisioned afresh" % last_cut)
            else:
                tap.ok(kind2 == "image" and blocks_of(image2) == new,
                       "series %s, cut %d: the store then holds the new blocks" % (last_series, last_cut))
        if res.first("store", "old") is not None:
            kind, image = res.store("old")
            old = blocks_of(image) if kind == "image" else {}
        nocuts = res.all("nocut")
        for nc in nocuts:
            s_, k_, rc = nc[0], int(nc[1]), int(nc[2])
            points[s_] = k_ - 1
            kind, image = res.store("nocut-" + s_)
            if s_ == "C":
                tap.equal(rc, 0, "series C: the flush with no change left to cut succeeds (%d points)" % (k_ - 1))
                want = {**new, **{i: old[i] for i in (0, 1)}} if old else None
                tap.ok(kind == "image" and blocks_of(image) == want,
                       "series C: its store holds blocks 0 and 1 anew, 2 and 3 as before")
                continue
            tap.equal(rc, 0, "series %s: the run with no change left to cut provisions (%d points)" % (s_, k_ - 1))
            tap.ok(kind == "image" and blocks_of(image) == new, "series %s: its store holds the new blocks" % s_)
        if m:
            cutting = res.all("cutting")
            last_series = cutting[-1][0] if cutting else series
            last_cut = int(m.group(1))
            last_where = "%s %s" % (m.group(2), short(m.group(3)) if m.group(3).startswith("KIVPAYG_") else m.group(3))
            tap.diag("%s: cut %s before %s after %.1f s" % (name, last_cut, last_where, boot.elapsed()))
            series, cut, verify, ref = last_series, last_cut + 1, 1, 0
            if last_series == "B":
                points["B"] = last_cut
                if last_cut >= SETUP_CUTS:
                    series, cut = "C", 1
            continue
        tap.ok(how == "exited" and res.first("end") is not None, "%s: the last boot ran to its end" % name,
               boot.console)
        break
    tap.ok(points["A"] >= 3 and points["B"] == SETUP_CUTS and points.get("C", 0) >= 3,
           "cuts at every change of the first flush (%d) and of a flush over a committed store (%d), in the"
           " set-up of a run over an existing store (%d), %d boots"
           % (points["A"], points.get("C", 0), points["B"], boots))


# ---- after the answer: power cuts, the adapter pulled ----

class AnsweringStation(Station):
    """Answers every greeting of a device that is not provisioned (a run that
    provisions twice is then seen doing it), and notes when each
    acknowledgement arrives."""

    def __init__(self, message):
        super().__init__(message)
        self.ack_times = []
        self.send_times = []

    def __call__(self, msg):
        self.received.append(msg)
        if msg[0] == 0x21 and msg[1] == 0x11:
            self.ack_times.append(time.monotonic())
        if msg[0] == 0x21 and msg[1] == 0x10 and msg[6] == 3:
            self.sent += 1
            self.send_times.append(time.monotonic())
            return self.message
        return None

    def wait_for(self, ack):
        """Seconds from the message the acknowledgement @ack answers to it."""
        sent = [t for t in self.send_times if t <= ack]
        return ack - sent[-1] if sent else None


# The station counts the unit the moment the engine's acknowledgement reaches
# it.  The host cuts the power (QEMU killed, no shutdown) at that moment and
# at growing delays after it, one boot each, until a run ends before its
# cut; the next boot must find the unit provisioned with the station's
# identity: the backend reads its four blocks, and a station run says "Device
# is already provisioned" (with a station answering any greeting, a run that
# provisions again shows).  One variable store serves every cut: the
# enrollment only records its command line (its own variable writes are the
# firmware's, shown by "provision") and the readiness checks are skipped.
CUT_DELAYS = [0, 0.4, 1.0, 1.6, 2.2, 2.8, 3.4, 4.5, 6, 9]

CUT_AFTER_ANSWER = WAIT_ADAPTER + """
verify=0; cut=1
for arg in $(cat /proc/cmdline); do
  case $arg in vmt.*=*) k=${arg%%=*}; eval "${k#vmt.}=${arg#*=}";; esac
done
if [ $verify = 1 ]; then
  store cut
  run again --skip-sanity-check
fi
if [ $cut = 1 ]; then
  wipe
  echo old capsule >/boot/BIOS.cap
  vmt cutting
  run provision --skip-sanity-check
fi
"""


def cut_after_ack(station, delay, state):
    """An @until for Boot.run: cuts the power @delay seconds after the first
    acknowledgement that follows the guest's "cutting" line."""
    def until(boot):
        if state.get("acks_before") is None:
            if any(l[0] == "cutting" for l in boot.results()):
                state["acks_before"] = len(station.ack_times)
            return False
        if delay is None or len(station.ack_times) <= state["acks_before"]:
            return False
        ack = station.ack_times[state["acks_before"]]
        if time.monotonic() - ack >= delay:
            state["cut_after"] = time.monotonic() - ack
            return True
        return False
    return until


def check_station_store(tap, res, name, what):
    kind, image = res.store(name)
    blocks = blocks_of(image) if kind == "image" else {}
    tap.ok(sorted(blocks) == [0, 1, 2, 3], "%s: the backend reads blocks 0 to 3" % what,
           "store: %s %s" % (kind, image.hex() if isinstance(image, bytes) else image))
    if sorted(blocks) == [0, 1, 2, 3]:
        check_engine_blocks(tap, blocks, STATION_ID, STATION_SECRET, what)


def scenario_cut_after_answer(tap, env):
    vars_fd = env.vars_copy("cut.vars.fd")
    initrd = env.guest("cut", CUT_AFTER_ANSWER, flags=("keygen-record-only",))
    message = vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key)
    delays = list(CUT_DELAYS)
    previous = None
    cuts = []
    waits = []
    ended = False
    boots = 0
    while True:
        delay = delays.pop(0) if delays and not ended else None
        if delay is None and previous is None:
            break
        boots += 1
        name = "cut-%02d" % boots
        station = AnsweringStation(message)
        state = {}
        args = "vmt.verify=%d vmt.cut=%d" % (previous is not None, delay is not None)
        with env.boot(name, initrd, vars_fd, append=args, code=vmlib.CODE_PLAIN) as boot:
            how = boot.run(BOOT_SECONDS, station=station, until=cut_after_ack(station, delay, state))
            res = Results(boot.results())
        if previous is not None:
            what = "cut %.1f s after the answer, next boot" % previous
            check_station_store(tap, res, "cut", what)
            tap.equal(res.status("again"), 2, "%s: a station run ends with status 2" % what)
            tap.ok("Device is already provisioned" in res.output("again"),
                   "%s: \"Device is already provisioned\"" % what, res.output("again"))
            previous = None
        if delay is None:
            break
        if res.status("provision") is not None:
            # The run ended before its cut: the end of the run is reached.
            # The next boot reads what it left, as after every other cut.
            ended = True
            tap.diag("%s: the run ended %s s after the answer at the latest" % (name, delay))
            tap.equal(res.status("provision"), 0, "a run not cut ends with status 0",
                      ) or tap.diag(res.output("provision"))
            previous = delay
            continue
        tap.ok(how == "stopped" and "cut_after" in state,
               "%s: the power is cut %.1f s after the engine's acknowledgement" % (name, delay),
               "boot %s; received: %s" % (how, [m.hex() for m in station.received]))
        if "cut_after" not in state:
            break
        wait = station.wait_for(station.ack_times[state["acks_before"]])
        waits += [wait] if wait is not None else []
        tap.diag("%s: cut %.2f s after the answer; the station waited %s ms for it"
                 % (name, state["cut_after"], "%.0f" % (1000 * wait) if wait is not None else "?"))
        cuts.append(delay)
        previous = delay
    if waits:
        tap.diag("the station's wait from its message to the answer: median %.0f ms of %d (min %.0f, max %.0f)"
                 % (1000 * statistics.median(waits), len(waits), 1000 * min(waits), 1000 * max(waits)))
    tap.ok(cuts and cuts[0] == 0, "a cut the moment the answer reaches the station")
    tap.ok(ended, "cuts up to the end of the run (%d cuts, %d boots)" % (len(cuts), boots))


# The adapter pulled the moment the answer reaches the station (QEMU monitor
# device_del: the guest's /dev/ttyUSB0 hangs up and goes): the store is
# already committed, so the run goes on to its completion steps (the real
# enrollment) and ends with status 0.
PULLED = WAIT_ADAPTER + """
echo old capsule >/boot/BIOS.cap
timeout 90 $PROG >/tmp/pulled.out 2>&1
rc=$?
while IFS= read -r line; do vmt out pulled "$line"; done </tmp/pulled.out
vmt status pulled $rc
vmt adapter-after $([ -e /dev/ttyUSB0 ] && echo present || echo gone)
vmt keygen $(cat /tmp/keygen.args 2>/dev/null || echo none)
fw after
dump after
store after
"""


def scenario_pulled_after_answer(tap, env):
    vars_fd = env.vars_copy("pulled.vars.fd")
    initrd = env.guest("pulled", PULLED)
    station = AnsweringStation(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    state = {}

    def until(boot):
        if "pulled" not in state and station.ack_times:
            state["reply"] = boot.monitor("device_del adapter")
            state["pulled"] = time.monotonic() - station.ack_times[0]
        return False

    with env.boot("pulled", initrd, vars_fd) as boot:
        boot.run(BOOT_SECONDS, station=station, until=until)
        res = Results(boot.results())
    tap.ok(res.first("end") is not None, "the guest ran its script to the end", boot.console)
    tap.ok("pulled" in state, "the adapter is pulled once the acknowledgement has reached the station",
           "received: %s" % [m.hex() for m in station.received])
    if "pulled" in state:
        tap.diag("adapter pulled %.2f s after the answer" % state["pulled"])
    tap.equal(res.first("adapter-after"), ["gone"], "the guest lost /dev/ttyUSB0")
    out = res.output("pulled")
    tap.equal(res.status("pulled"), 0, "the run ends with status 0") or tap.diag(out)
    tap.ok("The station's line ended after the device was provisioned" in out,
           "the run warns that the station's line ended after the device was provisioned", out)
    tap.ok("Angaza provisioning complete" in out, "the run reports provisioning complete", out)
    tap.equal(res.first("keygen"), ["-i", "angaza:%d" % STATION_ID, "-e"],
              "the completion steps ran: the enrollment script with the station's identity")
    tap.ok(res.fw("after", "PK") is not None, "a platform key is enrolled")
    check_provisioned_store(tap, res, "after", STATION_ID, STATION_SECRET)


SCENARIOS = {
    "provision": scenario_provision,
    "unplug": scenario_unplug,
    "full-store": scenario_full_store,
    "refusals": scenario_refusals,
    "power-cut": scenario_power_cut,
    "cut-after-answer": scenario_cut_after_answer,
    "pulled-after-answer": scenario_pulled_after_answer,
}

if __name__ == "__main__":
    sys.exit(vmlib.main(SCENARIOS))
