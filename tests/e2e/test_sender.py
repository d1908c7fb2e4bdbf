"""Webhook posts: message body, request shape, unusable URLs, replies, failures."""

import gzip
import re
import threading
import time

import pytest

from harness import HOLD, RESET, Raw, Reply, assert_relayed, basic_auth, body_of


# -- the message body -------------------------------------------------------------

BODY_CASES = [
    # id, input, escaped content of the one whole-input message
    ("empty", b"", b""),
    ("one-line", b"hello\n", b"hello\\n"),
    ("two-lines-no-final-lf", b"a\nb", b"a\\nb\\n"),
    ("colours", b"\x1b[31mred\x1b[0m plain\n", b"red plain\\n"),
    ("colour-params", b"\x1b[1;32mbold green\x1b[m\n", b"bold green\\n"),
    ("title-bel", b"\x1b]0;title\x07done\n", b"done\\n"),
    ("title-with-blank", b"\x1b]0;my title\x07x\n", b"y title\\u0007x\\n"),
    ("letters-then-bel", b"\x1b[1mdone\x07 rest\n", b" rest\\n"),
    ("five-digit-param", b"\x1b[12345m\n", b"m\\n"),
    ("no-final-char-q", b"\x1b[5Q\n", b"Q\\n"),
    ("charset", b"\x1b(Bx\n", b"x\\n"),
    ("cursor-private", b"\x1b[?25lx\x1b[?25h\n", b"x\\n"),
    ("erase", b"\x1b[K\x1b[2Jok\n", b"ok\\n"),
    ("lone-esc", b"\x1bb\n", b"\\u001bb\\n"),
    ("esc-before-sequence", b"\x1b\x1b[0m\n", b"\\u001b\\n"),
    ("csi-utf8", b"\xc2\x9b31mred\n", b"red\\n"),
    ("csi-lone-byte", b"\x9b31m\n", b"\\ufffd31m\\n"),
    ("sequence-stops-at-line-end", b"\x1b[31\nm\n", b"\\nm\\n"),
    ("html-chars", b"<a href='/x'>&amp;</a>\n",
     b"\\u003ca href='/x'\\u003e\\u0026amp;\\u003c/a\\u003e\\n"),
    ("quote-backslash-tab", b'say "hi" \\ bye\t!\n', b'say \\"hi\\" \\\\ bye\\t!\\n'),
    ("cr-in-line", b"a\rb\n", b"a\\rb\\n"),
    ("controls", b"\x08\x0c\x00\x01\x1f\x7f\n", b"\\u0008\\u000c\\u0000\\u0001\\u001f\x7f\\n"),
    ("non-ascii", b"caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\n",
     b"caf\xc3\xa9 \\u2028 \\u2029 \xf0\x9f\x98\x80 \xef\xbf\xbd\\n"),
    ("invalid-bytes", b"\xff\xfe|\xe2\x82|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xc3\n",
     b"\\ufffd\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|"
     b"\\ufffd\\ufffd\\ufffd\\ufffd|\\ufffd\\n"),
]


@pytest.mark.parametrize("data, content", [c[1:] for c in BODY_CASES],
                         ids=[c[0] for c in BODY_CASES])
def test_whole_input_body_bytes(pipehook, server, data, content):
    r = pipehook("-u", server.url(), input=data)
    echo = data if data.endswith(b"\n") or not data else data + b"\n"
    assert_relayed(r, echo)
    [req] = server.snapshot()
    assert req.body == body_of(content)


def test_line_by_line_bodies(pipehook, server):
    data = b"one\n\x1b[1mtwo\x1b[0m\n\nfo\"ur\r\n<5>"
    r = pipehook("-1", "-u", server.url(), input=data)
    assert_relayed(r, b"one\n\x1b[1mtwo\x1b[0m\n\nfo\"ur\n<5>\n")
    assert sorted(q.body for q in server.snapshot()) == sorted([
        b'{"content":"one"}', b'{"content":"two"}', b'{"content":""}',
        b'{"content":"fo\\"ur"}', b'{"content":"\\u003c5\\u003e"}',
    ])


def test_many_lines_one_post_each_echo_in_order(pipehook, server):
    lines = [b"line %d \x1b[3%dmc\x1b[0m" % (i, i % 8) for i in range(2000)]
    data = b"\n".join(lines) + b"\n"
    r = pipehook("-1", "-u", server.url(), input=data)
    assert_relayed(r, data)
    got = sorted(q.content for q in server.snapshot())
    assert got == sorted("line %d c" % i for i in range(2000))


def test_empty_input_line_by_line_posts_nothing(pipehook, server):
    r = pipehook("-1", "-u", server.url(), input=b"")
    assert_relayed(r, b"")
    server.settle()
    assert server.connections == 0


# -- the request -----------------------------------------------------------------

USER_AGENT = re.compile(r"pipehook/[0-9][0-9A-Za-z.+~-]*")


def test_request_shape(pipehook, server):
    r = pipehook("-u", server.url("/api/webhooks/1/t0k-EN_x?wait=true"), input=b"hi\n")
    assert_relayed(r, b"hi\n")
    [req] = server.snapshot()
    assert req.raw_head.startswith(b"POST /api/webhooks/1/t0k-EN_x?wait=true HTTP/1.1\r\n")
    assert req.header_names == sorted(
        ["host", "user-agent", "content-type", "content-length", "accept-encoding"])
    assert req.header("Host") == f"127.0.0.1:{server.port}"
    assert req.header("Content-Type") == "application/json"
    assert req.header("Accept-Encoding") == "gzip"
    assert USER_AGENT.fullmatch(req.header("User-Agent"))
    assert req.header("Content-Length") == str(len(req.body))
    assert req.body == b'{"content":"hi\\n"}'
    assert not req.chunked and not req.expect


def test_large_body_has_length_and_no_expect(pipehook, server):
    data = b"".join(b"%07d " % i + b"x" * 1015 + b"\n" for i in range(2048))  # 2 MiB
    r = pipehook("-u", server.url(), input=data)
    assert_relayed(r, data)
    [req] = server.snapshot()
    assert not req.chunked and not req.expect
    assert not req.has_header("Transfer-Encoding")
    assert req.header("Content-Length") == str(len(req.body))
    assert req.body == body_of(data.replace(b"\n", b"\\n"))


@pytest.mark.parametrize("suffix, target", [
    ("/hook", "/hook"),
    ("/hook?a=1#frag", "/hook?a=1"),
    ("/hook#frag", "/hook"),
    ("", "/"),
    ("?q=1", "/?q=1"),
    ("/a%20b/c%2Fd", "/a%20b/c%2Fd"),
    ("/hook?x=%zz", "/hook?x=%zz"),
])
def test_request_target(pipehook, server, suffix, target):
    r = pipehook("-u", f"http://127.0.0.1:{server.port}{suffix}", input=b"t\n")
    assert_relayed(r, b"t\n")
    assert [q.target for q in server.snapshot()] == [target]


@pytest.mark.parametrize("url", [
    "HTTP://127.0.0.1:{port}/hook",
    "Http://127.0.0.1:{port}/hook",
    "http://localhost:{port}/hook",
])
def test_url_variants_that_post(pipehook, server, url):
    r = pipehook("-u", url.format(port=server.port), input=b"v\n")
    assert_relayed(r, b"v\n")
    assert [(q.target, q.body) for q in server.snapshot()] == [("/hook", b'{"content":"v\\n"}')]


@pytest.mark.parametrize("userinfo, authorization", [
    ("user:secret@", basic_auth("user", "secret")),
    ("alice@", basic_auth("alice", "")),
    ("us%40er:p%3Ass@", basic_auth("us@er", "p:ss")),
])
def test_basic_auth_from_userinfo(pipehook, server, userinfo, authorization):
    r = pipehook("-u", server.url(userinfo=userinfo), input=b"a\n")
    assert_relayed(r, b"a\n")
    [req] = server.snapshot()
    assert req.header_values("Authorization") == [authorization]


def test_no_authorization_without_userinfo(pipehook, server):
    r = pipehook("-u", server.url(), input=b"a\n")
    assert_relayed(r, b"a\n")
    assert not server.snapshot()[0].has_header("Authorization")


# -- URLs that post nothing ----------------------------------------------------------

BAD_URLS = [
    ("empty", ""),
    ("ftp", "ftp://127.0.0.1:{port}/hook"),
    ("dict", "dict://127.0.0.1:{port}/hook"),
    ("gopher", "gopher://127.0.0.1:{port}/hook"),
    ("ws", "ws://127.0.0.1:{port}/hook"),
    ("no-scheme", "127.0.0.1:{port}/hook"),
    ("scheme-relative", "//127.0.0.1:{port}/hook"),
    ("trailing-cr", "http://127.0.0.1:{port}/hook\r"),
    ("trailing-lf", "http://127.0.0.1:{port}/hook\n"),
    ("tab-in-path", "http://127.0.0.1:{port}/ho\tok"),
    ("del-in-path", "http://127.0.0.1:{port}/ho\x7fok"),
    ("bad-percent-path", "http://127.0.0.1:{port}/ho%zzok"),
    ("short-percent-path", "http://127.0.0.1:{port}/hook%4"),
    ("bad-percent-host", "http://127.0.0.1%zz:{port}/hook"),
    ("port-not-number", "http://127.0.0.1:{port}x/hook"),
    ("leading-colon", ":http://127.0.0.1:{port}/hook"),
    ("no-host", "http:///hook"),
    ("no-host-with-port", "http://:{port}/hook"),
    ("https-no-host", "https:///hook"),
]


@pytest.mark.parametrize("url", [c[1] for c in BAD_URLS], ids=[c[0] for c in BAD_URLS])
@pytest.mark.parametrize("mode", [[], ["-1"]])
def test_unusable_url_posts_nothing(pipehook, server, url, mode):
    r = pipehook(*mode, "-u", url.format(port=server.port), input=b"a\nb\n")
    assert_relayed(r, b"a\nb\n")
    server.settle()
    assert server.connections == 0


def test_file_url_touches_no_file(pipehook, tmp_path):
    existing = tmp_path / "existing.json"
    existing.write_bytes(b"keep")
    missing = tmp_path / "missing.json"
    for url in (existing.as_uri(), missing.as_uri()):
        r = pipehook("-u", url, input=b"a\n")
        assert_relayed(r, b"a\n")
    assert existing.read_bytes() == b"keep"
    assert not missing.exists()


# -- replies and broken servers: one attempt, nothing printed, exit 0 ----------------


@pytest.mark.parametrize("reply", [
    Reply(200, body=b'{"id":"1"}'),
    Reply(204),
    Reply(400, body=b'{"message":"bad"}'),
    Reply(404),
    Reply(429, (("Retry-After", "1"),), b'{"retry_after":0.5}'),
    Reply(500, body=b"oops"),
    Reply(503, (("Retry-After", "0"),)),
    Reply(200, (("Content-Encoding", "gzip"),), gzip.compress(b'{"id":"2"}')),
    Reply(200, (("Content-Encoding", "gzip"),), b"not gzip at all"),
], ids=lambda r: f"{r.status}-{len(r.headers)}h-{len(r.body)}b")
@pytest.mark.parametrize("mode", ["whole", "lines"])
def test_reply_makes_no_difference(pipehook, make_server, reply, mode):
    srv = make_server(handler=lambda req: reply)
    args = ["-u", srv.url()] + (["-1"] if mode == "lines" else [])
    r = pipehook(*args, input=b"a\nb\nc\n")
    assert_relayed(r, b"a\nb\nc\n")
    srv.settle()
    got = sorted(q.content for q in srv.snapshot())
    assert got == (["a\nb\nc\n"] if mode == "whole" else ["a", "b", "c"])


@pytest.mark.parametrize("behaviour", [
    dict(on_accept="close"),
    dict(on_accept="reset"),
    dict(on_accept="head-reset"),
    dict(handler=lambda req: RESET),
    dict(handler=lambda req: Raw(b"HTTP/1.1 200 OK\r\nContent-Le", "reset")),
    dict(handler=lambda req: Raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")),
    dict(handler=lambda req: Raw(b"HTTP/1.1 200 OK\r\n\r\nuntil close")),
    dict(handler=lambda req: Raw(b"garbage\r\n\r\n")),
    dict(handler=lambda req: Raw(b"\x00\xff\x16\x03" * 64)),
    dict(handler=lambda req: Reply(200, close=True)),
], ids=["close-at-accept", "reset-at-accept", "reset-mid-request", "reset-after-request",
        "reset-mid-reply", "short-body", "close-delimited", "garbage", "binary-junk",
        "connection-close"])
@pytest.mark.parametrize("big", [False, True], ids=["small", "2MiB"])
def test_broken_server_gets_one_attempt(pipehook, make_server, behaviour, big):
    srv = make_server(**behaviour)
    data = (b"y" * 1023 + b"\n") * 2048 if big else b"a\nb\n"
    r = pipehook("-u", srv.url(), input=data)
    assert_relayed(r, data)
    srv.settle()
    assert srv.connections == 1
    assert len(srv.snapshot()) <= 1


# -- posts run concurrently, and the process waits for them ----------------------------


def test_line_posts_are_in_flight_together(pipehook, make_server):
    n = 6
    seen = []

    def handler(req):
        # Hold each reply until all n posts have arrived (bounded), then
        # record how many had: concurrent posts all see n.
        seen.append(len(srv.wait_requests(n, timeout=4)))
        return Reply()

    srv = make_server(handler=handler)
    data = b"".join(b"l%d\n" % i for i in range(n))
    r = pipehook("-1", "-u", srv.url(), input=data)
    assert_relayed(r, data)
    assert seen == [n] * n


@pytest.mark.parametrize("mode", [[], ["-1"]])
def test_exit_waits_for_posts_in_flight(pipehook, make_server, mode):
    gate = threading.Event()

    def handler(req):
        gate.wait(20)
        return Reply()

    srv = make_server(handler=handler)
    proc, _ = pipehook.start(*mode, "-u", srv.url(), input=b"a\nb\n")
    srv.wait_requests(1 if not mode else 2)
    time.sleep(0.5)  # room for a premature exit to show; nothing is timed
    still_running = proc.poll() is None
    gate.set()
    r = pipehook.finish(proc)
    assert still_running
    assert_relayed(r, b"a\nb\n")


# -- a server that stops making progress ----------------------------------------------

STALL_ENV = {"PIPEHOOK_STALL_SECONDS": "2"}

STALLS = {
    "no-reply": dict(handler=lambda req: HOLD),
    "partial-headers": dict(handler=lambda req: Raw(b"HTTP/1.1 200 OK\r\n", "hold")),
    "partial-body": dict(handler=lambda req: Raw(
        b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", "hold")),
    "never-read": dict(on_accept="hold"),
    "never-accepted": dict(on_accept="never"),
}


def test_stalled_posts_end(pipehook, make_server, pki):
    """Every kind of stall against a server of its own, all run side by side.

    Each run waits out the stall bound, so running them together keeps the
    suite fast. The harness timeout is far above the bound: a run that
    reaches it has hung.
    """
    small = b"a\nb\n"
    # The server never reads, so the upload itself stops moving once the
    # socket buffers (a few MiB on loopback) are full.
    large = (b"z" * 1023 + b"\n") * 16384
    cases = {}
    for name, behaviour in STALLS.items():
        for mode in ("whole", "lines"):
            cases[name, mode] = (make_server(**behaviour), mode, small)
    cases["never-read-16MiB", "whole"] = (make_server(on_accept="hold"), "whole", large)
    cases["tls-handshake", "whole"] = (make_server(tls=pki.good, on_accept="hold"), "whole", small)

    procs = {}
    for key, (srv, mode, data) in cases.items():
        args = ["-u", srv.url()] + (["-1"] if mode == "lines" else [])
        procs[key] = pipehook.start(*args, input=data,
                                    env={**STALL_ENV, "SSL_CERT_FILE": pki.ca})[0]
    wrong = {}
    for key, proc in procs.items():
        try:
            r = pipehook.finish(proc)
        except pytest.fail.Exception:
            wrong[key] = "hung"
            continue
        data = cases[key][2]
        if (r.returncode, r.stdout, r.stderr) != (0, data, b""):
            wrong[key] = (r.returncode, r.stdout[:40], r.stderr[:200])
    assert wrong == {}
