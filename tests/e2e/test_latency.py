"""Bursts over a link with real latency (latency_relay.py in front of the
server).

Connections to a host open the way TCP grows its window: a few at first,
then, as the server shows it took them, more, the set-ups doubling each
round trip; posts in flight grow past 64 while replies keep coming as fast
as the fastest seen. Small servers stay protected by the same rule
(test_bursts.py).

Growth is asserted in round trips, from when the relay accepted each
connection; the round trip is long (0.2 s) beside what the machine adds, so
that counting connections per round trip is robust. No case asserts a wall
time.
"""

import collections
import time

import pytest

from harness import Nginx, as_input, assert_relayed, each_once, numbered_lines
from latency_relay import LatencyRelay

RTT = 0.2


def _opened_by_round_trip(relay, started, round_trips):
    """How many connections the relay had accepted by the end of each of the
    first `round_trips` round trips after `started`."""
    accepted = sorted(relay.accepted())
    return [sum(1 for at in accepted if at - started < (i + 1) * RTT)
            for i in range(round_trips)]


def _burst(pipehook, url, lines, env=None):
    proc, _ = pipehook.start("-1", "-u", url, input=as_input(lines), env=env)
    started = time.monotonic()
    r = pipehook.finish(proc, timeout=60)
    assert_relayed(r, as_input(lines))
    return started


def test_connections_grow_as_the_server_takes_them(pipehook, make_server):
    srv = make_server()
    relay = LatencyRelay(srv.port, RTT)
    try:
        lines = numbered_lines(1500)
        started = _burst(pipehook, f"http://127.0.0.1:{relay.port}/hook", lines)
        srv.settle()
        assert collections.Counter(q.body for q in srv.snapshot()) == each_once(lines)
        opened = _opened_by_round_trip(relay, started, 8)
    finally:
        relay.close()
    # A connection shows it was taken with its first reply, two round trips
    # after it opened (the handshake, then the request): until then only the
    # first few are open, and with each such round the set-ups quadruple.
    assert opened[0] <= 6 and opened[1] <= 6, opened
    assert opened[3] >= 4 * opened[1], opened
    assert opened[5] >= 96, opened
    # Replies keep coming as fast as ever, so more than 64 posts ran at once:
    # over HTTP/1.1, a connection each.
    assert srv.connections > 64, opened


def test_http2_streams_fill_a_connection_before_another_opens(pipehook, pki, tmp_path):
    nginx = Nginx(tmp_path, pki)
    relay = LatencyRelay(nginx.ports["h2"], RTT)
    try:
        lines = numbered_lines(2000)
        _burst(pipehook, f"https://127.0.0.1:{relay.port}/latency-h2", lines,
               env={"SSL_CERT_FILE": pki.ca})
        got = nginx.records("/latency-h2", len(lines))
        accepted = len(relay.accepted())
    finally:
        relay.close()
        nginx.stop()
    assert collections.Counter(g["body"] for g in got) == each_once(lines)
    assert {g["protocol"] for g in got} == {"HTTP/2.0"}
    # nginx takes 128 streams on a connection; more than that ran at once,
    # so more connections opened, but about as few as the streams needed
    # (a set-up opened while every stream was busy may find its posts gone
    # elsewhere by the time it is ready, and carry none).
    connections = len({g["conn"] for g in got})
    assert 2 <= connections <= accepted <= 8, (connections, accepted)
