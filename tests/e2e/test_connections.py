"""The connections under the posts.

- A request that went out on a kept-alive connection which then died before
  any byte of a reply came back is sent once more, on a fresh connection: the
  server most likely closed the idle connection just as the request left.
  A request on a fresh connection, or one that got any byte of a reply, is
  never sent again.
- After a burst at most two connections stay open idle, and none longer than
  the idle limit.
- A post ends when no byte has moved in either direction for the stall bound.

"Answered" below means that the server replied to a request. A request that
the server read and then dropped without a word is received but not
answered, and the program may send it again: every line must be answered
exactly once.
"""

import collections
import os
import re
import socket
import threading
import time

import pytest

from harness import (HOLD, RESET, TLS_CLOSE, Raw, Reply, Tinyproxy, assert_relayed,
                     body_of, established_connections)


def _lines(n, prefix=b"line"):
    return [b"%s %05d" % (prefix, i) for i in range(n)]


def _input(lines):
    return b"".join(line + b"\n" for line in lines)


class Answers:
    """A handler that answers the requests `answer(request, n)` allows, n
    being the request's number on its connection (1 for the first), meets
    the others with `refusal`, and counts what was answered."""

    def __init__(self, srv, answer, refusal, reply=lambda req: Reply(200)):
        self.srv, self.answer, self.refusal, self.reply = srv, answer, refusal, reply
        self.bodies = collections.Counter()
        self.lock = threading.Lock()
        srv.handler = self

    def __call__(self, req):
        n = sum(q.connection == req.connection for q in self.srv.snapshot())
        if not self.answer(req, n):
            return self.refusal
        reply = self.reply(req)
        if reply.status < 300:
            with self.lock:
                self.bodies[req.body] += 1
        return reply


def _feed(pipehook, args, lines, gap, env=None):
    """Run pipehook with the lines written `gap` seconds apart."""
    proc, writer = pipehook.start(*args, env=env, keep_stdin_open=True)
    for line in lines:
        os.write(writer, line + b"\n")
        time.sleep(gap)
    os.close(writer)
    return pipehook.finish(proc, timeout=60)


# -- a kept-alive connection dies under a request ------------------------------------------

# The server answers the first request of each connection and drops the
# connection when a second one arrives on it, without a word: a reset, or a
# plain close. Lines come at once (many connections, each reused at once),
# 0.1 s apart, or a second apart (as a log follower sends them: every line
# after the first goes out on the connection that the line before kept).
@pytest.mark.parametrize("then", [RESET, Raw(b"", "close")], ids=["reset", "close"])
@pytest.mark.parametrize("gap, count", [(0, 200), (0.1, 20), (1.0, 4)], ids=["0s", "0.1s", "1s"])
def test_line_on_dying_kept_connection_is_sent_again(pipehook, make_server, then, gap, count):
    srv = make_server()
    answers = Answers(srv, lambda req, n: n == 1, then)
    lines = _lines(count)
    r = _feed(pipehook, ["-1", "-u", srv.url()], lines, gap)
    assert_relayed(r, _input(lines))
    srv.settle()
    assert answers.bodies == collections.Counter(body_of(line) for line in lines)
    received = collections.Counter(q.body for q in srv.snapshot())
    assert max(received.values()) == 2, "no request met a dying connection"
    assert max(received.values()) <= 2


@pytest.mark.parametrize("then", [RESET, Raw(b"", "close")], ids=["reset", "close"])
def test_redirect_hop_on_dying_kept_connection_is_sent_again(pipehook, make_server, then):
    # The redirect's request goes out on the connection that the first one
    # kept alive, which the server drops: the hop is sent once more.
    srv = make_server()
    answers = Answers(srv, lambda req, n: n == 1, then,
                      lambda req: Reply(307, (("Location", "/next"),))
                      if req.target == "/hook" else Reply(200))
    r = pipehook("-u", srv.url(), input=b"r\n")
    assert_relayed(r, b"r\n")
    srv.settle()
    body = b'{"content":"r\\n"}'
    assert [(q.connection, q.target, q.body) for q in srv.snapshot()] == [
        (0, "/hook", body), (0, "/next", body), (1, "/next", body)]
    assert answers.bodies == {body: 1}


# What the server does to the request under test, on the request's fresh
# connection or on a connection that an earlier request kept alive; and how
# many times the request reaches the server. Half a status line is a byte of
# a reply, and so is a TLS record of it; a TLS close_notify is not.
FAULTS = [
    # connection, server's answer, scheme, times received
    ("fresh", Raw(b"", "close"), "http", 1),
    ("fresh", RESET, "http", 1),
    ("fresh", Raw(b"HTTP/1.1 20", "close"), "http", 1),
    ("fresh", Raw(b"HTTP/1.1 20", "close"), "https", 1),
    ("kept", Raw(b"", "close"), "http", 2),
    ("kept", Raw(b"", TLS_CLOSE), "https", 2),
    ("kept", Raw(b"HTTP/1.1 20", "close"), "http", 1),
    ("kept", Raw(b"HTTP/1.1 20", TLS_CLOSE), "https", 1),
    ("kept", Raw(b"HT", "reset"), "http", 1),
]


@pytest.mark.parametrize("connection, fault, scheme, times", FAULTS)
def test_request_sent_again_only_without_reply(pipehook, make_server, pki, connection, fault,
                                               scheme, times):
    srv = make_server(tls=pki.good if scheme == "https" else None)
    env = {"SSL_CERT_FILE": pki.ca}
    if connection == "fresh":
        lines = [b"x"]
        Answers(srv, lambda req, n: False, fault)
        r = pipehook("-1", "-u", srv.url(), input=b"x\n", env=env)
    else:
        # "warm" is answered and keeps the connection; once the reply is in,
        # "x" goes out on it.
        lines = [b"warm", b"x"]
        Answers(srv, lambda req, n: n == 1, fault)
        proc, writer = pipehook.start("-1", "-u", srv.url(), env=env, keep_stdin_open=True)
        os.write(writer, b"warm\n")
        srv.wait_requests(1)
        time.sleep(0.5)
        os.write(writer, b"x\n")
        os.close(writer)
        r = pipehook.finish(proc)
    assert_relayed(r, _input(lines))
    srv.settle()
    got = srv.snapshot()
    assert [q.body for q in got].count(body_of(b"x")) == times
    if connection == "kept":
        assert [q.connection for q in got[:2]] == [0, 0], "the connection was not kept"


# -- real servers that close kept-alive connections ------------------------------------------


def test_lines_through_tinyproxy(pipehook, make_server, tmp_path):
    # The webhook closes its connection after each reply, as many small
    # servers do, and tinyproxy then closes the client's connection too, but
    # without saying so: requests already on their way there die. The host
    # 127.1 is a name, not a loopback address, so the proxy is used; it
    # resolves to 127.0.0.1.
    proxy = Tinyproxy(tmp_path)
    try:
        srv = make_server()
        answers = Answers(srv, lambda req, n: True, None, lambda req: Reply(200, close=True))
        lines = _lines(500)
        r = pipehook("-1", "-u", srv.url(host="127.1"), input=_input(lines),
                     env={"HTTP_PROXY": proxy.url}, timeout=60)
        assert_relayed(r, _input(lines))
        srv.settle()
        assert answers.bodies == collections.Counter(body_of(line) for line in lines)
    finally:
        proxy.stop()


# -- idle connections --------------------------------------------------------------------------

IDLE_SECONDS = 3  # the 90 s idle limit, shortened for the test


def _wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_idle_connections_after_a_burst(pipehook, make_server, pki, scheme):
    # Replies take a while, so a burst of 50 lines runs on many connections
    # at once (opened a few at a time, as earlier ones are answered); the
    # program keeps running (its input stays open) while the connections it
    # holds open to the server are counted.
    srv = make_server(tls=pki.good if scheme == "https" else None,
                      handler=lambda req: Reply(200, delay=0.3))
    proc, writer = pipehook.start("-1", "-u", srv.url(), keep_stdin_open=True,
                                  env={"SSL_CERT_FILE": pki.ca,
                                       "PIPEHOOK_IDLE_SECONDS": str(IDLE_SECONDS)})
    try:
        os.write(writer, _input(_lines(50)))
        assert len(srv.wait_requests(50)) == 50
        assert srv.connections >= 12, "the burst did not run on many connections"
        time.sleep(1.0)
        assert 1 <= established_connections(proc.pid, srv.port) <= 2
        assert _wait_for(lambda: established_connections(proc.pid, srv.port) == 0,
                         IDLE_SECONDS + 1.0), "idle connections outlived the idle limit"
        # A later line still goes out, on a new connection.
        os.write(writer, b"later\n")
        assert _wait_for(lambda: len(srv.snapshot()) == 51, 10)
    finally:
        os.close(writer)
    r = pipehook.finish(proc)
    assert r.returncode == 0
    assert srv.snapshot()[-1].body == body_of(b"later")


def test_connections_are_reused_during_a_burst(pipehook, make_server):
    srv = make_server(handler=lambda req: Reply(200, delay=0.01))
    lines = _lines(1000)
    r = pipehook("-1", "-u", srv.url(), input=_input(lines), timeout=60)
    assert_relayed(r, _input(lines))
    srv.settle()
    assert len(srv.snapshot()) == 1000
    assert srv.connections <= 100, f"{srv.connections} connections for 1000 posts"


# -- the stall bound ----------------------------------------------------------------------------

TRICKLE_PACE = 0.05  # 20 bytes a second


def _trickled_reply(seconds):
    """A whole reply that takes `seconds` to send at TRICKLE_PACE."""
    head, tail = b"HTTP/1.1 204 No Content\r\nX-Pad: ", b"\r\n\r\n"
    return head + b"." * (int(seconds / TRICKLE_PACE) - len(head) - len(tail)) + tail


def _slow_reader(stop, body_seen):
    """A server that takes in a request's bytes 1.5 s apart, then answers 204.
    Its receive buffer is kept small, so the client's bytes wait on it; each
    read empties the buffer, so the kernel opens the window again at once
    and more bytes cross each time."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        conn, _ = listener.accept()
        with conn:
            data = b""
            while not stop.is_set() and body_seen.wait(0) is False:
                if stop.wait(1.5):
                    return
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = re.search(rb"(?i)content-length: *(\d+)", head)
                if length and len(body) >= int(length.group(1)):
                    body_seen.set()
            conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
            stop.wait(5)

    threading.Thread(target=serve, daemon=True).start()
    return listener


@pytest.mark.parametrize("bound", [2, 3])
def test_silent_server_is_cut_off_at_the_stall_bound(pipehook, make_server, bound):
    srv = make_server(handler=lambda req: HOLD)
    proc, _ = pipehook.start("-u", srv.url(), input=b"x\n",
                             env={"PIPEHOOK_STALL_SECONDS": str(bound)})
    srv.wait_requests(1)
    asked = time.monotonic()
    r = pipehook.finish(proc)
    waited = time.monotonic() - asked
    assert_relayed(r, b"x\n")
    assert bound - 0.3 <= waited <= bound + 1.0
    assert len(srv.snapshot()) == 1


@pytest.mark.parametrize("bound", [2, 3])
def test_trickling_reply_is_progress(pipehook, make_server, bound):
    # The reply's head takes 2 x bound + 1 seconds to arrive, a byte at a
    # time; no complete line for longer than the bound at its start.
    seconds = 2 * bound + 1
    srv = make_server(handler=lambda req: Raw(_trickled_reply(seconds), "hold", TRICKLE_PACE))
    proc, _ = pipehook.start("-u", srv.url(), input=b"x\n",
                             env={"PIPEHOOK_STALL_SECONDS": str(bound)})
    srv.wait_requests(1)
    asked = time.monotonic()
    r = pipehook.finish(proc)
    assert_relayed(r, b"x\n")
    assert time.monotonic() - asked >= seconds - 0.5, "the post was cut off while bytes came"
    assert len(srv.snapshot()) == 1


def test_request_body_going_out_slowly_is_progress(pipehook):
    # 30 KiB of body, taken in by the server some KiB every 1.5 s: the post
    # lasts far longer than the 2 s bound, and bytes move all along.
    stop, body_seen = threading.Event(), threading.Event()
    listener = _slow_reader(stop, body_seen)
    try:
        data = b"y" * 1023 + b"\n"
        data *= 30
        port = listener.getsockname()[1]
        r = pipehook("-u", f"http://127.0.0.1:{port}/", input=data,
                     env={"PIPEHOOK_STALL_SECONDS": "2"}, timeout=60)
        assert_relayed(r, data)
        assert body_seen.is_set(), "the post was cut off while its body went out"
    finally:
        stop.set()
        listener.close()
