"""Faults on every side: the webhook's server, the network, standard input,
standard output, signals, and volume.

Whatever goes wrong, the relay itself must stay exact: every line echoed,
in order, nothing else printed, exit status 0, and the run must end. Posts
that fail are not made again.

Covered elsewhere and not repeated here: one whole-input post against a
broken server (test_sender.py: resets, garbage, short replies, stalls with a
shortened stall bound), untrusted certificates (test_tls.py), and echo to
/dev/full, or to a closed stdout in whole-input mode, with stderr intact
(test_relay.py).
"""

import collections
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

from harness import (BIN, RESET, UNRESOLVABLE, WAIT_TIMEOUT, Raw, Reply, assert_relayed, body_of,
                     read_exactly)


def _lines(n, prefix=b"line"):
    return [b"%s %05d" % (prefix, i) for i in range(n)]


def _bodies(lines):
    return [body_of(line) for line in lines]


# -- the server or the network fails -------------------------------------------------------

# name: HookServer arguments, or a URL for targets with no server behind them.
FAULTS = {
    "reset-mid-request": dict(on_accept="head-reset"),
    "reset-after-request": dict(handler=lambda req: RESET),
    "reset-mid-reply": dict(handler=lambda req: Raw(b"HTTP/1.1 200 OK\r\nContent-Le", "reset")),
    "garbage-reply": dict(handler=lambda req: Raw(b"\x00\xffnot http at all\r\n\r\n")),
    "garbage-before-request": dict(on_accept=Raw(b"SSH-2.0-OpenSSH_9.2p1\r\n", "close")),
    "garbage-then-hold": dict(on_accept=Raw(b"\x16\x03\x01" + b"\xee" * 300, "hold")),
    "slow-reply": dict(handler=lambda req: Reply(200, delay=1.0)),
    "tls-answered-in-plain-text": dict(
        on_accept=Raw(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "close"),
        scheme="https"),
    "tls-reset-at-hello": dict(on_accept="reset", scheme="https"),
    "tls-client-certificate-required": dict(tls="good", client_ca=True),
    "refused": "http://127.0.0.1:{closed}/hook",
    "refused-tls": "https://127.0.0.1:{closed}/hook",
    "unresolvable": f"http://{UNRESOLVABLE}/hook",
    "unresolvable-tls": f"https://{UNRESOLVABLE}:8443/hook",
}

# Faults after which every post still arrives.
DELIVERED = {"slow-reply"}

# Whole-input runs of these are in test_sender.py already.
COVERED_WHOLE = {"reset-mid-request", "reset-after-request", "reset-mid-reply", "garbage-reply"}

FAULT_CASES = [(name, mode) for name in FAULTS for mode in ("whole", "lines")
               if (name, mode) not in {(c, "whole") for c in COVERED_WHOLE}]


@pytest.mark.parametrize("fault, mode", FAULT_CASES, ids=[f"{f}-{m}" for f, m in FAULT_CASES])
def test_fault_leaves_relay_exact(pipehook, make_server, pki, closed_port, fault, mode):
    lines = _lines(40)
    data = b"\n".join(lines) + b"\n"
    setup = FAULTS[fault]
    srv = None
    if isinstance(setup, str):
        url = setup.format(closed=closed_port)
    else:
        setup = dict(setup)
        scheme = setup.pop("scheme", None)
        if "tls" in setup:
            setup["tls"] = getattr(pki, setup["tls"])
        if setup.pop("client_ca", None):
            setup["client_ca"] = pki.ca
        srv = make_server(**setup)
        url = srv.url(scheme=scheme)
    args = ["-u", url] + (["-1"] if mode == "lines" else [])
    r = pipehook(*args, input=data, env={"SSL_CERT_FILE": pki.ca})
    assert_relayed(r, data)
    if srv is None:
        return
    srv.settle()
    assert srv.connections >= 1, "the fault was never met"
    expected = _bodies(lines) if mode == "lines" else [body_of(data.replace(b"\n", b"\\n"))]
    # A request that was cut off may be recorded without its body; a
    # complete one must never arrive twice.
    complete = sorted(q.body for q in srv.snapshot() if q.body in expected)
    assert complete == sorted(set(complete))
    if fault in DELIVERED:
        assert complete == sorted(expected)


# -- hosts that complete no connection set-up ----------------------------------------------

# Name lookup and connect together may take 30 s, a TLS handshake 10 s. Every
# post has its own attempt, side by side with the others, so that a burst to
# such a host ends within about two of these limits whatever its size; three
# is the bound past which the run counts as hung.
SETUP_LIMITS = {"syn-dropped": 30, "tls-silent": 10}


def _syn_dropping_host(make_server):
    """A host that never accepts and whose accept queue is full: the kernel
    drops every further SYN, as a firewall that drops packets does."""
    srv = make_server(on_accept="never", backlog=0)
    fillers = []
    for _ in range(2):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", srv.port))
        fillers.append(filler)
    time.sleep(0.2)  # the first completes into the queue, the second's SYN is dropped
    return srv, fillers


def test_bursts_to_hosts_that_complete_no_setup(pipehook, make_server, pki):
    syn_host, fillers = _syn_dropping_host(make_server)
    tls_host = make_server(tls=pki.good, on_accept="hold")  # TCP taken, TLS never answered
    urls = {"syn-dropped": syn_host.url(), "tls-silent": tls_host.url()}
    runs = []
    for host, count in [(h, n) for h in SETUP_LIMITS for n in (7, 200)]:
        data = b"".join(line + b"\n" for line in _lines(count))
        proc, _ = pipehook.start("-1", "-u", urls[host], input=data,
                                 env={"SSL_CERT_FILE": pki.ca})
        runs.append((host, count, data, proc, time.monotonic()))
    try:
        for host, count, data, proc, started in runs:
            bound = 3 * SETUP_LIMITS[host] - (time.monotonic() - started)
            assert_relayed(pipehook.finish(proc, timeout=max(bound, 1)), data)
    finally:
        for filler in fillers:
            filler.close()
    # Each post tried a handshake of its own.
    assert tls_host.connections >= 7 + 200


# -- volume: 20,000 line posts against unfriendly servers ----------------------------------

PEAK_RSS_BOUND_KIB = 200 * 1024  # a leak guard far above the normal peak


def _instrumented():
    """Whether the binary runs under a sanitizer: then shadow memory and
    quarantine swell its RSS, and LeakSanitizer guards against leaks instead."""
    data = pathlib.Path(BIN).read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data

# Every line must arrive, and only once.
VOLUME_SERVERS = {
    "close-after-reply": lambda req: Reply(200, close=True),
    "429-to-all": lambda req: Reply(429, (("Retry-After", "1"),), b'{"retry_after":1.0}'),
    # A proper reply, then a close it did not announce. A post that goes out
    # on such a connection before the client has seen the close got no reply
    # and goes out once more, on a fresh connection.
    "close-unannounced": lambda req: Raw(b"HTTP/1.1 204 No Content\r\n\r\n", "close"),
}


@pytest.mark.parametrize("behaviour", list(VOLUME_SERVERS))
def test_twenty_thousand_lines(pipehook, make_server, behaviour, record_property):
    srv = make_server(handler=VOLUME_SERVERS[behaviour])
    lines = _lines(20000, prefix=b"volume \x1b[32mline\x1b[0m")
    data = b"\n".join(lines) + b"\n"
    proc, _ = pipehook.start("-1", "-u", srv.url(), input=data)
    r, peak_kib = pipehook.finish_measured(proc, timeout=120)
    record_property("peak_rss_kib", peak_kib)
    assert_relayed(r, data)
    srv.settle()
    got = collections.Counter(q.body for q in srv.snapshot())
    expected = {body_of(line.replace(b"\x1b[32m", b"").replace(b"\x1b[0m", b"")) for line in lines}
    assert [b for b, n in got.items() if n > 1] == []
    assert set(got) == expected
    if not _instrumented():
        assert peak_kib < PEAK_RSS_BOUND_KIB, f"peak RSS {peak_kib} KiB"


# -- standard input ------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["whole", "lines"])
def test_writer_killed_mid_line(pipehook, server, mode):
    r_fd, w_fd = os.pipe()
    # The writer dies by SIGKILL halfway through its third line.
    script = "printf 'one\\ntwo\\r\\nthr'; kill -KILL $$; echo never"
    writer = subprocess.Popen(["sh", "-c", script], stdout=w_fd)
    os.close(w_fd)
    try:
        args = ["-u", server.url()] + (["-1"] if mode == "lines" else [])
        r = pipehook(*args, stdin=r_fd)
    finally:
        os.close(r_fd)
        writer.wait(timeout=WAIT_TIMEOUT)
    assert writer.returncode == -signal.SIGKILL
    assert_relayed(r, b"one\ntwo\nthr\n")
    posted = sorted(q.content for q in server.snapshot())
    assert posted == (["one\ntwo\nthr\n"] if mode == "whole" else ["one", "thr", "two"])


def _wait_state(pid, states):
    """Wait (bounded) until the process is in one of the given /proc states."""
    deadline = time.monotonic() + WAIT_TIMEOUT
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
        if state in states:
            return
        time.sleep(0.01)
    pytest.fail(f"process {pid} never reached state {states}")


@pytest.mark.parametrize("mode", ["whole", "lines"])
def test_signals_while_reading(pipehook, make_server, mode):
    # Stopping and continuing interrupts the blocked read (and everything
    # else the process waits in); the signals whose default is to be ignored
    # must change nothing either. Replies are slow so posts are in flight
    # while the process is stopped.
    srv = make_server(handler=lambda req: Reply(200, delay=0.3))
    args = ["-u", srv.url()] + (["-1"] if mode == "lines" else [])
    proc, w = pipehook.start(*args, keep_stdin_open=True)
    lines = _lines(6)
    try:
        for line in lines:
            os.write(w, line[:5])
            _wait_state(proc.pid, "S")  # blocked, waiting for the rest of the line
            for sig in (signal.SIGWINCH, signal.SIGCHLD, signal.SIGURG, signal.SIGCONT):
                proc.send_signal(sig)
            proc.send_signal(signal.SIGSTOP)
            _wait_state(proc.pid, "Tt")
            proc.send_signal(signal.SIGCONT)
            os.write(w, line[5:] + b"\n")
            assert read_exactly(proc.stdout, len(line) + 1) == line + b"\n"
    finally:
        os.close(w)
    r = pipehook.finish(proc)
    assert_relayed(r, b"")  # everything was read above
    posted = sorted(q.body for q in srv.snapshot())
    data = b"".join(line + b"\\n" for line in lines)
    assert posted == (sorted(_bodies(lines)) if mode == "lines" else [body_of(data)])


# -- standard output and standard error ----------------------------------------------------


@pytest.mark.parametrize("stdout, stderr, mode", [
    ("closed", "pipe", "lines"),
    ("closed", "closed", "lines"),
    ("closed", "closed", "whole"),
    ("devfull", "devfull", "lines"),
    ("devfull", "devfull", "whole"),
])
def test_echo_failures_are_ignored(pipehook, server, stdout, stderr, mode):
    lines = _lines(200)
    data = b"\n".join(lines) + b"\n"
    args = ["-u", server.url()] + (["-1"] if mode == "lines" else [])
    r = pipehook(*args, input=data, stdout=stdout, stderr=stderr)
    assert (r.returncode, r.stderr) == (0, b"")
    posted = sorted(q.body for q in server.snapshot())
    assert posted == (sorted(_bodies(lines)) if mode == "lines"
                      else [body_of(data.replace(b"\n", b"\\n"))])
