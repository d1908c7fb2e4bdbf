// Unit tests for the JSON message body writer.
#include "message_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pipehook {
namespace {

std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give a shift result of 8 to 15; a
  // negative one would index outside the digits.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string bodyOf(std::string_view text) { return messageBody(data{std::string(text)}); }

std::string wrap(std::string_view escaped) {
  // The argument must be escaped already; nothing is changed here.
  return "{\"content\":\"" + std::string(escaped) + "\"}";
}

struct Row {
  const char* name;
  std::string text;
  std::string escaped; // expected body without the 12 + 2 framing bytes
};

std::vector<Row> escapingTable() {
  return {
      {"empty", "", ""},
      {"plain", "hello, world", "hello, world"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"lf", "a\nb", "a\\nb"},
      {"cr", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"nul", std::string("a\0b", 3), "a\\u0000b"},
      {"bel", "\x07", "\\u0007"},
      {"backspace", "\b", "\\u0008"},
      {"vertical_tab", "\v", "\\u000b"},
      {"form_feed", "\f", "\\u000c"},
      {"esc", "\x1b", "\\u001b"},
      {"unit_separator", "\x1f", "\\u001f"},
      {"less", "<", "\\u003c"},
      {"greater", ">", "\\u003e"},
      {"ampersand", "&", "\\u0026"},
      {"html", "<a href='x'>&amp;</a>", "\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"del", "\x7f", "\x7f"},
      {"solidus_apostrophe", "/'", "/'"},
      {"space_tilde", " ~", " ~"},
      {"u2028", "\xe2\x80\xa8", "\\u2028"},
      {"u2029", "\xe2\x80\xa9", "\\u2029"},
      {"u2027_unchanged", "\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"u202a_unchanged", "\xe2\x80\xaa", "\xe2\x80\xaa"},
      {"two_byte", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"csi_valid", "\xc2\x9b", "\xc2\x9b"},
      {"u0080", "\xc2\x80", "\xc2\x80"},
      {"three_byte_min", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"last_before_surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"first_after_surrogates", "\xee\x80\x80", "\xee\x80\x80"},
      {"valid_fffd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"uffff", "\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"u10000", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"u10ffff", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      // invalid input: every byte that begins no valid sequence is \ufffd
      {"lone_continuation", "a\x80z", "a\\ufffdz"},
      {"lone_9b", "\x9b", "\\ufffd"},
      {"two_continuations", "\x80\xbf", "\\ufffd\\ufffd"},
      {"truncated_two_byte_at_end", "\xc3", "\\ufffd"},
      {"truncated_two_byte", "\xc3z", "\\ufffdz"},
      {"truncated_three_byte", "\xe2\x82z", "\\ufffd\\ufffdz"},
      {"truncated_three_byte_at_end", "\xe2\x82", "\\ufffd\\ufffd"},
      {"truncated_four_byte", "\xf0\x9f\x98z", "\\ufffd\\ufffd\\ufffdz"},
      {"overlong_c0_80", "\xc0\x80", "\\ufffd\\ufffd"},
      {"overlong_c1_bf", "\xc1\xbf", "\\ufffd\\ufffd"},
      {"overlong_e0_80_80", "\xe0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
      {"overlong_e0_9f_bf", "\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong_f0_8f", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate_ed_a0_80", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"surrogate_ed_bf_bf", "\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"above_10ffff", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"f5", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"f5_ff_bytes", "\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff",
       "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"invalid_then_valid", "\xe2\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"lead_then_ascii_special", "\xc3\"", "\\ufffd\\\""},
      {"truncated_u2028", "\xe2\x80", "\\ufffd\\ufffd"},
  };
}

TEST(MessageBody, EscapingTable) {
  for (const Row& row : escapingTable()) {
    SCOPED_TRACE(row.name);
    const std::string body = bodyOf(row.text);
    EXPECT_EQ(hex(body), hex(wrap(row.escaped)));
    // escapedLength counts the escaped text alone, without the framing.
    EXPECT_EQ(escapedLength(row.text), row.escaped.size());
  }
}

TEST(MessageBody, EveryControlCharacter) {
  static const char digits[] = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    std::string expected;
    switch (c) {
      case '\n': expected = "\\n"; break;
      case '\r': expected = "\\r"; break;
      case '\t': expected = "\\t"; break;
      default: expected = std::string("\\u00") + digits[c >> 4] + digits[c & 15]; break;
    }
    EXPECT_EQ(bodyOf(std::string(1, static_cast<char>(c))), wrap(expected));
  }
}

TEST(MessageBody, OtherAsciiUnchanged) {
  for (int c = 0x20; c < 0x80; ++c) {
    // These five have escapes of their own, which the table covers. DEL, 0x7f, is in the range and
    // must pass unchanged.
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      continue;
    }
    SCOPED_TRACE(c);
    const std::string text(1, static_cast<char>(c));
    EXPECT_EQ(bodyOf(text), wrap(text));
  }
}

TEST(MessageBody, EmptyTextGivesFourteenBytes) {
  const std::string body = bodyOf("");
  EXPECT_EQ(body, "{\"content\":\"\"}");
  EXPECT_EQ(body.size(), 14u);
  EXPECT_EQ(escapedLength(""), 0u);
}

TEST(MessageBody, TwoLinesFromWholeInputMode) {
  // The final LF is kept and escaped like the one in the middle; nothing is trimmed.
  EXPECT_EQ(bodyOf("one\ntwo\n"), "{\"content\":\"one\\ntwo\\n\"}");
}

// Specials placed at every offset around the 16-byte blocks of the fast path.
TEST(MessageBody, SpecialsAtEveryOffset) {
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"<", "\\u003c"},
      {"&", "\\u0026"},
      {"\x01", "\\u0001"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [raw, escaped] : specials) {
    // The offsets run through two whole blocks and into a third. With 15 bytes before it, a
    // three-byte character covers offsets 15 to 17 and so lies across the first block edge.
    for (size_t before = 0; before < 40; ++before) {
      // The lengths after it let the text end at once, or just short of, on and just past another
      // 16 bytes.
      for (size_t after : {0u, 1u, 15u, 16u, 17u}) {
        const std::string text = std::string(before, 'a') + raw + std::string(after, 'b');
        const std::string expected = std::string(before, 'a') + escaped + std::string(after, 'b');
        ASSERT_EQ(hex(bodyOf(text)), hex(wrap(expected))) << "before=" << before;
        ASSERT_EQ(escapedLength(text), expected.size());
      }
    }
  }
}

TEST(MessageBody, LongPlainText) {
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    // The sentence leaves out the five ASCII characters that need escaping, so the 8,100,000 bytes
    // must come out with their length unchanged.
    text += "The quick brown fox jumps over the lazy dog 0123456789 ~!@#$%^*()_+-=[]{}|;:',./?";
  }
  EXPECT_EQ(escapedLength(text), text.size());
  const std::string body = bodyOf(text);
  EXPECT_EQ(body, wrap(text));
}

// ---------------------------------------------------------------------------
// Property check over random byte strings.

// Independent RFC 3629 decoder: the code point at `i` and its length, or
// length 0 when the byte there begins no valid sequence.
struct Decoded {
  uint32_t codePoint;
  size_t length;
};

// The position must lie inside the text, since the first byte is read without a check. Length 0
// marks failure, because code point 0 is a valid result for a NUL byte.
Decoded decodeAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t length;
  uint32_t cp;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  uint32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    // Continuation bytes and F8 to FF end here. F5 to F7 look like four-byte leads and fail the
    // upper bound further down.
    return {0, 0};
  }
  // This must come before the loop, which would otherwise read past the end for a sequence cut
  // short.
  if (i + length > s.size()) {
    return {0, 0};
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return {0, 0};
    }
    // Each continuation byte adds six bits: E2 80 A8 goes from 2 to 0x80 to 0x2028.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The bit patterns alone let these through: F4 90 80 80 gives 0x110000, and ED A0 80 gives the
  // surrogate 0xD800.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0, 0};
  }
  return {cp, length};
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    // Returning here also keeps the loop moving, as a length of 0 would leave the position where
    // it is. Empty text counts as valid.
    if (d.length == 0) {
      return false;
    }
    i += d.length;
  }
  return true;
}

// Surrogates and values above 0x10FFFF are not checked here, so callers must keep them out. For
// 0xFFFD the three-byte branch writes EF BF BD.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text as the body should carry it: every invalid byte becomes U+FFFD.
std::string sanitised(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    if (d.length == 0) {
      appendUtf8(out, 0xFFFD);
      // Only one byte is skipped, so a valid character right after a broken lead survives: E2 C3
      // A9 becomes U+FFFD followed by C3 A9.
      ++i;
    } else {
      out.append(s.substr(i, d.length));
      i += d.length;
    }
  }
  return out;
}

// A strict parser for the body {"content":"..."}: returns false unless the body
// is exactly that object with one JSON string, and decodes the string.
bool parseBody(std::string_view body, std::string& content) {
  const std::string_view prefix = "{\"content\":\"";
  const std::string_view suffix = "\"}";
  // The size test comes first so that the later substr calls stay in range and prefix and suffix
  // cannot overlap; the shortest body has 14 bytes.
  if (body.size() < prefix.size() + suffix.size() || body.substr(0, prefix.size()) != prefix ||
      body.substr(body.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view s =
      body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
  // Drops text from an earlier call. When false is returned later, the string holds only what was
  // decoded up to that point.
  content.clear();
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x20 || c == '"') {
      return false; // must have been escaped
    }
    // Bytes from 0x80 up are copied without a UTF-8 check, which is why the random test also calls
    // isValidUtf8. Raw <, > and & pass as well; that they are escaped is checked by the exact
    // comparisons.
    if (c != '\\') {
      content += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) {
      return false;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': content += '"'; break;
      case '\\': content += '\\'; break;
      case '/': content += '/'; break;
      case 'b': content += '\b'; break;
      case 'f': content += '\f'; break;
      case 'n': content += '\n'; break;
      case 'r': content += '\r'; break;
      case 't': content += '\t'; break;
      case 'u': {
        // Equality is allowed, since the four digits may be the last thing in the string.
        if (i + 4 > s.size()) {
          return false;
        }
        uint32_t cp = 0;
        for (size_t k = 0; k < 4; ++k) {
          const char h = s[i + k];
          cp <<= 4;
          if (h >= '0' && h <= '9') {
            cp |= static_cast<uint32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            cp |= static_cast<uint32_t>(h - 'a' + 10);
          } else {
            return false; // the body uses lower-case hex only
          }
        }
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          return false; // the body never escapes surrogates
        }
        appendUtf8(content, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

TEST(MessageBody, DecoderAgreesWithTable) {
  for (const Row& row : escapingTable()) {
    SCOPED_TRACE(row.name);
    std::string content;
    ASSERT_TRUE(parseBody(bodyOf(row.text), content));
    // Here the parser and sanitised() are tried on known rows, so a mistake in one of these
    // helpers shows up with a row name, not only on random bytes.
    EXPECT_EQ(hex(content), hex(sanitised(row.text)));
  }
}

TEST(MessageBody, RandomBytesProperty) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pickKind(0, 9);
  // The type is int because the standard does not allow character types for this distribution; the
  // cast comes at the point of use.
  std::uniform_int_distribution<int> pickByte(0, 255);
  std::uniform_int_distribution<size_t> pickLength(0, 64);
  std::uniform_int_distribution<uint32_t> pickCodePoint(0x80, 0x10FFFF);
  // Sequences that single random bytes would seldom form: the two separators that get escaped, a
  // surrogate, an overlong form, a value past the last code point and a cut-off character.
  const std::vector<std::string> fragments = {
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xef\xbf\xbd",
      "\xed\xa0\x80",
      "\xc0\x80",
      "\xf4\x90\x80\x80",
      "\xe2\x82",
      "\"",
      "\\",
      "<",
      ">",
      "&",
      "\x7f",
      "\n",
  };
  std::uniform_int_distribution<size_t> pickFragment(0, fragments.size() - 1);

  for (int round = 0; round < 20000; ++round) {
    const size_t length = pickLength(rng);
    std::string text;
    // The length is a lower limit: the last piece may add up to four bytes, so texts reach 67
    // bytes at most. A length of 0 tests the empty text.
    while (text.size() < length) {
      const int kind = pickKind(rng);
      if (kind <= 3) {
        text += static_cast<char>(pickByte(rng)); // any byte
      } else if (kind <= 5) {
        // The modulo gives 0 to 94, hence 0x20 to 0x7E, with DEL left out.
        text += static_cast<char>(0x20 + pickByte(rng) % 0x5F); // printable ASCII
      } else if (kind <= 7) {
        const uint32_t cp = pickCodePoint(rng);
        // A surrogate adds nothing and the loop draws again, since appendUtf8 would encode it as
        // invalid bytes.
        if (cp < 0xD800 || cp > 0xDFFF) {
          appendUtf8(text, cp);
        }
      } else {
        text += fragments[pickFragment(rng)];
      }
    }
    const std::string body = bodyOf(text);
    // The computed length must match the body exactly, with 14 for the framing.
    ASSERT_EQ(body.size(), escapedLength(text) + 14) << hex(text);
    ASSERT_TRUE(isValidUtf8(body)) << hex(text);
    std::string content;
    ASSERT_TRUE(parseBody(body, content)) << hex(body);
    ASSERT_EQ(hex(content), hex(sanitised(text))) << hex(text);
  }
}

} // namespace
} // namespace pipehook
