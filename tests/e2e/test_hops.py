"""Each hop of a redirect chain on its own: credentials, proxy, method, target.

The program follows redirects itself, so every hop gets the Authorization of
its own URL, a proxy chosen afresh for that URL, and the same URL checks as
the first request. Single-hop redirects (methods, counting, resolution) are
in test_redirects.py; other schemes as targets are there and in
test_security.py.
"""

import pytest

from harness import Reply, assert_relayed, basic_auth, settle

BODY = b'{"content":"r\\n"}'


def chain(server, steps):
    """Handler: the i-th request to `server` gets steps[i], (status, Location);
    every later one gets 200. Locations may name {port}, the server's port."""
    def handler(req):
        i = len(server.snapshot()) - 1
        if i < len(steps):
            status, location = steps[i]
            return Reply(status, (("Location", location.format(port=server.port)),))
        return Reply(200)
    return handler


# -- credentials per hop -------------------------------------------------------------

CREDENTIAL_CASES = [
    # id, user information of the first URL, redirects, Authorization of every request
    ("relative-keeps", "us%40er:p%3Ass@", [(307, "/next")],
     [basic_auth("us@er", "p:ss")] * 2),
    ("at-in-password", "user:p@ss@", [(307, "/next")],
     [basic_auth("user", "p@ss")] * 2),
    ("relative-keeps-after-303", "user:pw@", [(303, "next")],
     [basic_auth("user", "pw")] * 2),
    ("query-only-keeps", "user:pw@", [(302, "?page=2")],
     [basic_auth("user", "pw")] * 2),
    ("absolute-drops", "user:pw@", [(307, "http://127.0.0.1:{port}/next")],
     [basic_auth("user", "pw"), None]),
    ("network-path-drops", "user:pw@", [(308, "//127.0.0.1:{port}/next")],
     [basic_auth("user", "pw"), None]),
    ("absolute-replaces", "user:pw@", [(307, "http://ot%3Aher:s%25cr%C3%A9t@127.0.0.1:{port}/n")],
     [basic_auth("user", "pw"), basic_auth("ot:her", "s%cr\u00e9t")]),
    ("absolute-adds", "", [(301, "http://late:pw@127.0.0.1:{port}/next")],
     [None, basic_auth("late", "pw")]),
    ("user-without-password", "", [(307, "http://solo@127.0.0.1:{port}/next")],
     [None, basic_auth("solo", "")]),
    ("relative-without", "", [(307, "/next")], [None, None]),
    ("each-hop-its-own", "a:1@", [(307, "http://b:2@127.0.0.1:{port}/b"), (302, "/c"),
                                   (307, "http://127.0.0.1:{port}/d"), (303, "e")],
     [basic_auth("a", "1"), basic_auth("b", "2"), basic_auth("b", "2"), None, None]),
]


@pytest.mark.parametrize("userinfo, steps, authorization",
                         [c[1:] for c in CREDENTIAL_CASES], ids=[c[0] for c in CREDENTIAL_CASES])
def test_credentials_come_from_each_hops_url(pipehook, make_server, userinfo, steps,
                                             authorization):
    srv = make_server()
    srv.handler = chain(srv, steps)
    r = pipehook("-u", srv.url(userinfo=userinfo), input=b"r\n")
    assert_relayed(r, b"r\n")
    srv.settle()
    got = [q.header_values("Authorization") for q in srv.snapshot()]
    assert got == [[a] if a else [] for a in authorization]


# -- the proxy is chosen again for every hop ------------------------------------------

PROXY_HOP_CASES = [
    # id, first URL, environment, redirect status and Location,
    # requests every server gets: {server: [(method, target)]}
    ("loopback-direct-then-proxied",
     "http://127.0.0.1:{hook}/first", {"HTTP_PROXY": "P"}, 307, "http://127.1:{other}/second",
     {"hook": [("POST", "/first")], "P": [("POST", "http://127.0.0.1:{other}/second")]}),
    ("loopback-direct-then-proxied-get",
     "http://127.0.0.1:{hook}/first", {"HTTP_PROXY": "P"}, 303, "http://127.1:{other}/second",
     {"hook": [("POST", "/first")], "P": [("GET", "http://127.0.0.1:{other}/second")]}),
    ("proxied-then-no-proxy-port",
     "http://127.1:{hook}/first", {"HTTP_PROXY": "P", "NO_PROXY": "127.1:{other}"},
     307, "http://127.1:{other}/second",
     {"P": [("POST", "http://127.0.0.1:{hook}/first")], "other": [("POST", "/second")]}),
    ("no-proxy-port-then-proxied",
     "http://127.1:{hook}/first", {"HTTP_PROXY": "P", "NO_PROXY": "127.1:{hook}"},
     308, "http://127.1:{other}/second",
     {"hook": [("POST", "/first")], "P": [("POST", "http://127.0.0.1:{other}/second")]}),
    ("proxied-then-localhost",
     "http://127.1:{hook}/first", {"HTTP_PROXY": "P"}, 302, "http://localhost:{other}/second",
     {"P": [("POST", "http://127.0.0.1:{hook}/first")], "other": [("GET", "/second")]}),
    ("relative-stays-proxied",
     "http://127.1:{hook}/first", {"HTTP_PROXY": "P"}, 307, "/second",
     {"P": [("POST", "http://127.0.0.1:{hook}/first"),
            ("POST", "http://127.0.0.1:{hook}/second")]}),
    ("scheme-change-picks-https-proxy",
     "http://127.1:{hook}/first", {"HTTP_PROXY": "P", "HTTPS_PROXY": "Q"},
     307, "https://127.1:{tls}/second",
     {"P": [("POST", "http://127.0.0.1:{hook}/first")], "Q": [("CONNECT", "127.0.0.1:{tls}")]}),
    ("http-direct-then-https-proxied",
     "http://127.1:{hook}/first", {"HTTPS_PROXY": "Q"}, 307, "https://127.1:{tls}/second",
     {"hook": [("POST", "/first")], "Q": [("CONNECT", "127.0.0.1:{tls}")]}),
    ("https-loopback-then-http-proxied",
     "https://127.0.0.1:{tls}/first", {"HTTP_PROXY": "P"}, 307, "http://127.1:{other}/second",
     {"tls": [("POST", "/first")], "P": [("POST", "http://127.0.0.1:{other}/second")]}),
    # Under CGI a proxy from HTTP_PROXY is refused at whichever hop needs it.
    ("request-method-refuses-later-hop",
     "https://127.0.0.1:{tls}/first",
     {"HTTPS_PROXY": "Q", "HTTP_PROXY": "P", "REQUEST_METHOD": "POST"},
     307, "http://127.0.0.1:{other}/second",
     {"tls": [("POST", "/first")]}),
]


@pytest.mark.parametrize("first, variables, status, location, expected",
                         [c[1:] for c in PROXY_HOP_CASES], ids=[c[0] for c in PROXY_HOP_CASES])
def test_proxy_is_chosen_for_each_hop(pipehook, make_server, pki, first, variables, status,
                                      location, expected):
    def handler(req):
        if req.method == "CONNECT":
            return Reply(403)  # these proxies tunnel nothing; the CONNECT is what counts
        if req.target.endswith("/first"):
            return Reply(status, (("Location", location.format(**ports)),))
        return Reply(200)

    servers = {name: make_server(handler=handler) for name in ("hook", "other", "P", "Q")}
    servers["tls"] = make_server(tls=pki.good, handler=handler)
    ports = {name: srv.port for name, srv in servers.items()}
    env = {"SSL_CERT_FILE": pki.ca}
    for name, value in variables.items():
        env[name] = servers[value].url("") if value in ("P", "Q") else value.format(**ports)

    r = pipehook("-u", first.format(**ports), input=b"r\n", env=env)
    assert_relayed(r, b"r\n")
    settle(*servers.values())
    seen = {name: [(q.method, q.target) for q in srv.snapshot()]
            for name, srv in servers.items() if srv.connections}
    assert seen == {name: [(m, t.format(**ports)) for m, t in reqs]
                    for name, reqs in expected.items()}
    for name, reqs in expected.items():
        for q in servers[name].snapshot():
            assert q.body == (BODY if q.method == "POST" else b"")


# -- a redirect to a file reads nothing --------------------------------------------------


@pytest.mark.parametrize("location", [
    "file://{dir}/secret.json",
    "FILE://localhost{dir}/secret.json",
    "file:{dir}/secret.json",
    "file://{dir}/created.json",
])
@pytest.mark.parametrize("status", [302, 307])
@pytest.mark.parametrize("mode", [[], ["-1"]])
def test_redirect_to_file_touches_nothing(pipehook, make_server, watched, location, status,
                                          mode):
    d, watch = watched
    srv = make_server()
    srv.handler = chain(srv, [(status, location.format(dir=d))])
    r = pipehook(*mode, "-u", srv.url(), input=b"r\n")
    assert_relayed(r, b"r\n")
    srv.settle()
    assert len(srv.snapshot()) == 1
    assert watch.events() == []
    assert sorted(p.name for p in d.iterdir()) == [".watch-probe", "secret.json"]


# -- changing methods along a chain ------------------------------------------------------

CHAIN_CASES = [
    # statuses of the redirects in order; methods of all the requests
    ([307, 303], ["POST", "POST", "GET"]),
    ([308, 302], ["POST", "POST", "GET"]),
    ([303, 307], ["POST", "GET", "GET"]),
    ([301, 308], ["POST", "GET", "GET"]),
    ([302, 308, 307], ["POST", "GET", "GET", "GET"]),
    ([308, 307, 301, 308, 303], ["POST", "POST", "POST", "GET", "GET", "GET"]),
]


@pytest.mark.parametrize("statuses, methods", CHAIN_CASES,
                         ids=["-".join(map(str, c[0])) for c in CHAIN_CASES])
def test_method_along_a_chain(pipehook, make_server, statuses, methods):
    srv = make_server()
    srv.handler = chain(srv, [(s, f"/h{i + 1}") for i, s in enumerate(statuses)])
    r = pipehook("-u", srv.url("/h0"), input=b"r\n")
    assert_relayed(r, b"r\n")
    got = srv.wait_requests(len(methods))
    srv.settle()
    assert [(q.method, q.target) for q in srv.snapshot()] == [
        (m, f"/h{i}") for i, m in enumerate(methods)]
    for q in got:
        if q.method == "POST":
            assert (q.body, q.header("Content-Length")) == (BODY, str(len(BODY)))
            assert q.header("Content-Type") == "application/json"
        else:
            assert q.body == b"" and q.header_values("Content-Length") in ([], ["0"])
        assert not q.chunked and not q.expect


# -- Location forms ----------------------------------------------------------------------

LOCATION_CASES = [
    # id, first target, Location, target of the second request (None: not followed)
    ("fragment-only", "/hook?a=1", "#part", "/hook?a=1"),
    ("fragment-dropped", "/hook", "/next#part", "/next"),
    ("network-path", "/hook", "//127.0.0.1:{port}/net?x=1", "/net?x=1"),
    ("above-root", "/a/hook", "../../../up", "/up"),
    ("dot-segments", "/a/b/hook", "./c/./d/../e", "/a/b/c/e"),
    ("upper-case-scheme", "/hook", "HTTP://127.0.0.1:{port}/caps", "/caps"),
    ("bad-percent", "/hook", "/ne%zzxt", None),
    ("short-percent", "/hook", "/next%4", None),
    ("single-slash-absolute", "/hook", "http:/next", None),
    ("no-host", "/hook", "http:///next", None),
    ("port-not-number", "/hook", "http://127.0.0.1:{port}x/next", None),
    ("leading-colon", "/hook", ":/next", None),
]


@pytest.mark.parametrize("start, location, target",
                         [c[1:] for c in LOCATION_CASES], ids=[c[0] for c in LOCATION_CASES])
def test_location_forms(pipehook, make_server, start, location, target):
    srv = make_server()
    srv.handler = chain(srv, [(307, location)])
    r = pipehook("-u", srv.url(start), input=b"r\n")
    assert_relayed(r, b"r\n")
    srv.settle()
    assert [q.target for q in srv.snapshot()] == [start] + ([target] if target else [])
