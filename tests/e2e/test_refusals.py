"""Requests that a server declared unprocessed, and requests that never left.

HTTP/2 lets a server say that it did not process a stream: a reset with
REFUSED_STREAM, or a GOAWAY whose last stream id lies below it (0 included).
Such a request goes out again, on whatever connection, as often as the
server refuses it, up to ten refusals of one post. A stream at or below a
GOAWAY's last stream id that got no reply may have been acted on, and so
may one the server reset with any other code: neither is sent again. A
request lost with a connection that ended without a GOAWAY follows the rule
for HTTP/1.1 (sent once more only if it went out on a kept connection). A
post that could not get a descriptor has sent nothing, and waits for one.

Every case counts each line by its content at the server, so a line lost and
a line delivered twice cannot cancel out, and asserts how many times each
line reached it.
"""

import collections
import os
import time

import pytest

from harness import (NGINX_PROXY_HOOK, H2Server, Nginx, Reply, as_input, assert_relayed,
                     body_of, each_once, nginx_proxy_directives, numbered_lines)


def _missing_and_surplus(got, want):
    """A short account of how `got` differs from `want`, for a failure message."""
    missing = sum((want - got).values())
    extra = sum((got - want).values())
    return f"{sum(got.values())} arrived, {missing} missing, {extra} surplus"


# -- nginx ending its HTTP/2 connections ---------------------------------------------------

# nginx ends an HTTP/2 connection with GOAWAY once it has taken
# keepalive_requests streams on it; the client's streams above the GOAWAY's
# last stream id were not processed. In front of a slower webhook (nginx as a
# reverse proxy, replies a few ms later) more streams are in flight at each
# GOAWAY.
@pytest.mark.parametrize("setup", ["direct", "proxy"])
@pytest.mark.parametrize("requests_per_connection", [5, 10, 25, 100])
def test_lines_across_nginx_goaways(pipehook, make_server, pki, tmp_path, setup,
                                    requests_per_connection):
    directives = f"keepalive_requests {requests_per_connection};"
    if setup == "proxy":
        backend = make_server(handler=lambda req: Reply(204, delay=0.003))
        nginx = Nginx(tmp_path, pki, directives + nginx_proxy_directives(backend.port),
                      hook=NGINX_PROXY_HOOK)
    else:
        nginx = Nginx(tmp_path, pki, directives)
    try:
        lines = numbered_lines(2000)
        r = pipehook("-1", "-u", nginx.url("h2", "/goaway"), input=as_input(lines),
                     env={"SSL_CERT_FILE": pki.ca}, timeout=60)
        assert_relayed(r, as_input(lines))
        got = nginx.records("/goaway", len(lines))
        if setup == "proxy":
            backend.settle()
            arrived = collections.Counter(q.body for q in backend.snapshot())
        else:
            arrived = collections.Counter(g["body"] for g in got)
        assert arrived == each_once(lines), _missing_and_surplus(arrived, each_once(lines))
        assert {g["protocol"] for g in got} == {"HTTP/2.0"}
        connections = len({g["conn"] for g in got})
        assert connections >= len(lines) // requests_per_connection, "nginx kept connections"
    finally:
        nginx.stop()


# -- a server of another make that ends or refuses streams -----------------------------------

# The scripted HTTP/2 server (h2_server.js on node's http2, nghttp2 beneath)
# in one of its modes, how many lines, and which outcome the case must have
# brought about at least once, so that a case cannot pass without its fault.
REFUSALS = [
    # GOAWAY after N streams of a connection; the N streams are answered.
    pytest.param(dict(goawayAfter=7), 500, "ignored", id="goaway-after-7"),
    pytest.param(dict(goawayAfter=25), 2000, "ignored", id="goaway-after-25"),
    # RST_STREAM(REFUSED_STREAM) as a stream's headers arrive.
    pytest.param(dict(refuseEvery=5), 500, "refused", id="refuse-every-5th-stream"),
    # Each line's stream read and then refused, once or three times before it
    # is answered: three refusals of one post outnumber the two sendings of a
    # request lost with its connection.
    pytest.param(dict(refuseTimes=1), 300, "refused", id="refuse-each-line-once"),
    pytest.param(dict(refuseTimes=3), 100, "refused", id="refuse-each-line-3-times"),
    # GOAWAY with last stream id 0 right after the settings: nothing on the
    # first connection(s) was processed; later connections are served.
    pytest.param(dict(goawayZero=1), 200, None, id="goaway-0-first-connection"),
    pytest.param(dict(goawayZero=3), 200, None, id="goaway-0-first-3-connections"),
]


@pytest.mark.parametrize("config, count, seen", REFUSALS)
def test_refused_streams_are_sent_again(pipehook, pki, config, count, seen):
    """What counts is what the server answered: each line exactly once. A
    refused or ignored stream was not processed, whether or not its body
    had been read."""
    srv = H2Server(pki.good, **config)
    try:
        lines = numbered_lines(count)
        r = pipehook("-1", "-u", srv.url(), input=as_input(lines),
                     env={"SSL_CERT_FILE": pki.ca}, timeout=60)
        assert_relayed(r, as_input(lines))
        srv.settle()
        answered = srv.bodies("answered")
        assert answered == each_once(lines), _missing_and_surplus(answered, each_once(lines))
        streams = srv.snapshot()
        if seen is not None:
            assert any(e["outcome"] == seen for e in streams), f"no stream was {seen}"
        else:
            # A connection whose GOAWAY said 0 processed nothing. The posts it
            # turned away share the next connection, as HTTP/2 allows, rather
            # than each opening one of its own (up to 64).
            connections = {e["connection"] for e in streams}
            assert min(connections) == config["goawayZero"]
            assert len(connections) <= 8, f"{len(connections)} connections after the GOAWAY"
    finally:
        srv.close()


def test_post_ends_after_ten_refusals(pipehook, pki):
    # A server that refuses everything: the post goes out ten times, then
    # ends; the sendings after the first few are spaced out by a growing
    # pause rather than following each other at once.
    srv = H2Server(pki.good, refuseTimes=10 ** 9)
    try:
        r = pipehook("-1", "-u", srv.url(), input=b"x\n", env={"SSL_CERT_FILE": pki.ca},
                     timeout=20)
        assert_relayed(r, b"x\n")
        srv.settle()
        assert srv.bodies("refused") == {body_of(b"x"): 10}
        assert srv.bodies("answered") == {}
        times = [e["at"] for e in srv.snapshot()]
        assert max(times) - min(times) >= 500, "the sendings were not spaced out"
    finally:
        srv.close()


# -- the other side: a stream the server may have acted on ----------------------------------

# The server reads the request under test and closes the connection without
# answering it: after a GOAWAY that names its stream as the last one it
# takes, or without a word. After the GOAWAY the server may have acted on it:
# it is never sent again. Without one, the rule for a request lost with its
# connection holds: on a fresh connection (the request is its first stream)
# it is never sent again; on a connection that an earlier answered request
# kept, it is sent once more. What counts here is every stream whose body
# the server read: the one it dropped, and any it answered.
@pytest.mark.parametrize("close, connection, times", [
    ("goaway", "fresh", 1), ("goaway", "kept", 1), ("silent", "fresh", 1), ("silent", "kept", 2),
])
def test_unanswered_stream_on_a_closing_connection(pipehook, pki, close, connection, times):
    # "warm" is answered and keeps its connection; once its answer is in,
    # "x" goes out on that connection as its second stream.
    lines = [b"x"] if connection == "fresh" else [b"warm", b"x"]
    drop = {"dropAt" if close == "goaway" else "dropSilentlyAt": len(lines)}
    srv = H2Server(pki.good, **drop)
    try:
        proc, writer = pipehook.start("-1", "-u", srv.url(), env={"SSL_CERT_FILE": pki.ca},
                                      keep_stdin_open=True)
        for answered, line in enumerate(lines):
            deadline = time.monotonic() + 10
            while len(srv.bodies("answered")) < answered and time.monotonic() < deadline:
                time.sleep(0.02)
            if answered:
                # The answer has left the server; it must also have reached
                # the client, or "x" would join a connection still on its
                # first stream, which is no kept one.
                time.sleep(0.5)
            os.write(writer, line + b"\n")
        os.close(writer)
        r = pipehook.finish(proc)
        assert_relayed(r, as_input(lines))
        srv.settle()
        streams = srv.snapshot()
        assert srv.bodies("answered", "dropped")[body_of(b"x")] == times
        assert srv.bodies("dropped") == {body_of(b"x"): 1}
        assert [e["outcome"] for e in streams if e.get("body") == body_of(b"x")][0] == "dropped"
        assert [e["connection"] for e in streams[:len(lines)]] == [0] * len(lines), \
            "the connection was not kept"
    finally:
        srv.close()


# -- short of descriptors --------------------------------------------------------------------

# A burst of posts over plain HTTP under a low descriptor limit (soft and
# hard, so it cannot be raised): a post whose socket could not be opened has
# sent nothing and goes out once a descriptor is free. The replies come 2 ms
# late, so that many posts hold a connection at once.
@pytest.mark.parametrize("nofile", [40, 64])
def test_lines_under_a_descriptor_limit(pipehook, make_server, nofile):
    srv = make_server(handler=lambda req: Reply(204, delay=0.002))
    lines = numbered_lines(2000)
    r = pipehook("-1", "-u", srv.url(), input=as_input(lines), nofile=nofile, timeout=60)
    assert_relayed(r, as_input(lines))
    srv.settle()
    arrived = collections.Counter(q.body for q in srv.snapshot())
    assert arrived == each_once(lines), _missing_and_surplus(arrived, each_once(lines))
