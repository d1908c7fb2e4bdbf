"""The Debian package: cpack builds it from the build tree into a scratch
directory, and dpkg-deb shows its name, metadata, contents and the runtime
dependencies that dpkg-shlibdeps derived; lintian judges it as Debian's
archive would. The packaged binary is then run against a local webhook to see
that it works and carries the same version.

Needs PIPEHOOK_BUILD_DIR (a configured and built tree) and PIPEHOOK_VERSION,
which CTest sets."""

import datetime
import gzip
import http.server
import json
import os
import re
import subprocess
import threading

import pytest

BUILD_DIR = os.environ.get("PIPEHOOK_BUILD_DIR", "")
VERSION = os.environ.get("PIPEHOOK_VERSION", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = "./usr/bin/pipehook"
MAN_PAGE = "./usr/share/man/man1/pipehook.1.gz"
COPYRIGHT = "./usr/share/doc/pipehook/copyright"
CHANGELOG = "./usr/share/doc/pipehook/changelog.gz"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, timeout=240, **kw)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if not BUILD_DIR or not VERSION:
        pytest.fail("PIPEHOOK_BUILD_DIR and PIPEHOOK_VERSION must be set (ctest sets them)")
    out = tmp_path_factory.mktemp("deb")
    run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
        "-B", str(out))
    arch = run("dpkg", "--print-architecture").stdout.decode().strip()
    path = out / f"pipehook_{VERSION}_{arch}.deb"
    assert path.exists(), sorted(p.name for p in out.iterdir())
    return path


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", str(package), str(root))
    return root


def field(package, name):
    return run("dpkg-deb", "-f", str(package), name).stdout.decode().strip()


def test_control_fields(package):
    arch = run("dpkg", "--print-architecture").stdout.decode().strip()
    assert field(package, "Package") == "pipehook"
    assert field(package, "Version") == VERSION
    assert field(package, "Architecture") == arch
    assert re.fullmatch(r".+ <[^ >]+@[^ >]+>", field(package, "Maintainer"))
    description = field(package, "Description").splitlines()
    assert "webhook" in description[0]
    assert len(description) > 1, "no long description"


def test_maintainer_is_the_build_setting(package):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
        setting = re.search(r"^PIPEHOOK_MAINTAINER:STRING=(.*)$", f.read(), re.M)
    assert setting, "no PIPEHOOK_MAINTAINER in the build's cache"
    assert field(package, "Maintainer") == setting.group(1)


def test_depends_derived_from_linked_libraries(package):
    depends = [d.strip() for d in field(package, "Depends").split(",")]
    names = [re.match(r"[a-z0-9.+-]+", d).group(0) for d in depends]
    # dpkg-shlibdeps names the packages that hold the linked libraries, with
    # the version each needs. Debian 13 renamed some for the 64-bit time_t
    # transition (libssl3t64). The transport is the program's own, over
    # OpenSSL and libnghttp2: no HTTP client library is linked.
    assert {"libssl3", "libssl3t64"} & set(names), depends
    assert {"libnghttp2-14"} & set(names), depends
    assert "libc6" in names, depends
    assert not any(n.startswith("libcurl") for n in names), depends
    # The regular-expression engine serves only the tests, not the program.
    assert not any(n.startswith("libre2") for n in names), depends
    assert all(re.search(r"\(>= [^)]+\)", d) for d in depends), depends


def test_contents_are_the_binary_and_the_man_page(package):
    listing = run("dpkg-deb", "-c", str(package)).stdout.decode().splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if not mode.startswith("d"):
            files[path] = (mode, owner)
    assert files == {
        BINARY: ("-rwxr-xr-x", "root/root"),
        MAN_PAGE: ("-rw-r--r--", "root/root"),
        COPYRIGHT: ("-rw-r--r--", "root/root"),
        CHANGELOG: ("-rw-r--r--", "root/root"),
    }


def test_copyright_is_the_licence_in_debian_format(unpacked):
    """A machine-readable copyright file (DEP-5) whose one licence is the
    text of LICENSE, word for word."""
    paragraphs = (unpacked / COPYRIGHT).read_text(encoding="utf-8").split("\n\n")
    header, files, licence = (dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", paragraph, re.M))
                              for paragraph in paragraphs[:3])
    assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    assert header["Upstream-Name"] == "pipehook"
    assert files["Files"] == "*"
    assert files["License"] == licence["License"] == "Expat"  # Debian's name for the MIT licence
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as f:
        original = f.read()
    assert f"Copyright (c) {files['Copyright']}\n" in original
    assert "the pipehook authors" in files["Copyright"]
    # The licence's text: the continuation lines, one blank removed, "." for an empty line.
    text = [line[1:] for line in paragraphs[2].splitlines()[1:]]
    text = "\n".join("" if line == "." else line for line in text)
    assert text == original[original.index("Permission"):].rstrip("\n")
    assert len(paragraphs) == 3, paragraphs[3:]


def test_changelog_names_this_version(unpacked):
    with gzip.open(unpacked / CHANGELOG, "rt", encoding="utf-8") as f:
        changelog = f.read()
    assert changelog.startswith(f"pipehook ({VERSION}) "), changelog[:200]
    assert re.search(r"^ -- .+ <[^ >]+@[^ >]+>  \w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$",
                     changelog, re.M), changelog


def test_lintian_finds_no_error_or_warning(package):
    result = subprocess.run(["lintian", "--fail-on", "error,warning", str(package)],
                            capture_output=True, timeout=240)
    tags = [line for line in result.stdout.decode().splitlines() if re.match(r"[EW]: ", line)]
    assert (result.returncode, tags) == (0, []), result.stdout.decode() + result.stderr.decode()


def test_binary_is_stripped(unpacked):
    description = run("file", "-b", str(unpacked / BINARY)).stdout.decode()
    assert "ELF" in description and ", stripped" in description, description


def test_man_page_carries_the_version_and_the_changelog_date(unpacked):
    with gzip.open(unpacked / MAN_PAGE, "rt", encoding="utf-8") as f:
        page = f.read()
    with gzip.open(unpacked / CHANGELOG, "rt", encoding="utf-8") as f:
        released = re.search(r"^ -- .*>  \w{3}, (\d{1,2} \w{3} \d{4}) ", f.read(), re.M).group(1)
    date = datetime.datetime.strptime(released, "%d %b %Y").date().isoformat()
    assert page.startswith(f'.TH PIPEHOOK 1 "{date}" "pipehook {VERSION}"'), page[:200]
    assert "@PROJECT_VERSION@" not in page
    assert f"pipehook/{VERSION}" in page  # the User-Agent it documents


def test_packaged_binary_posts_with_its_version(unpacked):
    seen = []

    class Hook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            seen.append((self.headers["User-Agent"], json.loads(body)))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Hook)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        env = {"PATH": "/usr/bin:/bin",
               "DISCORD_WEBHOOK_URL": f"http://127.0.0.1:{server.server_address[1]}/hook"}
        # A sanitizer build's options must reach its binary; nothing else does.
        env.update({name: value for name, value in os.environ.items() if name in SANITIZER_OPTIONS})
        result = subprocess.run([str(unpacked / BINARY)], input=b"\x1b[32mok\x1b[0m\n",
                                capture_output=True, env=env, timeout=60)
    finally:
        server.shutdown()
        thread.join()
        server.server_close()
    assert (result.returncode, result.stdout, result.stderr) == \
        (0, b"\x1b[32mok\x1b[0m\n", b"")
    assert seen == [(f"pipehook/{VERSION}", {"content": "ok\n"})]
