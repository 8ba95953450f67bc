#!/usr/bin/env python3
"""Measurements of the real program for bench/run.sh.

  measure.py startup PROGRAM FLOOR RUNS
      pairs of a demonstration run into a fresh store file and of the floor
      program storing into the same place, in alternating order; prints
      "startup RATIO TOOL_MS FLOOR_MS": the median of the pairs' wall-time
      ratios, and the median wall times.
  measure.py rss PROGRAM FLOOR RUNS
      the same pairs under /usr/bin/time; prints "rss RATIO TOOL_KIB
      FLOOR_KIB": the median of the pairs' peak-RSS ratios, and the medians.
  measure.py station PROGRAM RUNS
      station provisioning on a pty with a scripted station; prints
      "station WALL_MS MESSAGES_SENT" (medians) per run and overall.
  measure.py answer PROGRAM RUNS
      the same station runs; prints "answer MEDIAN_MS MIN_MS MAX_MS": the
      station's wait from its provisioning message to the first byte of the
      answer.
  measure.py idle PROGRAM SECONDS
      the device waits for a station that says nothing; prints its poll
      returns during the silence, with the timeouts they were armed with.

The station sends the provisioning message the program's own --simulate-send
sends: it is captured once from a second pty.
"""
import os
import pty
import re
import select
import statistics
import subprocess
import sys
import tempfile
import time
import tty

MESSAGE_SIZE = 36
PHRASE = "irrevocablyprovisions"


def env():
    e = dict(os.environ)
    e["FAKE_EFI_KEYSTORE"] = "1"
    e.pop("KPN_NVM_BACKEND_FILE_PATH", None)
    e.pop("G_MESSAGES_DEBUG", None)
    e["LC_ALL"] = "C.UTF-8"
    return e


def open_pty():
    master, slave = pty.openpty()
    tty.setraw(master)
    name = os.ttyname(slave)
    return master, slave, name


def read_exactly(fd, n, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError("timed out after %d of %d bytes" % (len(data), n))
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                chunk = os.read(fd, n - len(data))
            except OSError:
                chunk = b""
            if not chunk:
                raise RuntimeError("line closed after %d of %d bytes" % (len(data), n))
            data += chunk
    return data


def capture_provisioning_message(program):
    master, slave, name = open_pty()
    proc = subprocess.Popen([program, "--simulate-send", PHRASE, "--skip-sanity-check", "--tty", name],
                            env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    message = read_exactly(master, MESSAGE_SIZE, 10)
    if proc.wait(10) != 0:
        raise RuntimeError("--simulate-send failed")
    os.close(slave)
    os.close(master)
    return message


def demo_argv(program, store):
    return [program, "--simulate", PHRASE, "--skip-sanity-check", "--legacy", "--nvm-path", store]


def run_stored(argv, store, e):
    """Runs @argv, which must leave a 272-byte store at @store; returns its
    wall time in milliseconds."""
    if os.path.exists(store):
        os.unlink(store)
    t0 = time.perf_counter()
    rc = subprocess.run(argv, env=e, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    t1 = time.perf_counter()
    if rc != 0 or os.path.getsize(store) != 272:
        raise RuntimeError("%s failed (status %d)" % (argv[0], rc))
    return (t1 - t0) * 1000


def pairs(program, floor, runs, measure):
    """@runs pairs of (demonstration run, floor) measured by @measure, the
    one that goes first alternating; returns the median of the pairs' ratios
    and the median of each side."""
    ratios, tool, base = [], [], []
    e = env()
    with tempfile.TemporaryDirectory(prefix="bench-startup-") as tmp:
        store = os.path.join(tmp, "store")
        for i in range(runs):
            if i % 2 == 0:
                a = measure(demo_argv(program, store), store, e)
                b = measure([floor, store], store, e)
            else:
                b = measure([floor, store], store, e)
                a = measure(demo_argv(program, store), store, e)
            ratios.append(a / b)
            tool.append(a)
            base.append(b)
    return statistics.median(ratios), statistics.median(tool), statistics.median(base)


def startup(program, floor, runs):
    print("startup %.3f %.3f %.3f" % pairs(program, floor, runs, run_stored))


def run_rss(argv, store, e):
    """Peak resident memory of @argv in KiB, through GNU time: a child of
    this (much larger) interpreter would count the interpreter's pages."""
    with tempfile.NamedTemporaryFile(mode="r") as out:
        run_stored(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv, store, e)
        return int(out.read().split()[-1])


def rss(program, floor, runs):
    print("rss %.3f %d %d" % pairs(program, floor, runs, run_rss))


def station_run(program, message, tmp, extra_wrapper=None, silent_seconds=None):
    """One device run against the scripted station.  Returns (wall ms,
    messages the device sent, marks) where marks are wall-clock times of the
    greeting and of the end of the silence (idle mode)."""
    master, slave, name = open_pty()
    store = os.path.join(tmp, "store")
    if os.path.exists(store):
        os.unlink(store)
    argv = [program, "--tty", name, "--skip-sanity-check", "--legacy", "--nvm-path", store]
    if extra_wrapper:
        argv = extra_wrapper + argv
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sent = 0
    marks = {}
    # The slave stays open here until the device has it open too, so that the
    # line does not end before the device has opened it.
    read_exactly(master, MESSAGE_SIZE, 30)  # the greeting
    os.close(slave)
    sent += 1
    marks["greeting"] = time.time()
    if silent_seconds is not None:
        time.sleep(silent_seconds)
        marks["silence_end"] = time.time()
        os.close(master)
        proc.wait(30)
        return None, sent, marks
    os.write(master, message)
    sent_at = time.perf_counter()
    select.select([master], [], [], 30)
    marks["answer_ms"] = (time.perf_counter() - sent_at) * 1000
    while True:
        try:
            read_exactly(master, MESSAGE_SIZE, 30)
            sent += 1
        except RuntimeError:
            break
    rc = proc.wait(30)
    t1 = time.perf_counter()
    os.close(master)
    if rc != 0 or os.path.getsize(store) != 272:
        raise RuntimeError("station provisioning failed (status %d)" % rc)
    return (t1 - t0) * 1000, sent, marks


def station(program, runs):
    message = capture_provisioning_message(program)
    walls, sents = [], []
    with tempfile.TemporaryDirectory(prefix="bench-station-") as tmp:
        for _ in range(runs):
            wall, sent, _ = station_run(program, message, tmp)
            walls.append(wall)
            sents.append(sent)
    print("station %.3f %d" % (statistics.median(walls), statistics.median(sents)))


def answer(program, runs):
    """The station's wait from the end of its message's write to the first
    byte of the device's answer, over @runs station runs into a fresh store
    file in $TMPDIR."""
    message = capture_provisioning_message(program)
    waits = []
    with tempfile.TemporaryDirectory(prefix="bench-answer-") as tmp:
        for _ in range(runs):
            _, _, marks = station_run(program, message, tmp)
            waits.append(marks["answer_ms"])
    print("answer %.3f %.3f %.3f" % (statistics.median(waits), min(waits), max(waits)))


def idle(program, seconds):
    with tempfile.TemporaryDirectory(prefix="bench-idle-") as tmp:
        trace = os.path.join(tmp, "trace")
        wrapper = ["strace", "-f", "-ttt", "-T", "-y", "-e", "trace=poll,ppoll,epoll_wait,epoll_pwait,select,pselect6",
                   "-o", trace]
        _, _, marks = station_run(program, None, tmp, wrapper, silent_seconds=seconds)
        lines = open(trace).read().splitlines()
    # Wake-ups: returns of the wait calls between the greeting's arrival and
    # the closing of the line, with what woke them.
    start, end = marks["greeting"], marks["silence_end"]
    calls = {}
    wakeups = []
    for line in lines:
        m = re.match(r"(\d+)\s+(\d+\.\d+)\s+(\w+)\((.*)$", line)
        if m:
            pid, ts, name, rest = m.group(1), float(m.group(2)), m.group(3), m.group(4)
            if "<unfinished" in rest:
                calls[pid] = (ts, name, rest)
                continue
            began, args = ts, rest
        else:
            m = re.match(r"(\d+)\s+(\d+\.\d+)\s+<\.\.\. (\w+) resumed>(.*)$", line)
            if not m or m.group(1) not in calls:
                continue
            pid, ts = m.group(1), float(m.group(2))
            began, name, args = calls.pop(m.group(1))
        # -T gives the time spent in the call: its return is start + that.
        dur = re.search(r"<(\d+\.\d+)>\s*$", args)
        returned = began + float(dur.group(1)) if dur else ts
        if start < returned <= end:
            wakeups.append((returned - start, name, re.sub(r"^.*\) = ", "= ", args.strip())))
    # The link writes one message per 20 ms tick and stops its timer on the
    # first tick that finds nothing to send: a timeout within a tick or two of
    # the greeting is that tick.  The engine's own timer (60 s while it waits)
    # does not fall within the silence.
    unexplained = 0
    for offset, name, args in wakeups:
        if "(Timeout)" in args and offset <= 0.1:
            why = "the link's 20 ms send tick finding its queue empty"
        else:
            why = "UNEXPLAINED"
            unexplained += 1
        print("  +%.3f s %s(%s  -- %s" % (offset, name, args, why))
    print("idle %d %d %.3f" % (len(wakeups), unexplained, end - start))


def main():
    cmd = sys.argv[1]
    if cmd == "startup":
        startup(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == "rss":
        rss(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == "station":
        station(sys.argv[2], int(sys.argv[3]))
    elif cmd == "answer":
        answer(sys.argv[2], int(sys.argv[3]))
    elif cmd == "idle":
        idle(sys.argv[2], float(sys.argv[3]))
    else:
        sys.exit("usage: see the module's docstring")


if __name__ == "__main__":
    main()
