#!/usr/bin/python3
"""Measures every figure beside its reference, in the same run, and prints a table.

bench/run builds the binaries, starts the sinks and calls this with the
figure names to run (all when none are given). Every figure is a ratio of two
measurements taken alternately on this machine, so a busy machine slows both
sides alike; medians of BENCH_REPS repetitions damp the rest of the noise.

Environment (set by bench/run): BENCH_BUILD, BENCH_WORK, BENCH_HTTP_URL,
BENCH_HTTPS_URL, BENCH_SLOW_URL, BENCH_SLOW500_URL, BENCH_SLOW500_LOG,
BENCH_ACCESS_LOG, BENCH_CA; optional
BENCH_SCALE (input sizes, default 1), BENCH_REPS (default 5) and
BENCH_BASELINE, another build of pipehook (an older release, say): the post
and latency figures then measure it too, in turn with the current build and
its reference, and the table gains its value and the new/old ratio.
"""
import collections
import contextlib
import ctypes
import json
import math
import os
import select
import re
import resource
import signal
import statistics
import subprocess
import sys
import threading
import time

BUILD = os.environ["BENCH_BUILD"]
WORK = os.environ["BENCH_WORK"]
HTTP_URL = os.environ["BENCH_HTTP_URL"]
HTTPS_URL = os.environ["BENCH_HTTPS_URL"]
SLOW_URL = os.environ["BENCH_SLOW_URL"]
SLOW500_URL = os.environ["BENCH_SLOW500_URL"]
SLOW500_LOG = os.environ["BENCH_SLOW500_LOG"]
ACCESS_LOG = os.environ["BENCH_ACCESS_LOG"]
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
REPS = max(1, int(os.environ.get("BENCH_REPS", "5")))

PIPEHOOK = os.path.join(BUILD, "pipehook")
BASELINE = os.environ.get("BENCH_BASELINE") or None
MAKE_BODY = os.path.join(BUILD, "bench", "bench_make_body")
FILTER_BENCH = os.path.join(BUILD, "bench", "bench_filter_body")
TRUST_BENCH = os.path.join(BUILD, "bench", "bench_trust_roots")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

MiB = 1 << 20
GiB = 1 << 30

# Every command runs without the webhook variable (a set one would turn the
# echo-only figures into posting ones) and without proxies (loopback only).
ENV = {k: v for k, v in os.environ.items()
       if k not in ("DISCORD_WEBHOOK_URL",) and not k.lower().endswith("_proxy")}
ENV["SSL_CERT_FILE"] = os.environ["BENCH_CA"]

# Mirrors the pending-text bound of line-by-line mode, for the memory figure.
PENDING_BYTES_BOUND = 64 * MiB
SLOW_SINK_DELAY = 0.05
POSTS_IN_FLIGHT = 64

rows = []   # (figure, pipehook value, reference value, ratio, target, verdict,
            #  baseline value, new/old ratio)
notes = []  # what each figure ran, and anything worth knowing about its numbers
headings = set()  # what the table's heading must add, for the figures that ran


def log(message):
    print(message, file=sys.stderr, flush=True)


def scaled(count, minimum=1):
    return max(minimum, int(count * SCALE))


# ---------------------------------------------------------------- inputs

_inputs = {}


def write_lines(path, line_count, make_line, block_lines):
    """Writes line_count lines, repeating one generated block of lines."""
    block = "".join(make_line(i) for i in range(block_lines)).encode()
    with open(path, "wb") as out:
        full, rest = divmod(line_count, block_lines)
        for _ in range(full):
            out.write(block)
        line_size = len(block) // block_lines
        out.write(block[: rest * line_size])


def log_line(i, size):
    """One line of build or service log, exactly `size` bytes with its LF."""
    text = (f"2024-05-01T12:{i // 60 % 60:02}:{i % 60:02}.{i * 7 % 1000:03}Z INFO worker-{i % 8} "
            f"request id={i:08} handled in {i * 13 % 997}ms path=/api/v1/items/{i % 4096} ")
    filler = "status=200 bytes=5120 cache=miss user=ci-runner "
    while len(text) < size - 1:
        text += filler
    return text[: size - 1] + "\n"


def lines_file(name, line_size, line_count):
    """A file of `line_count` log lines of `line_size` bytes each, made once per run."""
    key = (name, line_size, line_count)
    if key not in _inputs:
        path = os.path.join(WORK, f"{name}.txt")
        log(f"  generating {path} ({line_count * line_size / MiB:.0f} MiB)")
        write_lines(path, line_count, lambda i: log_line(i, line_size),
                    min(line_count, max(1, 2 * MiB // line_size)))
        _inputs[key] = path
    return _inputs[key]


COLOURS = ["\x1b[31m", "\x1b[32m", "\x1b[1;33m", "\x1b[36m", "\x1b[38;5;208m", "\x1b[1m", "\x1b[2m"]


def colour_line(i):
    """A coloured log line as compilers and test runners print them."""
    c = COLOURS
    return (f"{c[6]}12:{i // 60 % 60:02}:{i % 60:02}\x1b[0m {c[i % 4]}{['INFO', 'WARN', 'DEBUG', 'ERROR'][i % 4]}"
            f"\x1b[0m worker-{i % 8}: {c[5]}compiled\x1b[0m src/module_{i % 97}.cpp "
            f"in {c[4]}{i * 13 % 997}ms\x1b[0m \"ok\"\ttests={i % 50} {c[1]}passed\x1b[0m\x1b[K\n")


def colour_file():
    """About 100 MiB of coloured log text, as whole lines."""
    if "colour" not in _inputs:
        path = os.path.join(WORK, "colour.log")
        size = int(100 * MiB * SCALE)
        log(f"  generating {path} ({size / MiB:.0f} MiB)")
        block = "".join(colour_line(i) for i in range(8192)).encode()
        with open(path, "wb") as out:
            written = 0
            while written + len(block) <= size:
                out.write(block)
                written += len(block)
            tail = block[: size - written]
            out.write(tail[: tail.rfind(b"\n") + 1])
        _inputs["colour"] = path
    return _inputs["colour"]


def body_of(text_path, name):
    """The exact body the program posts for the text in text_path."""
    path = os.path.join(WORK, name)
    with open(text_path, "rb") as text, open(path, "wb") as body:
        subprocess.run([MAKE_BODY], stdin=text, stdout=body, check=True, timeout=60)
    return path


# ---------------------------------------------------------------- measuring

# No single command of a figure may run longer than this; the longest, the
# slow-sink memory run, takes about two minutes.
COMMAND_LIMIT_SECONDS = 600


def finish(process, limit, input=None):
    """process.communicate(input) for a process that leads its own process
    group; past `limit` seconds the whole group is killed and TimeoutExpired
    raised.

    The deadline is a timer beside a wait that blocks, not communicate's
    timeout: with a timeout, Python waits for a child by polling with sleeps
    that double from 0.5 ms to 50 ms, so every wall time taken around it
    would be rounded up to the next of 7.5, 15.5, 31.5, 63.5 ms... and a
    run of 5 ms would count as 8."""
    expired = threading.Event()

    def kill():
        if process.returncode is None:
            expired.set()
            os.killpg(process.pid, signal.SIGKILL)

    timer = threading.Timer(limit, kill)
    timer.daemon = True
    timer.start()
    try:
        out, _ = process.communicate(input)
    finally:
        timer.cancel()
    if expired.is_set():
        raise subprocess.TimeoutExpired(process.args, limit)
    return out


def run_direct(argv, stdin_text, env, limit=60):
    """Runs argv without a shell, its standard input a pipe that carries
    stdin_text and then ends (as in a shell pipeline); returns its status."""
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env,
                               start_new_session=True)
    finish(process, limit, stdin_text)
    return process.returncode


def run(command, stdout=None, text=False):
    """Runs a bash command line (pipefail on) and returns its completed process.

    The pipeline gets a process group of its own, so that a hung run is ended
    whole, every process of the pipeline with it."""
    process = subprocess.Popen(["bash", "-c", "set -euo pipefail; " + command], env=ENV,
                               stdout=stdout, text=text, start_new_session=True)
    out = finish(process, COMMAND_LIMIT_SECONDS)
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command, out)
    return subprocess.CompletedProcess(command, 0, out)


def wall(command):
    start = time.perf_counter()
    run(command, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def baseline_of(measure):
    """measure(binary) bound to the baseline build, or None without one."""
    return (lambda: measure(BASELINE)) if BASELINE else None


def alternating_results(measures, reps, warm_up=0):
    """Every result of each measure, taken in an order that turns round every
    repetition, so that none of them always follows the same one, after
    `warm_up` unrecorded rounds (they warm the page cache and the sink)."""
    for _ in range(warm_up):
        for measure in measures:
            measure()
    results = [[] for _ in measures]
    order = list(range(len(measures)))
    for i in range(reps):
        for k in (order if i % 2 == 0 else reversed(order)):
            results[k].append(measures[k]())
    return results


def alternate_all(measures, reps):
    """Medians of each measure's results, taken alternately."""
    return [statistics.median(r) for r in alternating_results(measures, reps)]


def alternate(measure_program, measure_reference, measure_baseline=None, reps=REPS):
    """Medians of the program's, the reference's and the baseline's (None
    without one) measurements, taken alternately."""
    measures = [measure_reference, measure_program]
    if measure_baseline is not None:
        measures.append(measure_baseline)
    medians = alternate_all(measures, reps)
    return medians[1], medians[0], medians[2] if measure_baseline is not None else None


def alternating_runs(measure_program, measure_reference, reps, measure_baseline=None,
                     warm_up=3):
    """Every measurement of each (the baseline's None without one), taken
    alternately after a few unrecorded ones."""
    measures = [measure_program, measure_reference]
    if measure_baseline is not None:
        measures.append(measure_baseline)
    results = alternating_results(measures, reps, warm_up)
    return results[0], results[1], results[2] if measure_baseline is not None else None


def access_log_size(log=ACCESS_LOG):
    return os.path.getsize(log)


def requests_since(offset, expected=None, log=ACCESS_LOG):
    """The sink's log lines written after `offset`: (connection, protocol,
    status, seconds, body length).

    nginx logs a request just after answering it, so the last lines can land
    a moment after the client has exited; wait briefly for them."""
    deadline = time.monotonic() + 3
    while True:
        with open(log, "rb") as f:
            f.seek(offset)
            entries = [line.split() for line in f.read().decode().splitlines() if line]
        if expected is None or len(entries) >= expected or time.monotonic() > deadline:
            return entries
        time.sleep(0.1)


def connection_count(entries):
    return len({entry[0] for entry in entries})


def ratio_text(ratio):
    return f"{ratio:.2f}" if ratio is not None else "-"


def row(figure, value, reference, ratio, target, ok, baseline=None, versus=None):
    """One line of the table; `baseline` is the baseline build's value and
    `versus` the current build's over it, where the figure measures both."""
    rows.append((figure, value, reference, ratio_text(ratio), target,
                 "-" if ok is None else "pass" if ok else "FAIL",
                 baseline if baseline is not None else "-", ratio_text(versus)))


def rate(value, unit):
    if value >= 1e9:
        return f"{value / 1e9:.2f} G{unit}"
    if value >= 1e6:
        return f"{value / 1e6:.1f} M{unit}"
    if value >= 1e3:
        return f"{value / 1e3:.1f} k{unit}"
    return f"{value:.1f} {unit}"


# ---------------------------------------------------------------- figures

def echo_figure(figure, path, options, target):
    size = os.path.getsize(path)
    program = f"cat {path} | {' '.join([PIPEHOOK] + options)} | cat > /dev/null"
    reference = f"cat {path} | cat | cat > /dev/null"
    run(f"cat {path} > /dev/null")  # both sides start from a warm page cache
    program_s, reference_s, _ = alternate(lambda: wall(program), lambda: wall(reference))
    ratio = reference_s / program_s
    row(figure, rate(size / program_s, "B/s"), rate(size / reference_s, "B/s"), ratio,
        f">= {target}", ratio >= target)
    notes.append(f"{figure}: `{program}` vs `{reference}` ({size / MiB:.0f} MiB)")


def fig_echo_line_mode():
    path = lines_file("lines80", 80, int(GiB * SCALE) // 80)
    echo_figure("echo-1", path, ["-1"], 0.95)


def fig_echo_whole_mode():
    path = lines_file("lines80", 80, int(GiB * SCALE) // 80)
    echo_figure("echo-whole", path, [], 0.95)


def fig_echo_long_lines():
    path = lines_file("lines4k", 4096, int(GiB * SCALE) // 4096)
    echo_figure("echo-4k", path, ["-1"], 0.9)


def pipehook_posts(binary, lines_path, url, count):
    """Runs `binary -1` over lines_path; returns (posts/s, the sink's log lines)."""
    offset = access_log_size()
    seconds = wall(f"cat {lines_path} | {binary} -1 -u {url} > /dev/null")
    return count / seconds, requests_since(offset, count)


def versus(value, baseline_value):
    """The current build's value over the baseline's, None without a baseline."""
    return value / baseline_value if baseline_value is not None else None


def check_all_posted(figure, entries, count):
    answered = sum(1 for entry in entries if entry[2] == "204")
    if answered != count:
        notes.append(f"{figure}: WARNING the sink answered {answered} of {count} posts")
    return answered == count


def line_body(lines_path):
    """The body of one post of the first line of lines_path (all are the same size)."""
    one_line = os.path.join(WORK, "one_line.txt")
    with open(lines_path, "rb") as f, open(one_line, "wb") as out:
        out.write(f.readline().rstrip(b"\n"))
    return body_of(one_line, "line_body.json")


class PostRuns:
    """Repeated `-1` runs of one build over the same lines: each returns its
    posts/s and keeps the sink's account of it (connections opened, every
    post answered, and over TLS that each post used HTTP/2)."""

    def __init__(self, figure, binary, lines, url, count, http2=False):
        self.figure, self.binary, self.lines, self.url, self.count = figure, binary, lines, url, count
        self.http2 = http2
        self.connections = []
        self.complete = []

    def __call__(self):
        posts, entries = pipehook_posts(self.binary, self.lines, self.url, self.count)
        self.connections.append(connection_count(entries))
        self.complete.append(check_all_posted(self.figure, entries, self.count))
        if self.http2 and any(entry[1] != "HTTP/2.0" for entry in entries):
            notes.append(f"{self.figure}: WARNING some posts did not use HTTP/2")
        return posts

    def value(self, posts):
        return f"{rate(posts, '/s')} ({max(self.connections)} conn)"


def baseline_runs(figure, lines, url, count, http2=False):
    return PostRuns(f"{figure} (baseline)", BASELINE, lines, url, count, http2) if BASELINE else None


def baseline_note(figure, runs, posts):
    if runs is not None:
        notes.append(f"{figure}: baseline `{BASELINE} -1 -u ...` over the same lines, "
                     f"{rate(posts, '/s')}, opened {runs.connections} connections")


def fig_posts_http():
    count = scaled(20_000, 100)
    lines = lines_file("posts80", 80, count)
    body = line_body(lines)
    script = os.path.join(WORK, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\n'
                'wrk.headers["Content-Type"] = "application/json"\n'
                f'local file = io.open("{body}", "rb")\n'
                'wrk.body = file:read("*a")\n'
                'file:close()\n')
    seconds = max(1, round(5 * SCALE))
    wrk = f"wrk -t1 -c16 -d{seconds}s -s {script} {HTTP_URL}"
    program = PostRuns("posts-http", PIPEHOOK, lines, HTTP_URL, count)
    baseline = baseline_runs("posts-http", lines, HTTP_URL, count)

    def reference():
        out = run(wrk, stdout=subprocess.PIPE, text=True).stdout
        if "Non-2xx" in out or "Socket errors" in out:
            notes.append(f"posts-http: WARNING wrk reported errors: {out.strip()}")
        return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    posts, wrk_posts, old_posts = alternate(program, reference, baseline)
    ratio = posts / wrk_posts
    row("posts-http", program.value(posts), rate(wrk_posts, "/s"), ratio, ">= 0.5",
        ratio >= 0.5 and all(program.complete),
        baseline and baseline.value(old_posts), versus(posts, old_posts))
    notes.append(f"posts-http: `cat {count} lines | pipehook -1 -u {HTTP_URL}` vs `{wrk}` "
                 f"({os.path.getsize(body)}-byte body); pipehook opened {program.connections} "
                 "connections")
    baseline_note("posts-http", baseline, old_posts)


def fig_posts_h2():
    count = scaled(20_000, 100)
    lines = lines_file("posts80", 80, count)
    body = line_body(lines)
    h2load = (f"h2load -c1 -m16 -n {count} -d {body} -H 'Content-Type: application/json' "
              f"{HTTPS_URL}")
    program = PostRuns("posts-h2", PIPEHOOK, lines, HTTPS_URL, count, http2=True)
    baseline = baseline_runs("posts-h2", lines, HTTPS_URL, count, http2=True)

    def reference():
        out = run(h2load, stdout=subprocess.PIPE, text=True).stdout
        done = re.search(r"requests: .* (\d+) succeeded", out)
        if done is None or int(done.group(1)) != count:
            notes.append(f"posts-h2: WARNING h2load did not finish every request: {out.strip()}")
        return float(re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out).group(1))

    posts, h2load_posts, old_posts = alternate(program, reference, baseline)
    ratio = posts / h2load_posts
    most = max(program.connections)
    row("posts-h2", program.value(posts), rate(h2load_posts, "/s"), ratio,
        ">= 0.5, <= 4 conn", ratio >= 0.5 and most <= 4 and all(program.complete),
        baseline and baseline.value(old_posts), versus(posts, old_posts))
    notes.append(f"posts-h2: `cat {count} lines | pipehook -1 -u {HTTPS_URL}` vs `{h2load}`; "
                 f"pipehook opened {program.connections} connections")
    baseline_note("posts-h2", baseline, old_posts)


def fig_posts_loop():
    count = scaled(2_000, 20)
    loop_count = max(5, count // 10)
    lines = lines_file("loop80", 80, count)
    loop_lines = lines_file("loopref80", 80, loop_count)
    curl = ("curl -s -o /dev/null -H 'Content-Type: application/json' "
            f"--data-binary \"{{\\\"content\\\":\\\"$line\\\"}}\" {HTTP_URL}")
    loop = f"cat {loop_lines} | while IFS= read -r line; do {curl}; done"
    program = PostRuns("posts-loop", PIPEHOOK, lines, HTTP_URL, count)
    baseline = baseline_runs("posts-loop", lines, HTTP_URL, count)
    posts, loop_posts, old_posts = alternate(program, lambda: loop_count / wall(loop), baseline)
    ratio = posts / loop_posts
    row("posts-loop", rate(posts, "/s"), rate(loop_posts, "/s"), ratio, ">= 300",
        ratio >= 300 and all(program.complete),
        baseline and rate(old_posts, "/s"), versus(posts, old_posts))
    notes.append(f"posts-loop: pipehook -1 over {count} lines vs a `while read` loop running "
                 f"`{curl}` per line, timed over {loop_count} lines and scaled to posts/s")
    baseline_note("posts-loop", baseline, old_posts)


def fig_whole_http():
    text = colour_file()
    body = body_of(text, "colour_body.json")
    program = f"cat {text} | {PIPEHOOK} -u {HTTP_URL} > /dev/null"
    reference = (f"curl -s -o /dev/null -H 'Content-Type: application/json' "
                 f"--data-binary @{body} {HTTP_URL}")
    body_size = os.path.getsize(body)
    received, old_received = [], []

    def whole_post(binary, answered):
        offset = access_log_size()
        seconds = wall(f"cat {text} | {binary} -u {HTTP_URL} > /dev/null")
        entries = requests_since(offset, 1)
        # nginx logs a post only once it has read and dropped all of its body.
        answered.append(bool(entries) and entries[-1][2] == "204")
        return seconds

    program_s, curl_s, old_s = alternate(
        lambda: whole_post(PIPEHOOK, received), lambda: wall(reference),
        baseline_of(lambda binary: whole_post(binary, old_received)))
    ratio = program_s / curl_s
    row("whole-http", f"{program_s:.3f} s", f"{curl_s:.3f} s", ratio, "<= 1.5",
        ratio <= 1.5 and all(received),
        f"{old_s:.3f} s" if BASELINE else None, versus(program_s, old_s))
    if not all(old_received):
        notes.append("whole-http: WARNING the sink did not answer the baseline's post 204 every time")
    # The body goes out with its length, so no byte of it can be sent before
    # the input has ended: reading the text through a pipe plus curl's post
    # of the body is the least any program doing this job can take.
    pipe = f"cat {text} | cat > /dev/null"
    pipe_s = statistics.median(wall(pipe) for _ in range(REPS))
    row("whole-floor", f"{pipe_s + curl_s:.3f} s", f"{curl_s:.3f} s", (pipe_s + curl_s) / curl_s,
        "context", None)
    notes.append(f"whole-floor: `{pipe}` ({pipe_s:.3f} s) plus the curl post, against the curl "
                 "post alone: the least possible ratio for whole-http, since the body is sent "
                 "with its length only after the input has ended")
    if not all(received):
        notes.append("whole-http: WARNING the sink did not answer 204 every time")
    notes.append(f"whole-http: `{program}` vs `{reference}` "
                 f"({os.path.getsize(text) / MiB:.0f} MiB text, {body_size / MiB:.0f} MiB body)")


def peak_rss(command_before, command_after):
    """Peak resident set of pipehook, in bytes, run as `before pipehook after`."""
    report = os.path.join(WORK, "rss.txt")
    run(f"{command_before} /usr/bin/time -f %M -o {report} {PIPEHOOK} {command_after}")
    with open(report) as f:
        return int(f.read().split()[-1]) * 1024


def rss_whole(figure, path):
    size = os.path.getsize(path)
    rss = max(peak_rss(f"cat {path} |", f"-u {HTTP_URL} > /dev/null") for _ in range(2))
    ratio = rss / size
    row(figure, f"{rss / MiB:.0f} MiB", f"{size / MiB:.0f} MiB input", ratio, "<= 2.2", ratio <= 2.2)
    notes.append(f"{figure}: `cat {path} | /usr/bin/time -f %M pipehook -u {HTTP_URL}`, "
                 "peak of 2 runs")


def fig_rss_whole():
    rss_whole("rss-whole", lines_file("plain100", 80, int(100 * MiB * SCALE) // 80))


def fig_rss_whole_colour():
    rss_whole("rss-whole-colour", colour_file())


def rss_slow(figure, line_size, count, why):
    lines = lines_file(f"slow{line_size}", line_size, count)
    log(f"  about {count / (POSTS_IN_FLIGHT / SLOW_SINK_DELAY):.0f} s: {count} posts, "
        f"{POSTS_IN_FLIGHT} at a time, {SLOW_SINK_DELAY * 1000:.0f} ms each")
    start = time.perf_counter()
    rss = peak_rss(f"cat {lines} |", f"-1 -u {SLOW_URL} > /dev/null")
    seconds = time.perf_counter() - start
    limit = PENDING_BYTES_BOUND + 32 * MiB
    row(figure, f"{rss / MiB:.0f} MiB", f"{count} x {line_size} B", None,
        f"<= {limit // MiB} MiB", rss <= limit)
    notes.append(f"{figure}: `cat {count} lines of {line_size} bytes | /usr/bin/time -f %M "
                 f"pipehook -1 -u {SLOW_URL}` (50 ms sink); {why}; took {seconds:.0f} s, "
                 f"{count / seconds:.0f} posts/s against {POSTS_IN_FLIGHT / SLOW_SINK_DELAY:.0f}/s "
                 "for 64 posts always in flight")


def fig_rss_slow():
    # 1,000,000 posts at 64 per 50 ms take 13 minutes; 150,000 lines already
    # outnumber the 100,000 pending tasks allowed, so the cap is reached and
    # held, which is what this figure is about.
    rss_slow("rss-slow", 80, scaled(150_000),
             "150,000 lines instead of 1,000,000 (the full run takes 13 min), still more "
             "than the 100,000-task cap, which is reached and held")


def fig_rss_slow_long_lines():
    # Lines of 1 KiB reach the 64 MiB byte cap before the task cap: the most
    # text the bound lets pending posts hold.
    rss_slow("rss-slow-1k", 1024, scaled(80_000),
             "1 KiB lines so the 64 MiB byte cap binds (65,536 lines fill it)")


def fig_rss_unresolvable():
    # A post that fails at its name lookup must leave nothing behind: over a
    # day-long name-service outage, a busy log would otherwise grow the
    # process without bound.
    count = scaled(20_000, minimum=2000)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unresolvable_rss.py")
    report = json.loads(run(f"{script} {PIPEHOOK} {count}", stdout=subprocess.PIPE, text=True).stdout)
    samples = report["rss_kib"]
    growth = max(samples[1:]) - samples[0]
    row("rss-unresolvable", f"+{growth} KiB", f"{samples[0] // 1024} MiB after 1,000 lines", None,
        "<= +256 KiB", growth <= 256 and report["status"] == 0)
    notes.append(f"rss-unresolvable: `bench/unresolvable_rss.py pipehook {count}`: {count} lines "
                 "with -1 to a host that never resolves, in batches of 1,000; RSS after each "
                 f"batch (KiB): {samples}")


# Allowed growth of the resident set from the first reading of rss-posts to
# any later one. Over the 1,400,000 posts between them, 1 MiB is under one
# byte per post: anything a post kept once it had ended (a record, an entry
# in a table, the 8 bytes of a pointer) would show many times over, while
# what grows once and not with the count of posts (a buffer that found its
# size, the allocator taking another page or two) stays well within it.
RSS_POSTS_BOUND_KIB = 1024


def posts_rss(binary, count, batch):
    """bench/posts_rss.py's report for `binary -1` posting `count` lines to the
    HTTP/1.1 sink. It exits 1 when a post went unanswered; the figure judges
    that from the report, so only a missing report is an error here."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "posts_rss.py")
    process = subprocess.Popen([script, binary, HTTP_URL, ACCESS_LOG, str(count), str(batch)],
                               env=ENV, stdout=subprocess.PIPE, text=True, start_new_session=True)
    return json.loads(finish(process, COMMAND_LIMIT_SECONDS))


def posts_rss_summary(figure, report):
    """(value for the table, largest growth in KiB, every post answered) of one report."""
    samples = report["rss_kib"]
    complete = (report["status"] == 0 and report["stalled"] is None
                and report["answered"] == report["lines"] and report["other_status"] == 0)
    if not complete:
        notes.append(f"{figure}: WARNING the sink answered {report['answered']} of "
                     f"{report['lines']} posts with 204 ({report['other_status']} otherwise), "
                     f"exit status {report['status']}, stalled {report['stalled']}")
    if not samples:
        raise ValueError(f"{figure}: no reading: {report}")
    first, last = samples[0], samples[-1]
    growth = max(samples[1:], default=first) - first
    value = (f"{last - first:+} KiB ({first / 1024:.1f} -> {last / 1024:.1f} MiB; "
             f"most {growth:+} KiB)")
    return value, growth, complete


def fig_rss_posts():
    # A long-running `-1` over a busy log posts for days: its memory must be
    # what a batch of posts needs, not grow with the posts it has made.
    count = scaled(1_500_000, minimum=30_000)
    batch = count // 15
    program = posts_rss(PIPEHOOK, count, batch)
    value, growth, complete = posts_rss_summary("rss-posts", program)
    old = posts_rss(BASELINE, count, batch) if BASELINE else None
    old_value = posts_rss_summary("rss-posts (baseline)", old)[0] if old else None
    row("rss-posts", value, f"{count} x 80 B", None, f"<= +{RSS_POSTS_BOUND_KIB} KiB",
        growth <= RSS_POSTS_BOUND_KIB and complete, old_value)
    for who, report in [("pipehook", program)] + ([("baseline", old)] if old else []):
        notes.append(
            f"rss-posts: `bench/posts_rss.py {who} {HTTP_URL} <access log> {count} {batch}`: "
            f"{count} lines of 80 bytes with -1 to the HTTP/1.1 sink, fed in batches of "
            f"{batch}, RSS read once the sink has answered all lines fed (KiB): "
            f"{report['rss_kib']}; right after each batch went in: {report['queued_rss_kib']}; "
            f"VmHWM at the end {report['hwm_kib']} KiB; {report['answered']} answered in "
            f"{report['seconds']:.0f} s ({report['answered'] / report['seconds']:.0f} posts/s "
            "with the waits)")


# A shared object's file name: libssl.so.3, ld-linux-x86-64.so.2, libfoo.so.
SHARED_OBJECT = re.compile(r"\.so(\.[0-9]+)*$")


def mapped_libraries(binary, url):
    """The distinct shared objects mapped into a running `binary -1 -u url`
    once its first post has been answered: those it loaded at start and any
    it opened on the way to the post (name-service modules, TLS providers).

    Standard input stays an open pipe, so the process is still there to be
    read; closing it ends the run."""
    offset = access_log_size()
    process = subprocess.Popen([binary, "-1", "-u", url], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, env=ENV)
    try:
        process.stdin.write(b"which libraries are loaded\n")
        process.stdin.flush()
        deadline = time.monotonic() + 10
        while not any(entry[2] == "204" for entry in requests_since(offset)):
            if process.poll() is not None or time.monotonic() > deadline:
                raise ValueError(f"{binary} did not post its line to {url}")
            time.sleep(0.05)
        paths = set()
        with open(f"/proc/{process.pid}/maps") as maps:
            for line in maps:
                fields = line.split(maxsplit=5)
                if len(fields) < 6:
                    continue  # anonymous memory
                path = fields[5].rstrip("\n").removesuffix(" (deleted)")
                if SHARED_OBJECT.search(os.path.basename(path)):
                    paths.add(os.path.realpath(path))
    finally:
        process.stdin.close()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise
    return paths


def ldd_libraries(binary):
    """The shared objects ldd says `binary` needs (the vDSO, which is no file, left out)."""
    out = run(f"ldd {binary}", stdout=subprocess.PIPE, text=True).stdout
    return {os.path.realpath(path) for path in re.findall(r"(/\S+) \(0x", out)}


# The loader, libc, libm, the C++ runtime (libstdc++, libgcc_s), OpenSSL's two
# libraries for TLS and libnghttp2 for HTTP/2: what the transport is built on,
# and nothing that a post does not use.
LIBRARIES_TARGET = 8


def fig_libraries():
    """The shared objects a running pipehook has mapped after one HTTPS post.

    The post goes to the TLS + HTTP/2 sink by the name localhost, so the
    count includes whatever a name lookup, a handshake and HTTP/2 load on
    top of the libraries linked in."""
    url = HTTPS_URL.replace("127.0.0.1", "localhost", 1)
    program = mapped_libraries(PIPEHOOK, url)
    linked = ldd_libraries(PIPEHOOK)
    old = mapped_libraries(BASELINE, url) if BASELINE else None
    row("libraries", f"{len(program)} .so", f"ldd lists {len(linked)}", None,
        f"<= {LIBRARIES_TARGET}", len(program) <= LIBRARIES_TARGET,
        old and f"{len(old)} .so", versus(len(program), old and len(old)))
    names = lambda paths: " ".join(sorted(os.path.basename(path) for path in paths))
    notes.append(f"libraries: distinct .so files in /proc/PID/maps of `pipehook -1 -u {url}`, "
                 "read after the sink answered its first line, standard input still open: "
                 f"{names(program)}")
    if program - linked:
        notes.append(f"libraries: loaded at run time beyond what ldd lists: {names(program - linked)}")
    if old:
        notes.append(f"libraries: the baseline, read the same way, loads {len(old)} "
                     f"(ldd lists {len(ldd_libraries(BASELINE))}); beyond the current build's: "
                     f"{names(old - program)}")


def fig_short_message():
    reps = scaled(100, 10)
    pipehook = [PIPEHOOK, "-u", HTTP_URL]
    curl = ["curl", "-s", "-H", "Content-Type: application/json", "--data-binary",
            '{"content":"build ok\\n"}', HTTP_URL]

    def timed(argv, stdin_text):
        start = time.perf_counter()
        status = run_direct(argv, stdin_text, ENV)
        seconds = time.perf_counter() - start
        if status != 0:
            raise subprocess.CalledProcessError(status, argv)
        return seconds

    program, reference, old = alternating_runs(
        lambda: timed(pipehook, b"build ok\n"), lambda: timed(curl, b""), reps,
        baseline_of(lambda binary: timed([binary, "-u", HTTP_URL], b"build ok\n")))
    program_mean, curl_mean = statistics.mean(program), statistics.mean(reference)
    old_mean = statistics.mean(old) if old else None
    ratio = program_mean / curl_mean
    row("short", f"{program_mean * 1000:.2f} ms", f"{curl_mean * 1000:.2f} ms", ratio, "<= 1.2",
        ratio <= 1.2, old and f"{old_mean * 1000:.2f} ms", versus(program_mean, old_mean))
    notes.append(f"short: `printf 'build ok\\n' | pipehook -u {HTTP_URL}` vs "
                 f"`curl -s -H 'Content-Type: application/json' --data-binary "
                 f"'{{\"content\":\"build ok\\n\"}}' {HTTP_URL}`, {reps} runs each, alternating, "
                 f"mean wall (medians {statistics.median(program) * 1000:.2f} / "
                 f"{statistics.median(reference) * 1000:.2f} ms)")
    if old:
        notes.append(f"short: the baseline's {reps} runs in turn with them, mean wall as in the "
                     f"row (median {statistics.median(old) * 1000:.2f} ms)")


def fig_short_tls():
    """One short message over HTTPS with a trust store the size of a system's.

    pipehook trusts the system bundle with the sink's CA appended, through
    SSL_CERT_FILE, and still reads the certificate directories as by default;
    curl gets the same file through --cacert."""
    reps = max(15, scaled(21, 15))
    bundle = os.path.join(WORK, "system-and-sink.pem")
    with open(SYSTEM_BUNDLE, "rb") as system, open(os.environ["BENCH_CA"], "rb") as sink, \
            open(bundle, "wb") as out:
        out.write(system.read() + b"\n" + sink.read())
    env = dict(ENV, SSL_CERT_FILE=bundle)
    env.pop("SSL_CERT_DIR", None)
    pipehook = [PIPEHOOK, "-u", HTTPS_URL]
    curl = ["curl", "-s", "-o", "/dev/null", "--cacert", bundle, "-H",
            "Content-Type: application/json", "--data-binary", '{"content":"hello\\n"}', HTTPS_URL]

    stream_errors = []

    def timed(argv, stdin_text):
        """Wall and CPU seconds of one run; the post must reach the sink."""
        offset = access_log_size()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        status = run_direct(argv, stdin_text, env)
        seconds = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        # curl 7.88 may end with 92 (HTTP/2 stream error) when nginx answers
        # 204 and resets the stream before the body is all sent; the post has
        # been made and answered all the same, as the sink's log shows.
        if status == 92 and argv is curl:
            stream_errors.append(1)
        elif status != 0:
            raise subprocess.CalledProcessError(status, argv)
        entries = requests_since(offset, 1)
        if len(entries) != 1 or entries[0][2] != "204":
            raise ValueError(f"{argv[0]} did not post once over TLS: {entries}")
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return seconds, cpu

    program, reference, old = alternating_runs(
        lambda: timed(pipehook, b"hello\n"), lambda: timed(curl, b""), reps,
        baseline_of(lambda binary: timed([binary, "-u", HTTPS_URL], b"hello\n")))
    program_s = statistics.median(wall for wall, _ in program)
    curl_s = statistics.median(wall for wall, _ in reference)
    old_s = statistics.median(wall for wall, _ in old) if old else None
    ratio = program_s / curl_s
    row("short-tls", f"{program_s * 1000:.1f} ms", f"{curl_s * 1000:.1f} ms", ratio, "<= 1.0",
        ratio <= 1.0, old and f"{old_s * 1000:.1f} ms", versus(program_s, old_s))
    notes.append(f"short-tls: `printf 'hello\\n' | SSL_CERT_FILE=<system bundle + sink CA> "
                 f"pipehook -u {HTTPS_URL}` (certificate directories read as by default) vs "
                 f"`curl -s --cacert <the same file> -H 'Content-Type: application/json' "
                 f"--data-binary '{{\"content\":\"hello\\n\"}}' {HTTPS_URL}`, {reps} alternating "
                 f"pairs, median wall; median CPU (user + system) "
                 f"{statistics.median(cpu for _, cpu in program) * 1000:.1f} ms vs "
                 f"{statistics.median(cpu for _, cpu in reference) * 1000:.1f} ms; curl ended "
                 f"{len(stream_errors)} of its runs with status 92 after the sink's 204")
    if old:
        notes.append(f"short-tls: the baseline in turn with them, with the same file; median "
                     f"CPU {statistics.median(cpu for _, cpu in old) * 1000:.1f} ms")


def benchmark_medians(binary, repetitions, env, *options):
    """Runs a Google Benchmark binary; the median of each benchmark, by run name.
    A single repetition reports no aggregates, so there are at least two."""
    out = subprocess.run([binary, "--benchmark_format=json",
                          f"--benchmark_repetitions={max(2, repetitions)}",
                          "--benchmark_report_aggregates_only=true", *options],
                         env=env, check=True, stdout=subprocess.PIPE, text=True,
                         timeout=COMMAND_LIMIT_SECONDS).stdout
    return {bench["run_name"]: bench for bench in json.loads(out)["benchmarks"]
            if bench.get("aggregate_name") == "median"}


def fig_trust_gather():
    """Gathering this machine's roots in process, against OpenSSL loading its bundle."""
    medians = benchmark_medians(TRUST_BENCH, max(REPS, 5), ENV)

    def ms(name, kind="real_time"):
        bench = medians[f"{name}/real_time"]
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[bench["time_unit"]]
        return bench[kind] * scale

    gather = ms("gatherRoots")
    load = ms("opensslLoadBundle")
    row("trust-gather", f"{gather:.2f} ms", f"{load:.2f} ms OpenSSL", gather / load, "<= 5 ms",
        gather <= 5.0)
    notes.append(f"trust-gather: buildTrustStore over this machine's bundle and certificate "
                 f"directories (bench_trust_roots, gatherRoots), CPU {ms('gatherRoots', 'cpu_time'):.2f} ms; "
                 f"with one root looked up by subject as a handshake does {ms('gatherRootsAndFindOne'):.2f} ms; "
                 f"reference: X509_STORE_load_file of {SYSTEM_BUNDLE} (what curl --cacert does), "
                 f"CPU {ms('opensslLoadBundle', 'cpu_time'):.2f} ms")


_filter_results = {}


def filter_results():
    """Runs the in-process benchmark once; medians by benchmark name."""
    if not _filter_results:
        mib = max(1, int(64 * SCALE))
        env = dict(ENV, BENCH_TEXT_MIB=str(mib))
        medians = benchmark_medians(FILTER_BENCH, REPS, env, "--benchmark_min_time=0.5")
        for name, bench in medians.items():
            _filter_results[name] = bench["bytes_per_second"]
        _filter_results["mib"] = mib
    return _filter_results


def filter_figure(figure, kind, label, target):
    results = filter_results()
    speed = results[f"filterAndBody/{kind}/real_time"]
    copy = results[f"memcpyReference/{kind}/real_time"]
    row(figure, rate(speed, "B/s"), rate(copy, "B/s") + " memcpy", speed / copy,
        f">= {rate(target, 'B/s')}", speed >= target)
    notes.append(f"{figure}: stripEscapesInPlace + messageBody on {results['mib']} MiB of {label} "
                 f"(bench_filter_body); filter alone {rate(results[f'filterOnly/{kind}/real_time'], 'B/s')}, "
                 f"body alone {rate(results[f'bodyOnly/{kind}/real_time'], 'B/s')}")


def fig_filter_plain():
    filter_figure("filter-plain", 0, "log text without escape sequences", 1e9)


def fig_filter_colour():
    filter_figure("filter-colour", 1, "colour-dense log text", 300e6)


# ---------------------------------------------------------------- bursts over a slow link

# The latency relay of the end-to-end tests, run here as a process of its own
# so that its CPU time can be read apart from everything else.
RELAY_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "tests", "e2e", "latency_relay.py")
# The relay is one asyncio thread: a run that keeps it this busy over its
# busiest RELAY_WINDOW seconds may be measuring the relay, not the clients.
RELAY_BUSY = 0.8
RELAY_WINDOW = 0.2
# curl's numbers of transfers at once: what pipehook always lets run (its
# running base), and the number a burst should reach.
CURL_PARALLEL = (64, 200)
# Repetitions of the 2,000-line cases, at most: at 300 ms a run of pipehook or
# curl-64 takes 10 s or more.
BURST_LONG_REPS = 3
BURST_LINE_SIZE = 80
# The relay asks for an accept queue of 4096, but asyncio's start_server,
# given its socket, listens again with its default of 100: 200 connections
# opened at once can overflow it before the relay's thread accepts them, and
# the kernel drops the SYNs it cannot queue. Each such connection then waits
# for the SYN to be sent again, a second later, a stall no link would add.
# The kernel counts the drops of each listening socket (`ss -m`), so a run
# with any is known: it is set aside and run again, at most this many times.
DROPPED_RUN_RETRIES = 2
BURST_COMMAND_LIMIT = 180

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_this_process():
    """Run in a child before it starts: it gets SIGTERM when the figures'
    process ends, however that ends, so that no relay outlives the run."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def with_port(url, port):
    return re.sub(r"^(\w+://[^/:]+):\d+", rf"\g<1>:{port}", url)


def port_of(url):
    return int(re.match(r"^\w+://[^/:]+:(\d+)", url).group(1))


def listener_drops(port):
    """Connection attempts that the socket listening on 127.0.0.1:port has
    dropped so far, as the kernel counts them for that socket (the d of
    `ss -m`'s skmem): SYNs turned away for a full accept queue."""
    out = subprocess.run(["ss", "-Htlnm", f"src 127.0.0.1:{port}"], check=True,
                         stdout=subprocess.PIPE, text=True, timeout=10).stdout
    found = re.search(r"skmem:\(.*,d(\d+)\)", out)
    if found is None:
        raise ValueError(f"ss -m shows no drop count for the listener on port {port}: {out!r}")
    return int(found.group(1))


def cpu_seconds(pid):
    """User + system CPU time of a process so far, from /proc (10 ms steps)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LatencyRelay:
    """tests/e2e/latency_relay.py in front of the sink of `url`, `rtt_ms` of
    round trip; `url` is the same URL through it."""

    def __init__(self, url, rtt_ms):
        # What it says goes to a file, read after each run (see complaints).
        self.errors_path = os.path.join(WORK, f"relay-{port_of(url)}-{rtt_ms}.log")
        with open(self.errors_path, "wb") as errors:
            self.process = subprocess.Popen(
                [sys.executable, RELAY_SCRIPT, str(port_of(url)), str(rtt_ms)], env=ENV,
                stdout=subprocess.PIPE, stderr=errors, text=True,
                preexec_fn=die_with_this_process)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline() if ready else ""
        if not line:
            self.close()
            raise ValueError(f"the latency relay in front of {url} did not start")
        self.url = with_port(url, json.loads(line)["port"])
        self.upstream_port = port_of(url)

    def cpu_seconds(self):
        return cpu_seconds(self.process.pid)

    def watch(self):
        return RelayWatch(self)

    def complaints(self):
        """(asyncio's "Task was destroyed but it is pending!" lines, other
        lines) that the relay has written so far. The first come from tasks
        of a relayed connection that nothing references any more, collected
        while they wait; the others would be errors."""
        with open(self.errors_path, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
        destroyed = sum(1 for line in lines if line.startswith("Task was destroyed"))
        other = [line for line in lines if not line.startswith(("Task was destroyed", "task: <"))]
        return destroyed, other

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class RelayWatch:
    """Samples a relay's CPU time every 50 ms while in use; `busiest` is then
    its share of a core over its busiest RELAY_WINDOW seconds (an average over
    a whole run would hide a burst of handshakes at the start)."""

    def __init__(self, relay):
        self.relay, self.samples, self.busiest = relay, [], 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        while True:
            self.samples.append((time.perf_counter(), self.relay.cpu_seconds()))
            if self.stop.wait(0.05):
                return

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.samples.append((time.perf_counter(), self.relay.cpu_seconds()))
        first_at, first_cpu = self.samples[0]
        last_at, last_cpu = self.samples[-1]
        shares = [(last_cpu - first_cpu) / max(last_at - first_at, 1e-9)]
        for i, (at, cpu) in enumerate(self.samples):
            later = next(((t, c) for t, c in self.samples[i:] if t - at >= RELAY_WINDOW), None)
            if later is None:
                break
            shares.append((later[1] - cpu) / (later[0] - at))
        self.busiest = max(shares)


def curl_config_string(value):
    """A value for curl's config file, quoted, with what the quotes need escaped."""
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def curl_burst_config(path, bodies, url, http2):
    """A curl config that makes one transfer per body: a POST of exactly that
    body to url with pipehook's Content-Type, each transfer writing its status
    on a line of standard output (its own set of options, since `next` starts
    the next transfer afresh)."""
    common = [f"url = {curl_config_string(url)}",
              'header = "Content-Type: application/json"',
              'output = "/dev/null"',
              'write-out = "%{http_code}\\n"']
    if http2:
        common += ["http2", f"cacert = {curl_config_string(os.environ['BENCH_CA'])}"]
    with open(path, "w") as out:
        for i, body in enumerate(bodies):
            if i:
                out.write("next\n")
            out.write("\n".join(common + [f"data-raw = {curl_config_string(body)}"]) + "\n")


class BurstCase:
    """One case of a burst figure: `count` lines of BURST_LINE_SIZE bytes,
    posted by each client to `url` in turn; the sink logs to `log`."""

    def __init__(self, figure, url, log, count, http2, relay=None):
        self.figure, self.url, self.log, self.count = figure, url, log, count
        self.http2, self.relay = http2, relay
        self.name = f"{figure}-{count}"
        # Where a connection attempt of this case can be turned away: the
        # relay's listener and the sink's.
        self.ports = [port_of(url)] + ([relay.upstream_port] if relay else [])
        self.protocol = "HTTP/2.0" if http2 else "HTTP/1.1"
        lines = lines_file(f"burst{BURST_LINE_SIZE}-{count}", BURST_LINE_SIZE, count)
        with open(lines, "rb") as f:
            self.text = f.read()
        bodies_path = os.path.join(WORK, f"burst-bodies-{count}.txt")
        with open(lines, "rb") as text, open(bodies_path, "wb") as out:
            subprocess.run([MAKE_BODY, "-1"], stdin=text, stdout=out, check=True, timeout=60)
        with open(bodies_path, "rb") as f:
            bodies = f.read().decode().splitlines()
        if len(bodies) != count:
            raise ValueError(f"bench_make_body -1 made {len(bodies)} bodies of {count} lines")
        # What the sink must log over a run: one post of each body's length.
        self.body_lengths = collections.Counter(str(len(body.encode())) for body in bodies)
        self.body_size = len(bodies[0].encode())
        self.curl_config = os.path.join(WORK, f"burst-{'h2' if http2 else 'h1'}-{count}.curl")
        curl_burst_config(self.curl_config, bodies, url, http2)

    def listener_drops(self):
        return sum(listener_drops(port) for port in self.ports)


class BurstRuns:
    """Repeated runs of one client over one case. Each call is one run and
    returns its wall time; the sink's account of it (connections that
    carried posts, every post answered once, the protocol, the bodies'
    lengths) and the relay's CPU share are kept, and a miss is a warning.

    A run during which a listener of the case dropped a connection attempt
    (its accept queue full: the relay's holds 100, see DROPPED_RUN_RETRIES)
    measured the harness, not the client, since the SYN sent again a second
    later stalls that connection for the second: it is set aside and run
    again, up to DROPPED_RUN_RETRIES times, and the note lists it."""

    def __init__(self, label, case, argv, stdin_bytes, curl=False):
        self.label, self.case, self.argv, self.stdin_bytes = label, case, argv, stdin_bytes
        self.curl = curl
        self.seconds, self.connections, self.relay_busy = [], [], []
        self.complete = []
        self.stream_errors = 0  # curl runs that ended with 92 (see fig_short_tls)
        self.set_aside = []  # (seconds, dropped attempts) of runs run again
        self.destroyed_tasks = 0  # the relay's "Task was destroyed" lines after these runs
        self.dropped_kept = 0  # runs kept although attempts were dropped (out of retries)

    def warn(self, text):
        notes.append(f"{self.case.name}: WARNING {self.label}: {text}")

    def __call__(self):
        for attempt in range(DROPPED_RUN_RETRIES + 1):
            drops = self.case.listener_drops()
            seconds, connections, busy = self.once()
            dropped = self.case.listener_drops() - drops
            if dropped == 0 or attempt == DROPPED_RUN_RETRIES:
                break
            self.set_aside.append((seconds, dropped))
        if dropped:
            self.dropped_kept += 1
            self.warn(f"a run kept with {dropped} connection attempts dropped by a full accept "
                      f"queue, after {DROPPED_RUN_RETRIES} runs set aside for the same")
        self.seconds.append(seconds)
        self.connections.append(connections)
        if busy is not None:
            self.relay_busy.append(busy)
        return seconds

    def once(self):
        """One run: (wall seconds, connections that carried posts, the relay's
        CPU share or None)."""
        case = self.case
        offset = access_log_size(case.log)
        errors_path = os.path.join(WORK, "burst-stderr.txt")
        watch = case.relay.watch() if case.relay else contextlib.nullcontext()
        complaints = case.relay.complaints() if case.relay else (0, [])
        with open(errors_path, "wb") as errors, watch:
            start = time.perf_counter()
            # pipehook's lines go in one write (communicate writes its input
            # whole when standard input is the only pipe).
            process = subprocess.Popen(
                self.argv, env=ENV, start_new_session=True,
                stdin=subprocess.PIPE if self.stdin_bytes is not None else subprocess.DEVNULL,
                stdout=subprocess.PIPE if self.curl else subprocess.DEVNULL,
                stderr=errors if self.curl else None)
            out = finish(process, BURST_COMMAND_LIMIT, self.stdin_bytes)
            seconds = time.perf_counter() - start
        busy = watch.busiest if case.relay else None
        if case.relay:
            destroyed, other = case.relay.complaints()
            self.destroyed_tasks += destroyed - complaints[0]
            if other[len(complaints[1]):]:
                self.warn(f"the relay wrote: {other[len(complaints[1]):][:5]}")
        if self.curl:
            with open(errors_path, "rb") as f:
                said = f.read().decode(errors="replace").strip().splitlines()
            statuses = collections.Counter(out.decode().split())
            if statuses != collections.Counter({"204": case.count}):
                self.warn(f"curl's transfers ended with statuses {dict(statuses)} "
                          f"(exit status {process.returncode}; {said[:3]})")
            if process.returncode == 92:
                self.stream_errors += 1
            elif process.returncode != 0:
                self.warn(f"curl exited with status {process.returncode}: {said[:3]}")
        elif process.returncode != 0:
            raise subprocess.CalledProcessError(process.returncode, self.argv)
        return seconds, self.check(requests_since(offset, case.count, case.log)), busy

    def check(self, entries):
        """Checks the sink's log of one run; returns its connection count."""
        case = self.case
        answered = sum(1 for entry in entries if entry[2] == "204")
        complete = answered == case.count and len(entries) == case.count
        if not complete:
            self.warn(f"the sink logged {len(entries)} requests, {answered} answered 204, "
                      f"for {case.count} posts")
        protocols = collections.Counter(entry[1] for entry in entries)
        if set(protocols) - {case.protocol}:
            self.warn(f"posts went as {dict(protocols)}, not all {case.protocol}")
            complete = False
        lengths = collections.Counter(entry[4] if len(entry) > 4 else "?" for entry in entries)
        if lengths != case.body_lengths:
            self.warn(f"body lengths {dict(lengths)}, expected {dict(case.body_lengths)}")
            complete = False
        self.complete.append(complete)
        return connection_count(entries)

    def value(self, seconds):
        return f"{seconds:.2f} s ({statistics.median(self.connections):.0f} conn)"

    def spread(self):
        text = (f"{self.label} {'/'.join(f'{s:.2f}' for s in self.seconds)} s, "
                f"{'/'.join(str(c) for c in self.connections)} conn")
        if self.set_aside:
            text += (" (set aside for dropped connection attempts: " + ", ".join(
                f"{s:.2f} s with {d}" for s, d in self.set_aside) + ")")
        return text


def burst_case(case, reps, goal_b):
    """Runs pipehook, curl at each of CURL_PARALLEL (and the baseline) over
    `case` in turn, and adds a row against each curl."""
    pipehook = BurstRuns("pipehook", case, [PIPEHOOK, "-1", "-u", case.url], case.text)
    curls = [BurstRuns(f"curl-{m}", case,
                       ["curl", "-s", "-S", "--no-progress-meter", "--parallel",
                        "--parallel-max", str(m),
                        "--parallel-immediate", "--config", case.curl_config], None, curl=True)
             for m in CURL_PARALLEL]
    baseline = (BurstRuns("baseline", case, [BASELINE, "-1", "-u", case.url], case.text)
                if BASELINE else None)
    measures = [pipehook] + curls + ([baseline] if baseline else [])
    if reps != REPS:
        headings.add(f"burst-* at their largest line count: medians of {reps} (the runs are "
                     "long: 10 s and more at 300 ms)")
    medians = alternate_all(measures, reps)
    program_s, curl_s, old_s = medians[0], medians[1:1 + len(curls)], (
        medians[-1] if baseline else None)
    name = case.name
    complete = all(pipehook.complete)
    for i, (curl, seconds) in enumerate(zip(curls, curl_s)):
        ratio = program_s / seconds
        if i == 0:
            # (a): no slower than curl with as many posts in flight as
            # pipehook runs today.
            target, ok = "(a) <= 1.0", ratio <= 1.0 and complete
        elif goal_b:
            # (b): a large burst within 1.2 x curl at 200 at once.
            target, ok = "(b) <= 1.2", ratio <= 1.2 and complete
        else:
            target, ok = "context", None
        first = i == 0 and baseline is not None
        row(name, pipehook.value(program_s), f"{curl.label} {curl.value(seconds)}", ratio,
            target, ok, first and baseline.value(old_s) or None,
            versus(program_s, old_s) if first else None)
    busy = [max(m.relay_busy) for m in measures if m.relay_busy]
    relay_note = ""
    if case.relay:
        relay_note = (f"; relay CPU over its busiest {RELAY_WINDOW * 1000:.0f} ms, most of any "
                      "run: " + ", ".join(
            f"{m.label} {max(m.relay_busy) * 100:.0f}%" for m in measures) + " of a core")
        if max(busy) > RELAY_BUSY:
            notes.append(f"{name}: WARNING the relay used more than {RELAY_BUSY:.0%} of a core "
                         f"over {RELAY_WINDOW * 1000:.0f} ms of some run: it may have set the pace")
    stream_errors = sum(c.stream_errors for c in curls)
    if any(m.destroyed_tasks for m in measures):
        relay_note += ("; the relay's asyncio reported pending tasks destroyed (see README), "
                       "during or after the runs of: " + ", ".join(
                           f"{m.label} {m.destroyed_tasks}" for m in measures))
    notes.append(f"{name}: {case.count} lines of {BURST_LINE_SIZE} bytes ({case.body_size}-byte "
                 f"bodies), {reps} repetition{'s' if reps != 1 else ''}, runs: "
                 + "; ".join(m.spread() for m in measures) + relay_note
                 + (f"; curl ended {stream_errors} runs with status 92 after the sink's 204s"
                    if stream_errors else ""))


def burst_counts():
    """The line counts of the relay figures; the last is the large burst."""
    return [scaled(50, 2), scaled(500, 5), scaled(2_000, 10)]


def burst_figure(figure, url, rtt_ms, http2):
    relay = LatencyRelay(url, rtt_ms)
    try:
        counts = burst_counts()
        for count in counts:
            large = count == counts[-1]
            reps = min(REPS, BURST_LONG_REPS) if large else REPS
            case = BurstCase(figure, relay.url, ACCESS_LOG, count, http2, relay)
            burst_case(case, reps, goal_b=large)
    finally:
        relay.close()
    notes.append(f"{figure}: `pipehook -1 -u {with_port(url, 'RELAY')}` with the lines in one "
                 f"write vs `curl -s -S --no-progress-meter --parallel --parallel-max M "
                 f"--parallel-immediate --config F` (M = {' and '.join(map(str, CURL_PARALLEL))}), "
                 f"F giving one POST per line with its exact body and Content-Type: application/json"
                 f"{' over --http2 with --cacert <the sink CA>' if http2 else ''}, through "
                 f"tests/e2e/latency_relay.py at {rtt_ms} ms in front of the "
                 f"{'TLS + HTTP/2' if http2 else 'HTTP/1.1'} sink; wall until exit")


def fig_burst_h1_100():
    burst_figure("burst-h1-100ms", HTTP_URL, 100, http2=False)


def fig_burst_h1_300():
    burst_figure("burst-h1-300ms", HTTP_URL, 300, http2=False)


def fig_burst_h2_100():
    burst_figure("burst-h2-100ms", HTTPS_URL, 100, http2=True)


def fig_burst_h2_300():
    burst_figure("burst-h2-300ms", HTTPS_URL, 300, http2=True)


def fig_burst_slow():
    """A webhook that takes half a second to answer, with no link delay:
    what bounds the burst is the posts in flight."""
    count = scaled(500, 5)
    case = BurstCase("burst-slow", SLOW500_URL, SLOW500_LOG, count, http2=False)
    burst_case(case, REPS, goal_b=False)
    notes.append(f"burst-slow: as the relay figures, straight to bench/slow_sink.py answering "
                 f"after 500 ms ({SLOW500_URL}), HTTP/1.1; its own log, in nginx's format, "
                 f"gives the connections and answers; at most {math.ceil(count / 64)} and "
                 f"{math.ceil(count / 200)} rounds of 500 ms for 64 and 200 at once")


FIGURES = [
    ("echo-1", fig_echo_line_mode),
    ("echo-whole", fig_echo_whole_mode),
    ("echo-4k", fig_echo_long_lines),
    ("posts-http", fig_posts_http),
    ("posts-h2", fig_posts_h2),
    ("posts-loop", fig_posts_loop),
    ("whole-http", fig_whole_http),
    ("rss-whole", fig_rss_whole),
    ("rss-whole-colour", fig_rss_whole_colour),
    ("rss-slow", fig_rss_slow),
    ("rss-slow-1k", fig_rss_slow_long_lines),
    ("rss-unresolvable", fig_rss_unresolvable),
    ("rss-posts", fig_rss_posts),
    ("libraries", fig_libraries),
    ("short", fig_short_message),
    ("short-tls", fig_short_tls),
    ("trust-gather", fig_trust_gather),
    ("filter-plain", fig_filter_plain),
    ("filter-colour", fig_filter_colour),
    ("burst-h1-100ms", fig_burst_h1_100),
    ("burst-h1-300ms", fig_burst_h1_300),
    ("burst-h2-100ms", fig_burst_h2_100),
    ("burst-h2-300ms", fig_burst_h2_300),
    ("burst-slow", fig_burst_slow),
]


def selected(names):
    """Figures whose name is, or starts with, one of `names`; all when none."""
    if not names:
        return FIGURES
    chosen = [(name, fn) for name, fn in FIGURES if any(name.startswith(n) for n in names)]
    unknown = [n for n in names if not any(name.startswith(n) for name, _ in FIGURES)]
    if unknown:
        sys.exit(f"unknown figure {unknown}; figures: {' '.join(name for name, _ in FIGURES)}")
    return chosen


def print_table():
    header = ("figure", "pipehook", "reference", "ratio", "target", "result")
    if BASELINE:
        header += ("baseline", "new/old")
    table = [r[: len(header)] for r in rows]
    widths = [max(len(str(r[i])) for r in table + [header]) for i in range(len(header))]
    for line in [header, tuple("-" * w for w in widths)] + table:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(line, widths)).rstrip())


def main():
    failed = []
    for name, figure in selected(sys.argv[1:]):
        log(f"{name} ...")
        start = time.perf_counter()
        try:
            figure()
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError, AttributeError, KeyError, ValueError) as error:
            rows.append((name, "error", "-", "-", "-", "ERROR", "-", "-"))
            notes.append(f"{name}: ERROR {error}")
            failed.append(name)
        log(f"  {time.perf_counter() - start:.0f} s")
    print()
    print(f"scale {SCALE:g}, medians of {REPS} alternating runs; ratio is pipehook/reference "
          "for rates and wall times, RSS/input for memory")
    for heading in sorted(headings):
        print(heading)
    if BASELINE:
        print(f"baseline {BASELINE}: new/old is pipehook/baseline, in the same sense as ratio")
    print_table()
    print()
    for note in notes:
        print(f"- {note}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
