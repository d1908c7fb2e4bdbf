"""Security properties: which schemes are ever contacted, TLS verification
that nothing in the environment can weaken, and a webhook token that never
shows in the program's output.

Related checks live next to the features: the proxy refused under CGI
(REQUEST_METHOD with a proxy from HTTP_PROXY) in test_proxy.py and, per
redirect hop, in test_hops.py; redirects to ftp, dict, gopher, ws and telnet
in test_redirects.py; redirects to file: in test_hops.py.
"""

import base64
import socket

import pytest

from harness import RESET, UNRESOLVABLE, Raw, Reply, assert_relayed, settle

# ftp, dict, gopher and ws as the webhook are in test_sender.py, and as
# redirect targets (with telnet) in test_redirects.py.
SCHEMES = ["ftps", "sftp", "scp", "gophers", "ldap", "ldaps", "smb", "smtp", "imap", "pop3",
           "rtsp", "rtmp", "telnet", "mqtt", "wss", "tftp", "httpx", "http+unix"]


@pytest.fixture
def listeners(make_server):
    """A TCP server and a UDP socket (for tftp) that record anything reaching them."""
    tcp = make_server()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.setblocking(False)

    class Listeners:
        def port(self, scheme):
            return udp.getsockname()[1] if scheme == "tftp" else tcp.port

        def reached(self, *others):
            settle(tcp, *others)
            try:
                datagram = udp.recv(65536)
            except BlockingIOError:
                datagram = None
            return tcp.connections, datagram

    yield Listeners()
    udp.close()


# -- only http and https ---------------------------------------------------------------------


@pytest.mark.parametrize("scheme", SCHEMES)
def test_other_scheme_as_webhook_reaches_nothing(pipehook, listeners, scheme):
    url = f"{scheme}://user:pw@127.0.0.1:{listeners.port(scheme)}/hook"
    r = pipehook("-u", url, input=b"a\n")
    assert_relayed(r, b"a\n")
    assert listeners.reached() == (0, None)


@pytest.mark.parametrize("scheme, status", [
    (scheme, (302, 307)[i % 2]) for i, scheme in enumerate(SCHEMES) if scheme != "telnet"])
def test_other_scheme_as_redirect_target_reaches_nothing(pipehook, make_server, listeners,
                                                         scheme, status):
    location = f"{scheme}://127.0.0.1:{listeners.port(scheme)}/next"
    srv = make_server(handler=lambda req: Reply(status, (("Location", location),)))
    r = pipehook("-u", srv.url(), input=b"a\n")
    assert_relayed(r, b"a\n")
    assert listeners.reached(srv) == (0, None)
    assert len(srv.snapshot()) == 1


@pytest.mark.parametrize("url", [
    "file://{dir}/secret.json",
    "file://localhost{dir}/secret.json",
    "FILE://{dir}/secret.json",
    "file:{dir}/secret.json",
    "file://{dir}/new.json",
])
@pytest.mark.parametrize("mode", [[], ["-1"]])
def test_file_webhook_reads_nothing(pipehook, watched, url, mode):
    d, watch = watched
    r = pipehook(*mode, "-u", url.format(dir=d), input=b"a\n")
    assert_relayed(r, b"a\n")
    assert watch.events() == []
    assert sorted(p.name for p in d.iterdir()) == [".watch-probe", "secret.json"]


# -- TLS verification stays on ------------------------------------------------------------------

# Variables that other TLS clients read to add trust or to skip verification.
# None of them is ours to honour: the server's certificate comes from a CA
# that only such a variable names.
BYPASS_VARIABLES = [
    ("CURL_CA_BUNDLE", "{ca}"),
    ("REQUESTS_CA_BUNDLE", "{ca}"),
    ("NODE_EXTRA_CA_CERTS", "{ca}"),
    ("GIT_SSL_CAINFO", "{ca}"),
    ("SSL_CA_FILE", "{ca}"),
    ("CURLOPT_CAINFO", "{ca}"),
    ("SSL_NO_VERIFY", "1"),
    ("CURLOPT_SSL_VERIFYPEER", "0"),
    ("CURLOPT_SSL_VERIFYHOST", "0"),
    ("CURL_INSECURE", "1"),
    ("GIT_SSL_NO_VERIFY", "1"),
    ("PYTHONHTTPSVERIFY", "0"),
    ("NODE_TLS_REJECT_UNAUTHORIZED", "0"),
    ("CURL_SSL_BACKEND", "gnutls"),
    ("SSLKEYLOGFILE", "{tmp}/keys.log"),
    ("HOME", "{tmp}"),  # with a .curlrc asking for --insecure
]


def _assert_no_key_log(path):
    if path.exists():
        keys = path.read_text(errors="replace").splitlines()
        labels = sorted({k.split(" ")[0] for k in keys})
        pytest.fail(f"a TLS key log was created: {len(keys)} lines of {labels}")


def _bypass_env(pki, tmp_path, variables):
    (tmp_path / ".curlrc").write_text("insecure\ncacert = %s\n" % pki.ca)
    # A trust store that exists but does not hold the private CA, so the
    # result does not hang on this machine's own roots.
    env = {"SSL_CERT_FILE": pki.other_ca}
    for name, value in variables:
        env[name] = value.format(ca=pki.ca, tmp=tmp_path)
    return env


@pytest.mark.parametrize("variables, mode", [([v], []) for v in BYPASS_VARIABLES] + [
    (BYPASS_VARIABLES, []), (BYPASS_VARIABLES, ["-1"])],
    ids=[v[0] for v in BYPASS_VARIABLES] + ["all-at-once", "all-at-once-lines"])
def test_environment_cannot_weaken_verification(pipehook, tls_server, pki, tmp_path,
                                                variables, mode):
    env = _bypass_env(pki, tmp_path, variables)
    r = pipehook(*mode, "-u", tls_server.url(), input=b"a\nb\n", env=env)
    assert_relayed(r, b"a\nb\n")
    tls_server.settle()
    assert tls_server.connections >= 1, "no handshake was even attempted"
    assert tls_server.snapshot() == []
    _assert_no_key_log(tmp_path / "keys.log")


def test_bypass_variables_do_not_stop_a_trusted_post(pipehook, tls_server, pki, tmp_path):
    # The counterpart of the test above: with the CA trusted the proper way,
    # the same environment posts, and the handshake still leaves no key log.
    env = _bypass_env(pki, tmp_path, BYPASS_VARIABLES)
    env["SSL_CERT_FILE"] = pki.ca
    r = pipehook("-u", tls_server.url(), input=b"a\n", env=env)
    assert_relayed(r, b"a\n")
    assert [q.content for q in tls_server.snapshot()] == ["a\n"]
    _assert_no_key_log(tmp_path / "keys.log")


@pytest.mark.parametrize("cert", ["foreign", "self_signed", "cn_only"])
def test_every_hop_is_verified(pipehook, make_server, pki, cert):
    bad = make_server(tls=getattr(pki, cert))
    first = make_server(tls=pki.good,
                        handler=lambda req: Reply(307, (("Location", bad.url(host="localhost")),)))
    r = pipehook("-u", first.url(), input=b"a\n", env={"SSL_CERT_FILE": pki.ca})
    assert_relayed(r, b"a\n")
    settle(first, bad)
    assert len(first.snapshot()) == 1
    assert bad.connections >= 1, "the redirect was not even tried"
    assert bad.snapshot() == []


def test_no_credentials_from_netrc(pipehook, server, tmp_path):
    (tmp_path / ".netrc").write_text("machine 127.0.0.1 login someone password hunter2\n"
                                     "default login someone password hunter2\n")
    r = pipehook("-u", server.url(), input=b"a\n", env={"HOME": str(tmp_path)})
    assert_relayed(r, b"a\n")
    [req] = server.snapshot()
    assert not req.has_header("Authorization")


# -- the token never shows ------------------------------------------------------------------------

TOKEN = "T0k3n-5ecret-q7Zx"
PASSWORD = "pw-5ecret-Jm2w"


def _echo_url(req):
    # A server that puts what it was asked for into its answer, as a
    # webhook service quoting a bad token would.
    return req.target.encode()


TOKEN_CASES = {
    "refused": ("http://{user}@127.0.0.1:{closed}/api/{token}", {}, None),
    "unresolvable": ("http://{user}@" + UNRESOLVABLE + "/api/{token}", {}, None),
    "untrusted": ("https://{user}@127.0.0.1:{port}/api/{token}", {}, dict(tls="foreign")),
    "handshake-fails": ("https://{user}@127.0.0.1:{port}/api/{token}", {},
                        dict(tls="good", client_ca=True)),
    "reset-mid-request": ("http://{user}@127.0.0.1:{port}/api/{token}", {},
                          dict(on_accept="head-reset")),
    "garbage": ("http://{user}@127.0.0.1:{port}/api/{token}", {},
                dict(handler=lambda req: Raw(b"\x00garbage " + _echo_url(req) + b"\r\n\r\n"))),
    "401-quoting-url": ("http://{user}@127.0.0.1:{port}/api/{token}", {},
                        dict(handler=lambda req: Reply(401, body=b'{"message":"' + _echo_url(req)
                                                       + b' is not a valid token"}'))),
    "500": ("http://{user}@127.0.0.1:{port}/api/{token}", {},
            dict(handler=lambda req: Reply(500, body=_echo_url(req)))),
    "redirect-loop": ("http://{user}@127.0.0.1:{port}/api/{token}", {},
                      dict(handler=lambda req: Reply(307, (("Location", req.target),)))),
    "redirect-to-ftp": ("http://{user}@127.0.0.1:{port}/api/{token}", {},
                        dict(handler=lambda req: Reply(302, (
                            ("Location", "ftp://127.0.0.1:1" + req.target),)))),
    "redirect-bad-location": ("http://{user}@127.0.0.1:{port}/api/{token}", {},
                              dict(handler=lambda req: Reply(308, (
                                  ("Location", req.target + "%zz"),)))),
    "303-without-location": ("http://{user}@127.0.0.1:{port}/api/{token}", {},
                             dict(handler=lambda req: Reply(303))),
    "stray-carriage-return": ("http://{user}@127.0.0.1:{port}/api/{token}\r", {}, None),
    "bad-percent": ("http://{user}@127.0.0.1:{port}/api/{token}%G0", {}, None),
    "other-scheme": ("ftp://{user}@127.0.0.1:{port}/api/{token}", {}, None),
    "no-host": ("http:///api/{token}", {}, None),
    "cgi-proxy-refused": ("http://{user}@127.1:{port}/api/{token}",
                          {"HTTP_PROXY": "http://127.0.0.1:{closed}", "REQUEST_METHOD": "POST"},
                          None),
    "proxy-refused": ("http://{user}@127.1:{port}/api/{token}",
                      {"HTTP_PROXY": "http://127.0.0.1:{closed}"}, None),
    "proxy-resets": ("http://{user}@127.1:{port}/api/{token}",
                     {"HTTP_PROXY": "http://127.0.0.1:{proxy}"}, "reset-proxy"),
    "proxy-connect-refused": ("https://{user}@127.1:{port}/api/{token}",
                              {"HTTPS_PROXY": "http://127.0.0.1:{proxy}"}, "403-proxy"),
}


@pytest.mark.parametrize("case", list(TOKEN_CASES))
@pytest.mark.parametrize("source", ["option", "environment"])
@pytest.mark.parametrize("mode", [[], ["-1"]])
def test_token_never_printed(pipehook, make_server, pki, closed_port, case, source, mode):
    template, variables, server = TOKEN_CASES[case]
    ports = {"closed": closed_port, "port": closed_port, "proxy": closed_port}
    if isinstance(server, dict):
        server = dict(server)
        if "tls" in server:
            server["tls"] = getattr(pki, server["tls"])
        if server.pop("client_ca", None):
            server["client_ca"] = pki.ca
        ports["port"] = make_server(**server).port
    elif server == "reset-proxy":
        ports["proxy"] = make_server(handler=lambda req: RESET).port
    elif server == "403-proxy":
        ports["proxy"] = make_server(handler=lambda req: Reply(403, body=req.target.encode())).port
    url = template.format(user="hook:" + PASSWORD, token=TOKEN, **ports)
    env = {name: value.format(**ports) for name, value in variables.items()}
    env["SSL_CERT_FILE"] = pki.ca
    if source == "environment":
        env["DISCORD_WEBHOOK_URL"] = url
        args = ["-v", *mode]
    else:
        args = ["-v", *mode, "-u", url]
    r = pipehook(*args, input=b"a\nb\n", env=env)
    basic = base64.b64encode(f"hook:{PASSWORD}".encode()).decode()
    for secret in (TOKEN, PASSWORD, basic):
        for stream in (r.stdout, r.stderr):
            assert secret.encode() not in stream
            assert secret.lower().encode() not in stream.lower()
    assert_relayed(r, b"a\nb\n")
