"""A burst of lines against servers that take in connections slowly.

A burst hands the delivery thread many posts at once. Opened all in the same
instant, their connections overflow a small server's accept queue: the
kernel drops the handshakes, the client retries them seconds later, and a
connection the server never accepts carries a request nobody reads. The
posts open connections to a host gradually instead, and reuse them.

Every case counts each line by its content at the server, and bounds the
run. A healthy one takes well under a second (a few under the sanitizers);
in a storm the dropped handshakes are retried after 1, 3, 7 and 15 s, and
a connection never accepted holds its post until the stall bound, so such
runs took from 8 s to past 40 s here. BOUND tells the two apart without
measuring speed.
"""

import collections
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from harness import (WAIT_TIMEOUT, Nginx, Reply, StdlibHook, as_input, assert_relayed, body_of,
                     each_once, numbered_lines, settle)

BOUND = 10.0

DEMO_RECEIVER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo_receiver.py"


def _burst(pipehook, url, lines, received):
    """Post `lines` in one write with -1; fail if the run outlasts BOUND,
    saying how many lines had arrived by then."""
    proc, _ = pipehook.start("-1", "-u", url, input=as_input(lines))
    try:
        r = pipehook.finish(proc, timeout=BOUND)
    except pytest.fail.Exception as e:
        failure = str(e)
    else:
        assert_relayed(r, as_input(lines))
        return r
    pytest.fail(f"{failure}; by then {sum(received().values())} of {len(lines)} lines had arrived")


@pytest.mark.parametrize("count", [50, 500])
def test_burst_to_a_standard_library_receiver(pipehook, count):
    srv = StdlibHook()
    try:
        lines = numbered_lines(count)
        _burst(pipehook, srv.url(), lines, srv.received)
        settle(srv)
        assert srv.received() == each_once(lines)
    finally:
        srv.close()


def test_burst_to_a_server_that_accepts_slowly(pipehook, make_server):
    # One connection taken in every 50 ms, and a queue of 4 for the others.
    srv = make_server(handler=lambda req: Reply(204), backlog=4, accept_every=0.05)
    lines = numbered_lines(300)
    _burst(pipehook, srv.url(), lines,
           lambda: collections.Counter(q.body for q in srv.snapshot()))
    srv.settle()
    assert collections.Counter(q.body for q in srv.snapshot()) == each_once(lines)


def _demo_messages(text):
    """The contents of the framed messages the demo receiver printed."""
    contents = collections.Counter()
    box = None
    for row in text.splitlines():
        if row.startswith("╭─ message "):
            box = []
        elif row.startswith("╰") and box is not None:
            contents["\n".join(box)] += 1
            box = None
        elif box is not None:
            assert row.startswith("│ ") and row.endswith(" │"), row
            box.append(row[2:-2].rstrip(" "))
    return contents


def test_burst_to_the_demo_receiver(pipehook, tmp_path):
    port_file, out = tmp_path / "port", tmp_path / "receiver.out"

    def received():
        return collections.Counter(body_of(content.encode()) for content in
                                   _demo_messages(out.read_text(errors="replace")).elements())

    with open(out, "wb") as sink:
        receiver = subprocess.Popen([sys.executable, str(DEMO_RECEIVER), str(port_file)],
                                    stdin=subprocess.DEVNULL, stdout=sink,
                                    stderr=subprocess.STDOUT, process_group=0)
    try:
        deadline = time.monotonic() + WAIT_TIMEOUT
        while not port_file.exists():
            assert receiver.poll() is None and time.monotonic() < deadline, \
                "the demo receiver did not start"
            time.sleep(0.02)
        lines = numbered_lines(500, b"demo")
        _burst(pipehook, f"http://127.0.0.1:{port_file.read_text()}/demo", lines, received)
    finally:
        receiver.send_signal(signal.SIGTERM)
        receiver.wait(timeout=WAIT_TIMEOUT)
    assert received() == each_once(lines)


# -- how many connections a burst opens ------------------------------------------------------

# 2,000 lines in one write to nginx over plain HTTP/1.1 opened 64 or 65
# connections in each of ten runs, one per post running at once, each reused
# some 30 times. Opening connections gradually must not make reuse worse;
# the bound leaves room for the timing of a slower (sanitizer) build.
BURST_CONNECTIONS = 100


def test_connections_opened_by_a_burst(pipehook, pki, tmp_path):
    nginx = Nginx(tmp_path, pki)
    try:
        lines = numbered_lines(2000)
        r = pipehook("-1", "-u", nginx.url("plain", "/burst"), input=as_input(lines), timeout=60)
        assert_relayed(r, as_input(lines))
        got = nginx.records("/burst", len(lines))
        assert collections.Counter(g["body"] for g in got) == each_once(lines)
        connections = len({g["conn"] for g in got})
        assert connections <= BURST_CONNECTIONS, f"{connections} connections for 2000 posts"
    finally:
        nginx.stop()
