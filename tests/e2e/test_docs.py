"""The man page and the README against the program: the page formats without a
warning, and both list exactly the options that the usage screen shows and
only environment variables that the program reads. The README's example
commands that need nothing but pipehook are run as written."""

import datetime
import os
import re
import stat
import subprocess

import pytest

from harness import BIN, child_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAN_SOURCE = os.path.join(ROOT, "man", "pipehook.1.in")
README = os.path.join(ROOT, "README.md")
CHANGELOG = os.path.join(ROOT, "packaging", "changelog")
# The page as the build configured it (version and date filled in), beside the binary.
MAN_PAGE = os.environ.get("PIPEHOOK_MAN_PAGE", os.path.join(os.path.dirname(BIN), "pipehook.1"))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(pipehook VERSION ([0-9.]+)", f.read())
    assert match, "no project(pipehook VERSION ...) in CMakeLists.txt"
    return match.group(1)


def release_date():
    """The date of the changelog's newest entry, as YYYY-MM-DD."""
    with open(CHANGELOG, encoding="utf-8") as f:
        match = re.search(r"^ -- .*>  \w{3}, (\d{1,2} \w{3} \d{4}) ", f.read(), re.M)
    assert match, "no dated entry in packaging/changelog"
    return datetime.datetime.strptime(match.group(1), "%d %b %Y").date().isoformat()


@pytest.fixture(scope="module")
def man_page():
    if not os.path.exists(MAN_PAGE):
        pytest.fail(f"no configured man page at {MAN_PAGE} (set PIPEHOOK_MAN_PAGE)")
    return MAN_PAGE


def printed(line):
    """The text that one line of the man page source prints: a text line as it
    is, a font macro's arguments with quotes and escapes resolved."""
    text = line
    if line.startswith("."):
        macro, _, args = line[1:].partition(" ")
        words = [quoted or bare for quoted, bare in
                 re.findall(r'"((?:[^"\\]|\\.)*)"|(\S+)', args)]
        # .B and .I print their arguments as words; .BR, .IR and the like
        # alternate fonts and join them.
        text = " ".join(words) if macro in ("B", "I") else "".join(words)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\ ", " ").replace("\\%", "")
    return re.sub(r"\\f[BIRP]", "", text)


def man_sections(path):
    """{section name: [roff lines]} of the man page source."""
    sections = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith(".SH "):
                current = printed(line[4:])
                sections[current] = []
            elif current is not None:
                sections[current].append(line)
    return sections


def tags(lines):
    """The tag lines of the .TP paragraphs in `lines`, as printed text."""
    return [printed(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line == ".TP"]


def usage_options(pipehook_bin):
    """{"-1": False, "-u": True, ...}: each option of the usage screen and
    whether it takes a value."""
    result = subprocess.run([pipehook_bin, "-h"], capture_output=True, env=child_env(),
                            stdin=subprocess.DEVNULL, timeout=30)
    assert result.returncode == 0, result
    options = {}
    for line in result.stderr.decode().splitlines()[1:]:
        match = re.fullmatch(r"  (-\S+)( \S+)?(\t.*)?", line)
        if match:
            options[match.group(1)] = match.group(2) is not None
    assert options, result.stderr
    return options


def documented_options(entries):
    """Option entries like "-u url" or "-h, -help" as {name: takes a value}."""
    options = {}
    for entry in entries:
        for spelling in entry.split(", "):
            words = spelling.split()
            options[words[0]] = len(words) > 1
    return options


def readme_table(heading):
    """First cells of the table under the README heading `heading`, backticks removed."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^#+ " + re.escape(heading) + r"\n(.*?)(?=^#)", text, re.M | re.S)
    assert match, f"README has no section {heading!r}"
    cells = []
    for line in match.group(1).splitlines():
        if line.startswith("|") and not re.match(r"\|\s*-", line):
            cells.append(line.split("|")[1].strip())
    return [cell.replace("`", "") for cell in cells[1:]]  # without the header row


def variable_names(entries):
    """Variable names from entries like "HTTPS_PROXY, https_proxy"."""
    return {name.strip() for entry in entries for name in entry.split(",")}


def help_spellings(options):
    return {name for name in options if name in ("-h", "-help")}


# -- the man page ---------------------------------------------------------------


def test_man_page_formats_without_warnings(man_page):
    result = subprocess.run(["groff", "-ww", "-man", "-Tutf8", str(man_page)],
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b"", result.stderr.decode()
    # groff 1.23 underlines with escape sequences, 1.22 by overstriking.
    assert b"PIPEHOOK(1)" in re.sub(rb"\x1b\[[0-9;]*m|.\x08", b"", result.stdout)


def test_mandoc_finds_nothing_to_say(man_page):
    # -Tlint reports errors, warnings and style notes alike.
    result = subprocess.run(["mandoc", "-Tlint", str(man_page)], capture_output=True, timeout=60)
    assert (result.returncode, result.stdout + result.stderr) == (0, b""), \
        (result.stdout + result.stderr).decode()


def test_man_reads_the_page_without_warnings(man_page):
    env = child_env({"MANPAGER": "cat", "PAGER": "cat", "MANWIDTH": "80", "LANG": "C.UTF-8"})
    result = subprocess.run(["man", "--warnings", "-l", str(man_page)],
                            capture_output=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b"", result.stderr.decode()
    # Every section that the page must have is there, in this order.
    wanted = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS",
              "DIAGNOSTICS", "LIMITS", "SECURITY", "EXAMPLES"]
    headings = [line for line in result.stdout.decode().splitlines()
                if re.fullmatch(r"[A-Z][A-Z ]+", line)]
    assert [h for h in headings if h in wanted] == wanted


def test_man_page_carries_the_project_version_and_release_date(man_page):
    with open(MAN_SOURCE, encoding="utf-8") as f:
        source = f.read()
    assert project_version() not in source, "the version is written into the page by hand"
    assert release_date() not in source, "the date is written into the page by hand"
    with open(man_page, encoding="utf-8") as f:
        th = f.readline().rstrip("\n")
    assert th == f'.TH PIPEHOOK 1 "{release_date()}" "pipehook {project_version()}" "User Commands"'


def test_man_page_options_match_usage_screen(pipehook_bin, man_page):
    usage = usage_options(pipehook_bin)
    documented = documented_options(tags(man_sections(man_page)["OPTIONS"]))
    helps = help_spellings(documented)
    assert helps == {"-h", "-help"}
    assert {k: v for k, v in documented.items() if k not in helps} == usage


def test_man_page_synopsis_shows_every_option(pipehook_bin, man_page):
    synopsis = " ".join(printed(line) for line in man_sections(man_page)["SYNOPSIS"]
                        if line != ".br")
    for name, takes_value in usage_options(pipehook_bin).items():
        pattern = rf"\[{re.escape(name)} \w+\]" if takes_value else rf"\[{re.escape(name)}\]"
        assert re.search(pattern, synopsis), (name, synopsis)
    assert "pipehook -h" in synopsis


def test_man_page_variables_are_read_by_the_program(pipehook_bin, man_page):
    names = variable_names(tags(man_sections(man_page)["ENVIRONMENT"]))
    assert "DISCORD_WEBHOOK_URL" in names
    assert_read_by_program(pipehook_bin, names)


# -- the README ------------------------------------------------------------------


def test_readme_options_match_usage_screen(pipehook_bin):
    documented = documented_options(readme_table("Options"))
    helps = help_spellings(documented)
    assert helps == {"-h", "-help"}
    assert {k: v for k, v in documented.items() if k not in helps} == usage_options(pipehook_bin)


def test_readme_and_man_page_list_the_same_variables(pipehook_bin, man_page):
    in_readme = variable_names(readme_table("Environment"))
    in_man = variable_names(tags(man_sections(man_page)["ENVIRONMENT"]))
    assert in_readme == in_man
    assert_read_by_program(pipehook_bin, in_readme)


def test_documented_help_spellings_print_the_usage_screen(pipehook_bin):
    expected = subprocess.run([pipehook_bin, "-h"], capture_output=True, env=child_env(),
                              stdin=subprocess.DEVNULL, timeout=30)
    for spelling in ("-help", "--help", "--h"):
        result = subprocess.run([pipehook_bin, spelling], capture_output=True, env=child_env(),
                                stdin=subprocess.DEVNULL, timeout=30)
        assert (result.returncode, result.stdout, result.stderr) == \
            (0, b"", expected.stderr), spelling


def assert_read_by_program(pipehook_bin, names):
    """Each name appears in the binary as a word of its own, so the program can
    look it up; a misspelt or invented variable fails here."""
    with open(pipehook_bin, "rb") as f:
        binary = f.read()
    for name in names:
        assert re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name), name
        assert re.search(rb"(?<![A-Za-z0-9_])" + name.encode() + rb"(?![A-Za-z0-9_])", binary), name


# -- the README's example commands ------------------------------------------------
#
# Those that need nothing but pipehook run here as the README writes them, with
# a local webhook in place of the chat service. The set-up commands, the
# package route and the demo's output are checked on fresh machines and by the
# package test; the CI, cron and journalctl examples name commands and
# services of the reader's own.


def readme_block(containing):
    """The one fenced code block of the README that contains `containing`."""
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", f.read(), re.M | re.S)
    found = [block for block in blocks if containing in block]
    assert len(found) == 1, (containing, found)
    return found[0]


def run_bash(script, env, **kw):
    """bash -c `script`, with the tested pipehook first on PATH."""
    path = os.path.dirname(os.path.abspath(BIN)) + ":/usr/bin:/bin"
    return subprocess.run(["/bin/bash", "-c", script], env=child_env({**env, "PATH": path}),
                          capture_output=True, timeout=60, **kw)


def test_readme_exit_status_example(server):
    # The README's make stands for any build; here one that prints a line and fails.
    script = 'make() { echo "cc: error"; return 2; }\n' + readme_block("set -o pipefail\n")
    result = run_bash(script, {"DISCORD_WEBHOOK_URL": server.url()})
    assert (result.returncode, result.stdout.decode()) == \
        (0, "cc: error\n0\ncc: error\nthe build failed\n"), result.stderr.decode()
    assert [q.content for q in server.wait_requests(2)] == ["cc: error\n", "cc: error\n"]


def test_readme_mention_filter(server):
    [line] = [line for line in readme_block("sed -u").splitlines() if "sed -u" in line]
    source, _, rest = line.partition(" | ")
    assert source.startswith("tail -F "), line  # the log; the test's own text comes instead
    text = "@everyone the build broke\nping <@123456789> and <@&42>\nmail ops@example.org\n"
    result = run_bash(f'printf %s "$TEXT" | {rest}',
                      {"DISCORD_WEBHOOK_URL": server.url(), "TEXT": text, "LANG": "C.UTF-8"})
    shielded = text.replace("@", "@\u200b")
    assert (result.returncode, result.stdout.decode(), result.stderr) == (0, shielded, b"")
    posted = [q.content for q in server.wait_requests(3)]
    assert sorted(posted) == sorted(shielded.splitlines())


def test_readme_url_file_example(server, tmp_path):
    """The URL typed at the prompt lands in a file only its owner can read,
    is not echoed, and reaches pipehook through the variable."""
    script = readme_block("pipehook-url") + 'printf "from the file\\n" | pipehook\n'
    result = run_bash(script, {"HOME": str(tmp_path)}, input=(server.url() + "\n").encode())
    assert (result.returncode, result.stdout, result.stderr) == (0, b"from the file\n", b"")
    path = tmp_path / ".config" / "pipehook-url"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert path.read_text(encoding="utf-8") == server.url() + "\n"
    assert [q.content for q in server.wait_requests(1)] == ["from the file\n"]


def test_readme_ctest_example_selects_the_url_tests():
    pattern = re.search(r"ctest --test-dir build -R '([^']+)'", readme_block("ctest ")).group(1)
    build_dir = os.path.dirname(os.path.abspath(BIN))
    if not os.path.exists(os.path.join(build_dir, "CTestTestfile.cmake")):
        pytest.skip(f"{build_dir} is not a build tree with tests")
    result = subprocess.run(["ctest", "--test-dir", build_dir, "-N", "-R", pattern],
                            capture_output=True, text=True, timeout=60)
    names = re.findall(r"Test +#\d+: (\S+)", result.stdout)
    assert names and all(name.startswith("Url.") for name in names), result.stdout


def demo_parts(text):
    """The demo's output as (lines outside the boxes, boxes without their
    running number); the port and colours are left out."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)
    text = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", text)
    outside, boxes, box = [], [], None
    for line in text.splitlines():
        if line.startswith("╭─ message"):
            box = [re.sub(r"message \d+ ·", "message ·", line)]
        elif box is not None:
            box.append(line)
            if line.startswith("╰"):
                boxes.append("\n".join(box))
                box = None
        else:
            outside.append(line)
    return outside, boxes


def test_demo_prints_what_the_readme_shows(pipehook_bin):
    result = subprocess.run([os.path.join(ROOT, "scripts", "demo")], capture_output=True,
                            env=child_env({"PIPEHOOK_BIN": pipehook_bin}), timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    outside, boxes = demo_parts(result.stdout.decode())
    shown_outside, shown_boxes = demo_parts(readme_block("A stand-in webhook listens"))
    assert outside == shown_outside
    # Posts with -1 run concurrently, so the boxes may come in another order.
    assert sorted(boxes) == sorted(shown_boxes)
    assert len(boxes) == 8
