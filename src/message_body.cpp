// The JSON message body; the escaping rules are in message_body.h.
//
// Two passes over the text: escapedLength measures, messageBody allocates the
// body once at its exact size and writes it. Both passes go over ASCII bytes
// that need no escaping in blocks of 16 or 64 bytes (SSE2, with a scalar
// fallback): the measuring pass only looks at the special bytes of a block,
// the writing pass stores whole blocks and moves on by the plain run's length.
#include "message_body.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pipehook {
namespace {

constexpr char kPrefix[] = "{\"content\":\""; // 12 bytes
constexpr char kSuffix[] = "\"}"; // 2 bytes
constexpr size_t kPrefixSize = sizeof kPrefix - 1;
constexpr size_t kSuffixSize = sizeof kSuffix - 1;
static_assert(kPrefixSize + kSuffixSize == 14);

// Escaped length of each ASCII byte; 0 for a byte from 0x80 up, which begins
// a UTF-8 sequence and is dealt with by the decoder.
constexpr std::array<uint8_t, 256> kAsciiEscapedLength = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 0x80; ++c) {
    table[c] = 1;
  }
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 6; // \u00xx
  }
  table['\n'] = 2;
  table['\r'] = 2;
  table['\t'] = 2;
  table['"'] = 2;
  table['\\'] = 2;
  table['<'] = 6;
  table['>'] = 6;
  table['&'] = 6;
  return table;
}();

// True for a byte that is copied unchanged as a character of its own: ASCII
// with no escape. Every other byte is "special".
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = kAsciiEscapedLength[c] == 1;
  }
  return table;
}();

#if defined(__SSE2__)
// Mask of the bytes of `v` that are not plain: below 0x20 or from 0x80 up
// (one signed comparison catches both), '"' or '&' (0x22, 0x26: the only
// bytes that give 0x26 when or-ed with 0x04), '<' or '>' (0x3C, 0x3E: the only
// ones giving 0x3E with 0x02), and '\\'.
inline __m128i specialBytes(__m128i v) {
  const __m128i control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quoteAmp =
      _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_or_si128(_mm_or_si128(control, quoteAmp), _mm_or_si128(angle, backslash));
}

inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store16(char* out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }

inline unsigned maskOf(__m128i special) {
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// The sign bits of four vectors as one 64-bit mask.
inline uint64_t mask64(__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
  return uint64_t{maskOf(m0)} | uint64_t{maskOf(m1)} << 16 | uint64_t{maskOf(m2)} << 32 |
         uint64_t{maskOf(m3)} << 48;
}
#endif

// Number of plain bytes at the start of [p, end). With kCopy, these bytes are
// also copied to `out`, and so may be up to end - p bytes after them (stored
// block-wise; they are overwritten later): `out` must have room for end - p
// bytes.
template <bool kCopy>
inline size_t plainRun(const unsigned char* p, const unsigned char* end, char* out) {
  const unsigned char* const start = p;
#if defined(__SSE2__)
  // Runs are often short (a line end every few dozen bytes): try 16 bytes
  // first, then 64 per step while nothing special turns up, then 16 at a time.
  if (end - p >= 16) {
    const __m128i v = load16(p);
    if constexpr (kCopy) {
      store16(out, v);
    }
    const unsigned mask = maskOf(specialBytes(v));
    if (mask != 0) {
      return static_cast<size_t>(__builtin_ctz(mask));
    }
    p += 16;
    if constexpr (kCopy) {
      out += 16;
    }
  }
  while (end - p >= 64) {
    const __m128i v0 = load16(p);
    const __m128i v1 = load16(p + 16);
    const __m128i v2 = load16(p + 32);
    const __m128i v3 = load16(p + 48);
    const __m128i s0 = specialBytes(v0);
    const __m128i s1 = specialBytes(v1);
    const __m128i s2 = specialBytes(v2);
    const __m128i s3 = specialBytes(v3);
    if constexpr (kCopy) {
      store16(out, v0);
      store16(out + 16, v1);
      store16(out + 32, v2);
      store16(out + 48, v3);
    }
    if (maskOf(_mm_or_si128(_mm_or_si128(s0, s1), _mm_or_si128(s2, s3))) != 0) {
      const uint64_t mask = mask64(s0, s1, s2, s3);
      return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctzll(mask));
    }
    p += 64;
    if constexpr (kCopy) {
      out += 64;
    }
  }
  while (end - p >= 16) {
    const __m128i v = load16(p);
    if constexpr (kCopy) {
      store16(out, v);
    }
    const unsigned mask = maskOf(specialBytes(v));
    if (mask != 0) {
      return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(mask));
    }
    p += 16;
    if constexpr (kCopy) {
      out += 16;
    }
  }
#endif
  while (p < end && kPlain[*p]) {
    if constexpr (kCopy) {
      *out++ = static_cast<char>(*p);
    }
    ++p;
  }
  return static_cast<size_t>(p - start);
}

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence (RFC 3629) that starts at p, whose first
// byte is 0x80 or above; 0 when that byte begins no valid sequence.
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  if (lead >= 0xC2 && lead <= 0xDF) {
    return avail >= 2 && isContinuation(p[1]) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (avail < 3) {
      return 0;
    }
    // E0: A0..BF (no overlongs); ED: 80..9F (no surrogates).
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && isContinuation(p[2]) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (avail < 4) {
      return 0;
    }
    // F0: 90..BF (no overlongs); F4: 80..8F (nothing above U+10FFFF).
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && isContinuation(p[2]) && isContinuation(p[3]) ? 4 : 0;
  }
  return 0; // 80..BF continuation, C0/C1 overlong, F5..FF
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR: E2 80 A8 / E2 80 A9.
inline bool isLineOrParagraphSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

constexpr char kHexDigits[] = "0123456789abcdef";

// A backslash and one letter: \" \\ \n \r \t.
inline char* writeShortEscape(char* out, char letter) {
  out[0] = '\\';
  out[1] = letter;
  return out + 2;
}

inline char* writeUnicodeEscape(char* out, const char hex[4]) {
  out[0] = '\\';
  out[1] = 'u';
  std::memcpy(out + 2, hex, 4);
  return out + 6;
}

} // namespace

size_t escapedLength(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Every byte counts one; `extra` adds what escaping puts on top.
  size_t extra = 0;
  while (p < end) {
#if defined(__SSE2__)
    if (end - p >= 64) {
      const __m128i v0 = load16(p);
      const __m128i v1 = load16(p + 16);
      const __m128i v2 = load16(p + 32);
      const __m128i v3 = load16(p + 48);
      const __m128i s0 = specialBytes(v0);
      const __m128i s1 = specialBytes(v1);
      const __m128i s2 = specialBytes(v2);
      const __m128i s3 = specialBytes(v3);
      if (maskOf(_mm_or_si128(_mm_or_si128(s0, s1), _mm_or_si128(s2, s3))) == 0) {
        p += 64; // 64 plain bytes
        continue;
      }
      // Add the extra length of each special byte before the first
      // non-ASCII one.
      const uint64_t nonAscii = mask64(v0, v1, v2, v3);
      const unsigned ascii = nonAscii == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(nonAscii));
      uint64_t specials = mask64(s0, s1, s2, s3);
      if (ascii != 64) {
        specials &= (uint64_t{1} << ascii) - 1;
      }
      while (specials != 0) {
        extra += kAsciiEscapedLength[p[__builtin_ctzll(specials)]] - 1;
        specials &= specials - 1;
      }
      p += ascii;
      if (ascii == 64) {
        continue;
      }
      // p now points at a byte from 0x80 up, dealt with below.
    }
#endif
    if (*p < 0x80) {
      extra += kAsciiEscapedLength[*p] - 1;
      ++p;
      continue;
    }
    // A run of non-ASCII characters.
    do {
      const size_t seq = utf8SequenceLength(p, end);
      if (seq == 0) {
        extra += 5; // \ufffd for one byte
        ++p;
      } else {
        if (seq == 3 && isLineOrParagraphSeparator(p)) {
          extra += 3; // \u2028 or \u2029 for three bytes
        }
        p += seq;
      }
    } while (p < end && *p >= 0x80);
  }
  return text.size() + extra;
}

namespace {

// Writes `text` escaped at `out`, which has room for escapedLength(text)
// bytes; returns the end of what was written.
char* writeEscaped(char* out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // Room: escaping never shortens, so at least end - p bytes (plus the
    // closing two) remain in the body.
    const size_t run = plainRun<true>(p, end, out);
    out += run;
    p += run;
    if (p == end) {
      break;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out = writeShortEscape(out, '"'); break;
        case '\\': out = writeShortEscape(out, '\\'); break;
        case '\n': out = writeShortEscape(out, 'n'); break;
        case '\r': out = writeShortEscape(out, 'r'); break;
        case '\t': out = writeShortEscape(out, 't'); break;
        default: {
          // other controls and "<", ">", "&": \u00xx in lower-case hex
          const char hex[4] = {'0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
          out = writeUnicodeEscape(out, hex);
          break;
        }
      }
      ++p;
      continue;
    }
    // A run of non-ASCII characters.
    do {
      const size_t seq = utf8SequenceLength(p, end);
      if (seq == 0) {
        out = writeUnicodeEscape(out, "fffd");
        ++p;
      } else if (seq == 3 && isLineOrParagraphSeparator(p)) {
        out = writeUnicodeEscape(out, p[2] == 0xA8 ? "2028" : "2029");
        p += 3;
      } else {
        std::memcpy(out, p, seq);
        out += seq;
        p += seq;
      }
    } while (p < end && *p >= 0x80);
  }
  return out;
}

// Reserves `size` bytes for a body. A large body is fresh memory that is
// written once from end to end, so it is asked for in huge pages where the
// system allows: one page fault per 2 MiB instead of one per 4 KiB, which
// otherwise costs as much as the escaping itself.
void reserveBody(std::string& body, size_t size) {
  body.reserve(size);
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (size < 2 * kHugePage)
    return;
  const auto begin = reinterpret_cast<uintptr_t>(body.data());
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (first < last)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

} // namespace

std::string messageBody(const data& message) {
  const std::string_view text = message.Content;
  std::string body;
  const size_t size = kPrefixSize + escapedLength(text) + kSuffixSize;
  reserveBody(body, size); // the one allocation
  body.resize(size);
  char* out = body.data();
  std::memcpy(out, kPrefix, kPrefixSize);
  out = writeEscaped(out + kPrefixSize, text);
  std::memcpy(out, kSuffix, kSuffixSize);
  return body;
}

std::string messageBodyReleasing(std::span<std::string> contentPieces) {
  std::vector<size_t> escaped;
  escaped.reserve(contentPieces.size());
  size_t total = kPrefixSize + kSuffixSize;
  for (const std::string& piece : contentPieces) {
    escaped.push_back(escapedLength(piece));
    total += escaped.back();
  }
  // Reserved at once but filled piece by piece, so the body's memory comes
  // into use only as the pieces' memory is given back.
  std::string body;
  reserveBody(body, total);
  body.append(kPrefix, kPrefixSize);
  for (size_t i = 0; i < contentPieces.size(); ++i) {
    const size_t at = body.size();
    body.resize(at + escaped[i]);
    writeEscaped(body.data() + at, contentPieces[i]);
    std::string().swap(contentPieces[i]);
  }
  body.append(kSuffix, kSuffixSize);
  return body;
}

} // namespace pipehook
