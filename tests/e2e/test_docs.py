"""The man page and the README against the program: the page formats without a
warning, and both list exactly the options that the usage screen shows and
only environment variables that the program reads."""

import datetime
import os
import re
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
    assert b"PIPEHOOK(1)" in result.stdout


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

