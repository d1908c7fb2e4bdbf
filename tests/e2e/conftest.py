"""Fixtures for the end-to-end tests; the machinery itself is in harness.py.

Also how the suite spreads over pytest-xdist's workers when it is run with
`-n auto` (as CTest runs it): how many workers, and in what order the tests
are handed out.
"""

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


# -- running side by side (pytest-xdist) -------------------------------------------------------


# Optional: without pytest-xdist (a run without -n) the hook has no caller.
@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """The worker count for `-n auto`: PIPEHOOK_E2E_WORKERS if set (the test
    scripts set it to this suite's share of the cores when several suites run
    at once), else one per core this process may use."""
    workers = os.environ.get("PIPEHOOK_E2E_WORKERS")
    if workers:
        return max(1, int(workers))
    return max(1, len(os.sched_getaffinity(0)))


# Tests that wait out timers (stall and idle bounds, connection set-ups that
# never complete, replies that trickle) or carry tens of thousands of lines:
# each takes seconds, one of them a minute, while most tests take a fraction of
# a second. Workers take the next test as they come free, in collection order,
# so these go first: started last, the longest one alone would set the
# suite's wall time.
LONG_TESTS = (
    "test_bursts_to_hosts_that_complete_no_setup",
    "test_twenty_thousand_lines",
    "test_stalled_posts_end",
    "test_request_body_going_out_slowly_is_progress",
    "test_trickling_reply_is_progress",
    "test_line_on_dying_kept_connection_is_sent_again",
    "test_idle_connections_after_a_burst",
    "test_lines_across_nginx_goaways",
    "test_fault_leaves_relay_exact",
    "test_silent_server_is_cut_off_at_the_stall_bound",
)


def pytest_collection_modifyitems(config, items):
    rank = {name: i for i, name in enumerate(LONG_TESTS)}
    # A stable sort: the order within each rank, and of all other tests, stays.
    items.sort(key=lambda item: rank.get(item.originalname, len(rank)))
