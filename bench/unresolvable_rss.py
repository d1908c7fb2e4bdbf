#!/usr/bin/python3
"""Resident memory of `pipehook -1` posting to a host whose name never resolves.

Usage: bench/unresolvable_rss.py PIPEHOOK [LINES]

Every post of such a run fails at its name lookup. The lines go in batches of
1,000, each given time to fail before the resident set is read from
/proc/PID/status, so a leak per failed post shows as growth from the first
batch to the last; prints one JSON object with the samples in KiB.
Runs stand alone (bench/figures.py calls it for the rss-unresolvable figure),
so it can be run as it is on another release's root.
"""
import json
import os
import subprocess
import sys
import time

# Its first label is longer than DNS allows, so the lookup fails without any
# query leaving the machine; .invalid never resolves anywhere anyway.
HOST = "x" * 64 + ".invalid"
BATCH = 1000
SETTLE_SECONDS = 0.5


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise ValueError("no VmRSS")


def main():
    program = sys.argv[1]
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    env = {k: v for k, v in os.environ.items()
           if k != "DISCORD_WEBHOOK_URL" and not k.lower().endswith("_proxy")}
    proc = subprocess.Popen([program, "-1", "-u", f"http://{HOST}/hook"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, env=env)
    samples = []
    for start in range(0, lines, BATCH):
        batch = "".join(f"line {i:06} of a log that goes nowhere\n"
                        for i in range(start, min(lines, start + BATCH)))
        proc.stdin.write(batch.encode())
        proc.stdin.flush()
        time.sleep(SETTLE_SECONDS)
        samples.append(resident_kib(proc.pid))
    proc.stdin.close()
    status = proc.wait(timeout=60)
    print(json.dumps({"lines": lines, "status": status, "rss_kib": samples}))
    return status


if __name__ == "__main__":
    sys.exit(main())
