"""The test machine: the real program on OVMF under QEMU.

A guest is built at test time from the machine's own packages and Debian's
kernel (unpacked into a cache directory by scripts/deps.sh --vm, never
installed on this machine): an initramfs holding busybox, dash as /bin/sh,
util-linux mount, efitools, openssl, the kernel modules the program needs,
the program as Meson built it with the shared libraries ldd finds for it, and
the scenario's own script.  QEMU runs it on the q35 machine with OVMF and a
per-test copy of the variable store; a USB serial adapter (FTDI) whose host
end this module plays as the provisioning station; the guest console in
console.log; results on a second serial line in results.log as lines "VMT
<key> <value...>".

Every QEMU started here is ended here, on success and on failure, within the
time given for the boot.
"""

import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import time
import tty

MESSAGE_SIZE = 36
VENDOR_GUID = "3f6a1c2e-7b94-4d05-9e81-c2d4f5a60b17"
OVMF_DIR = os.environ.get("KPA_VM_OVMF_DIR", "/usr/share/OVMF")
CODE_SECBOOT = "OVMF_CODE_4M.secboot.fd"
CODE_PLAIN = "OVMF_CODE_4M.fd"
VARS_EMPTY = "OVMF_VARS_4M.fd"
VARS_MS = "OVMF_VARS_4M.ms.fd"

GUEST_MODULES = ["efivarfs", "usbcore", "xhci-hcd", "xhci-pci", "usbserial",
                 "ftdi_sio", "virtio_pci", "virtio_blk"]
GUEST_TOOLS = ["/usr/bin/dash", "/usr/bin/mount", "/usr/bin/openssl",
               "/usr/bin/efi-updatevar", "/usr/bin/cert-to-efi-sig-list",
               "/usr/bin/sign-efi-sig-list", "/usr/bin/chattr", "/usr/bin/lsattr"]

HERE = os.path.dirname(os.path.abspath(__file__))


class Skip(Exception):
    pass


# ---- TAP ----

class Tap:
    def __init__(self):
        self.n = 0
        self.failed = 0

    def diag(self, text):
        for line in str(text).splitlines() or [""]:
            print("# " + line, flush=True)

    def ok(self, cond, desc, detail=None):
        self.n += 1
        if not cond:
            self.failed += 1
            if detail is not None:
                self.diag(detail)
        print(("ok" if cond else "not ok") + " %d - %s" % (self.n, desc), flush=True)
        return cond

    def equal(self, got, want, desc):
        return self.ok(got == want, desc, "got:  %r\nwant: %r" % (got, want))

    def finish(self):
        print("1..%d" % self.n, flush=True)
        return 1 if self.failed else 0


# ---- provisioning message, built here from its layout ----

def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & 0xFFFFFFFFFFFFFFFF


def siphash24(key, data):
    """SipHash-2-4 with a 64-bit tag, returned in SipHash's output order
    (least significant byte first)."""
    mask = 0xFFFFFFFFFFFFFFFF
    k0, k1 = struct.unpack("<QQ", key)
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = _rotl(v1, 13); v1 ^= v0; v0 = _rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = _rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = _rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = _rotl(v1, 17); v1 ^= v2; v2 = _rotl(v2, 32)

    n = len(data)
    end = n - n % 8
    for i in range(0, end, 8):
        m = struct.unpack("<Q", data[i:i + 8])[0]
        v3 ^= m
        rnd(); rnd()
        v0 ^= m
    tail = data[end:] + bytes(7 - n % 8)
    b = struct.unpack("<Q", tail + bytes([n & 0xFF]))[0]
    v3 ^= b
    rnd(); rnd()
    v0 ^= b
    v2 ^= 0xFF
    for _ in range(4):
        rnd()
    return struct.pack("<Q", v0 ^ v1 ^ v2 ^ v3)


def crc16_ccitt_false(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def provisioning_message(payg_id, secret, mac_key):
    msg = bytearray(MESSAGE_SIZE)
    msg[0] = 0x3F
    msg[1] = 0x01
    msg[2:6] = struct.pack(">I", payg_id)
    msg[6:10] = b"\xff\xff\xff\xff"
    msg[10:26] = secret
    msg[26:34] = siphash24(mac_key, bytes(msg[1:26]))
    msg[34:36] = struct.pack("<H", crc16_ccitt_false(msg[1:34]))
    return bytes(msg)


def self_check_message():
    """The reference vector of SipHash-2-4 (key 00..0f, message 00..0e)."""
    tag = siphash24(bytes(range(16)), bytes(range(15)))
    return tag == bytes.fromhex("e545be4961ca29a1") and crc16_ccitt_false(b"123456789") == 0x29B1


# ---- guest ----

def kernel_cache():
    """Where scripts/deps.sh --vm unpacks Debian's kernel package."""
    cache = os.environ.get("KPA_VM_KERNEL_CACHE")
    if cache:
        return cache
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "kiv-payg-angaza-provision", "vm-kernel")


def find_kernel():
    """The guest's kernel image and the directory of its modules.

    KPA_VM_KERNEL (with KPA_VM_KERNEL_VERSION, its modules then in
    /lib/modules) names one; otherwise the newest kernel that scripts/deps.sh
    --vm unpacked into the cache directory, never one installed on this
    machine."""
    path = os.environ.get("KPA_VM_KERNEL")
    if path:
        return path, "/lib/modules/" + os.environ.get("KPA_VM_KERNEL_VERSION", "")
    cache = kernel_cache()
    versions = sorted(os.listdir(cache)) if os.path.isdir(cache) else []
    for version in reversed(versions):
        root = os.path.join(cache, version)
        image = os.path.join(root, "boot", "vmlinuz-" + version)
        for modules in (os.path.join(root, "lib", "modules", version),
                        os.path.join(root, "usr", "lib", "modules", version)):
            if os.path.exists(image) and os.path.exists(os.path.join(modules, "modules.dep")):
                return image, modules
    raise Skip("no kernel in %s (run bash scripts/deps.sh --vm)" % cache)


def check_host():
    for tool in ["qemu-system-x86_64"]:
        if shutil.which(tool) is None:
            raise Skip("%s not found (install qemu-system-x86)" % tool)
    for fd in [CODE_SECBOOT, CODE_PLAIN, VARS_EMPTY, VARS_MS]:
        if not os.path.exists(os.path.join(OVMF_DIR, fd)):
            raise Skip("%s not found in %s (install ovmf)" % (fd, OVMF_DIR))
    if not os.path.exists("/bin/busybox"):
        raise Skip("/bin/busybox not found (install busybox-static)")
    for tool in GUEST_TOOLS:
        if not os.path.exists(tool):
            raise Skip("%s not found (install dash, util-linux, openssl, efitools, e2fsprogs)" % tool)
    kernel, modules = find_kernel()
    if not os.access(kernel, os.R_OK):
        raise Skip("%s is not readable" % kernel)
    return kernel, modules


def ldd(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        m = re.search(r"=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if m:
            libs.append(m.group(1))
    return libs


def merged(path):
    """Where a host path goes in the guest's merged-/usr tree."""
    for top in ("/bin/", "/sbin/", "/lib/", "/lib64/"):
        if path.startswith(top):
            return "/usr" + path
    return path


class Cpio:
    """An uncompressed initramfs in the newc format."""

    def __init__(self):
        self.entries = {}

    def add_dir(self, path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            p = "/".join(parts[:i])
            self.entries.setdefault(p, ("dir", 0o755, b""))

    def add_data(self, path, data, mode=0o644):
        path = path.strip("/")
        self.add_dir(os.path.dirname(path))
        self.entries[path] = ("file", mode, data)

    def add_file(self, path, source, mode=None):
        with open(source, "rb") as f:
            data = f.read()
        if mode is None:
            mode = stat.S_IMODE(os.stat(source).st_mode) | 0o400
        self.add_data(path, data, mode)

    def add_link(self, path, target):
        path = path.strip("/")
        self.add_dir(os.path.dirname(path))
        self.entries[path] = ("link", 0o777, target.encode())

    def write(self, out):
        ino = 1
        with open(out, "wb") as f:
            def entry(name, mode, data):
                nonlocal ino
                nb = name.encode() + b"\0"
                hdr = "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X" % (
                    ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb), 0)
                ino += 1
                f.write(hdr.encode() + nb)
                f.write(b"\0" * ((4 - (110 + len(nb)) % 4) % 4))
                f.write(data)
                f.write(b"\0" * ((4 - len(data) % 4) % 4))
            for name in sorted(self.entries):
                kind, perm, data = self.entries[name]
                mode = {"dir": stat.S_IFDIR, "file": stat.S_IFREG, "link": stat.S_IFLNK}[kind] | perm
                entry(name, mode, data)
            entry("TRAILER!!!", 0, b"")


def module_order(base, names):
    deps = {}
    with open(base + "/modules.dep") as f:
        for line in f:
            mod, _, rest = line.partition(":")
            deps[mod] = rest.split()
    by_name = {}
    for mod in deps:
        stem = os.path.basename(mod).split(".ko")[0]
        by_name[stem.replace("-", "_")] = mod
    builtin = set()
    try:
        with open(base + "/modules.builtin") as f:
            builtin = {os.path.basename(l.strip()).split(".ko")[0].replace("-", "_") for l in f}
    except OSError:
        pass
    order = []

    def visit(mod):
        if mod in order:
            return
        for d in reversed(deps.get(mod, [])):
            visit(d)
        order.append(mod)

    for name in names:
        key = name.replace("-", "_")
        if key in by_name:
            visit(by_name[key])
        elif key not in builtin:
            raise Skip("kernel module %s not found in %s" % (name, base))
    return order


def build_guest(out, scenario, program, modules, files=None, flags=()):
    """Writes the initramfs to @out.  @scenario is the shell text run as the
    guest's scenario; @files maps guest paths to host paths or bytes;
    @flags name files /etc/vm-<flag> that the guest scripts look for."""
    c = Cpio()
    for d in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "proc", "sys", "dev", "tmp",
              "run", "boot", "etc", "var/lib/kiv-payg", "root"):
        c.add_dir(d)
    for top in ("bin", "sbin", "lib", "lib64"):
        c.add_link(top, "usr/" + top)
    c.add_file("/usr/bin/busybox", "/bin/busybox", 0o755)
    c.add_link("/usr/bin/sh", "dash")
    binaries = {"/usr/bin/kiv-payg-angaza-provision": program}
    for tool in GUEST_TOOLS:
        binaries[tool] = tool
    for extra, src in (files or {}).items():
        if isinstance(src, str) and os.access(src, os.X_OK) and not os.path.isdir(src):
            binaries[extra] = src
    libs = set()
    for dest, src in binaries.items():
        c.add_file(merged(dest), src, 0o755)
        libs.update(ldd(src))
    for lib in libs:
        c.add_file(merged(lib), os.path.realpath(lib), 0o755)
    if os.path.exists("/etc/ssl/openssl.cnf"):
        c.add_file("/etc/ssl/openssl.cnf", "/etc/ssl/openssl.cnf")
        c.add_link("/usr/lib/ssl/openssl.cnf", "/etc/ssl/openssl.cnf")
    mods = module_order(modules, GUEST_MODULES)
    for mod in mods:
        src = os.path.join(modules, mod)
        if mod.endswith(".xz"):
            import lzma
            with lzma.open(src) as f:
                c.add_data("/usr/lib/modules/" + mod[:-3], f.read())
        else:
            c.add_file("/usr/lib/modules/" + mod, src, 0o644)
    c.add_data("/etc/vm-modules", "".join(m[:-3] if m.endswith(".xz") else m for m in
                                          (x + "\n" for x in mods)).encode())
    c.add_file("/init", os.path.join(HERE, "init.sh"), 0o755)
    c.add_file("/etc/vm-lib.sh", os.path.join(HERE, "vm-lib.sh"), 0o644)
    c.add_file("/usr/bin/kiv-payg-keygen.sh", os.path.join(HERE, "keygen.sh"), 0o755)
    c.add_data("/scenario.sh", scenario.encode(), 0o644)
    for flag in flags:
        c.add_data("/etc/vm-" + flag, b"")
    for dest, src in (files or {}).items():
        if dest in binaries:
            continue
        if isinstance(src, bytes):
            c.add_data(dest, src, 0o644)
        else:
            c.add_file(dest, src)
    c.write(out)


# ---- machine ----

_live = set()


def _kill_all(*_):
    for boot in list(_live):
        boot.kill()
    os._exit(1)


def _die_with_parent():
    """In QEMU's child, before exec: SIGKILL when the test process dies, so
    that not even a killed test leaves a machine running."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Boot:
    """One boot of the machine.  Use as a context manager: QEMU is killed on
    leaving, whatever happened, and when the test is terminated."""

    def __init__(self, work, name, kernel, initrd, vars_fd, code=CODE_SECBOOT,
                 smbios=None, disk=None, station=True, append=""):
        self.work = work
        self.name = name
        self.console = os.path.join(work, name + ".console.log")
        self.results_path = os.path.join(work, name + ".results.log")
        self.monitor_path = os.path.join(work, name + ".monitor")
        self.pty_fd = None
        self.proc = None
        self.started = None
        smbios = smbios or {}
        cmd = [
            "qemu-system-x86_64", "-machine", "q35,accel=tcg,smm=on", "-cpu", "max",
            "-m", "512", "-smp", "1", "-display", "none", "-no-reboot", "-nodefaults",
            "-no-user-config",
            "-global", "ICH9-LPC.disable_s3=1",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + os.path.join(OVMF_DIR, code),
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_fd,
            "-kernel", kernel, "-initrd", initrd,
            "-append", " ".join(["console=ttyS0 panic=-1 quiet loglevel=1", append,
                                 os.environ.get("KPA_VM_KERNEL_ARGS", "")]),
            "-chardev", "file,id=console,path=" + self.console,
            "-serial", "chardev:console",
            "-chardev", "file,id=results,path=" + self.results_path,
            "-serial", "chardev:results",
            "-monitor", "unix:%s,server,nowait" % self.monitor_path,
            "-smbios", "type=1,manufacturer=%s,product=%s" % (
                smbios.get("vendor", "QEMU test machine"), smbios.get("product", "q35 with OVMF")),
            "-smbios", "type=0,version=%s" % smbios.get("bios", "test-1.0"),
        ]
        if code == CODE_SECBOOT:
            # The SMM build keeps its variables in flash that only SMM may
            # write; without it the plain build would fall back to volatile
            # variables.
            cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        if station:
            cmd += ["-device", "qemu-xhci,id=xhci", "-chardev", "pty,id=station",
                    "-device", "usb-serial,chardev=station,id=adapter"]
        if disk:
            cmd += ["-drive", "if=none,id=emmc,format=raw,file=" + disk,
                    "-device", "virtio-blk-pci,drive=emmc,serial=emmc"]
        self.cmd = cmd
        self.station = station

    def __enter__(self):
        for p in (self.console, self.results_path):
            open(p, "wb").close()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        _live.add(self)
        if self.station:
            self.pty_fd = self._open_station_pty()
        return self

    def _open_station_pty(self):
        deadline = time.monotonic() + 30
        buf = b""
        fd = self.proc.stdout.fileno()
        while time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 1)
            if r:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                buf += chunk
                m = re.search(rb"char device redirected to (/dev/pts/\d+) \(label station\)", buf)
                if m:
                    pty = os.open(m.group(1).decode(), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    tty.setraw(pty)
                    return pty
        raise RuntimeError("QEMU named no pty for the station: %r" % buf[-500:])

    def close_station(self):
        if self.pty_fd is not None:
            os.close(self.pty_fd)
            self.pty_fd = None

    def monitor(self, command):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(self.monitor_path)
        s.recv(4096)
        s.sendall(command.encode() + b"\n")
        time.sleep(0.3)
        try:
            reply = s.recv(4096)
        except socket.timeout:
            reply = b""
        s.close()
        return reply.decode(errors="replace")

    def results(self):
        try:
            with open(self.results_path, "rb") as f:
                text = f.read().decode(errors="replace")
        except OSError:
            return []
        out = []
        # The firmware writes its screen set-up to every serial port, so a
        # line may start with its escape sequences.
        for line in text.replace("\r", "").split("\n"):
            at = line.find("VMT ")
            if at >= 0:
                out.append(line[at + 4:].split(" "))
        return out

    def console_text(self):
        try:
            with open(self.console, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def run(self, timeout, station=None, until=None):
        """Runs until QEMU ends or @timeout seconds have passed.  @station,
        given each 36-byte message the guest sends on the adapter, returns
        the bytes to answer with (or None).  @until, called about every 0.2 s
        with this boot, may return True to stop waiting (QEMU is then
        killed).  Returns "exited", "stopped" or "timeout"."""
        deadline = self.started + timeout
        pending = b""
        out_fd = self.proc.stdout.fileno()
        while True:
            if self.proc.poll() is not None:
                return "exited"
            if until is not None and until(self):
                self.kill()
                return "stopped"
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                return "timeout"
            fds = [out_fd] + ([self.pty_fd] if self.pty_fd is not None else [])
            r, _, _ = select.select(fds, [], [], min(0.2, left))
            if out_fd in r:
                try:
                    os.read(out_fd, 4096)
                except OSError:
                    pass
            if self.pty_fd is not None and self.pty_fd in r:
                try:
                    chunk = os.read(self.pty_fd, 4096)
                except OSError:
                    chunk = b""
                pending += chunk
                while len(pending) >= MESSAGE_SIZE:
                    msg, pending = pending[:MESSAGE_SIZE], pending[MESSAGE_SIZE:]
                    if station is not None:
                        answer = station(msg)
                        if answer:
                            os.write(self.pty_fd, answer)

    def elapsed(self):
        return time.monotonic() - self.started

    def kill(self):
        _live.discard(self)
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)

    def __exit__(self, *exc):
        self.kill()
        self.close_station()
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()
        return False


# ---- reading results ----

class Results:
    def __init__(self, lines):
        self.lines = lines

    def first(self, key, *match):
        for line in self.lines:
            if line[0] == key and tuple(line[1:1 + len(match)]) == match:
                return line[1 + len(match):]
        return None

    def all(self, key, *match):
        return [line[1 + len(match):] for line in self.lines
                if line[0] == key and tuple(line[1:1 + len(match)]) == match]

    def status(self, run):
        v = self.first("status", run)
        return int(v[0]) if v else None

    def output(self, run):
        return "\n".join(" ".join(l) for l in self.all("out", run))

    def variables(self, name):
        """{full name: bytes (attribute word included)}"""
        return {l[0]: bytes.fromhex(l[1] if len(l) > 1 else "") for l in self.all("var", name)}

    def store(self, name):
        v = self.first("store", name)
        if not v:
            return ("missing", None)
        if v[0] == "image":
            return ("image", bytes.fromhex(v[1]))
        return (v[0], " ".join(v[1:]))

    def space(self, name):
        v = self.first("space", name)
        return tuple(int(x) for x in v) if v else None

    def fw(self, name, var):
        v = self.first("fw", name, var)
        if not v or v[0] == "missing":
            return None
        return bytes.fromhex(v[0])


def short(fullname):
    """"KIVPAYG_x-<GUID>" -> "x"."""
    name = fullname[len("KIVPAYG_"):]
    return name[: -len(VENDOR_GUID) - 1] if name.endswith("-" + VENDOR_GUID) else name


def store_summary(variables):
    """The store's variables by role."""
    markers = {}
    blocks = {}
    other = {}
    for full, data in variables.items():
        s = short(full)
        m = re.fullmatch(r"timestamp_(\d+)", s)
        b = re.fullmatch(r"ablock_(\d+)_(\d+)", s)
        if m:
            markers[int(m.group(1))] = data
        elif b:
            blocks[(int(b.group(1)), int(b.group(2)))] = data
        else:
            other[s] = data
    return markers, blocks, other


# ---- common to the scenarios ----

def read_mac_key(config_h):
    """The provisioning MAC key the program was built with, from the
    build's config.h."""
    try:
        with open(config_h) as f:
            text = f.read()
    except OSError:
        raise Skip("the build's config.h is not found (KPA_VM_CONFIG_H)")
    m = re.search(r"#define KPA_PROVISIONING_MAC_KEY_BYTES (.*)", text)
    if not m:
        raise Skip("no provisioning MAC key in %s" % config_h)
    key = bytes(int(x, 16) for x in m.group(1).split(","))
    if len(key) != 16:
        raise Skip("the provisioning MAC key in %s is not 16 bytes" % config_h)
    return key


class Env:
    def __init__(self):
        self.kernel, self.modules = check_host()
        # KPA_VM_PROGRAM boots the program as a package installs it (CI
        # points it at the unpacked .deb); otherwise the one Meson built.
        self.program = os.environ.get("KPA_VM_PROGRAM") or os.environ.get("KPA_TEST_PROVISION_PROGRAM")
        self.store_read = os.environ.get("KPA_VM_STORE_READ")
        self.cut_shim = os.environ.get("KPA_VM_CUT_SHIM")
        if not self.program or not os.path.exists(self.program):
            raise Skip("the program is not built (KPA_TEST_PROVISION_PROGRAM)")
        self.mac_key = read_mac_key(os.environ.get("KPA_VM_CONFIG_H", ""))
        base = os.environ.get("KPA_VM_WORKDIR", os.path.join(os.environ.get("G_TEST_BUILDDIR", "."), "vm"))
        self.work = os.path.join(base, os.environ.get("KPA_VM_SCENARIO", "scenario"))
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)

    def vars_copy(self, name, source=VARS_EMPTY):
        dest = os.path.join(self.work, name)
        shutil.copyfile(os.path.join(OVMF_DIR, source), dest)
        return dest

    def guest(self, name, scenario, flags=(), files=None):
        out = os.path.join(self.work, name + ".cpio")
        f = {"/usr/bin/vm-store-read": self.store_read}
        if os.environ.get("KPA_VM_EMMC_TOOL"):
            f["/usr/bin/vm-emmc"] = os.environ["KPA_VM_EMMC_TOOL"]
        if self.cut_shim:
            f["/usr/lib/vm-cut-shim.so"] = self.cut_shim
        f.update(files or {})
        build_guest(out, scenario, self.program, self.modules, f, flags)
        return out

    def disk(self, name, size=4 << 20):
        """A blank disk image, the guest's eMMC boot partition."""
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    def boot(self, name, initrd, vars_fd, **kw):
        return Boot(self.work, name, self.kernel, initrd, vars_fd, **kw)


def main(scenarios):
    # Meson ends a test that runs out of time with SIGTERM.
    signal.signal(signal.SIGTERM, _kill_all)
    signal.signal(signal.SIGINT, _kill_all)
    tap = Tap()
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    os.environ["KPA_VM_SCENARIO"] = name
    if name not in scenarios:
        print("usage: %s {%s}" % (sys.argv[0], ",".join(scenarios)), file=sys.stderr)
        return 1
    try:
        env = Env()
    except Skip as e:
        print("1..0 # SKIP test machine unavailable: %s" % e, flush=True)
        return 0
    tap.diag("program in the guest: %s" % env.program)
    tap.diag("kernel: %s" % env.kernel)
    t0 = time.monotonic()
    try:
        scenarios[name](tap, env)
    except Skip as e:
        tap.ok(True, "# SKIP %s" % e)
    except Exception as e:  # a harness failure is a failed test, with its story
        import traceback
        tap.ok(False, "scenario %s ran to its end" % name, traceback.format_exc())
    tap.diag("scenario %s: %.1f s; logs in %s" % (name, time.monotonic() - t0, env.work))
    return tap.finish()
