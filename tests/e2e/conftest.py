"""Fixtures for the end-to-end tests; the machinery itself is in harness.py."""

import os
import socket

import pytest

from harness import BIN, FileWatch, HookServer, Runner, make_pki


@pytest.fixture(scope="session")
def pipehook_bin():
    if not os.access(BIN, os.X_OK):
        pytest.fail(f"pipehook binary not found at {BIN} (set PIPEHOOK_BIN)")
    return BIN


@pytest.fixture
def pipehook(pipehook_bin, tmp_path):
    """Run the binary: pipehook(*args, input=..., env=..., stdin=..., ...)."""
    runner = Runner(tmp_path)
    yield runner
    runner.close()


@pytest.fixture
def make_server():
    """Factory for webhook servers; every one is stopped after the test."""
    servers = []

    def make(**kw):
        srv = HookServer(**kw)
        servers.append(srv)
        return srv

    yield make
    for srv in servers:
        srv.close()


@pytest.fixture
def server(make_server):
    """A plain HTTP webhook that answers 200 to everything."""
    return make_server()


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A private CA and server certificates, made with the openssl CLI."""
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def tls_server(make_server, pki):
    """An HTTPS webhook whose certificate the private CA issued for 127.0.0.1."""
    return make_server(tls=pki.good)


@pytest.fixture
def watched(tmp_path):
    """A directory with one file in it, watched for any access."""
    d = tmp_path / "watched"
    d.mkdir()
    (d / "secret.json").write_bytes(b'{"content":"from the file"}')
    watch = FileWatch(d)
    yield d, watch
    watch.close()


@pytest.fixture
def closed_port():
    """A port that refuses connections: bound (so nobody else gets it), never listening."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()
