"""Redirects: which are followed, with what method and body, and how far."""

import pytest

from harness import Reply, assert_relayed, settle

BODY = b'{"content":"r\\n"}'


def redirecting(routes):
    """A handler: routes maps a request target to (status, Location or None)."""
    def handler(req):
        if req.target in routes:
            status, location = routes[req.target]
            headers = (("Location", location),) if location is not None else ()
            return Reply(status, headers)
        return Reply(200)
    return handler


@pytest.mark.parametrize("status", [301, 302, 303])
def test_redirect_becomes_get_without_body(pipehook, make_server, status):
    srv = make_server(handler=redirecting({"/hook": (status, "/next")}))
    r = pipehook("-u", srv.url(), input=b"r\n")
    assert_relayed(r, b"r\n")
    first, second = srv.snapshot()
    assert (first.method, first.target, first.body) == ("POST", "/hook", BODY)
    assert (second.method, second.target, second.body) == ("GET", "/next", b"")
    assert not second.chunked
    assert second.header_values("Content-Length") in ([], ["0"])


@pytest.mark.parametrize("status", [307, 308])
def test_redirect_repeats_post_with_same_body(pipehook, make_server, status):
    srv = make_server(handler=redirecting({"/hook": (status, "/next")}))
    r = pipehook("-u", srv.url(), input=b"r\n")
    assert_relayed(r, b"r\n")
    first, second = srv.snapshot()
    assert (second.method, second.target, second.body) == ("POST", "/next", BODY)
    assert second.header("Content-Length") == str(len(BODY))
    assert second.header("Content-Type") == "application/json"
    assert not second.chunked and not second.expect


@pytest.mark.parametrize("start, location, target", [
    ("/dir/hook", "next", "/dir/next"),
    ("/a/b/hook", "../up", "/a/up"),
    ("/hook", "?page=2", "/hook?page=2"),
    ("/hook", "/other/path?x=1", "/other/path?x=1"),
    ("/hook", "http://127.0.0.1:{port}/absolute", "/absolute"),
])
def test_location_is_resolved_against_the_request_url(pipehook, make_server, start, location, target):
    srv = make_server()
    srv.handler = redirecting({start: (307, location.format(port=srv.port))})
    r = pipehook("-u", srv.url(start), input=b"r\n")
    assert_relayed(r, b"r\n")
    assert [q.target for q in srv.snapshot()] == [start, target]


def test_redirect_to_another_server(pipehook, make_server):
    other = make_server()
    srv = make_server(handler=redirecting({"/hook": (308, other.url("/elsewhere"))}))
    r = pipehook("-u", srv.url(), input=b"r\n")
    assert_relayed(r, b"r\n")
    assert [q.target for q in srv.snapshot()] == ["/hook"]
    assert [(q.method, q.target, q.body) for q in other.snapshot()] == [
        ("POST", "/elsewhere", BODY)]


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_redirect_without_location_ends_the_post(pipehook, make_server, status):
    srv = make_server(handler=redirecting({"/hook": (status, None)}))
    r = pipehook("-u", srv.url(), input=b"r\n")
    assert_relayed(r, b"r\n")
    srv.settle()
    assert [q.target for q in srv.snapshot()] == ["/hook"]


@pytest.mark.parametrize("status", [302, 307])
@pytest.mark.parametrize("hops, final", [(9, 200), (10, None), (30, None)])
def test_at_most_ten_requests_per_post(pipehook, make_server, status, hops, final):
    routes = {"/r%d" % i: (status, "/r%d" % (i + 1)) for i in range(hops)}
    srv = make_server(handler=redirecting(routes))
    r = pipehook("-u", srv.url("/r0"), input=b"r\n")
    assert_relayed(r, b"r\n")
    srv.settle()
    assert [q.target for q in srv.snapshot()] == ["/r%d" % i for i in range(10)]


def test_redirect_loop_stops(pipehook, make_server):
    srv = make_server(handler=redirecting({"/hook": (307, "/hook")}))
    r = pipehook("-u", srv.url(), input=b"r\n")
    assert_relayed(r, b"r\n")
    srv.settle()
    assert [q.body for q in srv.snapshot()] == [BODY] * 10


@pytest.mark.parametrize("scheme", ["ftp", "dict", "gopher", "ws", "telnet"])
def test_redirect_to_other_scheme_is_not_followed(pipehook, make_server, scheme):
    other = make_server()
    location = f"{scheme}://127.0.0.1:{other.port}/x"
    srv = make_server(handler=redirecting({"/hook": (307, location)}))
    r = pipehook("-u", srv.url(), input=b"r\n")
    assert_relayed(r, b"r\n")
    settle(srv, other)
    assert len(srv.snapshot()) == 1
    assert other.connections == 0
