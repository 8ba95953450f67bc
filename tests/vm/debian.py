#!/usr/bin/env python3
"""The test machine as a golden image runs the package: python3 debian.py SCENARIO.

A small Debian 12 with systemd and udev (debian-image.sh, built once and
cached) boots on OVMF with the test machine's kernel; each scenario installs
the built package into its own copy of the image with apt, offline, as a line
would, and the FTDI adapter is plugged and pulled through the QEMU monitor
while the host plays the station.  The guest's driver (debian-guest/) runs a
script from a small run disk the host writes for each boot; results come back
on the second serial line as "VMT" lines, the console (ttyS0) is what the
operator would see.  KPA_VM_PACKAGE names the package (.deb); without it the
scenarios are skipped.  The station signs with the MAC key of the Meson build
(its config.h), so the package must hold the same key (CI builds both with
the default one)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402
from vmlib import Results  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STATION_ID = 0x12345678
STATION_SECRET = bytes.fromhex("00112233445566778899aabbccddeeff")
UNIT = "kiv-payg-angaza-provision@ttyUSB0.service"
INITRD_MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]
# The MESSAGE_IDs of the run's outcome events (the journal's catalog).
PROVISIONED = "11f342e401614747bbb9eaf1ef5c000e"
COMPLETED = "e9db966b578f44309683bb3eda214b20"
ALREADY_PROVISIONED = "496d329d3c044bf28eee4eb74c5559b8"
NOT_READY = "fa91bd490a3b42ad8061bd787c3d8e01"
INTERRUPTED = "62a6e513e9644db7af7e08eada2afd5a"
# Seconds for one boot: OVMF, the kernel and systemd under emulation, the
# package's installation on the first, and the run.
BOOT_SECONDS = 600

# Shell helpers of the guest's scenarios (sourced by the driver, which
# defines vmt and holds the results line on descriptor 3).
GUEST_LIB = r"""
U=""" + UNIT + r"""
RUN=/run/kpa-vm
# wait_for SECONDS COMMAND...: polls until COMMAND succeeds; false on timeout.
wait_for () {
  t=$(($1 * 5)); shift
  while ! "$@"; do
    t=$((t - 1))
    [ $t -gt 0 ] || return 1
    sleep 0.2
  done
}
present () { [ -e /dev/ttyUSB0 ]; }
absent () { [ ! -e /dev/ttyUSB0 ]; }
prop () { systemctl show -P "$1" "$U"; }
started () { [ "$(prop ExecMainStartTimestampMonotonic)" != 0 ]; }
ended () { started && [ "$(prop ExecMainExitTimestampMonotonic)" != 0 ] \
             && case $(prop ActiveState) in inactive|failed) true;; *) false;; esac; }
# plug NAME / unplug NAME: the host plugs or pulls the adapter on this line.
plug () {
  vmt plug "$1"
  wait_for 120 present
  vmt adapter "$1" "$(present && echo present || echo missing)"
  udevadm settle
  vmt link "$1" "$(readlink /dev/kiv-payg-station || echo none)"
}
unplug () {
  vmt unplug "$1"
  wait_for 120 absent
  vmt adapter "$1" "$(present && echo present || echo gone)"
  udevadm settle
}
# unit NAME [UNIT]: the service's state as systemd sees it.
unit () {
  for p in ActiveState Result ExecMainStatus ExecMainStartTimestampMonotonic NRestarts ConditionResult \
           ConditionTimestampMonotonic ExecMainPID LoadState; do
    vmt unit "$1" "$p" "$(systemctl show -P $p "${2:-$U}")"
  done
}
hexof () { od -An -tx1 -v "$1" | tr -d ' \n'; }
# journal NAME: the service's journal entries (JSON, one per line, in hex).
journal () {
  journalctl --no-pager -o json -u "$U" >/tmp/journal.json 2>/dev/null
  while IFS= read -r line; do
    printf '%s' "$line" >/tmp/entry
    vmt journal "$1" "$(hexof /tmp/entry)"
  done </tmp/journal.json
}
# reports NAME: every run report, in hex; where latest.json points; whether
# the laptop is marked finished (the service's automatic start off).
reports () {
  for f in /var/lib/kiv-payg/reports/*.json; do
    [ -e "$f" ] && [ "${f##*/}" != latest.json ] || continue
    vmt report "$1" "${f##*/}" "$(hexof "$f")"
  done
  vmt latest "$1" "$(readlink /var/lib/kiv-payg/reports/latest.json || echo none)"
  vmt finished "$1" "$([ -e /var/lib/kiv-payg/finished ] && echo yes || echo no)"
  vmt reports-end "$1"
}
store () {
  vmt store "$1" $(vm-store-read 2>/dev/null)
}
# install_package [line]: with "line", the enrollment script is one that
# writes where lines' scripts write (line-keygen.sh).
install_package () {
  cp "$RUN/vm-store-read" /usr/local/bin/vm-store-read
  # The line's enrollment script, the test machine's stand-in.
  if [ "${1:-}" = line ]; then
    cp "$RUN/line-keygen.sh" /usr/bin/kiv-payg-keygen.sh
  else
    cp "$RUN/keygen.sh" /usr/bin/kiv-payg-keygen.sh
  fi
  chmod 755 /usr/bin/kiv-payg-keygen.sh /usr/local/bin/vm-store-read
  echo old capsule >/boot/BIOS.cap
  # The guest has no network: apt finds every dependency installed.
  apt-get install -y "$RUN/package/"*.deb >/tmp/apt.log 2>&1
  rc=$?
  vmt installed $rc "$(dpkg-query -W -f '${Version}' kiv-payg-angaza-provision 2>/dev/null)"
  [ $rc = 0 ] || tail -n 15 /tmp/apt.log | while IFS= read -r line; do vmt apt "$line"; done
  vmt unit-file "$(systemctl show -P FragmentPath "$U")"
  vmt active-after-install "$(systemctl list-units --all --plain --no-legend 'kiv-payg-angaza-provision@*' | wc -l)"
  vmt switch "$([ -e /etc/kiv-payg/autostart ] && echo on || echo off)"
  sync
}
# The documented step that turns automatic start on.
turn_on () {
  mkdir -p /etc/kiv-payg
  touch /etc/kiv-payg/autostart
  sync
}
# run NAME: plug the adapter, wait for the service's run to end, report.
run () {
  plug "$1"
  wait_for 60 started
  vmt started "$1" "$(started && echo yes || echo no)"
  ! started || wait_for 400 ended
  unit "$1"
  journal "$1"
  reports "$1"
  store "$1"
}
"""

# Boot 1: the package installed, automatic start off and then on.
INSTALL_AND_RUN = GUEST_LIB + r"""
install_package
plug off
sleep 8
unit off
journal off
unplug off
turn_on
run on
unplug after
sleep 3
unit after
reports after
vmt bioscap "$([ -e /boot/BIOS.cap ] && echo present || echo removed)"
"""

# The reboot: the same disk and firmware variables, the adapter plugged again.
AGAIN = GUEST_LIB + r"""
vmt switch "$(
  [ -e /etc/kiv-payg/autostart ] && echo on || echo off)"
reports before
store before
run again
"""

# systemctl stop in the quiet period: the station has been answered and the
# link waits for two quiet seconds before it closes.
STOP_QUIET = GUEST_LIB + r"""
install_package
turn_on
journalctl -f -n 0 -o cat -u "$U" >/tmp/follow 2>/dev/null &
follower=$!
plug stop
wait_for 300 grep -q "Angaza account information received" /tmp/follow
systemctl --no-block stop "$U"
vmt stop-sent "$(cat /proc/uptime)"
kill $follower
wait_for 400 ended
unit stop
journal stop
reports stop
store stop
vmt bioscap "$([ -e /boot/BIOS.cap ] && echo present || echo removed)"
"""

# The power is cut by the host the moment the acknowledgement reaches it.
CUT = GUEST_LIB + r"""
install_package
turn_on
plug cut
sleep 600
"""


# A laptop's screen: a console on the virtual terminal (VGA, console=tty0, a
# getty on tty1), the line's own enrollment script, the verdict on the
# screen taken through the monitor, then the finished laptop plugged again.
VERDICT = GUEST_LIB + r"""
install_package line
systemctl start getty@tty1.service
turn_on
run pass
vmt screen pass
vmt kernel-plug pass "$(journalctl -k -o short-monotonic --no-pager -g 'new .*USB device number' | head -n 1 \
  | sed 's/^\[ *\([0-9.]*\)\].*/\1/')"
sleep 5
vmt active-vt "$(cat /sys/class/tty/tty0/active)"
vmt vcs pass "$(hexof /dev/vcs)"
vmt line-log "$([ -s /var/log/kiv-payg-keygen.log ] && echo written || echo missing)"
vmt line-keys $(ls /etc/secureboot/keys 2>/dev/null)
vmt line-root "$(cat /root/kiv-payg-enrolled 2>/dev/null || echo missing)"
unplug pass
plug again
sleep 10
unit again
reports again
"""

# A second adapter plugged during a run (a second FTDI on the hub, no
# station behind it): the run goes on, the second instance ends at once.
TWO_ADAPTERS = GUEST_LIB + r"""
install_package
turn_on
U2=kiv-payg-angaza-provision@ttyUSB1.service
second_present () { [ -e /dev/ttyUSB1 ]; }
second_ended () { [ "$(systemctl show -P ExecMainExitTimestampMonotonic "$U2")" != 0 ] \
  && case $(systemctl show -P ActiveState "$U2") in inactive|failed) true;; *) false;; esac; }
journalctl -f -n 0 -o cat -u "$U" >/tmp/follow 2>/dev/null &
follower=$!
plug first
wait_for 300 grep -q "Provisioned PAYG ID" /tmp/follow
vmt plug-second second
wait_for 120 second_present
vmt adapter second "$(second_present && echo present || echo missing)"
udevadm settle
wait_for 60 second_ended
vmt second-ended "$(second_ended && echo yes || echo no)"
unit second "$U2"
second_ended || systemctl stop "$U2"
kill $follower
wait_for 400 ended
unit first
journal first
reports first
store first
"""

# The program killed outright while the enrollment script runs (a crash):
# the script runs to its end, the verdict waits for it.
KILL_IN_ENROLLMENT = GUEST_LIB + r"""
install_package
turn_on
enrolling () { [ -e /tmp/keygen.times ]; }
plug kill
wait_for 300 enrolling
kill -KILL "$(prop MainPID)"
vmt killed "$(cat /proc/uptime)"
wait_for 400 ended
unit kill
journalctl --no-pager -o cat -u "$U" >/tmp/unit.log 2>&1
vmt waited "$(grep -c 'Waiting up to 170 s for the enrollment script' /tmp/unit.log)"
vmt script-ended "$(wc -l </tmp/keygen.times)"
vmt pk "$([ -s /sys/firmware/efi/efivars/PK-8be4df61-93ca-11d2-aa0d-00e098032b8c ] && echo enrolled || echo missing)"
reports kill
"""

# The reboot of a laptop the first boot completed: plugged again it starts
# nothing; turned back on for rework (the marker removed) it runs again.
AGAIN_FINISHED = GUEST_LIB + r"""
vmt switch "$(
  [ -e /etc/kiv-payg/autostart ] && echo on || echo off)"
reports before
store before
plug finished
sleep 10
unit finished
unplug finished
rm -f /var/lib/kiv-payg/finished
sync
run again
"""


def package_path():
    deb = os.environ.get("KPA_VM_PACKAGE")
    if not deb:
        raise vmlib.Skip("no package to install: KPA_VM_PACKAGE names the built .deb (CI sets it)")
    if not os.path.isfile(deb):
        raise vmlib.Skip("KPA_VM_PACKAGE: %s not found" % deb)
    return deb


def base_image(tap, env):
    """The cached Debian image (debian-image.sh), built on first use."""
    proc = subprocess.Popen(["bash", os.path.join(HERE, "debian-image.sh"), env.modules],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate()
    for line in err.splitlines():
        tap.diag(line)
    if proc.returncode == 77:
        raise vmlib.Skip((err.strip().splitlines() or ["the Debian image cannot be built"])[-1])
    if proc.returncode != 0 or not out.strip():
        raise RuntimeError("debian-image.sh failed (status %d)" % proc.returncode)
    return out.strip().splitlines()[-1]


def initramfs(env, out):
    """The initramfs that mounts the image's root: busybox, the modules of
    the disk and of ext4, and debian-init.sh."""
    c = vmlib.Cpio()
    for d in ("usr/bin", "proc", "sys", "dev", "newroot", "etc"):
        c.add_dir(d)
    c.add_link("bin", "usr/bin")
    c.add_file("/usr/bin/busybox", "/bin/busybox", 0o755)
    mods = vmlib.module_order(env.modules, INITRD_MODULES)
    names = []
    for mod in mods:
        src = os.path.join(env.modules, mod)
        name = mod[:-3] if mod.endswith(".xz") else mod
        if mod.endswith(".xz"):
            import lzma
            with lzma.open(src) as f:
                c.add_data("/usr/lib/modules/" + name, f.read())
        else:
            c.add_file("/usr/lib/modules/" + name, src, 0o644)
        names.append(name)
    c.add_link("lib", "usr/lib")
    c.add_data("/etc/vm-modules", "".join(n + "\n" for n in names).encode())
    c.add_file("/init", os.path.join(HERE, "debian-init.sh"), 0o755)
    c.write(out)
    return out


class Machine:
    """One scenario's Debian machine: a copy of the image, its firmware
    variables and initramfs; boot() starts it with a run disk of its own."""

    def __init__(self, tap, env, name):
        self.tap = tap
        self.env = env
        self.name = name
        self.deb = package_path()
        image = base_image(tap, env)
        self.root = os.path.join(env.work, name + ".root.img")
        subprocess.run(["cp", "--sparse=always", image, self.root], check=True)
        self.vars = env.vars_copy(name + ".vars.fd")
        self.initrd = initramfs(env, os.path.join(env.work, name + ".initrd"))
        self.boots = 0
        tap.diag("package in the guest: %s" % self.deb)

    def run_disk(self, label, script):
        """An ext4 image holding the boot's script, the package, the
        enrollment stand-in and the store reader."""
        with tempfile.TemporaryDirectory(dir=self.env.work) as d:
            os.makedirs(os.path.join(d, "package"))
            shutil.copy(self.deb, os.path.join(d, "package"))
            shutil.copy(os.path.join(HERE, "keygen.sh"), os.path.join(d, "keygen.sh"))
            shutil.copy(os.path.join(HERE, "line-keygen.sh"), os.path.join(d, "line-keygen.sh"))
            shutil.copy(self.env.store_read, os.path.join(d, "vm-store-read"))
            with open(os.path.join(d, "scenario.sh"), "w") as f:
                f.write(script)
            path = os.path.join(self.env.work, label + ".run.img")
            size = (os.path.getsize(self.deb) + os.path.getsize(self.env.store_read)) // (1 << 20) + 16
            subprocess.run(["mke2fs", "-q", "-t", "ext4", "-O", "^has_journal", "-d", d, path, "%dM" % size],
                           check=True, stdout=subprocess.DEVNULL)
        return path

    def boot(self, label, script, code=vmlib.CODE_SECBOOT, screen=False, second_adapter=False):
        """@screen: a VGA display and the console on its virtual terminal,
        as a laptop has (the serial console stays); @second_adapter: a
        second adapter the guest may plug ("VMT plug-second"), with no
        station behind it (what the guest sends on it is kept in
        LABEL.second.log)."""
        self.boots += 1
        boot = vmlib.Boot(self.env.work, label, self.env.kernel, self.initrd, self.vars, code=code,
                          append="systemd.unit=kpa-vm.target" + (" console=tty0" if screen else ""))
        cmd = boot.cmd
        if screen:
            cmd += ["-vga", "std"]
        if second_adapter:
            # QEMU attaches a USB serial adapter only once its character
            # device is open: a file, which keeps what the guest sends.
            cmd += ["-chardev", "file,id=station2,path=" + os.path.join(self.env.work, label + ".second.log")]
        # The adapter is not there at power-on: the monitor plugs it.
        at = cmd.index("usb-serial,chardev=station,id=adapter")
        del cmd[at - 1:at + 1]
        cmd[cmd.index("512")] = "768"
        cmd += ["-drive", "if=none,id=root,format=raw,file=" + self.root,
                "-device", "virtio-blk-pci,drive=root",
                "-drive", "if=none,id=run,format=raw,readonly=on,file=" + self.run_disk(label, script),
                "-device", "virtio-blk-pci,drive=run"]
        return boot


class Station(object):
    """The station on the host end of the adapter: answers every greeting of
    a device that is not provisioned with the provisioning message (the
    engine greets again after a line end), and notes the acknowledgements."""

    def __init__(self, message):
        self.message = message
        self.received = []
        self.acks = []

    def __call__(self, msg):
        self.received.append(msg)
        if msg[0] == 0x21 and msg[1] == 0x11:
            self.acks.append(time.monotonic())
        if msg[0] == 0x21 and msg[1] == 0x10 and msg[6] == 3:
            return self.message
        return None

    def greetings(self):
        return [m for m in self.received if m[0] == 0x21 and m[1] == 0x10]


class Plugger:
    """An @until for Boot.run: plugs and pulls the adapter when the guest
    asks ("VMT plug NAME", "VMT unplug NAME", "VMT plug-second NAME"),
    takes the screen ("VMT screen NAME", into self.screens); @also, if
    given, may stop the boot."""

    def __init__(self, station=None, also=None):
        self.done = 0
        self.log = []
        self.station = station
        self.also = also
        self.heard = {}
        self.screens = {}

    def __call__(self, boot):
        lines = boot.results()
        for line in lines[self.done:]:
            if line[0] in ("plug", "unplug") and self.station is not None:
                # What the station had heard when the guest asked.
                self.heard[(line[0], line[1])] = len(self.station.greetings())
            if line[0] == "plug":
                self.log.append(("plug", line[1], boot.monitor(
                    "device_add usb-serial,chardev=station,id=adapter,bus=xhci.0")))
            elif line[0] == "unplug":
                self.log.append(("unplug", line[1], boot.monitor("device_del adapter")))
            elif line[0] == "plug-second":
                self.log.append(("plug-second", line[1], boot.monitor(
                    "device_add usb-serial,chardev=station2,id=adapter2,bus=xhci.0")))
            elif line[0] == "screen":
                self.screens[line[1]] = take_screen(boot, line[1])
        self.done = len(lines)
        return self.also(boot) if self.also else False


def ppm_to_png(ppm, png):
    """The monitor's screendump (PPM, P6) as a PNG file; returns (width,
    height, pixels as RGB bytes)."""
    import re
    import struct
    import zlib
    with open(ppm, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m or m.group(3) != b"255":
        raise RuntimeError("%s is not an 8-bit PPM" % ppm)
    width, height = int(m.group(1)), int(m.group(2))
    pixels = data[m.end():m.end() + width * height * 3]
    rows = b"".join(b"\0" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(png, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    return width, height, pixels


def take_screen(boot, name):
    """The guest's screen now, kept as NAME.png beside the boot's logs."""
    ppm = os.path.join(boot.work, "%s.%s.ppm" % (boot.name, name))
    png = os.path.join(boot.work, "%s.%s.png" % (boot.name, name))
    boot.monitor("screendump " + ppm)
    for _ in range(50):
        if os.path.exists(ppm) and os.path.getsize(ppm) > 0:
            break
        time.sleep(0.1)
    time.sleep(0.5)
    try:
        shot = ppm_to_png(ppm, png)
    except (OSError, RuntimeError):
        return None
    os.unlink(ppm)
    return (png,) + shot


def colour_share(shot, test):
    """The share of the screen's pixels whose (r, g, b) passes @test."""
    _, width, height, pixels = shot
    n = width * height
    hits = sum(1 for i in range(0, n * 3, 3) if test(pixels[i], pixels[i + 1], pixels[i + 2]))
    return hits / n if n else 0.0


def entries(res, name):
    out = []
    for (hexed,) in (l[:1] for l in res.all("journal", name)):
        try:
            out.append(json.loads(bytes.fromhex(hexed).decode()))
        except ValueError:
            pass
    return out


def messages(journal):
    return [e.get("MESSAGE") for e in journal if isinstance(e.get("MESSAGE"), str)]


def from_program(journal):
    return [e for e in journal if e.get("SYSLOG_IDENTIFIER") == "kiv-payg-angaza-provision"]


def outcome_ids(journal):
    return [e.get("MESSAGE_ID") for e in from_program(journal) if e.get("MESSAGE_ID")]


def unit_state(res, name):
    return {l[0]: " ".join(l[1:]) for l in res.all("unit", name)}


def latest(res, name):
    v = res.first("latest", name)
    return v[0] if v else None


def finished(res, name):
    v = res.first("finished", name)
    return v[0] if v else None


def reports(res, name):
    out = {}
    for line in res.all("report", name):
        try:
            out[line[0]] = json.loads(bytes.fromhex(line[1]).decode())
        except (ValueError, IndexError):
            out[line[0]] = None
    return out


def store_blocks(res, name):
    kind, image = res.store(name)
    if kind != "image":
        return None
    return image


def check_boot(tap, how, res, label, console):
    tap.ok(how in ("exited", "stopped") and res.first("end") is not None,
           "%s: the guest ran its scenario to the end (%s)" % (label, how), "console: %s" % console)


def check_install(tap, res):
    installed = res.first("installed")
    tap.ok(installed is not None and installed[0] == "0",
           "apt installs the package offline into the image", installed)
    tap.ok(res.first("unit-file") in (["/lib/systemd/system/kiv-payg-angaza-provision@.service"],
                                      ["/usr/lib/systemd/system/kiv-payg-angaza-provision@.service"]),
           "the package installs the templated unit", res.first("unit-file"))
    tap.equal(res.first("active-after-install"), ["0"], "installing the package starts no instance of the unit")
    tap.equal(res.first("switch"), ["off"], "automatic start is off after installation")


def check_provisioned(tap, res, name, journal, what):
    """The store holds the station's identity (the stand-in engine's block 0)."""
    image = store_blocks(res, name)
    tap.ok(image is not None and STATION_ID.to_bytes(4, "big") in image[16:48],
           "%s: the store in the firmware's variables holds the station's identity" % what,
           "store: %s" % (res.first("store", name),))


def scenario_autostart(tap, env):
    m = Machine(tap, env, "autostart")
    station = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    plugger = Plugger(station)
    boot = m.boot("autostart", INSTALL_AND_RUN)
    with boot:
        how = boot.run(BOOT_SECONDS, station=station, until=plugger)
        tap.diag("autostart: boot %s after %.1f s" % (how, boot.elapsed()))
        res = Results(boot.results())
        console = boot.console_text()
    check_boot(tap, how, res, "first boot", boot.console)
    check_install(tap, res)

    # Off: the adapter appears, named by the rule, and nothing runs.
    tap.equal(res.first("adapter", "off"), ["present"], "off: the hot-plugged FTDI adapter appears as /dev/ttyUSB0")
    tap.equal(res.first("link", "off"), ["ttyUSB0"], "off: udev names it /dev/kiv-payg-station")
    off = unit_state(res, "off")
    tap.ok(off.get("ExecMainStartTimestampMonotonic") == "0" and off.get("ActiveState") == "inactive",
           "off: plugging the adapter starts no run", off)
    tap.ok(off.get("LoadState") == "loaded" and off.get("ConditionTimestampMonotonic", "0") != "0"
           and off.get("ConditionResult") == "no", "off: the unit was asked for and skipped on its condition", off)
    tap.equal(from_program(entries(res, "off")), [], "off: the program logged nothing")
    tap.equal(plugger.heard.get(("unplug", "off")), 0, "off: the station heard nothing")

    # On: the documented step, then the adapter starts the run.
    tap.equal(res.first("started", "on"), ["yes"], "on: plugging the adapter starts the unit")
    on = unit_state(res, "on")
    tap.ok((on.get("Result"), on.get("ExecMainStatus")) == ("success", "0"), "on: the run ends with status 0", on)
    tap.ok(len(station.acks) == 1, "on: the engine acknowledged the station's message once",
           "received: %s" % [x.hex() for x in station.received])
    journal = entries(res, "on")
    texts = messages(journal)
    tap.ok(PROVISIONED in outcome_ids(journal) and COMPLETED in outcome_ids(journal),
           "on: the journal holds the provisioned and completed events", outcome_ids(journal))
    tap.ok(any("Angaza provisioning complete" in t for t in texts),
           "on: the journal holds \"Angaza provisioning complete\"", texts)
    tap.ok(any(e.get("KPA_PAYG_ID") == str(STATION_ID) for e in journal),
           "on: the journal's entries carry KPA_PAYG_ID", texts)
    program_lines = [t for t in texts if t and "Angaza provisioning complete" in t]
    tap.equal(len(program_lines), 1, "on: each of the program's lines reaches the journal once")
    runs = reports(res, "on")
    tap.ok(len(runs) == 1, "on: one run report in /var/lib/kiv-payg/reports", sorted(runs))
    if runs:
        name, report = next(iter(runs.items()))
        tap.ok(name.startswith("ttyUSB0-") and name.endswith(".json") and len(name) > len("ttyUSB0-.json") + 16,
               "on: the report is named by port and invocation (%s)" % name)
        tap.ok(report is not None and report.get("exit_status") == 0 and report.get("mode") == "station",
               "on: the report records the station run and its status 0", report)
    tap.ok("Angaza provisioning complete" in console,
           "on: the console (ttyS0) shows the verdict \"Angaza provisioning complete\"")
    tap.ok("PASS  -  PAYG ID %d" % STATION_ID in console,
           "on: the serial console shows the verdict's banner \"PASS  -  PAYG ID %d\"" % STATION_ID)
    tap.equal(latest(res, "on"), next(iter(runs), None), "on: reports/latest.json points at the run's record")
    tap.equal(finished(res, "on"), "yes", "on: the complete laptop is marked finished (automatic start off)")
    check_provisioned(tap, res, "on", journal, "on")
    tap.equal(res.first("bioscap"), ["removed"], "on: the completion steps ran (/boot/BIOS.cap removed)")

    # The cable pulled after the run: nothing starts again.
    # (systemd may have unloaded the ended unit: its start time then reads 0.)
    after = unit_state(res, "after")
    tap.ok(after.get("ActiveState") == "inactive" and after.get("NRestarts") == "0"
           and after.get("ExecMainStartTimestampMonotonic") in ("0", on.get("ExecMainStartTimestampMonotonic")),
           "unplugged after the run: the unit stays ended, not restarted", after)
    tap.equal(sorted(reports(res, "after")), sorted(runs), "unplugged after the run: no other run")

    # The reboot: the store is there; plugged again the finished laptop
    # starts nothing; turned back on for rework, its run changes nothing.
    boot2 = m.boot("again", AGAIN_FINISHED)
    station2 = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    plugger2 = Plugger(station2, also=firmware_gave_up)
    with boot2:
        how = boot2.run(BOOT_SECONDS, station=station2, until=plugger2)
        tap.diag("again: boot %s after %.1f s" % (how, boot2.elapsed()))
        reached = any(l[0] == "boot" for l in boot2.results())
        res2 = Results(boot2.results())
    if not reached:
        # The enrolled keys make the Secure Boot firmware refuse the test
        # kernel: the same variables on the firmware that does not enforce.
        tap.diag("the enforcing firmware refused the test kernel; rebooting on OVMF_CODE_4M.fd")
        boot2 = m.boot("again-plain", AGAIN_FINISHED, code=vmlib.CODE_PLAIN)
        plugger2 = Plugger(station2)
        with boot2:
            how = boot2.run(BOOT_SECONDS, station=station2, until=plugger2)
            res2 = Results(boot2.results())
    check_boot(tap, how, res2, "reboot", boot2.console)
    tap.equal(res2.first("switch"), ["on"], "reboot: automatic start is still on")
    tap.equal(res2.store("before"), res.store("on"), "reboot: the store is as the run left it")
    tap.equal(sorted(reports(res2, "before")), sorted(runs), "reboot: the run report is kept")
    fin = unit_state(res2, "finished")
    tap.ok(fin.get("ExecMainStartTimestampMonotonic") == "0" and fin.get("ConditionResult") == "no",
           "reboot: plugged again, the finished laptop starts no run (the unit is skipped on its condition)", fin)
    tap.equal(plugger2.heard.get(("unplug", "finished")), 0, "reboot: the station heard nothing from it")
    again = unit_state(res2, "again")
    tap.equal(res2.first("started", "again"), ["yes"],
              "rework: with /var/lib/kiv-payg/finished removed the plugged adapter starts the unit again")
    tap.ok(again.get("ExecMainStatus") == "2", "reboot: the second run ends with status 2", again)
    texts2 = messages(entries(res2, "again"))
    # The enrollment ended Setup Mode, so the readiness checks refuse before
    # the engine is started; a laptop provisioned but not enrolled says
    # "Device is already provisioned" (the power cut scenario).
    tap.ok(any("Please enable Secure Boot and reset to Setup Mode in the BIOS settings" in t for t in texts2),
           "reboot: the second run refuses the enrolled laptop at the readiness checks", texts2)
    tap.ok(NOT_READY in outcome_ids(entries(res2, "again")), "reboot: the journal holds the not-ready event",
           outcome_ids(entries(res2, "again")))
    tap.equal(len(station2.acks), 0, "reboot: the station is not answered again")
    tap.equal(res2.store("again"), res.store("on"), "reboot: the second run leaves the store unchanged")
    tap.equal(len(reports(res2, "again")), 2, "reboot: the second run has a report of its own")


def firmware_gave_up(boot):
    """OVMF found nothing it would boot: the kernel was refused."""
    if any(l[0] == "boot" for l in boot.results()):
        return False
    text = boot.console_text()
    return "No bootable option" in text or "Access Denied" in text \
        or "Security Violation" in text or boot.elapsed() > 240


def scenario_stop(tap, env):
    m = Machine(tap, env, "stop")
    station = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    boot = m.boot("stop", STOP_QUIET)
    with boot:
        how = boot.run(BOOT_SECONDS, station=station, until=Plugger())
        tap.diag("stop: boot %s after %.1f s" % (how, boot.elapsed()))
        res = Results(boot.results())
        console = boot.console_text()
    check_boot(tap, how, res, "stop", boot.console)
    check_install(tap, res)
    tap.ok(res.first("stop-sent") is not None, "systemctl stop was sent after the answer")
    tap.equal(len(station.acks), 1, "the engine acknowledged the station's message")
    state = unit_state(res, "stop")
    tap.ok(state.get("ExecMainStatus") == "2", "the stopped run ends with status 2", state)
    journal = entries(res, "stop")
    texts = messages(journal)
    line = "Interrupted by SIGTERM after the device was provisioned; run again with --finish to complete it"
    tap.ok(any(t and line in t for t in texts) or line in console,
           "the run says \"%s\"" % line, "journal: %s\nconsole: %s" % (texts, console[-2000:]))
    tap.ok(line in console, "the console shows the interruption")
    tap.ok(INTERRUPTED in outcome_ids(journal), "the journal holds the interrupted event", outcome_ids(journal))
    tap.ok(not any(t and "Cleaning up previous BIOS data" in t for t in texts),
           "no completion step was started", texts)
    tap.equal(res.first("bioscap"), ["present"], "/boot/BIOS.cap is left")
    check_provisioned(tap, res, "stop", journal, "stop")
    runs = reports(res, "stop")
    tap.ok(len(runs) == 1 and next(iter(runs.values()), {}).get("state") == "interrupted",
           "the run report says the run was interrupted", runs)


def scenario_cut(tap, env):
    m = Machine(tap, env, "cut")
    station = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    state = {}

    def cut_at_answer(boot):
        if station.acks:
            state["cut"] = boot.elapsed()
            return True
        return False

    boot = m.boot("cut", CUT)
    with boot:
        how = boot.run(BOOT_SECONDS, station=station, until=Plugger(also=cut_at_answer))
        tap.diag("cut: boot %s after %.1f s" % (how, boot.elapsed()))
        res = Results(boot.results())
    check_install(tap, res)
    tap.ok(how == "stopped" and "cut" in state, "the power is cut the moment the acknowledgement arrives")
    boot2 = m.boot("next", AGAIN)
    station2 = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    with boot2:
        how = boot2.run(BOOT_SECONDS, station=station2, until=Plugger())
        tap.diag("next: boot %s after %.1f s" % (how, boot2.elapsed()))
        res2 = Results(boot2.results())
        console = boot2.console_text()
    check_boot(tap, how, res2, "next boot", boot2.console)
    journal = entries(res2, "again")
    check_provisioned(tap, res2, "before", journal, "next boot")
    again = unit_state(res2, "again")
    tap.ok(again.get("ExecMainStatus") == "2", "next boot: the plugged adapter's run ends with status 2", again)
    texts = messages(journal)
    tap.ok(any(t and "Device is already provisioned" in t for t in texts),
           "next boot: the run says \"Device is already provisioned\"", texts)
    tap.ok(ALREADY_PROVISIONED in outcome_ids(journal), "next boot: the journal holds the already-provisioned event",
           outcome_ids(journal))
    tap.ok("Device is already provisioned" in console, "next boot: the console shows it")
    tap.equal(len(station2.acks), 0, "next boot: the station is not answered again")
    tap.equal(res2.store("again"), res2.store("before"), "next boot: the store is unchanged")


COMMITTED = "3c6e1a0b5f7d4e2a9b8c7d6e5f4a3b21"


def line_time(tap, res, name):
    """The line's time for one laptop, from the plug to the verdict on the
    screen, by phase, from the guest's journal (monotonic clock) and the
    kernel's line for the plugged adapter.  Returns [(phase, seconds)]."""
    journal = entries(res, name)

    def at(test):
        for e in journal:
            msg = e.get("MESSAGE")
            if isinstance(msg, str) and test(e, msg):
                return int(e["__MONOTONIC_TIMESTAMP"]) / 1e6
        return None

    program = lambda e: e.get("SYSLOG_IDENTIFIER") == "kiv-payg-angaza-provision"  # noqa: E731
    plug = res.first("kernel-plug", name)
    marks = [
        ("plug", float(plug[0]) if plug and plug[0] else None),
        ("unit starting", at(lambda e, m: e.get("SYSLOG_IDENTIFIER") == "systemd" and m.startswith("Starting "))),
        ("program started", at(lambda e, m: program(e))),
        ("ready, waiting for the station", at(lambda e, m: program(e) and m.startswith("Waiting for the provisioning"))),
        ("message accepted", at(lambda e, m: program(e) and m.startswith("Angaza account information received"))),
        ("committed", at(lambda e, m: program(e) and e.get("MESSAGE_ID") == COMMITTED)),
        ("line closed", at(lambda e, m: program(e) and m.startswith("Provisioned PAYG ID"))),
        ("enrollment started", at(lambda e, m: program(e) and m.startswith("Cleanup complete"))),
        ("closing line", at(lambda e, m: program(e) and m.startswith("Result: "))),
        ("verdict shown", at(lambda e, m: not program(e) and m.startswith("Verdict "))),
    ]
    known = [(label, t) for label, t in marks if t is not None]
    phases = []
    for (a, ta), (b, tb) in zip(known, known[1:]):
        phases.append(("%s -> %s" % (a, b), tb - ta))
    total = known[-1][1] - known[0][1] if len(known) > 1 else 0.0
    for phase, secs in phases:
        tap.diag("line time: %-60s %7.2f s %5.1f %%" % (phase, secs, 100 * secs / total if total else 0))
    tap.diag("line time: %-60s %7.2f s" % ("plug -> verdict shown" if known and known[0][0] == "plug"
                                           else "total", total))
    missing = [label for label, t in marks if t is None]
    if missing:
        tap.diag("line time: not in the journal: %s" % ", ".join(missing))
    return phases


def scenario_verdict(tap, env):
    m = Machine(tap, env, "verdict")
    station = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    plugger = Plugger(station)
    boot = m.boot("verdict", VERDICT, screen=True)
    with boot:
        how = boot.run(BOOT_SECONDS, station=station, until=plugger)
        tap.diag("verdict: boot %s after %.1f s" % (how, boot.elapsed()))
        res = Results(boot.results())
        console = boot.console_text()
    check_boot(tap, how, res, "verdict", boot.console)
    check_install(tap, res)

    # The line's own script, under the unit as installed.
    state = unit_state(res, "pass")
    tap.ok((state.get("Result"), state.get("ExecMainStatus")) == ("success", "0"),
           "a line's script that writes under /var/log, /etc and /root runs: the run ends with status 0", state)
    tap.equal(res.first("line-log"), ["written"], "the script wrote its log under /var/log")
    tap.equal(sorted(res.first("line-keys") or []), ["KEK.crt", "KEK.key", "PK.crt", "PK.key", "db.crt", "db.key"],
              "the script kept its keys in /etc/secureboot/keys")
    tap.equal(res.first("line-root"), ["-i", "angaza:%d" % STATION_ID, "-e"], "the script wrote its note under /root")
    check_provisioned(tap, res, "pass", entries(res, "pass"), "verdict")

    # The verdict on the screen, from outside (the monitor) and inside (the VT's text).
    shot = plugger.screens.get("pass")
    tap.ok(shot is not None, "the screen was taken at the verdict (%s)" % (shot[0] if shot else "none"))
    if shot:
        green = colour_share(shot, lambda r, g, b: g > 120 and r < 60 and b < 60)
        white = colour_share(shot, lambda r, g, b: r > 200 and g > 200 and b > 200)
        tap.ok(green > 0.5, "the screen is the verdict's green (%.0f %% of it)" % (100 * green))
        tap.ok(white > 0.03, "the banner's white letters cover %.1f %% of it" % (100 * white))
    tap.equal(res.first("active-vt"), ["tty1"], "the verdict is on the foreground virtual terminal, tty1")
    vcs = res.first("vcs", "pass")
    text = bytes.fromhex(vcs[0]).decode("latin-1") if vcs else ""
    line = "PASS  -  PAYG ID %d" % STATION_ID
    tap.ok(line in text, "the VT's text says \"%s\"" % line, text[:400])
    tap.ok("Provisioned and complete" in text or "ended with status 0" in text,
           "the VT's text says what to do", text[:2000])
    tap.ok(line in console, "the serial console shows the verdict too")
    runs = reports(res, "pass")
    tap.equal(latest(res, "pass"), next(iter(runs), None), "reports/latest.json points at the run's record")

    # The finished laptop plugged again.
    tap.equal(finished(res, "pass"), "yes", "the complete laptop is marked finished")
    again = unit_state(res, "again")
    tap.ok(again.get("ConditionResult") == "no"
           and again.get("ExecMainStartTimestampMonotonic") in ("0", state.get("ExecMainStartTimestampMonotonic")),
           "plugged again, the finished laptop starts no run", again)
    tap.equal(sorted(reports(res, "again")), sorted(runs), "plugged again: no new record")
    tap.equal(len(station.acks), 1, "the station was answered once")
    line_time(tap, res, "pass")


def scenario_two_adapters(tap, env):
    m = Machine(tap, env, "two-adapters")
    station = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    boot = m.boot("two-adapters", TWO_ADAPTERS, second_adapter=True)
    with boot:
        how = boot.run(BOOT_SECONDS, station=station, until=Plugger(station))
        tap.diag("two-adapters: boot %s after %.1f s" % (how, boot.elapsed()))
        res = Results(boot.results())
    check_boot(tap, how, res, "two-adapters", boot.console)
    check_install(tap, res)
    tap.equal(res.first("adapter", "second"), ["present"], "the second adapter appears as /dev/ttyUSB1")
    first = unit_state(res, "first")
    second = unit_state(res, "second")
    tap.ok((first.get("Result"), first.get("ExecMainStatus")) == ("success", "0"),
           "the first adapter's run completes", first)
    tap.equal(len(station.acks), 1, "the station was answered once")
    tap.equal(res.first("second-ended"), ["yes"], "the second adapter's instance ends by itself")
    tap.ok(second.get("ExecMainStatus") == "2", "the second instance ends with status 2", second)
    runs = reports(res, "first")
    outcomes = sorted(str((r or {}).get("outcome")) for r in runs.values())
    tap.equal(outcomes, ["busy", "complete"], "one run completes, the other is refused as busy")
    try:
        sent = os.path.getsize(os.path.join(env.work, "two-adapters.second.log"))
    except OSError:
        sent = -1
    tap.equal(sent, 0, "nothing was sent on the second adapter")
    tap.ok((latest(res, "first") or "").startswith("ttyUSB0-"),
           "reports/latest.json points at the run that holds the laptop", latest(res, "first"))
    check_provisioned(tap, res, "first", entries(res, "first"), "two-adapters")


def scenario_kill(tap, env):
    m = Machine(tap, env, "kill")
    station = Station(vmlib.provisioning_message(STATION_ID, STATION_SECRET, env.mac_key))
    boot = m.boot("kill", KILL_IN_ENROLLMENT)
    with boot:
        how = boot.run(BOOT_SECONDS, station=station, until=Plugger(station))
        tap.diag("kill: boot %s after %.1f s" % (how, boot.elapsed()))
        res = Results(boot.results())
        console = boot.console_text()
    check_boot(tap, how, res, "kill", boot.console)
    check_install(tap, res)
    tap.ok(res.first("killed") is not None, "the program was killed during the enrollment script")
    state = unit_state(res, "kill")
    tap.ok(state.get("Result") == "signal", "the unit ended on the signal", state)
    tap.equal(res.first("script-ended"), ["2"], "the enrollment script ran to its end (its exit trap ran)")
    tap.equal(res.first("pk"), ["enrolled"], "the script enrolled the platform key")
    tap.equal(res.first("waited"), ["1"], "the verdict step waited for the script (WAIT)")
    line = "FAIL  -  PAYG ID %d" % STATION_ID
    tap.ok(line in console and "killed by SIGKILL" in console,
           "the console shows \"%s\" and how the run ended" % line, console[-3000:])


SCENARIOS = {
    "debian-kill": scenario_kill,
    "debian-verdict": scenario_verdict,
    "debian-two-adapters": scenario_two_adapters,
    "debian-autostart": scenario_autostart,
    "debian-stop": scenario_stop,
    "debian-cut": scenario_cut,
}

if __name__ == "__main__":
    sys.exit(vmlib.main(SCENARIOS))
