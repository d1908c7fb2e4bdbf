// Removal of terminal escape sequences; the rules are in escape_filter.h.
//
// The pattern is one RE2, compiled in Latin-1 mode so that it works on bytes:
// the introducer CSI (U+009B) is spelled as its UTF-8 bytes 0xC2 0x9B, every
// other component is ASCII, and any other byte (including one that begins no
// valid UTF-8 sequence) is simply a character that no component matches.
// RE2's default semantics is leftmost-first, the preference order of a
// backtracking engine, and its matching time is linear in the input.
//
// Instead of one unanchored search per match, the filter looks for the
// introducer bytes itself (memchr) and asks RE2 for an anchored match at each
// candidate. Since the introducer bytes (0x1B, 0xC2) lie outside the alphabet
// of everything that may follow an introducer, the automaton started at one
// candidate never reads past the next one, so the total work stays linear.
#include "escape_filter.h"

#include <cstring>

#include <re2/re2.h>

namespace pipehook {
namespace {

// introducer, bracket run, then the BEL form (tried first) or the
// final-character form.
constexpr char kEscapePatternText[] =
    R"((?:\x1B|\xC2\x9B))"
    R"([\[\]()#;?]*)"
    R"((?:)"
    R"((?:[A-Za-z0-9]*(?:;[A-Za-z0-9]*)*)?\x07)"
    R"(|)"
    R"((?:[0-9]{1,4}(?:;[0-9]{0,4})*)?[0-9A-PRZcf-nqrty=><~])"
    R"())";

RE2::Options escapePatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_longest_match(false);  // leftmost-first
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  return options;
}

// Prepared once, before main runs; read-only afterwards and shared by every
// sender task (RE2 is safe for concurrent const use).
const RE2 escapePattern(kEscapePatternText, escapePatternOptions());

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCsiLead = 0xC2;
constexpr unsigned char kCsiTrail = 0x9B;

// Position of the first `byte` at or after `from` in data[0, size), or `size`.
size_t findByte(const char* data, size_t size, unsigned char byte, size_t from) {
  if (from >= size) {
    return size;
  }
  const void* hit = std::memchr(data + from, byte, size - from);
  return hit == nullptr ? size : static_cast<size_t>(static_cast<const char*>(hit) - data);
}

// Position of the first byte pair 0xC2 0x9B at or after `from`, or `size`.
size_t findCsi(const char* data, size_t size, size_t from) {
  for (;;) {
    const size_t pos = findByte(data, size, kCsiLead, from);
    if (pos + 1 >= size) {
      return size;
    }
    if (static_cast<unsigned char>(data[pos + 1]) == kCsiTrail) {
      return pos;
    }
    from = pos + 1;
  }
}

} // namespace

void stripEscapesInPlace(std::string& text) {
  const size_t size = text.size();
  if (size < 2) {
    return;  // a match holds at least two bytes
  }
  char* data = text.data();
  // The next introducer of each kind at or after the last position asked
  // for; each is searched again only once it lies behind, so every byte is
  // scanned at most once per kind.
  size_t nextEsc = findByte(data, size, kEsc, 0);
  size_t nextCsi = findCsi(data, size, 0);
  if (nextEsc == size && nextCsi == size) {
    return;  // fast path: neither ESC nor CSI, the text is left untouched
  }
  auto nextCandidate = [&](size_t from) {
    if (nextEsc < from) {
      nextEsc = findByte(data, size, kEsc, from);
    }
    if (nextCsi < from) {
      nextCsi = findCsi(data, size, from);
    }
    return nextEsc < nextCsi ? nextEsc : nextCsi;
  };

  // Bytes before `read` have been dealt with; those kept sit before `write`.
  // A match is at least two bytes long, so `write` never overtakes `read`,
  // and bytes at or after `read` are still the original input, which is all
  // that RE2 is shown.
  size_t read = 0;
  size_t write = 0;
  size_t candidate = nextCandidate(0);
  while (candidate < size) {
    re2::StringPiece match;
    const re2::StringPiece rest(data + candidate, size - candidate);
    if (escapePattern.Match(rest, 0, rest.size(), RE2::ANCHOR_START, &match, 1)) {
      const size_t keep = candidate - read;
      if (keep != 0 && write != read) {
        std::memmove(data + write, data + read, keep);
      }
      write += keep;
      read = candidate + match.size();
      candidate = nextCandidate(read);
    } else {
      candidate = nextCandidate(candidate + 1);
    }
  }
  if (write == read) {
    return;  // nothing was removed
  }
  const size_t tail = size - read;
  if (tail != 0) {
    std::memmove(data + write, data + read, tail);
  }
  text.resize(write + tail);
}

std::string stripEscapes(std::string_view text) {
  std::string copy(text);
  stripEscapesInPlace(copy);
  return copy;
}

} // namespace pipehook
