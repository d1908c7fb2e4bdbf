"""Proxy selection from the environment.

The webhook host in most cases is 127.1: written so, it is a host name rather
than a loopback address (names are never resolved to choose a proxy), so the
proxy rules apply to it, yet the resolver maps it to 127.0.0.1. So whether the
program goes through the proxy or not, nothing leaves this machine.
"""

import pytest

from harness import Reply, assert_relayed, settle

URLS = {
    "any": "http://127.1:{hook}/hook",
    "any-tls": "https://127.1:{tls}/hook",
    "loop": "http://127.0.0.1:{hook}/hook",
    "localhost": "http://localhost:{hook}/hook",
    "loop-tls": "https://127.0.0.1:{tls}/hook",
}

CASES = [
    # which proxy variables name which proxy (P or Q)
    ("any", {"HTTP_PROXY": "P"}, "P"),
    ("any", {"http_proxy": "P"}, "P"),
    ("any", {"HTTP_PROXY": "", "http_proxy": "P"}, "P"),
    ("any", {"HTTP_PROXY": "P", "http_proxy": "Q"}, "P"),
    ("any", {"HTTP_PROXY": "P", "HTTPS_PROXY": "Q"}, "P"),
    ("any", {"HTTPS_PROXY": "P"}, "direct"),
    ("any", {"HTTP_PROXY": "127.0.0.1:{p}"}, "P"),             # no scheme: read as http://
    # a value that is no URL even with http:// in front is ignored: the post goes direct
    ("any", {"HTTP_PROXY": "%zz"}, "direct"),
    ("any", {"HTTP_PROXY": "http://%zz"}, "direct"),
    ("any-tls", {"HTTPS_PROXY": "P", "HTTP_PROXY": "Q"}, "P"),
    ("any-tls", {"https_proxy": "P", "HTTP_PROXY": "Q"}, "P"),
    ("any-tls", {"HTTPS_PROXY": "", "https_proxy": "", "HTTP_PROXY": "P"}, "P"),
    ("any-tls", {"http_proxy": "P"}, "P"),
    # loopback and localhost are always reached directly
    ("loop", {"HTTP_PROXY": "P"}, "direct"),
    ("localhost", {"HTTP_PROXY": "P"}, "direct"),
    ("loop-tls", {"HTTPS_PROXY": "P"}, "direct"),
    # NO_PROXY
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": "127.1"}, "direct"),
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": "*"}, "direct"),
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": " x.invalid ,, 127.1 ,"}, "direct"),
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": "127.1:{hook}"}, "direct"),
    ("any", {"HTTP_PROXY": "P", "no_proxy": "127.1"}, "direct"),
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": "", "no_proxy": "127.1"}, "direct"),
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": "x.invalid", "no_proxy": "127.1"}, "P"),
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": "127.2"}, "P"),
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": "10.0.0.0/8"}, "P"),
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": "127.1:1"}, "P"),
    # REQUEST_METHOD refuses a proxy from HTTP_PROXY/http_proxy, before any exemption
    ("any", {"HTTP_PROXY": "P", "REQUEST_METHOD": "POST"}, "none"),
    ("any", {"http_proxy": "P", "REQUEST_METHOD": "GET"}, "none"),
    ("loop", {"HTTP_PROXY": "P", "REQUEST_METHOD": "POST"}, "none"),
    ("localhost", {"HTTP_PROXY": "P", "REQUEST_METHOD": "POST"}, "none"),
    ("any", {"HTTP_PROXY": "P", "NO_PROXY": "*", "REQUEST_METHOD": "POST"}, "none"),
    ("any-tls", {"HTTP_PROXY": "P", "REQUEST_METHOD": "POST"}, "none"),
    ("any-tls", {"HTTPS_PROXY": "P", "HTTP_PROXY": "Q", "REQUEST_METHOD": "POST"}, "P"),
    ("loop-tls", {"HTTPS_PROXY": "P", "REQUEST_METHOD": "POST"}, "direct"),
    ("any", {"HTTP_PROXY": "P", "REQUEST_METHOD": ""}, "P"),
    ("any", {"REQUEST_METHOD": "POST"}, "direct"),
    ("any", {"HTTPS_PROXY": "P", "REQUEST_METHOD": "POST"}, "direct"),
]


@pytest.mark.parametrize("kind, variables, route", CASES)
def test_proxy_selection(pipehook, make_server, pki, kind, variables, route):
    proxies = {
        "P": make_server(handler=lambda req: Reply(200) if req.method != "CONNECT" else Reply(403)),
        "Q": make_server(handler=lambda req: Reply(200) if req.method != "CONNECT" else Reply(403)),
    }
    hook = make_server()
    tls = make_server(tls=pki.good)
    ports = {"hook": hook.port, "tls": tls.port, "p": proxies["P"].port}
    env = {"SSL_CERT_FILE": pki.ca}
    for name, value in variables.items():
        value = proxies[value].url("") if value in proxies else value
        env[name] = value.format(**ports)
    url = URLS[kind].format(**ports)

    r = pipehook("-u", url, input=b"via\n", env=env)
    assert_relayed(r, b"via\n")
    everyone = {**proxies, "hook": hook, "tls": tls}
    settle(*everyone.values())

    if route in proxies:
        [req] = proxies[route].snapshot()
        # The client writes the address 127.1 in its usual dotted form.
        if kind.endswith("tls"):
            assert (req.method, req.target) == ("CONNECT", f"127.0.0.1:{tls.port}")
        else:
            absolute = url.replace("//127.1:", "//127.0.0.1:")
            assert (req.method, req.target, req.body) == ("POST", absolute, b'{"content":"via\\n"}')
        quiet = [name for name in everyone if name != route]
    elif route == "direct":
        target = tls if kind.endswith("tls") else hook
        assert [q.body for q in target.snapshot()] == [b'{"content":"via\\n"}']
        quiet = [name for name in everyone if everyone[name] is not target]
    else:
        quiet = list(everyone)
    assert {name: everyone[name].connections for name in quiet} == dict.fromkeys(quiet, 0)
