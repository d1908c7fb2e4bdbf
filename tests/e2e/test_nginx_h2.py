"""A real nginx as the webhook: HTTP/2 over TLS, HTTP/1.1 otherwise, and
how many connections the posts take.

nginx writes one access-log line per request with its connection's serial
number, the protocol and the request body exactly as it arrived, so the
tests see what a production server would: which protocol was spoken, how
the requests were spread over connections, and every body byte for byte.
"""

import json
import os
import signal
import socket
import subprocess
import time

import pytest

from harness import WAIT_TIMEOUT, assert_relayed, body_of

NGINX = "/usr/sbin/nginx"

# Every request is logged with the body that nginx read (escape=json keeps a
# log line one line). The mirror makes nginx read the body before it answers;
# the answer itself is always 204, through error_page, since the content
# handler finds no file it may serve (the worker may run as another user).
CONFIG = """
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
    client_body_buffer_size 8m;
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

HOOK = """
location / {
    mirror /read-body;
    error_page 403 404 405 = @answer;
}
location = /read-body { internal; return 204; }
location @answer { return 204; }
"""


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Nginx:
    def __init__(self, d, pki):
        self.log = d / "access.log"
        (d / "empty").mkdir()
        (d / "hook.conf").write_text(HOOK)
        for _ in range(5):
            # The ports are free when picked; another process may take one
            # before nginx binds it, and then we try again with new ones.
            self.ports = {"h2": _free_port(), "tls": _free_port(), "plain": _free_port()}
            log = d / "error.log"
            log.unlink(missing_ok=True)
            (d / "nginx.conf").write_text(CONFIG.format(d=d, cert=pki.good.cert,
                                                        key=pki.good.key, **self.ports))
            self.proc = subprocess.Popen(
                [NGINX, "-p", str(d), "-c", str(d / "nginx.conf"), "-e", str(log)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                process_group=0)
            deadline = time.monotonic() + WAIT_TIMEOUT
            while self.proc.poll() is None and time.monotonic() < deadline:
                if all(_accepts(p) for p in self.ports.values()):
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


@pytest.fixture(scope="module")
def nginx(tmp_path_factory, pki):
    if not os.access(NGINX, os.X_OK):
        pytest.fail(f"{NGINX} is missing (scripts/install-deps test installs it)")
    server = Nginx(tmp_path_factory.mktemp("nginx"), pki)
    yield server
    server.stop()


def _line(i):
    # Quotes, a backslash, markup and an escape sequence: each line's body
    # has something to escape, and a different length.
    return b'%d "q" \\ <\x1b[3%dmt>' % (i, i % 8) + b"x" * (i % 37)


def _line_body(i):
    return body_of(b'%d \\"q\\" \\\\ \\u003ct\\u003e' % i + b"x" * (i % 37))


@pytest.mark.parametrize("server, protocol, lines, max_connections", [
    ("h2", "HTTP/2.0", 300, 4),
    ("tls", "HTTP/1.1", 1000, 250),
    ("plain", "HTTP/1.1", 1000, 250),
])
def test_line_posts(pipehook, nginx, pki, server, protocol, lines, max_connections):
    """Every line arrives once, exact, in the expected protocol; HTTP/2 posts
    share a connection or very few, HTTP/1.1 posts reuse their connections."""
    path = f"/lines-{server}"
    data = b"".join(_line(i) + b"\n" for i in range(lines))
    r = pipehook("-1", "-u", nginx.url(server, path), input=data,
                 env={"SSL_CERT_FILE": pki.ca})
    assert_relayed(r, data)
    got = nginx.records(path, lines)
    assert sorted(g["body"] for g in got) == sorted(_line_body(i) for i in range(lines))
    assert {(g["protocol"], g["method"], g["status"]) for g in got} == {(protocol, "POST", "204")}
    connections = {g["conn"] for g in got}
    assert len(connections) <= max_connections, f"{len(connections)} connections"


@pytest.mark.parametrize("server, protocol", [
    ("h2", "HTTP/2.0"), ("tls", "HTTP/1.1"), ("plain", "HTTP/1.1"),
])
@pytest.mark.parametrize("size", ["small", "3MiB"])
def test_whole_input_post(pipehook, nginx, pki, server, protocol, size):
    # 3 MiB is far beyond HTTP/2's initial flow-control windows.
    path = f"/whole-{server}-{size}"
    if size == "small":
        data, content = b"\x1b[1mbold\x1b[0m \"x\"\n\n", b'bold \\"x\\"\\n\\n'
    else:
        data = b"".join(b"%07d " % i + b"y" * 1015 + b"\n" for i in range(3072))
        content = data.replace(b"\n", b"\\n")
    r = pipehook("-u", nginx.url(server, path), input=data, env={"SSL_CERT_FILE": pki.ca})
    assert_relayed(r, data)
    [got] = nginx.records(path, 1)
    assert (got["protocol"], got["method"], got["status"]) == (protocol, "POST", "204")
    assert got["body"] == body_of(content)
