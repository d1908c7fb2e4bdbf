"""Line relay: the input gate, line rules, length limit, echo and SIGPIPE."""

import fcntl
import os
import signal
import socket
import time

import pytest

from harness import assert_relayed, read_exactly


def _posted(server):
    return sorted(req.content for req in server.snapshot())


# -- input gate -------------------------------------------------------------------


@pytest.mark.parametrize("stdin", ["pipe", "fifo"])
def test_pipes_and_named_fifos_are_admitted(pipehook, server, stdin):
    r = pipehook("-u", server.url(), stdin=stdin, input=b"x\ny\n")
    assert_relayed(r, b"x\ny\n")
    assert _posted(server) == ["x\ny\n"]


@pytest.mark.parametrize("stdin", ["file", "devnull", "pty", "socket", "directory", "closed"])
@pytest.mark.parametrize("mode", [[], ["-1"]])
def test_input_that_is_no_pipe_is_refused(pipehook, server, stdin, mode):
    r = pipehook("-u", server.url(), *mode, stdin=stdin, input=b"x\ny\n")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"")
    server.settle()
    assert server.connections == 0


def test_refused_regular_file_is_not_read(pipehook, server, tmp_path):
    path = tmp_path / "in.txt"
    path.write_bytes(b"x\ny\n")
    fd = os.open(path, os.O_RDONLY)
    try:
        r = pipehook("-u", server.url(), stdin=fd)
        # The child shares this open file: any read would have moved it.
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
    finally:
        os.close(fd)
    assert r.returncode == 1, r


def test_refused_socket_is_not_read(pipehook, server):
    a, b = socket.socketpair()
    with a, b:
        b.sendall(b"x\ny\n")
        r = pipehook("-u", server.url(), stdin=a.fileno())
        assert r.returncode == 1, r
        a.setblocking(False)
        assert a.recv(100) == b"x\ny\n"


# -- line rules ---------------------------------------------------------------------

LINE_CASES = [
    # id, input, echo, text of the single whole-input post, texts of the line posts
    ("two-lines", b"a\nb\n", b"a\nb\n", "a\nb\n", ["a", "b"]),
    ("no-final-newline", b"a\nb", b"a\nb\n", "a\nb\n", ["a", "b"]),
    ("crlf", b"a\r\nb\r\n", b"a\nb\n", "a\nb\n", ["a", "b"]),
    ("two-cr-before-lf", b"a\r\r\n", b"a\r\n", "a\r\n", ["a\r"]),
    ("cr-inside-line", b"a\rb\n", b"a\rb\n", "a\rb\n", ["a\rb"]),
    ("cr-alone-after-last-lf", b"a\n\r", b"a\n\n", "a\n\n", ["", "a"]),
    ("cr-ends-last-line", b"a\r", b"a\n", "a\n", ["a"]),
    ("two-cr-end-last-line", b"a\r\r", b"a\r\n", "a\r\n", ["a\r"]),
    ("empty-input", b"", b"", "", []),
    ("lone-newline", b"\n", b"\n", "\n", [""]),
    ("lone-crlf", b"\r\n", b"\n", "\n", [""]),
    ("blank-lines", b"\n\nx\n\r\n", b"\n\nx\n\n", "\n\nx\n\n", ["", "", "", "x"]),
    ("zero-bytes", b"a\x00b\n\x00\n", b"a\x00b\n\x00\n", "a\x00b\n\x00\n", ["\x00", "a\x00b"]),
    ("invalid-utf8", b"\xff\xfeok\n\xc3(\n", b"\xff\xfeok\n\xc3(\n",
     "\ufffd\ufffdok\n\ufffd(\n", ["\ufffd(", "\ufffd\ufffdok"]),
    ("utf8", b"gr\xc3\xbc\xc3\x9fe\n", b"gr\xc3\xbc\xc3\x9fe\n", "gr\u00fc\u00dfe\n", ["gr\u00fc\u00dfe"]),
]


@pytest.mark.parametrize("data, echo, whole, lines",
                         [c[1:] for c in LINE_CASES], ids=[c[0] for c in LINE_CASES])
@pytest.mark.parametrize("mode", ["whole", "lines"])
def test_line_rules(pipehook, server, mode, data, echo, whole, lines):
    args = ["-u", server.url()] + (["-1"] if mode == "lines" else [])
    r = pipehook(*args, input=data)
    assert_relayed(r, echo)
    assert _posted(server) == ([whole] if mode == "whole" else lines)


# -- length limit -----------------------------------------------------------------


def _filler(n):
    # A repeating pattern, so a line relayed with bytes shifted or lost shows.
    unit = b"0123456789abcdefghijklmnopqrstuvwxyz"
    return (unit * (n // len(unit) + 1))[:n]


FIRST = b"first\n"

LENGTH_CASES = [
    # id, input, echo
    ("65535-lf", FIRST + _filler(65535) + b"\nlast\n", FIRST + _filler(65535) + b"\nlast\n"),
    ("65536-lf", FIRST + _filler(65536) + b"\nlast\n", FIRST),
    ("65534-crlf", FIRST + _filler(65534) + b"\r\nlast\n", FIRST + _filler(65534) + b"\nlast\n"),
    ("65535-crlf", FIRST + _filler(65535) + b"\r\nlast\n", FIRST),
    ("last-65535", FIRST + _filler(65535), FIRST + _filler(65535) + b"\n"),
    ("last-65536", FIRST + _filler(65536), FIRST),
    ("last-65534-cr", FIRST + _filler(65534) + b"\r", FIRST + _filler(65534) + b"\n"),
    ("last-65535-cr", FIRST + _filler(65535) + b"\r", FIRST),
    ("first-line-too-long", _filler(300000) + b"\nlast\n", b""),
    ("much-later-input", FIRST + _filler(70000) + b"\n" + b"later\n" * 20000, FIRST),
]


@pytest.mark.parametrize("data, echo", [c[1:] for c in LENGTH_CASES],
                         ids=[c[0] for c in LENGTH_CASES])
def test_line_length_limit_whole_input(pipehook, server, data, echo):
    r = pipehook("-u", server.url(), input=data)
    assert_relayed(r, echo)
    # Lines before an over-long one are still posted, as one message.
    assert _posted(server) == [echo.decode()]


@pytest.mark.parametrize("data, echo", [
    (FIRST + _filler(65535) + b"\nlast\n", FIRST + _filler(65535) + b"\nlast\n"),
    (FIRST + _filler(65536) + b"\nlast\n", FIRST),
])
def test_line_length_limit_line_by_line(pipehook, server, data, echo):
    r = pipehook("-1", "-u", server.url(), input=data)
    assert_relayed(r, echo)
    assert _posted(server) == sorted(echo.decode().splitlines())


def test_lines_around_reader_buffer_sizes(pipehook, server):
    sizes = [0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 16383, 16384, 32767, 32768,
             32769, 65534, 65535, 3, 65535]
    data = b"".join(_filler(n)[::-1] + b"\n" for n in sizes)
    r = pipehook("-u", server.url(), input=data)
    assert_relayed(r, data)
    assert _posted(server) == [data.decode()]


# Without a URL no line is wanted on its own, and the echo takes another path.
@pytest.mark.parametrize("data, echo", [c[1:3] for c in LINE_CASES + LENGTH_CASES],
                         ids=[c[0] for c in LINE_CASES + LENGTH_CASES])
@pytest.mark.parametrize("mode", [[], ["-1"]])
def test_no_url_only_echoes(pipehook, mode, data, echo):
    r = pipehook(*mode, input=data, env={"DISCORD_WEBHOOK_URL": ""})
    assert_relayed(r, echo)


# An echo can be a whole input pipe plus a carried-over line: an output pipe is
# grown to take that in one write, and one already larger is left as it is.
@pytest.mark.parametrize("size, after", [(1 << 16, 1 << 17), (1 << 20, 1 << 20)])
def test_output_pipe_is_grown_for_echoes_never_shrunk(pipehook, size, after):
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, size)
        result = pipehook(input=b"x\n", stdout=w, env={"DISCORD_WEBHOOK_URL": ""})
        assert result.returncode == 0, result
        assert os.read(r, 100) == b"x\n"
        assert fcntl.fcntl(r, fcntl.F_GETPIPE_SZ) == after
    finally:
        os.close(r)
        os.close(w)


# -- pacing: lines are relayed as they arrive ----------------------------------------


def test_each_line_is_echoed_and_posted_as_soon_as_it_arrives(pipehook, server):
    proc, w = pipehook.start("-1", "-u", server.url(), keep_stdin_open=True)
    try:
        os.write(w, b"one\n")
        assert read_exactly(proc.stdout, 4) == b"one\n"
        assert [q.content for q in server.wait_requests(1)] == ["one"]
        os.write(w, b"tw")
        os.write(w, b"o\r")
        os.write(w, b"\n")
        assert read_exactly(proc.stdout, 4) == b"two\n"
        os.write(w, b"three")
    finally:
        os.close(w)
    r = pipehook.finish(proc)
    assert_relayed(r, b"three\n")
    assert _posted(server) == ["one", "three", "two"]


def test_whole_input_posts_only_after_end_of_input(pipehook, server):
    proc, w = pipehook.start("-u", server.url(), keep_stdin_open=True)
    try:
        os.write(w, b"one\n")
        assert read_exactly(proc.stdout, 4) == b"one\n"
        os.write(w, b"two\n")
        assert read_exactly(proc.stdout, 4) == b"two\n"
        assert server.snapshot() == []
        os.write(w, b"thr")
    finally:
        os.close(w)
    r = pipehook.finish(proc)
    assert_relayed(r, b"thr\n")  # what was left to echo after the reads above
    assert _posted(server) == ["one\ntwo\nthr\n"]


def test_nonblocking_stdin_waits_for_data(pipehook, server):
    # A pipe handed over in non-blocking mode: an empty read is no end of input.
    proc, w = pipehook.start("-u", server.url(), stdin="nonblocking-pipe",
                             keep_stdin_open=True)
    try:
        os.write(w, b"one\n")
        assert read_exactly(proc.stdout, 4) == b"one\n"
        time.sleep(0.3)  # the reader finds the pipe empty meanwhile; nothing is timed
        os.write(w, b"two\n")
        assert read_exactly(proc.stdout, 4) == b"two\n"
    finally:
        os.close(w)
    r = pipehook.finish(proc)
    assert_relayed(r, b"")
    assert _posted(server) == ["one\ntwo\n"]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_terminating_signal_ends_at_once_without_posting(pipehook, server, sig):
    proc, w = pipehook.start("-u", server.url(), keep_stdin_open=True)
    try:
        os.write(w, b"pending\n")
        assert read_exactly(proc.stdout, 8) == b"pending\n"
        proc.send_signal(sig)
        r = pipehook.finish(proc)
    finally:
        os.close(w)
    assert r.signal == sig, r
    server.settle()
    assert server.connections == 0


def test_split_crlf_across_writes(pipehook, server):
    proc, w = pipehook.start("-u", server.url(), keep_stdin_open=True)
    try:
        for piece in [b"ab", b"c\r", b"\n", b"d\r", b"\r", b"\n", b"e\r"]:
            os.write(w, piece)
            time.sleep(0.05)  # let each piece be read on its own; no timing is asserted
    finally:
        os.close(w)
    r = pipehook.finish(proc)
    assert_relayed(r, b"abc\nd\r\ne\n")
    assert _posted(server) == ["abc\nd\r\ne\n"]


# -- echo failures ------------------------------------------------------------------


@pytest.mark.parametrize("ignore_sigpipe", [False, True])
@pytest.mark.parametrize("mode", [[], ["-1"]])
@pytest.mark.parametrize("stdout", ["broken", "broken-socket"])
def test_echo_to_broken_pipe_dies_of_sigpipe_and_posts_nothing(pipehook, server, mode,
                                                               ignore_sigpipe, stdout):
    r = pipehook("-u", server.url(), *mode, input=b"a\nb\n", stdout=stdout,
                 ignore_sigpipe=ignore_sigpipe)
    assert r.signal == signal.SIGPIPE, r
    assert r.stderr == b""
    server.settle()
    assert server.connections == 0


@pytest.mark.parametrize("ignore_sigpipe", [False, True])
def test_reader_going_away_midstream_kills_on_next_echo(pipehook, server, ignore_sigpipe):
    proc, w = pipehook.start("-1", "-u", server.url(), keep_stdin_open=True,
                             ignore_sigpipe=ignore_sigpipe)
    try:
        os.write(w, b"first\n")
        assert read_exactly(proc.stdout, 6) == b"first\n"
        assert [q.content for q in server.wait_requests(1)] == ["first"]
        proc.stdout.close()
        os.write(w, b"second\n")
    finally:
        os.close(w)
    r = pipehook.finish(proc)
    assert r.signal == signal.SIGPIPE, r
    server.settle()
    assert [q.content for q in server.snapshot()] == ["first"]


@pytest.mark.parametrize("mode, posts", [([], ["a\nb\n"]), (["-1"], ["a", "b"])])
def test_echo_to_full_device_is_ignored(pipehook, server, mode, posts):
    r = pipehook("-u", server.url(), *mode, input=b"a\nb\n", stdout="devfull")
    assert (r.returncode, r.stderr) == (0, b"")
    assert _posted(server) == posts


def test_echo_to_closed_stdout_is_ignored(pipehook, server):
    r = pipehook("-u", server.url(), input=b"a\nb\n", stdout="closed")
    assert (r.returncode, r.stderr) == (0, b"")
    assert _posted(server) == ["a\nb\n"]
