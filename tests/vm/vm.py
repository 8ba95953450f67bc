#!/usr/bin/env python3
"""Scenarios of the test machine (see vmlib.py): python3 vm.py SCENARIO.

Each scenario boots as few times as it can and reports TAP."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402
from vmlib import Results, store_summary, short  # noqa: E402

STATION_ID = 0x12345678
STATION_SECRET = bytes.fromhex("00112233445566778899aabbccddeeff")
ATTRIBUTES = bytes.fromhex("07000000")
MARKER = "KIVPAYG_efi_storage-" + vmlib.VENDOR_GUID
BOOT_SECONDS = 75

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
vmt bioscap $([ -e /boot/BIOS.cap ] && echo present || echo removed)
fw after
space after
dump after
store after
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


def check_provisioned_store(tap, res, name, payg_id, secret):
    variables = res.variables(name)
    markers, blocks, other = store_summary(variables)
    tap.equal(variables.get(MARKER), ATTRIBUTES + struct.pack("<I", 2),
              "%s: data store marker holds 2 with attributes NV|BS|RT" % name)
    tap.equal(len(markers), 1, "%s: one committed transaction" % name)
    n = next(iter(markers)) if markers else None
    tap.equal(sorted(blocks), [(i, n) for i in range(4)], "%s: blocks 0 to 3, all of that transaction" % name)
    tap.ok(all(v[:4] == ATTRIBUTES for v in variables.values()),
           "%s: every variable reads back with the attributes written" % name)
    tap.equal(sorted(other), ["efi_storage"], "%s: no other variable of this system" % name)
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


def provision_boot(tap, env, name, vars_fd, label):
    """One boot of PROVISION with the station on the adapter; returns the
    results."""
    initrd = env.guest(name, PROVISION)
    station = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    with env.boot(name, initrd, vars_fd) as boot:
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
    res = provision_boot(tap, env, "provision", vars_fd, "provision")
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
    before, after = res.space("before"), res.space("after")
    if before and after:
        tap.diag("efivarfs statfs before: total %d free %d available %d; after: %d %d %d; used %d bytes" % (
            before + after + (before[1] - after[1],)))
        tap.ok(before[0] > 0 and before[2] < before[1], "efivarfs reports the firmware's storage and a reserve")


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
"""


def boot_reached(boot):
    return any(l[0] == "boot" for l in boot.results())


def firmware_gave_up(boot):
    """OVMF found nothing it would boot: the kernel was refused."""
    text = boot.console_text()
    if boot_reached(boot):
        return False
    return "No bootable option" in text or "Access Denied" in text \
        or "Security Violation" in text or boot.elapsed() > 40


def scenario_reboot(tap, env):
    vars_fd = env.vars_copy("reboot.vars.fd")
    first = provision_boot(tap, env, "first", vars_fd, "first boot")
    tap.equal(first.status("provision"), 0, "first boot: provisioned") or tap.diag(first.output("provision"))
    stored = first.variables("after")

    initrd = env.guest("second", SECOND)
    # With the platform key enrolled the Secure Boot firmware enforces
    # signatures, and db holds only the machine's own key.  QEMU's direct
    # kernel boot still starts Debian's kernel: OVMF falls back to its legacy
    # Linux loader when the image fails to authenticate.  Should a firmware
    # refuse, the second boot runs on OVMF_CODE_4M.fd (no enforcement) over
    # the same variable store.
    with env.boot("second", initrd, vars_fd) as boot:
        how = boot.run(BOOT_SECONDS, station=Station(b""), until=firmware_gave_up)
        res = Results(boot.results())
        reached = boot_reached(boot)
    tap.diag("second boot on the Secure Boot firmware: kernel %s" % ("started" if reached else "refused"))
    if not reached:
        tap.diag("the enforcing firmware refused the test kernel; booting OVMF_CODE_4M.fd over the same variables")
        with env.boot("second-plain", initrd, vars_fd, code=vmlib.CODE_PLAIN) as boot:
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
    check_provisioned_store(tap, res, "after", STATION_ID, STATION_SECRET)
    tap.equal(res.status("checks"), 2, "a run with the readiness checks after enrollment: status 2")
    tap.ok("Please enable Secure Boot and reset to Setup Mode in the BIOS settings" in res.output("checks"),
           "the readiness checks refuse: Setup Mode has ended", res.output("checks"))


SCENARIOS = {
    "provision": scenario_provision,
    "reboot": scenario_reboot,
}

if __name__ == "__main__":
    sys.exit(vmlib.main(SCENARIOS))
