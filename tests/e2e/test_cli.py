"""Command line: usage screen, help requests, errors, settings and the notice."""

import signal

import pytest

from harness import BIN, NOTICE, assert_relayed, settle, usage


# -- usage screen and help requests -------------------------------------------


@pytest.mark.parametrize("argv0", [
    "pipehook",
    "./build/pipehook",
    BIN,
    "my hook",
    "h\xf6\xf6k",
])
def test_usage_names_the_program_as_invoked(pipehook, argv0):
    r = pipehook("-h", argv0=argv0)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", usage(argv0))


@pytest.mark.parametrize("args", [
    ["-h"],
    ["-help"],
    ["--h"],
    ["--help"],
    ["-help=false"],
    ["-h=anything"],
    ["-h", "-x"],            # the first help request ends parsing
    ["-1", "-v", "-h"],
    ["-u", "x", "--help", "-1=bogus"],
    ["-1=false", "-h", "--"],
])
def test_help_request_prints_usage_and_exits_0(pipehook, args, server):
    r = pipehook(*args, argv0="pipehook", input=b"line\n",
                 env={"DISCORD_WEBHOOK_URL": server.url()})
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", usage("pipehook"))
    server.settle()
    assert server.connections == 0


# -- command-line errors --------------------------------------------------------

UNDEFINED = "flag provided but not defined: -{}"
BAD_SYNTAX = "bad flag syntax: {}"
BAD_BOOL = 'invalid boolean value {} for -{}: parse error'
NEEDS_ARG = "flag needs an argument: -{}"


@pytest.mark.parametrize("args, message", [
    (["-x"], UNDEFINED.format("x")),
    (["--x=1"], UNDEFINED.format("x")),
    (["-x=a=b"], UNDEFINED.format("x")),
    (["-U", "http://example.invalid/"], UNDEFINED.format("U")),
    (["-V"], UNDEFINED.format("V")),
    (["-hx"], UNDEFINED.format("hx")),
    (["-helpme"], UNDEFINED.format("helpme")),
    (["-11"], UNDEFINED.format("11")),
    (["-u", "v", "-uv"], UNDEFINED.format("uv")),
    (["-x", "-h"], UNDEFINED.format("x")),     # the error comes first and wins
    (["-1", "-y", "-z"], UNDEFINED.format("y")),
    (["---u"], BAD_SYNTAX.format("---u")),
    (["-="], BAD_SYNTAX.format("-=")),
    (["--=v"], BAD_SYNTAX.format("--=v")),
    (["-=1"], BAD_SYNTAX.format("-=1")),
    (["----"], BAD_SYNTAX.format("----")),
    (["-1=yes"], BAD_BOOL.format('"yes"', "1")),
    (["-1="], BAD_BOOL.format('""', "1")),
    (["-v=on"], BAD_BOOL.format('"on"', "v")),
    (["--v=tRUE"], BAD_BOOL.format('"tRUE"', "v")),
    (["-1=true "], BAD_BOOL.format('"true "', "1")),
    (["-1=2"], BAD_BOOL.format('"2"', "1")),
    (["-u"], NEEDS_ARG.format("u")),
    (["--u"], NEEDS_ARG.format("u")),
    (["-1", "-v", "-u"], NEEDS_ARG.format("u")),
])
def test_command_line_error_message_then_usage_exit_2(pipehook, args, message, server):
    r = pipehook(*args, argv0="ph", input=b"line\n",
                 env={"DISCORD_WEBHOOK_URL": server.url()})
    assert r.returncode == 2, r
    assert r.stdout == b""
    assert r.stderr == message.encode() + b"\n" + usage("ph")
    server.settle()
    assert server.connections == 0


@pytest.mark.parametrize("value, quoted", [
    (b'a"b', rb'"a\"b"'),
    (b"a\\b", rb'"a\\b"'),
    (b"\x07\x08\x0c\n\r\t\x0b", rb'"\a\b\f\n\r\t\v"'),
    (b"\x01\x1b\x1f", rb'"\x01\x1b\x1f"'),
    (b"\xff", rb'"\xff"'),
    (b"ok\xc3", rb'"ok\xc3"'),
    (b" caf\xc3\xa9 \xe6\x97\xa5 ", b'" caf\xc3\xa9 \xe6\x97\xa5 "'),
    (b"e\xcc\x81", b'"e\xcc\x81"'),                   # combining mark: printable
    (b"\xf0\x9f\x98\x80", b'"\xf0\x9f\x98\x80"'),     # emoji: a symbol
    (b"\xc2\xa0", rb'"\u00a0"'),                      # no-break space
    (b"\xc2\x85", rb'"\u0085"'),                      # C1 control
    (b"\xe2\x80\x8b", rb'"\u200b"'),                  # zero width space (format)
    (b"\xe2\x80\xa8", rb'"\u2028"'),                  # line separator
    (b"\xee\x80\x80", rb'"\ue000"'),                  # private use
    (b"\xf3\xa0\x80\x81", rb'"\U000e0001"'),          # language tag, above U+FFFF
    (b"\xf4\x8f\xbf\xbd", rb'"\U0010fffd"'),          # private use, plane 16
])
def test_boolean_error_quotes_the_value(pipehook, value, quoted):
    r = pipehook(b"-1=" + value, argv0="ph")
    assert r.returncode == 2, r
    assert r.stdout == b""
    assert r.stderr == b"invalid boolean value " + quoted + b" for -1: parse error\n" + usage("ph")


@pytest.mark.parametrize("stdin", ["pty", "file", "devnull", "closed"])
@pytest.mark.parametrize("args, status, message", [
    (["-h"], 0, b""),
    (["-x"], 2, b"flag provided but not defined: -x\n"),
    (["-u"], 2, b"flag needs an argument: -u\n"),
])
def test_help_and_errors_come_before_stdin_is_examined(pipehook, stdin, args, status, message):
    r = pipehook(*args, argv0="ph", stdin=stdin, input=b"data\n")
    assert (r.returncode, r.stdout, r.stderr) == (status, b"", message + usage("ph"))


@pytest.mark.parametrize("stream", ["devfull", "closed"])
@pytest.mark.parametrize("args, status", [(["-h"], 0), (["-x"], 2)])
def test_failed_usage_write_keeps_exit_status(pipehook, stream, args, status):
    r = pipehook(*args, stderr=stream)
    assert (r.returncode, r.stdout) == (status, b"")


@pytest.mark.parametrize("ignore_sigpipe", [False, True])
@pytest.mark.parametrize("args", [["-h"], ["-x"], ["-1=maybe"]])
def test_usage_to_broken_stderr_pipe_dies_of_sigpipe(pipehook, args, ignore_sigpipe):
    r = pipehook(*args, stderr="broken", ignore_sigpipe=ignore_sigpipe)
    assert r.signal == signal.SIGPIPE, r


# -- settings: which mode and which URL the parsed command line selects ------------

LINES = b"a\nb\n"


def _fill(args, url):
    return [a.replace("{u}", url) for a in args]


@pytest.mark.parametrize("args, mode", [
    (["-u", "{u}"], "whole"),
    (["-u={u}"], "whole"),
    (["--u", "{u}"], "whole"),
    (["--u={u}"], "whole"),
    (["-u", "unused", "-u", "{u}"], "whole"),       # the last occurrence wins
    (["-1", "-u", "{u}"], "lines"),
    (["-u", "{u}", "--1"], "lines"),
    (["-1=t", "-u", "{u}"], "lines"),
    (["-1=T", "-u", "{u}"], "lines"),
    (["-1=1", "-u", "{u}"], "lines"),
    (["-1=true", "-u", "{u}"], "lines"),
    (["-1=True", "-u", "{u}"], "lines"),
    (["-1=TRUE", "-u", "{u}"], "lines"),
    (["-1=f", "-u", "{u}"], "whole"),
    (["-1=F", "-u", "{u}"], "whole"),
    (["-1=0", "-u", "{u}"], "whole"),
    (["-1=false", "-u", "{u}"], "whole"),
    (["-1=False", "-u", "{u}"], "whole"),
    (["-1=FALSE", "-u", "{u}"], "whole"),
    (["-1", "-1=false", "-u", "{u}"], "whole"),
    (["-1=0", "-u", "{u}", "-1"], "lines"),
    (["-u", "{u}", "-1", "false"], "lines"),         # "false" is no value; it ends parsing
    (["-u", "{u}", "-1", "false", "-x"], "lines"),
    (["-u", "{u}", "--", "-1"], "whole"),
    (["-u", "{u}", "--", "-x"], "whole"),
    (["-u", "{u}", "-", "-1"], "whole"),
    (["-u", "{u}", "", "-1"], "whole"),
    (["-u", "{u}", "word", "-1", "-x"], "whole"),
    (["-v", "-u", "{u}"], "whole"),
    (["-v=false", "-1=true", "-u", "{u}"], "lines"),
])
def test_parsed_options_select_mode_and_url(pipehook, server, args, mode):
    r = pipehook(*_fill(args, server.url()), input=LINES)
    assert_relayed(r, LINES)
    got = sorted(req.content for req in server.snapshot())
    assert got == (["a\nb\n"] if mode == "whole" else ["a", "b"])
    assert all(req.target == "/hook" for req in server.snapshot())


def test_attached_value_keeps_later_equals_signs(pipehook, server):
    r = pipehook("-u=" + server.url("/hook?a=b=c&d="), input=b"q\n")
    assert_relayed(r, b"q\n")
    assert [req.target for req in server.snapshot()] == ["/hook?a=b=c&d="]


def test_option_value_may_begin_with_a_dash(pipehook):
    # -u takes "-h" as its URL: no help request, and no usable URL either.
    r = pipehook("-u", "-h", "-1", input=b"x\ny\n",
                 env={"DISCORD_WEBHOOK_URL": None})
    assert_relayed(r, b"x\ny\n")


# -- the environment variable against -u ---------------------------------------------


@pytest.mark.parametrize("env_value, option, winner", [
    ("A", "B", "A"),
    ("", "B", "B"),        # an empty variable counts as unset
    (None, "B", "B"),
    ("A", None, "A"),
    ("A", "", "A"),
])
@pytest.mark.parametrize("one_line", [False, True])
def test_environment_url_takes_precedence(pipehook, make_server, env_value, option, winner, one_line):
    servers = {"A": make_server(), "B": make_server()}
    args = ["-1"] if one_line else []
    if option is not None:
        args += ["-u", servers[option].url() if option else ""]
    env = {"DISCORD_WEBHOOK_URL": servers[env_value].url() if env_value else env_value}
    r = pipehook(*args, input=b"hello\n", env=env)
    assert_relayed(r, b"hello\n")
    settle(*servers.values())
    for name, srv in servers.items():
        expected = ["hello\n" if not one_line else "hello"] if name == winner else []
        assert [req.content for req in srv.snapshot()] == expected, name


# -- the verbose notice -------------------------------------------------------------


@pytest.mark.parametrize("args, env_value, notice", [
    (["-v"], None, True),
    (["-v"], "", True),
    (["-v", "-u="], None, True),
    (["-v", "-u", ""], None, True),
    (["-u=", "--v"], None, True),
    (["-v=true", "-1"], None, True),
    (["-v", "-u", "x"], None, False),       # any non-empty text counts as set
    (["-v"], "x", False),
    (["-v", "-u="], "x", False),
    (["-v=false"], None, False),
    (["-v", "-v=0"], None, False),
    ([], None, False),
    (["-u", "-v"], None, False),            # -v is the URL here, not the switch
    (["-1", "false", "-v"], None, False),   # parsing stopped before -v
])
def test_verbose_notice(pipehook, args, env_value, notice):
    r = pipehook(*args, input=b"one\n", env={"DISCORD_WEBHOOK_URL": env_value})
    assert_relayed(r, (NOTICE if notice else b"") + b"one\n")


@pytest.mark.parametrize("stdin", ["pty", "file", "devnull"])
def test_notice_is_written_before_the_input_gate(pipehook, stdin):
    r = pipehook("-v", stdin=stdin, input=b"data\n")
    assert (r.returncode, r.stdout, r.stderr) == (1, NOTICE, b"")


@pytest.mark.parametrize("ignore_sigpipe", [False, True])
def test_notice_to_broken_stdout_pipe_dies_of_sigpipe(pipehook, ignore_sigpipe):
    r = pipehook("-v", stdout="broken", ignore_sigpipe=ignore_sigpipe)
    assert r.signal == signal.SIGPIPE, r
