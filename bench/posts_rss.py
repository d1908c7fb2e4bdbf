#!/usr/bin/python3
"""Resident memory of `pipehook -1` over many posts that a sink all answers.

Usage: bench/posts_rss.py PIPEHOOK URL ACCESS_LOG [LINES [BATCH]]

Feeds LINES lines of 80 bytes (default 1,500,000) through a pipe in batches of
BATCH (default 100,000). After each batch it waits until the sink's access
log (nginx writes a line once it has answered a request) shows every line fed
so far answered with 204, then reads VmRSS from /proc/PID/status. Each
reading is so taken with no post pending and the same work done before it,
a full batch queued and posted, so the readings differ only by what the
ended posts left behind; the first is taken once the allocator has already
grown to hold a batch, which later batches reuse.

It also reads VmRSS just after each batch has gone into the pipe, while
posts are queued and in flight, and VmHWM at the end (which the kernel
raises only at some points, so an earlier VmRSS may exceed it). Prints one JSON
object, sizes in KiB. Runs stand alone (bench/figures.py calls it for the
rss-posts figure), so any build can be measured as it is.
"""
import json
import os
import subprocess
import sys
import time

LINE_BYTES = 80
# How long one batch may take to be answered in full; a build that posts a
# few thousand lines a second needs well under a minute.
BATCH_DEADLINE_SECONDS = 120


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise ValueError(f"no {field}")


class AccessLog:
    """Counts the requests the sink logs from where the file ends now."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.file.seek(0, os.SEEK_END)
        self.rest = b""
        self.answered = 0
        self.other = 0  # requests logged with another status than 204

    def read(self):
        data = self.rest + self.file.read()
        complete, _, self.rest = data.rpartition(b"\n")
        for line in complete.split(b"\n"):
            fields = line.split()
            if len(fields) >= 3:
                if fields[2] == b"204":
                    self.answered += 1
                else:
                    self.other += 1


def batch_text(first, count):
    """`count` log lines of exactly LINE_BYTES bytes, numbered from `first`."""
    lines = []
    for i in range(first, first + count):
        text = (f"2024-05-01T12:{i // 60 % 60:02}:{i % 60:02}Z INFO worker-{i % 8} "
                f"request id={i:08} path=/api/v1/items/{i % 4096} ")
        lines.append((text + "status=200 bytes=5120 " * 4)[: LINE_BYTES - 1] + "\n")
    return "".join(lines).encode()


def main():
    program, url, access_log = sys.argv[1:4]
    lines = int(sys.argv[4]) if len(sys.argv) > 4 else 1_500_000
    batch = int(sys.argv[5]) if len(sys.argv) > 5 else 100_000
    env = {k: v for k, v in os.environ.items()
           if k != "DISCORD_WEBHOOK_URL" and not k.lower().endswith("_proxy")}
    log = AccessLog(access_log)
    start = time.monotonic()
    proc = subprocess.Popen([program, "-1", "-u", url], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, env=env)
    fed = 0
    settled, queued = [], []
    stalled = None
    try:
        while fed < lines:
            count = min(batch, lines - fed)
            proc.stdin.write(batch_text(fed, count))
            proc.stdin.flush()
            fed += count
            queued.append(status_kib(proc.pid, "VmRSS"))
            deadline = time.monotonic() + BATCH_DEADLINE_SECONDS
            log.read()
            while log.answered + log.other < fed and time.monotonic() < deadline:
                time.sleep(0.05)
                log.read()
            if log.answered + log.other < fed:
                stalled = {"fed": fed, "answered": log.answered}
                break
            settled.append(status_kib(proc.pid, "VmRSS"))
        peak = status_kib(proc.pid, "VmHWM")
    finally:
        proc.stdin.close()
        try:
            status = proc.wait(timeout=BATCH_DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            status = "killed: still running two minutes after its input ended"
    seconds = time.monotonic() - start
    log.read()
    print(json.dumps({"lines": lines, "batch": batch, "fed": fed, "status": status,
                      "answered": log.answered, "other_status": log.other,
                      "stalled": stalled, "seconds": round(seconds, 2),
                      "rss_kib": settled, "queued_rss_kib": queued, "hwm_kib": peak}))
    return 0 if status == 0 and stalled is None and log.answered == lines else 1


if __name__ == "__main__":
    sys.exit(main())
