// Removal of terminal escape sequences; the rules are in escape_filter.h.
//
// The filter is a hand-written matcher that computes the leftmost-first match
// of the pattern (escape_pattern.h states it as a regular expression, which
// tests and fuzzing use as the reference) in a few table lookups.
//
// Why the matcher is short: after the introducer, the bracket run can only
// ever keep all of its characters. Giving one back would leave a bracket
// character where the BEL form would see the same outcome again (only ";" is
// in both alphabets) and where the final-character form cannot start (no
// bracket character is a digit or a final character). So the match is the
// maximal bracket run, then the BEL form if the maximal run of letters,
// digits and ";" ends at a BEL, else the final-character form, whose
// backtracking collapses to the forward walk in finalFormEnd.
#include "escape_filter.h"

#include <array>
#include <cstring>
#include <string_view>

namespace pipehook {
namespace {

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

// Character classes of the components after the introducer.
enum : unsigned char {
  kBracket = 1, // [ ] ( ) # ; ?
  kBelFormChar = 2, // letters, digits and ;
  kDigit = 4,
  kFinal = 8, // digits, A-P, R, Z, c, f-n, q, r, t, y, = > < ~
};

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> classes{};
  for (unsigned char c : std::string_view("[]()#;?"))
    classes[c] |= kBracket;
  for (int c = '0'; c <= '9'; ++c)
    classes[c] |= kBelFormChar | kDigit | kFinal;
  for (int c = 'A'; c <= 'Z'; ++c)
    classes[c] |= kBelFormChar;
  for (int c = 'a'; c <= 'z'; ++c)
    classes[c] |= kBelFormChar;
  classes[';'] |= kBelFormChar;
  for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPRZcfghijklmnqrty=><~"))
    classes[c] |= kFinal;
  return classes;
}

constexpr std::array<unsigned char, 256> kClasses = makeClasses();

constexpr unsigned char kBel = 0x07;

bool hasClass(const char* data, size_t size, size_t at, unsigned char cls) {
  return at < size && (kClasses[static_cast<unsigned char>(data[at])] & cls) != 0;
}

// Up to `limit` digits starting at `at`: their count.
size_t digitRun(const char* data, size_t size, size_t at, size_t limit) {
  size_t count = 0;
  while (count < limit && hasClass(data, size, at + count, kDigit))
    ++count;
  return count;
}

// End of the final-character form starting at `at`, or 0 when it fails.
// The leading digits and each ";" group take as many digits as they may
// (four); when what follows the last group is no final character, the match
// falls back to the innermost group that took a digit, with that group's
// last digit as the final character.
size_t finalFormEnd(const char* data, size_t size, size_t at) {
  size_t digits = digitRun(data, size, at, 4);
  if (digits == 0)
    return hasClass(data, size, at, kFinal) ? at + 1 : 0;
  size_t fallback = at + digits;
  size_t position = at + digits;
  while (position < size && data[position] == ';') {
    size_t groupDigits = digitRun(data, size, position + 1, 4);
    position += 1 + groupDigits;
    if (groupDigits > 0)
      fallback = position;
  }
  return hasClass(data, size, position, kFinal) ? position + 1 : fallback;
}

// Length of the escape sequence whose introducer ends just before `from`,
// measured from `start`; 0 when there is none.
size_t sequenceLength(const char* data, size_t size, size_t start, size_t from) {
  size_t position = from;
  while (hasClass(data, size, position, kBracket))
    ++position;
  size_t belFormEnd = position;
  while (hasClass(data, size, belFormEnd, kBelFormChar))
    ++belFormEnd;
  if (belFormEnd < size && static_cast<unsigned char>(data[belFormEnd]) == kBel)
    return belFormEnd + 1 - start;
  size_t end = finalFormEnd(data, size, position);
  return end == 0 ? 0 : end - start;
}

// Length of the match at `candidate` (an ESC or a CSI), or 0.
size_t matchByScanner(const char* data, size_t size, size_t candidate) {
  size_t introducer = static_cast<unsigned char>(data[candidate]) == kEsc ? 1 : 2;
  return sequenceLength(data, size, candidate, candidate + introducer);
}

template <size_t (*matchAt)(const char*, size_t, size_t)> void removeMatches(std::string& text) {
  const size_t size = text.size();
  if (size < 2) {
    return; // a match holds at least two bytes
  }
  char* data = text.data();
  // The next introducer of each kind at or after the last position asked
  // for; each is searched again only once it lies behind, so every byte is
  // scanned at most once per kind.
  size_t nextEsc = findByte(data, size, kEsc, 0);
  size_t nextCsi = findCsi(data, size, 0);
  if (nextEsc == size && nextCsi == size) {
    return; // fast path: neither ESC nor CSI, the text is left untouched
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
  // that the matcher is shown.
  size_t read = 0;
  size_t write = 0;
  size_t candidate = nextCandidate(0);
  while (candidate < size) {
    const size_t length = matchAt(data, size, candidate);
    if (length != 0) {
      const size_t keep = candidate - read;
      if (keep != 0 && write != read) {
        std::memmove(data + write, data + read, keep);
      }
      write += keep;
      read = candidate + length;
      candidate = nextCandidate(read);
    } else {
      candidate = nextCandidate(candidate + 1);
    }
  }
  if (write == read) {
    return; // nothing was removed
  }
  const size_t tail = size - read;
  if (tail != 0) {
    std::memmove(data + write, data + read, tail);
  }
  text.resize(write + tail);
}

} // namespace

void stripEscapesInPlace(std::string& text) { removeMatches<matchByScanner>(text); }

std::string stripEscapes(std::string_view text) {
  std::string copy(text);
  stripEscapesInPlace(copy);
  return copy;
}

} // namespace pipehook
