#!/usr/bin/env python3
"""The line's collector at scale: the queries of docs/collecting.md over the
journal of N provisioning runs, and the collector's disk per run.

Usage: collect.py [--keep DIR] [--repeat K] N [N...]

For each N: N runs' entries, shaped as the program and ship-runs write them
(8 to 11 entries a run with the run's fields, the committed event, the
closing line with KPA_OUTCOME, the shipped record with its JSON), spread at
2,000 runs a day up to now over 200 laptops' clocks (1 in 500 runs on a
laptop whose clock is a year behind), are written in the journal export
format and imported with systemd-journal-remote into one journal file, as
the example collector keeps them.  Prints one line per figure: name, value,
unit, target, verdict; each query's time is the median of K runs (default 5)
of journalctl -D, its output sent to a pipe and counted (the listings to avoid, run once).  The generated data
stays in a temporary directory (or DIR) and is removed unless --keep.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

REMOTE = "/lib/systemd/systemd-journal-remote"
COMMITTED = "3c6e1a0b5f7d4e2a9b8c7d6e5f4a3b21"
RECORD = "64c6dde8c9fa41fa976876e17af8184b"
PROVISIONED = "11f342e401614747bbb9eaf1ef5c000e"
# The closing line's MESSAGE_ID per outcome; the lead's program defines the
# ones not listed in the contract, any fixed value stands for them here.
CLOSING = {
    "complete": "e9db966b578f44309683bb3eda214b20",
    "complete-unanswered": "608a55f1012c40568c743a481f6f5c3b",
    "incomplete": "ef24ff07caa948558e85a363a27b808a",
    "already-complete": "496d329d3c044bf28eee4eb74c5559b8",
    "already-provisioned": "5d3e0c1f7a2b4c6d8e9f0a1b2c3d4e5f",
    "unchanged": "fa91bd490a3b42ad8061bd787c3d8e01",
    "busy": "26cfa895774d429abb2b189800dc3b13",
}
OUTCOMES = [("complete", 900), ("incomplete", 30), ("unchanged", 20), ("already-complete", 20),
            ("complete-unanswered", 10), ("already-provisioned", 10), ("busy", 10)]
STATUS = {"complete": 0, "complete-unanswered": 2, "incomplete": 2, "already-complete": 0,
          "already-provisioned": 2, "unchanged": 2, "busy": 2}
RUNS_PER_DAY = 2000
LAPTOPS_CLOCKS = 200
DAY_US = 86400 * 10**6


def field(out, name, value):
    out.append(f"{name}={value}\n")


def run_entries(rng, i, now_us, out):
    run_id = uuid.UUID(int=rng.getrandbits(128)).hex
    serial = f"5CD{i:07d}"
    product_uuid = str(uuid.UUID(int=rng.getrandbits(128)))
    machine = uuid.UUID(int=rng.getrandbits(128)).hex
    boot = uuid.UUID(int=rng.getrandbits(128)).hex
    payg_id = 100000 + i
    r = rng.randrange(1000)
    outcome = "complete"
    for name, weight in OUTCOMES:
        if r < weight:
            outcome = name
            break
        r -= weight
    # Runs at a steady rate up to now, on the laptop's own clock.
    t = now_us - int((NRUNS - 1 - i) * DAY_US / RUNS_PER_DAY) - rng.randrange(10**6)
    if rng.randrange(500) == 0:
        t -= 365 * DAY_US
    common = [
        ("_MACHINE_ID", machine), ("_BOOT_ID", boot), ("_HOSTNAME", "debian"), ("_TRANSPORT", "journal"),
        ("_UID", "0"), ("_GID", "0"), ("_PID", str(1000 + rng.randrange(3000))),
        ("_COMM", "kiv-payg-angaza"), ("_EXE", "/usr/sbin/kiv-payg-angaza-provision"),
        ("_CMDLINE", f"/usr/sbin/kiv-payg-angaza-provision --tty /dev/ttyUSB0 --report /var/lib/kiv-payg/reports/ttyUSB0-{run_id}.json"),
        ("_SYSTEMD_UNIT", "kiv-payg-angaza-provision@ttyUSB0.service"), ("_SYSTEMD_INVOCATION_ID", run_id),
        ("SYSLOG_IDENTIFIER", "kiv-payg-angaza-provision"), ("KPA_RUN_ID", run_id),
        ("KPA_PRODUCT_SERIAL", serial), ("KPA_PRODUCT_UUID", product_uuid), ("KPA_VENDOR", "HP"),
        ("KPA_PRODUCT", "HP 250 15.6 inch G10 Notebook PC"), ("KPA_MODE", "station"), ("KPA_TTY", "/dev/ttyUSB0"),
        ("KPA_STORAGE", "efi-variables"), ("KPA_STORAGE_LOCATION", "/sys/firmware/efi/efivars"),
        ("KPA_TOOL_VERSION", "1"), ("KPA_BUILD_FINGERPRINT", "7bd469f352977aa7"),
    ]
    provisions = outcome in ("complete", "complete-unanswered", "incomplete")
    holds = provisions or outcome.startswith("already")
    messages = [("6", 'vendor: "HP"', {}), ("6", 'product: "HP 250 15.6 inch G10 Notebook PC"', {}),
                ("6", "Provisioning in station mode", {}), ("6", "Starting Angaza provisioning", {})]
    if outcome == "unchanged":
        messages.append(("3", "Failed due to real time clock access failure",
                         {"KPA_ERROR_DOMAIN": "kpa-provision-error-quark", "KPA_ERROR_CODE": "3"}))
    elif outcome == "busy":
        messages.append(("3", "Another run holds this machine", {"KPA_ERROR_DOMAIN": "g-io-error-quark", "KPA_ERROR_CODE": "26"}))
    elif outcome.startswith("already"):
        messages.append(("3", "Angaza provisioning failed: Device is already provisioned",
                         {"KPA_ERROR_DOMAIN": "g-io-error-quark", "KPA_ERROR_CODE": "12", "KPA_PAYG_ID": str(payg_id)}))
    else:
        ids = {"KPA_PAYG_ID": str(payg_id), "KPA_PAYG_ID_REQUESTED": str(payg_id)}
        messages.append(("6", f"Provisioning with PAYG ID: {payg_id}", ids))
        messages.append(("5", f"Committed PAYG ID {payg_id} to efi-variables storage", dict(ids, MESSAGE_ID=COMMITTED)))
        messages.append(("5", f"Provisioned PAYG ID {payg_id}", dict(ids, MESSAGE_ID=PROVISIONED)))
        messages.append(("6", "Cleaning up previous BIOS data...", ids))
        if outcome == "incomplete":
            messages.append(("2", "Unable to create and enroll secure boot keys",
                             dict(ids, KPA_ERROR_DOMAIN="g-io-error-quark", KPA_ERROR_CODE="0")))
        if outcome == "complete-unanswered":
            messages.append(("4", "The station's answer did not leave", ids))
    closing = {"MESSAGE_ID": CLOSING[outcome], "KPA_OUTCOME": outcome, "KPA_EXIT_STATUS": str(STATUS[outcome])}
    if holds:
        closing["KPA_PAYG_ID"] = str(payg_id)
    closing["KPA_STATION_ANSWERED"] = "0" if outcome.endswith("unanswered") or not provisions else "1"
    messages.append(("5", f"Result: {outcome}", closing))

    for k, (prio, msg, extra) in enumerate(messages):
        ts = t + k * 20000
        field(out, "__REALTIME_TIMESTAMP", ts)
        field(out, "__MONOTONIC_TIMESTAMP", 30 * 10**6 + k * 20000)
        for name, value in common:
            field(out, name, value)
        field(out, "PRIORITY", prio)
        field(out, "MESSAGE", msg)
        for name, value in extra.items():
            field(out, name, value)
        out.append("\n")

    record = ('{  "format" : 3,  "tool" : "kiv-payg-angaza-provision",  "tool_version" : "1",'
              f'  "run_id" : "{run_id}",  "state" : "{"succeeded" if STATUS[outcome] == 0 else "failed"}",'
              f'  "outcome" : "{outcome}",  "mode" : "station",  "exit_status" : {STATUS[outcome]},'
              f'  "machine_id" : "{machine}",  "boot_id" : "{boot}",'
              '  "build" : {    "engine" : "stand-in",    "mac_key_fingerprint" : "7bd469f352977aa7"  },'
              f'  "platform" : {{    "vendor" : "HP",    "product" : "HP 250 15.6 inch G10 Notebook PC",'
              f'    "bios_version" : "F.10",    "product_serial" : "{serial}",    "product_uuid" : "{product_uuid}"  }},'
              '  "storage" : {    "kind" : "efi-variables",    "location" : "/sys/firmware/efi/efivars"  },'
              f'  "payg_id" : {payg_id if holds else "null"},  "station_answered" : {"true" if provisions else "null"},'
              '  "completion_steps" : [    {      "name" : "remove-bios-capsule",      "outcome" : "passed"    },'
              '    {      "name" : "enroll-secure-boot-keys",      "outcome" : "passed"    },'
              '    {      "name" : "check-platform-key",      "outcome" : "passed"    }  ]}')
    field(out, "__REALTIME_TIMESTAMP", t + len(messages) * 20000)
    for name, value in (("_MACHINE_ID", machine), ("_BOOT_ID", boot), ("_HOSTNAME", "debian"),
                        ("SYSLOG_IDENTIFIER", "kiv-payg-angaza-provision-ship"), ("PRIORITY", "6"),
                        ("MESSAGE_ID", RECORD), ("MESSAGE", f"Run record {run_id} of {serial}"),
                        ("KPA_RUN_ID", run_id), ("KPA_PRODUCT_SERIAL", serial),
                        ("KPA_RECORD_STATE", "succeeded" if STATUS[outcome] == 0 else "failed"),
                        ("KPA_RECORD_OUTCOME", outcome), ("KPA_RECORD_EXIT_STATUS", str(STATUS[outcome]))):
        field(out, name, value)
    if holds:
        field(out, "KPA_RECORD_PAYG_ID", payg_id)
    field(out, "KPA_RECORD", record)
    out.append("\n")
    return run_id, serial, payg_id


def median_time(argv, repeat):
    times, lines = [], 0
    for _ in range(repeat):
        start = time.perf_counter()
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
        lines = p.stdout.count(b"\n")
    return statistics.median(times), lines


def line(name, value, unit, target, verdict):
    print(f"{name:<58} {value:>10} {unit:<6} {target:<10} {verdict}", flush=True)


NRUNS = 0


def bench(n, work, repeat):
    global NRUNS
    NRUNS = n
    rng = random.Random(n)
    now_us = int(time.time() * 10**6)
    export = os.path.join(work, f"runs-{n}.export")
    out_dir = os.path.join(work, f"collector-{n}")
    os.makedirs(out_dir, exist_ok=True)
    runs = []
    with open(export, "w") as f:
        for i in range(n):
            out = []
            runs.append(run_entries(rng, i, now_us, out))
            f.write("".join(out))
    start = time.perf_counter()
    subprocess.run([REMOTE, "--split-mode=none", f"--output={out_dir}/all.journal", export],
                   check=True, stderr=subprocess.DEVNULL)
    imported = time.perf_counter() - start
    os.unlink(export)
    disk = sum(os.path.getsize(os.path.join(out_dir, f)) for f in os.listdir(out_dir))
    line(f"{n} runs: import (systemd-journal-remote)", f"{imported:.1f}", "s", "track", "")
    line(f"{n} runs: collector disk per run", f"{disk / n / 1024:.1f}", "KiB", "track", f"({disk / 2**20:.0f} MiB)")

    run_id, serial, payg_id = runs[len(runs) // 2]
    j = ["journalctl", "--no-pager", "-q", "-D", out_dir]
    ident = "SYSLOG_IDENTIFIER=kiv-payg-angaza-provision"
    queries = [
        ("provisioned today, their IDs", ["-S", "today", f"MESSAGE_ID={COMMITTED}", "-o", "json",
                                          "--output-fields=KPA_PRODUCT_SERIAL,KPA_PAYG_ID,KPA_RUN_ID"]),
        ("outcomes today (closing lines)", ["-S", "today", *[f"KPA_OUTCOME={o}" for o in CLOSING], "-o", "cat",
                                            "--output-fields=KPA_OUTCOME"]),
        ("failures today and why", ["-S", "today", "-p", "err", ident, "-o", "json",
                                    "--output-fields=KPA_RUN_ID,KPA_PRODUCT_SERIAL,KPA_ERROR_DOMAIN,KPA_ERROR_CODE,MESSAGE"]),
        ("provisioned, not answered", ["KPA_OUTCOME=complete-unanswered", "KPA_OUTCOME=incomplete-unanswered", "-o", "json",
                                       "--output-fields=KPA_PRODUCT_SERIAL,KPA_PAYG_ID,KPA_TTY,KPA_RUN_ID"]),
        ("needing --finish", ["KPA_OUTCOME=incomplete", "KPA_OUTCOME=incomplete-unanswered",
                              "KPA_OUTCOME=already-provisioned", "-o", "json",
                              "--output-fields=KPA_PRODUCT_SERIAL,KPA_PAYG_ID,KPA_RUN_ID"]),
        ("which laptop holds which ID (all)", [f"MESSAGE_ID={COMMITTED}", "-o", "json",
                                               "--output-fields=KPA_PRODUCT_SERIAL,KPA_PAYG_ID"]),
        ("which laptop holds one ID", [f"MESSAGE_ID={COMMITTED}", f"KPA_PAYG_ID={payg_id}", "-o", "json",
                                       "--output-fields=KPA_PRODUCT_SERIAL,KPA_PAYG_ID"]),
        ("a laptop's records", [f"MESSAGE_ID={RECORD}", f"KPA_PRODUCT_SERIAL={serial}", "-o", "cat",
                                "--output-fields=KPA_RECORD"]),
        ("a record's entries", [f"KPA_RUN_ID={run_id}"]),
        ("runs whose record is the only evidence", [f"MESSAGE_ID={RECORD}", "KPA_RECORD_STATE=committed",
                                                     "KPA_RECORD_STATE=running"]),
    ]
    # What the queries above avoid: listing every entry of the program and
    # picking the closing lines out of the text.
    slow = [
        ("(avoid) all entries, -o json", [ident, "-o", "json"]),
        ("(avoid) all entries, -o cat KPA_OUTCOME", [ident, "-o", "cat", "--output-fields=KPA_OUTCOME"]),
        ("(avoid) committed events, -o json, all fields", [f"MESSAGE_ID={COMMITTED}", "-o", "json"]),
        ("(avoid) committed events, -o short", [f"MESSAGE_ID={COMMITTED}"]),
    ]
    for name, args in queries:
        t, lines = median_time(j + args, repeat)
        line(f"{n} runs: {name}", f"{t:.3f}", "s", "< 1", ("ok" if t < 1 else "MISSED") + f" ({lines} lines)")
    for name, args in slow:
        t, lines = median_time(j + args, 1)
        line(f"{n} runs: {name}", f"{t:.3f}", "s", "track", f"({lines} lines)")

    # The trap of the laptops' clocks: --since on a journal whose entries come
    # in arrival order but carry many clocks.
    since = (int(time.time()) - 86400) * 10**6
    p = subprocess.run(j + [f"MESSAGE_ID={COMMITTED}", "-o", "json", "--output-fields=KPA_RUN_ID",
                            "-S", time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(since / 10**6))],
                       stdout=subprocess.PIPE, check=True)
    got = p.stdout.count(b"\n")
    p = subprocess.run(j + [f"MESSAGE_ID={COMMITTED}", "-o", "json", "--output-fields=KPA_RUN_ID"],
                       stdout=subprocess.PIPE, check=True)
    want = sum(1 for l in p.stdout.splitlines() if int(json.loads(l)["__REALTIME_TIMESTAMP"]) >= since)
    line(f"{n} runs: --since 24 h ago finds / entries of the last 24 h", f"{got}/{want}", "", "equal",
         "ok" if got == want else "MISSED")
    return out_dir


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--keep", metavar="DIR")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("runs", type=int, nargs="+")
    a = ap.parse_args()
    if not os.access(REMOTE, os.X_OK):
        line("collector queries", "-", "-", "< 1", f"SKIPPED: {REMOTE} not installed")
        return 0
    work = a.keep or tempfile.mkdtemp(prefix="kpa-bench-collect-")
    os.makedirs(work, exist_ok=True)
    try:
        for n in a.runs:
            bench(n, work, a.repeat)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
