"""HTTPS: posting over TLS, which certificates are trusted, ALPN, which
protocol versions are offered."""

import os
import ssl
import subprocess

import pytest

from harness import assert_relayed


def _trust(pki, **extra):
    env = {"SSL_CERT_FILE": pki.ca}
    env.update(extra)
    return env


@pytest.mark.parametrize("url", [
    "https://127.0.0.1:{port}/hook",
    "https://localhost:{port}/hook",
    "HTTPS://127.0.0.1:{port}/hook",
])
@pytest.mark.parametrize("mode", ["whole", "lines"])
def test_https_post(pipehook, tls_server, pki, url, mode):
    args = ["-u", url.format(port=tls_server.port)] + (["-1"] if mode == "lines" else [])
    r = pipehook(*args, input=b"s\x1b[1mecret\n", env=_trust(pki))
    assert_relayed(r, b"s\x1b[1mecret\n")
    [req] = tls_server.snapshot()
    assert (req.method, req.target) == ("POST", "/hook")
    assert req.body == (b'{"content":"secret\\n"}' if mode == "whole" else b'{"content":"secret"}')
    assert req.header("Content-Type") == "application/json"
    assert tls_server.alpn_selected == ["http/1.1"]


def _setup_bundle(pki, tmp_path):
    bundle = tmp_path / "bundle.pem"
    with open(pki.other_ca) as a, open(pki.ca) as b:
        bundle.write_text(a.read() + b.read())
    return {"SSL_CERT_FILE": str(bundle)}


def _setup_dir(pki, tmp_path):
    # Plain file names, not hash links: every file in the directory counts.
    d = tmp_path / "certs"
    d.mkdir()
    (d / "private-ca.pem").write_bytes(open(pki.ca, "rb").read())
    return {"SSL_CERT_FILE": pki.other_ca, "SSL_CERT_DIR": f"{tmp_path}/nonexistent:{d}"}


def _setup_dir_link(pki, tmp_path):
    d = tmp_path / "linked"
    d.mkdir()
    os.symlink(pki.ca, d / "ca.pem")  # absolute target in another directory
    return {"SSL_CERT_FILE": pki.other_ca, "SSL_CERT_DIR": str(d)}


@pytest.mark.parametrize("setup", [_setup_bundle, _setup_dir, _setup_dir_link],
                         ids=["bundle-with-two-cas", "cert-dir-list", "cert-dir-symlink"])
def test_trusted_roots_from_environment(pipehook, tls_server, pki, tmp_path, setup):
    r = pipehook("-u", tls_server.url(), input=b"t\n", env=setup(pki, tmp_path))
    assert_relayed(r, b"t\n")
    assert [q.content for q in tls_server.snapshot()] == ["t\n"]


@pytest.mark.parametrize("cert, host, env", [
    ("good", "127.0.0.1", {}),                                  # system roots only
    ("good", "127.0.0.1", {"SSL_CERT_FILE": ""}),
    ("good", "127.0.0.1", {"SSL_CERT_FILE": "OTHER"}),
    ("good", "127.0.0.1", {"SSL_CERT_FILE": "/nonexistent/ca.pem"}),
    ("foreign", "127.0.0.1", {"SSL_CERT_FILE": "CA"}),
    ("self_signed", "127.0.0.1", {"SSL_CERT_FILE": "CA"}),
    ("dns_only", "127.0.0.1", {"SSL_CERT_FILE": "CA"}),         # IP not among the names
    ("cn_only", "localhost", {"SSL_CERT_FILE": "CA"}),          # common name is not consulted
], ids=["no-ca", "empty-cert-file", "other-ca", "missing-file", "foreign-issuer",
        "self-signed", "ip-not-in-san", "name-only-in-cn"])
@pytest.mark.parametrize("mode", [[], ["-1"]])
def test_untrusted_certificate_posts_nothing(pipehook, make_server, pki, cert, host, env, mode):
    srv = make_server(tls=getattr(pki, cert))
    env = {k: {"CA": pki.ca, "OTHER": pki.other_ca}.get(v, v) for k, v in env.items()}
    r = pipehook(*mode, "-u", srv.url(host=host), input=b"a\nb\n", env=env)
    assert_relayed(r, b"a\nb\n")
    srv.settle()
    assert srv.connections >= 1, "no TLS connection was even attempted"
    assert srv.snapshot() == []


def test_name_in_san_is_accepted(pipehook, make_server, pki):
    # The counterpart of ip-not-in-san above: the same certificate is good for
    # the name it does carry.
    srv = make_server(tls=pki.dns_only)
    r = pipehook("-u", srv.url(host="localhost"), input=b"n\n", env=_trust(pki))
    assert_relayed(r, b"n\n")
    assert [q.content for q in srv.snapshot()] == ["n\n"]


def test_client_offers_h2(pipehook, make_server, pki):
    # This server picks h2 whenever it is offered, then hangs up.
    srv = make_server(tls=pki.good, alpn=["h2", "http/1.1"])
    r = pipehook("-u", srv.url(), input=b"a\n", env=_trust(pki))
    assert_relayed(r, b"a\n")
    assert srv.alpn_selected[:1] == ["h2"]


def test_plain_http_to_tls_server_posts_nothing(pipehook, tls_server, pki):
    r = pipehook("-u", tls_server.url(scheme="http"), input=b"a\n", env=_trust(pki))
    assert_relayed(r, b"a\n")
    tls_server.settle()
    assert tls_server.snapshot() == []



# Protocol versions, with the openssl command-line client's option for each.
TLS_VERSIONS = [
    (ssl.TLSVersion.TLSv1, "-tls1"),
    (ssl.TLSVersion.TLSv1_1, "-tls1_1"),
    (ssl.TLSVersion.TLSv1_2, "-tls1_2"),
    (ssl.TLSVersion.TLSv1_3, "-tls1_3"),
]


def openssl_allows(server, pki, option):
    """Whether the platform's OpenSSL, at its own settings, completes a
    handshake with `server`: asked of its command-line client, which reads the
    same configuration (openssl.cnf: security level, minimum protocol) as the
    library that pipehook links."""
    result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", option,
                             "-CAfile", pki.ca, "-verify_return_error", "-brief"],
                            input=b"", capture_output=True, timeout=30)
    return result.returncode == 0


@pytest.mark.parametrize("version, option", TLS_VERSIONS, ids=["1.0", "1.1", "1.2", "1.3"])
def test_offers_each_version_the_platform_allows(pipehook, make_server, pki, version, option):
    # What a release allows differs (Debian 12's OpenSSL 3.0 still speaks TLS
    # 1.0 and 1.1 at its default security level, Debian 13's OpenSSL 3.5 does
    # not), so the expectation is asked of OpenSSL rather than written here;
    # pipehook must neither lower the level nor refuse what the level allows.
    srv = make_server(tls=pki.good, tls_version=version)
    allowed = openssl_allows(srv, pki, option)
    if version >= ssl.TLSVersion.TLSv1_2:
        assert allowed, f"OpenSSL's own client refuses {version.name}: the probe is broken"
    r = pipehook("-u", srv.url(), input=b"v\n", env=_trust(pki))
    assert_relayed(r, b"v\n")
    srv.settle()
    assert [q.content for q in srv.snapshot()] == (["v\n"] if allowed else []), version.name
