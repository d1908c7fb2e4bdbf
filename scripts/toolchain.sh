# Which clang and clang-format the scripts use; sourced by scripts/install-deps,
# scripts/check-format and scripts/fuzz, not run on its own.
#
# Both are taken from what the Debian release offers rather than pinned to one
# release's package names: an installed version when there is one, else the
# version that the release's own clang and clang-format packages stand for
# (14 on Debian 12, 19 on Debian 13). Newer versions may also be offered (a
# release's security archive carries the newer LLVM that browsers need), but
# the release's own version is the one its users have and the one tested here.

# The clang-format versions that give the same verdict on the sources with the
# project's .clang-format (which pins the options whose defaults differ among
# them), newest first.
CLANG_FORMAT_VERSIONS=(19 18 17 16 15 14)

package_installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
}

# The newest N for which clang-N and libclang-rt-N-dev (libFuzzer and the
# sanitizer runtimes) are both installed; nothing if there is none.
installed_clang() {
  local n
  for n in $(dpkg-query -W -f='${Package}\n' 'clang-[0-9]*' 2>/dev/null |
               sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' | sort -rn); do
    if package_installed "clang-$n" && package_installed "libclang-rt-$n-dev"; then
      echo "$n"
      return
    fi
  done
}

# The newest accepted N for which clang-format-N is on PATH; nothing if none.
installed_clang_format() {
  local n
  for n in "${CLANG_FORMAT_VERSIONS[@]}"; do
    if command -v "clang-format-$n" >/dev/null; then
      echo "$n"
      return
    fi
  done
}

# The N of the PACKAGE-N that the release's PACKAGE depends on (apt's package
# lists must be there); nothing if apt knows no such package.
release_version() {
  apt-cache depends "$1" 2>/dev/null | sed -n "s/^  Depends: $1-\([0-9][0-9]*\)\$/\1/p" | head -n 1
}
