"""A real nginx as the webhook: HTTP/2 over TLS, HTTP/1.1 otherwise, and
how many connections the posts take.

nginx writes one access-log line per request with its connection's serial
number, the protocol and the request body exactly as it arrived, so the
tests see what a production server would: which protocol was spoken, how
the requests were spread over connections, and every body byte for byte.
"""

import pytest

from harness import Nginx, assert_relayed, body_of


@pytest.fixture(scope="module")
def nginx(tmp_path_factory, pki):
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
@pytest.mark.parametrize("size", ["small", "3MiB", "32MiB"])
def test_whole_input_post(pipehook, nginx, pki, server, protocol, size):
    # 3 MiB is far beyond HTTP/2's initial flow-control windows, and 32 MiB
    # beyond any window a server opens at once.
    path = f"/whole-{server}-{size}"
    if size == "small":
        data, content = b"\x1b[1mbold\x1b[0m \"x\"\n\n", b'bold \\"x\\"\\n\\n'
    else:
        kib = 1024 * int(size[:-3])
        data = b"".join(b"%07d " % i + b"y" * 1015 + b"\n" for i in range(kib))
        content = data.replace(b"\n", b"\\n")
    r = pipehook("-u", nginx.url(server, path), input=data, env={"SSL_CERT_FILE": pki.ca})
    assert_relayed(r, data)
    [got] = nginx.records(path, 1)
    assert (got["protocol"], got["method"], got["status"]) == (protocol, "POST", "204")
    assert got["body"] == body_of(content)
