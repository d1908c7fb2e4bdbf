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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pipehook {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCsiLead = 0xC2;
constexpr unsigned char kCsiTrail = 0x9B;

// Position of the first ESC or 0xC2 (the first byte of a CSI) at or after
// `from`, or `size`. Sequences sit a few bytes apart in coloured text, so the
// search is inline, 16 bytes at a time, rather than a call per sequence.
size_t findIntroducer(const char* data, size_t size, size_t from) {
#if defined(__SSE2__)
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  const __m128i csiLead = _mm_set1_epi8(static_cast<char>(kCsiLead));
  while (from + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, esc), _mm_cmpeq_epi8(v, csiLead))));
    if (mask != 0)
      return from + static_cast<size_t>(__builtin_ctz(mask));
    from += 16;
  }
#endif
  while (from < size && static_cast<unsigned char>(data[from]) != kEsc &&
         static_cast<unsigned char>(data[from]) != kCsiLead)
    ++from;
  return from;
}

// Position of the first BEL at or after `from`, or `size`.
size_t findBel(const char* data, size_t size, size_t from) {
  if (from >= size)
    return size;
  const void* hit = std::memchr(data + from, kBel, size - from);
  return hit == nullptr ? size : static_cast<size_t>(static_cast<const char*>(hit) - data);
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
// measured from `start`; 0 when there is none. `nextBel` is the position of
// the first BEL at or after `from` (or `size`): the BEL form can only end
// there, and in most texts there is none, so its run need not be walked.
size_t sequenceLength(const char* data, size_t size, size_t start, size_t from, size_t nextBel) {
  size_t position = from;
  while (hasClass(data, size, position, kBracket))
    ++position;
  if (nextBel < size) {
    size_t belFormEnd = position;
    while (belFormEnd < nextBel && hasClass(data, size, belFormEnd, kBelFormChar))
      ++belFormEnd;
    if (belFormEnd == nextBel)
      return belFormEnd + 1 - start;
  }
  size_t end = finalFormEnd(data, size, position);
  return end == 0 ? 0 : end - start;
}

// Moves `count` bytes from `from` down to `to` (to < from). Kept runs
// between sequences are mostly a few bytes long, too short to pay for a call.
inline void moveDown(char* to, const char* from, size_t count) {
  if (count > 32) {
    std::memmove(to, from, count);
    return;
  }
  for (size_t i = 0; i < count; ++i)
    to[i] = from[i];
}

} // namespace

void stripEscapesInPlace(std::string& text) {
  const size_t size = text.size();
  if (size < 2)
    return; // a match holds at least two bytes
  char* data = text.data();
  size_t candidate = findIntroducer(data, size, 0);
  if (candidate == size)
    return; // fast path: neither ESC nor CSI, the text is left untouched
  // The first BEL at or after the last position asked for; searched again
  // only once it lies behind, so the text is scanned for it at most once.
  size_t nextBel = findBel(data, size, 0);

  // Bytes before `read` have been dealt with; those kept sit before `write`.
  // A match is at least two bytes long, so `write` never overtakes `read`,
  // and bytes at or after `read` are still the original input, which is all
  // that the matcher is shown.
  size_t read = 0;
  size_t write = 0;
  while (candidate < size) {
    // ESC, or 0xC2 0x9B; a 0xC2 before anything else introduces nothing.
    size_t introducer = 0;
    if (static_cast<unsigned char>(data[candidate]) == kEsc)
      introducer = 1;
    else if (candidate + 1 < size && static_cast<unsigned char>(data[candidate + 1]) == kCsiTrail)
      introducer = 2;
    size_t length = 0;
    if (introducer != 0) {
      const size_t after = candidate + introducer;
      if (nextBel < after)
        nextBel = findBel(data, size, after);
      length = sequenceLength(data, size, candidate, after, nextBel);
    }
    if (length == 0) {
      candidate = findIntroducer(data, size, candidate + 1);
      continue;
    }
    const size_t keep = candidate - read;
    if (write != read)
      moveDown(data + write, data + read, keep);
    write += keep;
    read = candidate + length;
    candidate = findIntroducer(data, size, read);
  }
  if (write == read)
    return; // nothing was removed
  const size_t tail = size - read;
  if (tail != 0)
    std::memmove(data + write, data + read, tail);
  text.resize(write + tail);
}

std::string stripEscapes(std::string_view text) {
  std::string copy(text);
  stripEscapesInPlace(copy);
  return copy;
}

} // namespace pipehook
