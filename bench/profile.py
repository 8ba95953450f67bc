#!/usr/bin/env python3
"""Where a demonstration run spends what the floor program does not.

  profile.py PROGRAM FLOOR

Runs both once under each tool, with the environment of measure.py, and
prints:
  - instructions (callgrind) and the program's costs under main() and run(),
    each call with its inclusive count;
  - heap peak (massif);
  - resident pages at exit by mapping (gdb stops both at exit_group and reads
    /proc/PID/smaps), the program's extra pages first;
  - from strace: threads started, GIO module directory scans, locale and
    translation files opened, and the count of system calls.
A tool that is missing is skipped with a message.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import demo_argv, env  # noqa: E402


def have(tool):
    return shutil.which(tool) is not None


def run(argv, store):
    if os.path.exists(store):
        os.unlink(store)
    return subprocess.run(argv, env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          universal_newlines=True)


def callgrind(argv, store, out):
    log = run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv, store).stderr
    return int(re.search(r"Collected : (\d+)", log).group(1))


def callees(out, function):
    """(inclusive count, callee) of every call made by @function."""
    tree = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=calling", out],
                          stdout=subprocess.PIPE, universal_newlines=True).stdout
    rows, inside = [], False
    for line in tree.splitlines():
        if re.search(r"\*\s+\S*:%s \[" % re.escape(function), line):
            inside = True
            continue
        if inside:
            m = re.match(r"\s*([\d,]+) \([^)]*\)\s+>\s+\S*?:(.*?) \(\d+x\)", line)
            if not m:
                break
            rows.append((int(m.group(1).replace(",", "")), m.group(2)))
    return rows


def smaps_at_exit(argv, store):
    """Resident KiB by mapping name and permissions when the process exits."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".smaps") as out:
        script = ("import gdb; pid = gdb.selected_inferior().pid; "
                  "open('%s', 'w').write(open('/proc/%%d/smaps' %% pid).read())" % out.name)
        if os.path.exists(store):
            os.unlink(store)
        subprocess.run(["gdb", "-q", "-batch", "-ex", "catch syscall exit_group", "-ex", "run",
                        "-ex", "python " + script, "-ex", "kill", "--args"] + argv,
                       env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rss = collections.Counter()
        name = None
        for line in out.read().splitlines():
            m = re.match(r"^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                base = os.path.basename(m.group(2)) or "[anon]"
                if argv[0].endswith(base):
                    base = "(the program itself)"
                name = "%s %s" % (base, m.group(1))
                continue
            m = re.match(r"^Rss:\s+(\d+) kB", line)
            if m:
                rss[name] += int(m.group(1))
        return rss


def strace_summary(argv, store):
    with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as out:
        run(["strace", "-f", "-o", out.name] + argv, store)
        lines = out.read().splitlines()
    calls = [l for l in lines if re.match(r"\d+\s+\w+\(", l) or "resumed>" in l]
    opened = [re.search(r'"([^"]*)"', l).group(1) for l in lines if re.search(r'\bopenat\(', l)]
    return {
        "threads started": sum(1 for l in lines if re.search(r"\bclone3?\(", l)),
        "GIO module directory and cache opens": sum(1 for p in opened if "/gio/modules" in p),
        "locale files opened": sum(1 for p in opened if p.startswith("/usr/lib/locale")),
        "translation catalogs looked up": sum(1 for p in opened if p.endswith(".mo")),
        "system calls": len(calls),
    }


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: profile.py PROGRAM FLOOR")
    program, floor = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="bench-profile-") as tmp:
        store = os.path.join(tmp, "store")
        tool_argv, floor_argv = demo_argv(program, store), [floor, store]

        print("== instructions (callgrind)")
        if have("valgrind") and have("callgrind_annotate"):
            out = os.path.join(tmp, "cg")
            total = callgrind(tool_argv, store, out)
            base = callgrind(floor_argv, store, os.path.join(tmp, "cg.floor"))
            print("program %d, floor %d, extra %d (ratio %.3f)" % (total, base, total - base, total / base))
            for function in ("main", "run"):
                print("-- calls made by %s(), inclusive instructions" % function)
                for count, callee in callees(out, function):
                    if count >= 5000:
                        print("%12d  %s" % (count, callee))
        else:
            print("SKIPPED: valgrind not installed")

        print("== heap peak (massif)")
        if have("valgrind") and have("ms_print"):
            for label, argv in (("program", tool_argv), ("floor", floor_argv)):
                out = os.path.join(tmp, "massif." + label)
                run(["valgrind", "--tool=massif", "--massif-out-file=" + out] + argv, store)
                peak = max(int(m) for m in re.findall(r"mem_heap_B=(\d+)", open(out).read()))
                print("%-8s %8.1f KiB" % (label, peak / 1024))
        else:
            print("SKIPPED: valgrind not installed")

        print("== resident KiB at exit by mapping (program, floor, extra)")
        if have("gdb"):
            a, b = smaps_at_exit(tool_argv, store), smaps_at_exit(floor_argv, store)
            for key in sorted(set(a) | set(b), key=lambda k: -(a[k] - b[k])):
                if a[key] != b[key]:
                    print("%-44s %8d %8d %8d" % (key, a[key], b[key], a[key] - b[key]))
            print("%-44s %8d %8d %8d" % ("total", sum(a.values()), sum(b.values()),
                                         sum(a.values()) - sum(b.values())))
        else:
            print("SKIPPED: gdb not installed")

        print("== system calls (strace), program and floor")
        if have("strace"):
            a, b = strace_summary(tool_argv, store), strace_summary(floor_argv, store)
            for key in a:
                print("%-34s %6d %6d" % (key, a[key], b[key]))
        else:
            print("SKIPPED: strace not installed")


if __name__ == "__main__":
    main()
