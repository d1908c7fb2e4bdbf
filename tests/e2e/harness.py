"""Harness for the end-to-end tests: running the binary, webhook servers, TLS.

Every test drives the real pipehook binary ($PIPEHOOK_BIN) as a child process
with a real pipe (or whatever file type the test wants) on standard input, and
points it at webhook servers that the test starts itself on 127.0.0.1.

The webhook server works at socket level rather than through http.server so
that it sees exactly what went over the wire: the header lines in the order
and spelling they arrived in, the raw body as delimited by Content-Length,
and whether the client sent chunked coding or an Expect header.
"""

import base64
import collections
import ctypes
import http.server
import json
import os
import pathlib
import pty
import resource
import select
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
import warnings
from dataclasses import dataclass

import pytest

BIN = os.environ.get("PIPEHOOK_BIN",
                     str(pathlib.Path(__file__).resolve().parents[2] / "build" / "pipehook"))

# The harness' own bound on any single run; reaching it means the program hung.
# Slow builds (sanitizers) may raise it.
RUN_TIMEOUT = float(os.environ.get("PIPEHOOK_E2E_TIMEOUT", "30"))
# Bound for waiting on something a server should observe.
WAIT_TIMEOUT = 20.0

NOTICE = b"Discord Webhook URL not set!\n"

# A host name that fails to resolve without any query leaving the machine:
# its first label is longer than DNS allows, so the resolver gives up before
# asking a server, and .invalid never resolves anywhere anyway.
UNRESOLVABLE = "x" * 64 + ".invalid"

USAGE_BODY = (
    b"  -1\tSend message line-by-line\n"
    b"  -u string\n"
    b"    \tDiscord Webhook URL\n"
    b"  -v\tVerbose mode\n"
)


def usage(prog):
    if isinstance(prog, str):
        prog = prog.encode()
    return b"Usage of " + prog + b":\n" + USAGE_BODY


def body_of(text):
    """The exact message body for an already-escaped JSON string literal body."""
    return b'{"content":"' + text + b'"}'


def numbered_lines(n, prefix=b"line"):
    """n distinct lines, so that the server can count each one."""
    return [b"%s %05d" % (prefix, i) for i in range(n)]


def as_input(lines):
    return b"".join(line + b"\n" for line in lines)


def each_once(lines):
    """The bodies of posting `lines` with -1, each once, as a Counter."""
    return collections.Counter(body_of(line) for line in lines)


def assert_relayed(result, echo):
    """Normal end: exit 0, exactly the echo on stdout, nothing on stderr.

    The exact comparison also proves that no failure text, and so no part of
    the webhook URL with its token, was printed anywhere.
    """
    assert result.returncode == 0, result
    assert result.stderr == b"", result
    assert result.stdout == echo, result


def read_exactly(stream, n, timeout=WAIT_TIMEOUT):
    """Read n bytes from a child's output pipe, or what came before timeout/EOF."""
    fd = stream.fileno()
    out = b""
    deadline = time.monotonic() + timeout
    while len(out) < n:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, n - len(out))
        if not chunk:
            break
        out += chunk
    return out


# Sanitizer builds need their options to reach the child; nothing else from the
# outer environment does, so proxy or webhook variables of whoever runs the
# suite cannot leak into a test.
_PASSTHROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")


def child_env(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for name in _PASSTHROUGH:
        if name in os.environ:
            env[name] = os.environ[name]
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


# --------------------------------------------------------------------------
# Running the binary
# --------------------------------------------------------------------------


@dataclass
class Result:
    args: list
    returncode: int
    stdout: bytes
    stderr: bytes

    @property
    def signal(self):
        return -self.returncode if self.returncode < 0 else None

    def __repr__(self):
        return (f"Result(args={self.args!r}, returncode={self.returncode}, "
                f"stdout={self.stdout[:300]!r}, stderr={self.stderr[:300]!r})")


def _writer(fd, data):
    """Feed data into a pipe or FIFO and close it; the reader may go away."""
    try:
        view = memoryview(data)
        while view:
            n = os.write(fd, view[:65536])
            view = view[n:]
    except OSError:
        pass
    finally:
        os.close(fd)


def stop_process(proc):
    """SIGTERM, and SIGKILL to its process group if that is not enough."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)


def _kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Runner:
    """Starts pipehook with a chosen kind of stdin/stdout/stderr."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self._live = []

    def _prepare_stdin(self, kind, data, cleanup):
        """Return (fd or None for closed, writer fd or None)."""
        if isinstance(kind, int):
            return kind, None  # a descriptor the test owns
        if kind in ("pipe", "nonblocking-pipe"):
            r, w = os.pipe()
            # O_NONBLOCK lives on the open file description, so the child
            # inherits it with the descriptor.
            os.set_blocking(r, kind == "pipe")
            cleanup.append(r)
            return r, w
        if kind == "fifo":
            path = self.tmp_path / "input.fifo"
            os.mkfifo(path)
            # Open the read end without blocking on a writer, then make it a
            # plain blocking descriptor, as a shell's "< fifo" would hand over.
            r = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            w = os.open(path, os.O_WRONLY)
            os.set_blocking(r, True)
            cleanup.append(r)
            return r, w
        if kind == "file":
            path = self.tmp_path / "input.txt"
            path.write_bytes(data)
            fd = os.open(path, os.O_RDONLY)
            cleanup.append(fd)
            return fd, None
        if kind == "devnull":
            fd = os.open(os.devnull, os.O_RDONLY)
            cleanup.append(fd)
            return fd, None
        if kind == "directory":
            fd = os.open(self.tmp_path, os.O_RDONLY | os.O_DIRECTORY)
            cleanup.append(fd)
            return fd, None
        if kind == "pty":
            master, slave = pty.openpty()
            cleanup.extend([master, slave])
            return slave, None
        if kind == "socket":
            a, b = socket.socketpair()
            b.sendall(data)
            fd = os.dup(a.fileno())
            a.close()
            b.close()
            cleanup.append(fd)
            return fd, None
        if kind == "closed":
            return None, None
        raise ValueError(kind)

    def _prepare_out(self, kind, cleanup):
        if isinstance(kind, int):
            return kind  # a descriptor the test owns
        if kind == "pipe":
            return subprocess.PIPE
        if kind == "devfull":
            fd = os.open("/dev/full", os.O_WRONLY)
            cleanup.append(fd)
            return fd
        if kind == "broken":
            r, w = os.pipe()
            os.close(r)
            cleanup.append(w)
            return w
        if kind == "broken-socket":
            a, b = socket.socketpair()
            b.close()
            fd = os.dup(a.fileno())
            a.close()
            cleanup.append(fd)
            return fd
        if kind == "closed":
            return None
        raise ValueError(kind)

    def start(self, *args, env=None, argv0=None, input=b"", stdin="pipe",
              stdout="pipe", stderr="pipe", ignore_sigpipe=False,
              keep_stdin_open=False, nofile=None):
        """Start the program; returns (Popen, writer fd or None).

        With keep_stdin_open the caller gets the write end of the input pipe
        and feeds it itself; otherwise a thread writes `input` and closes it.
        nofile sets the child's descriptor limit, soft and hard alike, as a
        `ulimit -n` before it would.
        """
        cleanup = []
        stdin_fd, writer_fd = self._prepare_stdin(stdin, input, cleanup)
        stdout_arg = self._prepare_out(stdout, cleanup)
        stderr_arg = self._prepare_out(stderr, cleanup)
        to_close = []
        if stdin_fd is None:
            to_close.append(0)
        if stdout == "closed":
            to_close.append(1)
        if stderr == "closed":
            to_close.append(2)

        def preexec():
            # Runs in the child after the descriptors are in place and after
            # subprocess has restored SIGPIPE to its default disposition.
            for fd in to_close:
                os.close(fd)
            if ignore_sigpipe:
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        argv = [argv0 if argv0 is not None else BIN] + list(args)
        try:
            proc = subprocess.Popen(
                argv,
                executable=BIN,
                stdin=stdin_fd if stdin_fd is not None else subprocess.DEVNULL,
                stdout=stdout_arg if stdout_arg is not None else subprocess.DEVNULL,
                stderr=stderr_arg if stderr_arg is not None else subprocess.DEVNULL,
                env=child_env(env),
                preexec_fn=preexec,
                # Its own process group, so a hung run is killed with all it started.
                process_group=0,
            )
        finally:
            for fd in cleanup:
                os.close(fd)
        proc.argv = argv
        self._live.append(proc)
        if writer_fd is not None and not keep_stdin_open:
            t = threading.Thread(target=_writer, args=(writer_fd, input), daemon=True)
            t.start()
            writer_fd = None
        return proc, writer_fd

    def finish(self, proc, timeout=RUN_TIMEOUT):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill(proc)
            try:
                proc.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            pytest.fail(f"pipehook {proc.argv[1:]!r} did not end within {timeout} s")
        return Result(proc.argv[1:], proc.returncode, out or b"", err or b"")

    def finish_measured(self, proc, timeout=RUN_TIMEOUT):
        """Like finish, and also the child's peak resident set size in KiB.

        The child is reaped with wait4 here, rather than by Popen, for the
        resource usage of that one process.
        """
        out = {}

        def drain(name, stream):
            out[name] = stream.read() if stream is not None else b""

        readers = [threading.Thread(target=drain, args=(name, stream), daemon=True)
                   for name, stream in (("stdout", proc.stdout), ("stderr", proc.stderr))]
        for t in readers:
            t.start()
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                _kill(proc)
                proc.wait(timeout=10)
                pytest.fail(f"pipehook {proc.argv[1:]!r} did not end within {timeout} s")
            time.sleep(0.02)
        proc.returncode = os.waitstatus_to_exitcode(status)
        for t in readers:
            t.join(timeout=WAIT_TIMEOUT)
        result = Result(proc.argv[1:], proc.returncode, out.get("stdout", b""),
                        out.get("stderr", b""))
        return result, usage.ru_maxrss

    def __call__(self, *args, timeout=RUN_TIMEOUT, **kw):
        proc, _ = self.start(*args, **kw)
        return self.finish(proc, timeout)

    def close(self):
        for proc in self._live:
            if proc.poll() is None:
                _kill(proc)
                proc.wait(timeout=10)
            for stream in (proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()



# --------------------------------------------------------------------------
# The recording webhook server
# --------------------------------------------------------------------------


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list  # [(name, value)] as received, in order
    body: bytes
    raw_head: bytes
    chunked: bool
    expect: bool
    connection: int  # index of the connection it came on

    def header_values(self, name):
        name = name.lower()
        return [v for k, v in self.headers if k.lower() == name]

    def header(self, name):
        values = self.header_values(name)
        return values[0] if len(values) == 1 else None

    def has_header(self, name):
        return bool(self.header_values(name))

    @property
    def header_names(self):
        return sorted(k.lower() for k, _ in self.headers)

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def content(self):
        """The "content" member of a body that must be exactly that one member."""
        obj = self.json()
        assert isinstance(obj, dict) and list(obj) == ["content"], self.body[:200]
        return obj["content"]


@dataclass
class Reply:
    status: int = 200
    headers: tuple = ()
    body: bytes = b""
    delay: float = 0.0
    close: bool = False  # close the connection after this reply


@dataclass
class Raw:
    """Send these bytes instead of a proper reply, then close, reset or hold;
    with `pace`, one byte every `pace` seconds."""
    data: bytes
    then: str = "close"
    pace: float = 0.0


HOLD = "hold"    # never answer; keep the connection open
TLS_CLOSE = "tls-close"  # as a Raw's `then`: send TLS close_notify, then close
RESET = "reset"  # abort the connection with a TCP reset instead of replying

REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect",
           400: "Bad Request", 404: "Not Found", 429: "Too Many Requests",
           500: "Internal Server Error", 503: "Service Unavailable"}


def settle(*servers, quiet=0.1, timeout=5.0):
    """Wait until no server has seen anything new for `quiet` seconds (bounded).

    Used after the program has ended, so that connections the kernel had
    already queued are accepted and recorded before a test asserts that
    there were none.
    """
    deadline = time.monotonic() + timeout
    last = None
    since = time.monotonic()
    while time.monotonic() < deadline:
        now = [srv.counts() for srv in servers]
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
        time.sleep(0.02)


def _reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


class _Closed(Exception):
    pass


class HookServer:
    """A threaded HTTP/1.1 server on 127.0.0.1 that records every request.

    handler(request) decides the answer: a Reply, a Raw, HOLD or RESET.
    on_accept decides what happens before any request is read:
      None        read requests as usual
      "close"     close at once without reading
      "reset"     reset at once without reading
      "hold"      keep the connection open and never read from it
      "head-reset" read the request head, then reset before reading the body
      "never"     never accept at all (connections wait in the backlog)
      Raw(...)    speak first: send those bytes before any TLS or request,
                  then close, reset or hold as the Raw says
    With client_ca (a CA file) a TLS server demands a client certificate
    issued by it, so the handshake of a client without one fails.
    With tls_version (an ssl.TLSVersion) a TLS server speaks that protocol
    version only. backlog is the listen queue's length; with accept_every the
    server takes in one connection every that many seconds, as a busy one does.
    """

    def __init__(self, tls=None, handler=None, on_accept=None, alpn=None, client_ca=None,
                 tls_version=None, backlog=1024, accept_every=0.0):
        self.handler = handler or (lambda req: Reply())
        self.on_accept = on_accept
        self.tls = tls
        self.requests = []
        self.connections = 0
        self.alpn_selected = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._conns = []
        self._threads = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.accept_every = accept_every
        self.port = self.sock.getsockname()[1]
        self._ctx = None
        if tls is not None:
            self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ctx.load_cert_chain(tls.cert, tls.key)
            # Offer only HTTP/1.1 unless a test asks otherwise, so a client
            # that offers h2 still speaks HTTP/1.1 with us.
            self._ctx.set_alpn_protocols(alpn or ["http/1.1"])
            if client_ca is not None:
                self._ctx.verify_mode = ssl.CERT_REQUIRED
                self._ctx.load_verify_locations(client_ca)
            if tls_version is not None:
                self._restrict_version(tls_version)
        if on_accept != "never":
            t = threading.Thread(target=self._accept_loop, daemon=True)
            t.start()
            self._threads.append(t)

    def _restrict_version(self, version):
        # The server itself must be able to speak every version, whatever the
        # platform's default security level allows, since the tests ask what
        # the client allows: its own level is lowered to 0. TLS 1.0 and 1.1
        # get RSA key exchange, which needs no signature: their ECDHE one
        # (MD5+SHA1) is refused by clients at level 1 and above even where
        # they still speak these versions.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # TLSVersion.TLSv1 and 1.1
            self._ctx.minimum_version = version
            self._ctx.maximum_version = version
        if version < ssl.TLSVersion.TLSv1_2:
            self._ctx.set_ciphers("AES128-SHA:AES256-SHA:@SECLEVEL=0")
        else:
            self._ctx.set_ciphers("DEFAULT:@SECLEVEL=0")

    # -- addresses ---------------------------------------------------------

    @property
    def scheme(self):
        return "https" if self.tls is not None else "http"

    def url(self, path="/hook", host="127.0.0.1", scheme=None, userinfo=""):
        return f"{scheme or self.scheme}://{userinfo}{host}:{self.port}{path}"

    # -- observations ------------------------------------------------------

    def snapshot(self):
        with self._cond:
            return list(self.requests)

    def wait_requests(self, n, timeout=WAIT_TIMEOUT):
        """Wait until at least n requests arrived; return all of them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self.requests)

    def counts(self):
        with self._cond:
            return self.connections, len(self.requests)

    def settle(self):
        settle(self)

    # -- serving -----------------------------------------------------------

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._cond:
                index = self.connections
                self.connections += 1
                self._conns.append(conn)
                self._cond.notify_all()
            t = threading.Thread(target=self._serve, args=(conn, index), daemon=True)
            t.start()
            self._threads.append(t)
            if self.accept_every and self._stop.wait(self.accept_every):
                return

    def _hold(self, sock):
        self._stop.wait(60)
        try:
            sock.close()
        except OSError:
            pass

    def _serve(self, conn, index):
        sock = conn
        conn.settimeout(30)
        try:
            if self.on_accept == "close":
                conn.close()
                return
            if self.on_accept == "reset":
                _reset(conn)
                return
            if self.on_accept == "hold":
                self._hold(conn)
                return
            if isinstance(self.on_accept, Raw):
                conn.sendall(self.on_accept.data)
                if self.on_accept.then == "reset":
                    _reset(conn)
                elif self.on_accept.then == "hold":
                    self._hold(conn)
                return
            if self._ctx is not None:
                try:
                    sock = self._ctx.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    _reset(conn)
                    return
                with self._cond:
                    self.alpn_selected.append(sock.selected_alpn_protocol())
                    self._conns.append(sock)
                if sock.selected_alpn_protocol() == "h2":
                    # This server speaks no HTTP/2; it only tells a test that
                    # the client offered it.
                    sock.close()
                    return
            self._serve_requests(sock, index)
        except (_Closed, OSError, ssl.SSLError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _serve_requests(self, sock, index):
        buf = bytearray()

        def fill():
            if self._stop.is_set():
                raise _Closed()
            chunk = sock.recv(65536)
            if not chunk:
                raise _Closed()
            buf.extend(chunk)

        def read_line():
            while True:
                i = buf.find(b"\r\n")
                if i >= 0:
                    line = bytes(buf[:i])
                    del buf[:i + 2]
                    return line
                fill()

        def read_exact(n):
            while len(buf) < n:
                fill()
            data = bytes(buf[:n])
            del buf[:n]
            return data

        while True:
            # Request head.
            while b"\r\n\r\n" not in buf:
                if len(buf) > 1 << 20:
                    raise _Closed()
                fill()
            end = buf.index(b"\r\n\r\n")
            raw_head = bytes(buf[:end + 4])
            del buf[:end + 4]
            lines = raw_head[:-4].split(b"\r\n")
            parts = lines[0].decode("latin-1").split(" ")
            method, target, version = (parts + ["", "", ""])[:3]
            headers = []
            for line in lines[1:]:
                name, _, value = line.decode("latin-1").partition(":")
                headers.append((name, value.strip()))
            lower = {k.lower(): v for k, v in headers}
            chunked = "chunked" in lower.get("transfer-encoding", "").lower()
            expect = "expect" in lower

            if self.on_accept == "head-reset":
                self._record(Request(method, target, version, headers, b"", raw_head,
                                     chunked, expect, index))
                _reset(sock)
                raise _Closed()

            if expect and lower["expect"].lower() == "100-continue":
                # Answer at once so a client that does wait is not slowed
                # down; the request is still flagged.
                sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")

            if chunked:
                body = bytearray()
                while True:
                    size = int(read_line().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while read_line():
                            pass
                        break
                    body.extend(read_exact(size))
                    read_line()
                body = bytes(body)
            else:
                body = read_exact(int(lower.get("content-length", "0") or "0"))

            req = Request(method, target, version, headers, body, raw_head,
                          chunked, expect, index)
            self._record(req)
            action = self.handler(req)

            if action == HOLD:
                self._hold(sock)
                raise _Closed()
            if action == RESET:
                _reset(sock)
                raise _Closed()
            if isinstance(action, Raw):
                self._send_raw(sock, action)
                if action.then == TLS_CLOSE and isinstance(sock, ssl.SSLSocket):
                    sock.unwrap()
                if action.then == "reset":
                    _reset(sock)
                elif action.then == "hold":
                    self._hold(sock)
                raise _Closed()

            reply = action
            if reply.delay:
                self._stop.wait(reply.delay)
            head = [f"HTTP/1.1 {reply.status} {REASONS.get(reply.status, 'Status')}"]
            names = {k.lower() for k, _ in reply.headers}
            head.extend(f"{k}: {v}" for k, v in reply.headers)
            if reply.status not in (204, 304) and "content-length" not in names:
                head.append(f"Content-Length: {len(reply.body)}")
            if reply.close:
                head.append("Connection: close")
            data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
            if reply.status not in (204, 304):
                data += reply.body
            sock.sendall(data)
            if reply.close:
                raise _Closed()

    def _send_raw(self, sock, raw):
        if not raw.pace:
            sock.sendall(raw.data)
            return
        for i in range(len(raw.data)):
            sock.sendall(raw.data[i:i + 1])
            if self._stop.wait(raw.pace):
                raise _Closed()

    def _record(self, req):
        with self._cond:
            self.requests.append(req)
            self._cond.notify_all()

    def close(self):
        self._stop.set()
        # shutdown wakes the thread blocked in accept at once.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        with self._cond:
            conns = list(self._conns)
        for c in conns:
            # shutdown wakes a thread blocked in recv on it; close alone won't.
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.close()
            except OSError:
                pass
        deadline = time.monotonic() + 10
        for t in self._threads:
            t.join(timeout=max(0.0, deadline - time.monotonic()))


class StdlibHook:
    """The webhook receiver written in a minute: the standard library's
    ThreadingHTTPServer with its default listen backlog (5), speaking
    HTTP/1.1 with keep-alive as the library does, answering 204. It counts
    the bodies it read, each before its answer."""

    def __init__(self):
        self.bodies = collections.Counter()
        lock = threading.Lock()
        bodies = self.bodies

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with lock:
                    bodies[body] += 1
                self.send_response(204)
                self.end_headers()

            def log_message(self, format, *args):
                pass

        self._lock = lock
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,),
                                        daemon=True)
        self._thread.start()

    def url(self, path="/hook"):
        return f"http://127.0.0.1:{self.port}{path}"

    def received(self):
        with self._lock:
            return collections.Counter(self.bodies)

    def counts(self):
        with self._lock:
            return sum(self.bodies.values())

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=WAIT_TIMEOUT)




# --------------------------------------------------------------------------
# Real servers: nginx as the webhook, tinyproxy as a proxy
# --------------------------------------------------------------------------

NGINX = "/usr/sbin/nginx"

# Every request is logged with the body that nginx read (escape=json keeps a
# log line one line). The mirror makes nginx read the body before it answers;
# the answer itself is always 204, through error_page, since the content
# handler finds no file it may serve (the worker may run as another user).
NGINX_CONFIG = """
daemon off;
worker_processes 1;
pid {d}/nginx.pid;
lock_file {d}/nginx.lock;
error_log {d}/error.log info;
events {{ worker_connections 1024; }}
http {{
    log_format hooks escape=json
        '$connection $connection_requests $server_protocol $request_method $status $uri '
        '"$request_body"';
    access_log {d}/access.log hooks;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    {directives}
    client_body_buffer_size 40m; # the largest body a test posts, whole in the log
    client_max_body_size 0;
    root {d}/empty;
    ssl_certificate {cert};
    ssl_certificate_key {key};

    server {{
        listen 127.0.0.1:{h2} ssl http2;
        include {d}/hook.conf;
    }}
    server {{
        listen 127.0.0.1:{tls} ssl;
        include {d}/hook.conf;
    }}
    server {{
        listen 127.0.0.1:{plain};
        include {d}/hook.conf;
    }}
}}
"""

NGINX_HOOK = """
location / {
    mirror /read-body;
    error_page 403 404 405 = @answer;
}
location = /read-body { internal; return 204; }
location @answer { return 204; }
"""

# nginx as a reverse proxy in front of a webhook on `port`, over kept-alive
# HTTP/1.1 connections. The http block gets the upstream through Nginx's
# directives (nginx_proxy_directives).
NGINX_PROXY_HOOK = """
location / {
    proxy_pass http://webhook;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
}
"""


def nginx_proxy_directives(port):
    return f"upstream webhook {{ server 127.0.0.1:{port}; keepalive 64; }}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Nginx:
    """A private nginx on three free ports of 127.0.0.1: "h2" (TLS, HTTP/2),
    "tls" (TLS, HTTP/1.1) and "plain"; `directives` go into its http block,
    `hook` into each server block (by default a webhook that answers 204)."""

    def __init__(self, d, pki, directives="", hook=NGINX_HOOK):
        if not os.access(NGINX, os.X_OK):
            pytest.fail(f"{NGINX} is missing (scripts/install-deps test installs it)")
        self.log = d / "access.log"
        (d / "empty").mkdir()
        (d / "hook.conf").write_text(hook)
        for _ in range(5):
            # The ports are free when picked; another process may take one
            # before nginx binds it, and then we try again with new ones.
            self.ports = {"h2": free_port(), "tls": free_port(), "plain": free_port()}
            log = d / "error.log"
            log.unlink(missing_ok=True)
            (d / "nginx.conf").write_text(NGINX_CONFIG.format(d=d, cert=pki.good.cert, key=pki.good.key,
                                                        directives=directives, **self.ports))
            self.proc = subprocess.Popen(
                [NGINX, "-p", str(d), "-c", str(d / "nginx.conf"), "-e", str(log)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                process_group=0)
            deadline = time.monotonic() + WAIT_TIMEOUT
            while self.proc.poll() is None and time.monotonic() < deadline:
                if all(accepts(p) for p in self.ports.values()):
                    return
                time.sleep(0.05)
            self.stop()
            errors = log.read_text(errors="replace") if log.exists() else ""
            if "Address already in use" not in errors:
                pytest.fail(f"nginx did not start:\n{errors}")
        pytest.fail("nginx found no free ports in five attempts")

    def url(self, server, path):
        scheme = "http" if server == "plain" else "https"
        return f"{scheme}://127.0.0.1:{self.ports[server]}{path}"

    def records(self, path, n):
        """The log records of requests for `path`, once there are n of them.

        nginx logs a request after answering it, so a record may follow the
        client's exit by a moment; wait (bounded) for n, then briefly for
        any surplus.
        """
        deadline = time.monotonic() + WAIT_TIMEOUT
        while True:
            found = self._read(path)
            if len(found) > n or time.monotonic() > deadline:
                return found
            if len(found) == n:
                time.sleep(0.2)
                return self._read(path)
            time.sleep(0.05)

    def _read(self, path):
        found = []
        # The last line may still be being written: only whole lines count.
        whole = self.log.read_bytes().decode("latin-1").split("\n")[:-1]
        for line in whole:
            head, _, body = line.partition(' "')
            conn, conn_requests, protocol, method, status, uri = head.split(" ")
            if uri == path:
                found.append(dict(conn=int(conn), conn_requests=int(conn_requests),
                                  protocol=protocol, method=method, status=status,
                                  body=json.loads('"' + body).encode("latin-1")))
        return found

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)


NODE = "/usr/bin/node"
H2_SCRIPT = pathlib.Path(__file__).with_name("h2_server.js")


class H2Server:
    """tests/e2e/h2_server.js under node: an HTTP/2 webhook over TLS that
    ends or refuses streams as `config` says (see the script), and reports
    every stream it saw with its outcome."""

    def __init__(self, cert, **config):
        if not os.access(NODE, os.X_OK):
            pytest.fail(f"{NODE} is missing (scripts/install-deps test installs it)")
        self.streams = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            [NODE, str(H2_SCRIPT), cert.cert, cert.key, json.dumps(config)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            process_group=0)
        self.port = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        with self._cond:
            self._cond.wait_for(lambda: self.port is not None or not self._reader.is_alive(),
                                WAIT_TIMEOUT)
        if self.port is None:
            self.proc.kill()
            errors = self.proc.stderr.read()[-2000:]
            self.close()
            pytest.fail(f"the HTTP/2 server did not start: {errors!r}")

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            with self._cond:
                if "port" in event:
                    self.port = event["port"]
                else:
                    if "body" in event:
                        event["body"] = base64.b64decode(event["body"])
                    self.streams.append(event)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def url(self, path="/hook"):
        return f"https://127.0.0.1:{self.port}{path}"

    def snapshot(self):
        with self._cond:
            return list(self.streams)

    def bodies(self, *outcomes):
        """How many times each body was read by a stream with one of `outcomes`."""
        return collections.Counter(e["body"] for e in self.snapshot()
                                   if e["outcome"] in outcomes and "body" in e)

    def counts(self):
        with self._cond:
            return len(self.streams)

    def settle(self):
        settle(self)

    def close(self):
        stop_process(self.proc)
        self._reader.join(timeout=WAIT_TIMEOUT)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


TINYPROXY = "/usr/bin/tinyproxy"


class Tinyproxy:
    """Debian's tinyproxy in the foreground on a free port of 127.0.0.1, with
    a config of its own; it keeps client connections alive as it does by
    default."""

    def __init__(self, d):
        if not os.access(TINYPROXY, os.X_OK):
            pytest.fail(f"{TINYPROXY} is missing (scripts/install-deps test installs it)")
        for _ in range(5):
            self.port = free_port()
            (d / "tinyproxy.conf").write_text(
                f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 200\n"
                f"Allow 127.0.0.1\nLogLevel Error\nLogFile \"{d}/tinyproxy.log\"\n"
                f"DisableViaHeader Yes\n")
            self.proc = subprocess.Popen(
                [TINYPROXY, "-d", "-c", str(d / "tinyproxy.conf")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                process_group=0)
            deadline = time.monotonic() + WAIT_TIMEOUT
            while self.proc.poll() is None and time.monotonic() < deadline:
                if accepts(self.port):
                    return
                time.sleep(0.05)
            self.stop()
        pytest.fail("tinyproxy did not start in five attempts")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        stop_process(self.proc)


def established_connections(pid, port):
    """How many TCP connections of process `pid` to 127.0.0.1:`port` are
    established, as `ss -tnp` would list them: the process's socket inodes
    matched against the kernel's table of IPv4 connections."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(f"{fd_dir}/{name}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            fields = row.split()
            remote, state, inode = fields[2], fields[3], fields[9]
            if state == "01" and int(remote.split(":")[1], 16) == port and inode in inodes:
                count += 1
    return count


# --------------------------------------------------------------------------
# A private CA and server certificates, made once per session
# --------------------------------------------------------------------------


@dataclass
class Cert:
    cert: str
    key: str


@dataclass
class PKI:
    dir: pathlib.Path
    ca: str             # PEM of the trusted private CA
    other_ca: str       # PEM of a CA that nothing trusts
    good: Cert          # SAN IP:127.0.0.1, DNS:localhost, signed by ca
    dns_only: Cert      # SAN DNS:localhost only, signed by ca
    cn_only: Cert       # CN=localhost and no SAN at all, signed by ca
    foreign: Cert       # right names, signed by other_ca
    self_signed: Cert   # right names, signed by itself


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


def _make_ca(d, name):
    _openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "3",
             "-subj", f"/CN=pipehook test {name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    return str(d / f"{name}.pem")


def _make_leaf(d, name, ca, subject, san):
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subject, cwd=d)
    ext = ["basicConstraints=CA:FALSE",
           "keyUsage=critical,digitalSignature,keyEncipherment",
           "extendedKeyUsage=serverAuth"]
    if san:
        ext.append(f"subjectAltName={san}")
    (d / f"{name}.ext").write_text("\n".join(ext) + "\n")
    if ca is None:
        _openssl("x509", "-req", "-in", f"{name}.csr", "-key", f"{name}.key",
                 "-out", f"{name}.pem", "-days", "3", "-extfile", f"{name}.ext", cwd=d)
    else:
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                 "-CAcreateserial", "-out", f"{name}.pem", "-days", "3",
                 "-extfile", f"{name}.ext", cwd=d)
    return Cert(str(d / f"{name}.pem"), str(d / f"{name}.key"))




def make_pki(d):
    ca = _make_ca(d, "ca")
    other_ca = _make_ca(d, "otherca")
    names = "IP:127.0.0.1,DNS:localhost"
    return PKI(
        dir=d,
        ca=ca,
        other_ca=other_ca,
        good=_make_leaf(d, "good", "ca", "/CN=pipehook test server", names),
        dns_only=_make_leaf(d, "dnsonly", "ca", "/CN=127.0.0.1", "DNS:localhost"),
        cn_only=_make_leaf(d, "cnonly", "ca", "/CN=localhost", None),
        foreign=_make_leaf(d, "foreign", "otherca", "/CN=pipehook test server", names),
        self_signed=_make_leaf(d, "selfsigned", None, "/CN=localhost", names),
    )


def basic_auth(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# --------------------------------------------------------------------------
# Watching a directory for any access to its files
# --------------------------------------------------------------------------


class FileWatch:
    """Records every open, read, write or creation in one directory (inotify).

    Tests point URLs at files in the directory and then require that nothing
    touched them; the watch proves itself on a file of its own first, so an
    empty record means something.
    """

    _IN_ACCESS, _IN_MODIFY, _IN_OPEN, _IN_CREATE = 0x1, 0x2, 0x20, 0x100

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            pytest.fail(f"inotify_init1: {os.strerror(ctypes.get_errno())}")
        mask = self._IN_ACCESS | self._IN_MODIFY | self._IN_OPEN | self._IN_CREATE
        if libc.inotify_add_watch(self.fd, os.fsencode(directory), mask) < 0:
            os.close(self.fd)
            pytest.fail(f"inotify_add_watch: {os.strerror(ctypes.get_errno())}")
        probe = pathlib.Path(directory) / ".watch-probe"
        probe.write_bytes(b"probe")
        probe.read_bytes()
        assert ".watch-probe" in {name for name, _ in self.events()}, "the watch sees nothing"

    def events(self):
        """[(file name, mask)] since the last call."""
        found = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return found
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                found.append((name, mask))
                offset += 16 + length

    def close(self):
        os.close(self.fd)
