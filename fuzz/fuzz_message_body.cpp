// Fuzz target for the JSON message body writer (message_body.h).
//
// Everything the body is compared with is written here from the escaping
// rules, independently of the production code:
//   - a UTF-8 validator (RFC 3629) and, from it, the reference text: the input
//     with every byte that begins no valid UTF-8 sequence replaced by U+FFFD;
//   - a strict JSON reader for the body: exactly {"content":"..."} without
//     whitespace, no raw control character in the string, only the escapes of
//     RFC 8259, \u escapes with four hex digits and surrogates only in pairs;
//   - a reference encoder that follows the escaping table
//     byte for byte.
//
// Checked for every input:
//   - the body is valid UTF-8, starts with {"content":" and ends with "};
//   - its length is escapedLength(input) + 14;
//   - it parses as that JSON object, and the member decodes to the reference
//     text;
//   - it equals the reference encoding exactly (so "<", ">", "&", U+2028 and
//     U+2029 never appear raw, escapes use lower-case hex, and so on);
//   - messageBodyReleasing: the same text cut into
//     pieces (after each LF, and at character boundaries chosen by the input)
//     gives the same body, and every piece is released (empty) afterwards.
#include "fuzz_support.h"
#include "message_body.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view got,
                       std::string_view want) {
  fuzz_support::fail("fuzz_message_body", what, input, got, want);
}

// The valid UTF-8 sequence at text[at], as RFC 3629 defines it (table 4 of
// section 4): its length and code point, or 0 when text[at] begins none.
size_t validSequence(std::string_view text, size_t at, uint32_t& codePoint) {
  auto byte = [&](size_t i) -> int {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : -1;
  };
  auto in = [](int b, int low, int high) { return b >= low && b <= high; };
  const int b0 = byte(0);
  if (in(b0, 0x00, 0x7F)) {
    codePoint = static_cast<uint32_t>(b0);
    return 1;
  }
  const int b1 = byte(1);
  const int b2 = byte(2);
  const int b3 = byte(3);
  size_t length = 0;
  if (in(b0, 0xC2, 0xDF) && in(b1, 0x80, 0xBF)) {
    length = 2;
  } else if ((b0 == 0xE0 && in(b1, 0xA0, 0xBF) && in(b2, 0x80, 0xBF)) ||
             (in(b0, 0xE1, 0xEC) && in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF)) ||
             (b0 == 0xED && in(b1, 0x80, 0x9F) && in(b2, 0x80, 0xBF)) ||
             (in(b0, 0xEE, 0xEF) && in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF))) {
    length = 3;
  } else if ((b0 == 0xF0 && in(b1, 0x90, 0xBF) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF)) ||
             (in(b0, 0xF1, 0xF3) && in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF) &&
              in(b3, 0x80, 0xBF)) ||
             (b0 == 0xF4 && in(b1, 0x80, 0x8F) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF))) {
    length = 4;
  } else {
    return 0;
  }
  const int leadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  codePoint = static_cast<uint32_t>(b0 & leadBits[length]);
  for (size_t i = 1; i < length; ++i)
    codePoint = codePoint << 6 | (byte(i) & 0x3F);
  return length;
}

bool isValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    const size_t length = validSequence(text, at, codePoint);
    if (length == 0)
      return false;
    at += length;
  }
  return true;
}

// The input with each byte that begins no valid UTF-8 sequence replaced by
// U+FFFD (EF BF BD); decoding goes on with the next byte.
std::string replaceInvalid(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    const size_t length = validSequence(text, at, codePoint);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

// The escaping table, one character at a time.
std::string referenceBody(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "{\"content\":\"";
  for (size_t at = 0; at < text.size();) {
    uint32_t cp = 0;
    const size_t length = validSequence(text, at, cp);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    at += length;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out += "\\u00";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
    } else {
      fuzz_support::appendUtf8(out, cp);
    }
  }
  out += "\"}";
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Strict JSON string reader (RFC 8259, section 7): `json` at `at` must hold a
// quotation mark; on success returns the decoded UTF-8 text and leaves `at`
// after the closing quotation mark.
std::optional<std::string> readJsonString(std::string_view json, size_t& at) {
  if (at >= json.size() || json[at] != '"')
    return std::nullopt;
  ++at;
  std::string out;
  auto read4 = [&](uint32_t& value) {
    if (json.size() - at < 4)
      return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(json[at + i]);
      if (digit < 0)
        return false;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    at += 4;
    return true;
  };
  while (at < json.size()) {
    const unsigned char c = static_cast<unsigned char>(json[at]);
    if (c == '"') {
      ++at;
      return out;
    }
    if (c < 0x20)
      return std::nullopt; // raw control characters are not allowed
    if (c != '\\') {
      out += static_cast<char>(c); // UTF-8 validity of the whole body is checked apart
      ++at;
      continue;
    }
    if (++at >= json.size())
      return std::nullopt;
    const char e = json[at++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t unit = 0;
        if (!read4(unit))
          return std::nullopt;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
          return std::nullopt; // lone low surrogate
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          if (json.size() - at < 2 || json[at] != '\\' || json[at + 1] != 'u')
            return std::nullopt;
          at += 2;
          if (!read4(low) || low < 0xDC00 || low > 0xDFFF)
            return std::nullopt;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        fuzz_support::appendUtf8(out, unit);
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt; // no closing quotation mark
}

// The body as the one JSON value it must be: {"content":STRING}, nothing
// around it, no whitespace. Returns the member's decoded text.
std::optional<std::string> readBody(std::string_view body) {
  size_t at = 0;
  if (body.empty() || body[at++] != '{')
    return std::nullopt;
  const std::optional<std::string> name = readJsonString(body, at);
  if (!name || *name != "content")
    return std::nullopt;
  if (at >= body.size() || body[at++] != ':')
    return std::nullopt;
  std::optional<std::string> value = readJsonString(body, at);
  if (!value)
    return std::nullopt;
  if (at >= body.size() || body[at++] != '}')
    return std::nullopt;
  if (at != body.size())
    return std::nullopt;
  return value;
}

// Where pieces may be cut: after each LF, and every `step`-th character, that
// is before a valid UTF-8 sequence or a byte that begins none, so that no
// valid sequence is split (step 0: at LFs only). With `emptyFirst`, an empty
// piece comes first.
std::vector<std::string> cutPieces(std::string_view text, size_t step, bool emptyFirst) {
  std::vector<std::string> pieces;
  if (emptyFirst)
    pieces.emplace_back();
  size_t start = 0;
  size_t characters = 0;
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    const size_t length = validSequence(text, at, codePoint);
    at += length == 0 ? 1 : length;
    ++characters;
    if (text[at - 1] == '\n' || (step != 0 && characters % step == 0)) {
      pieces.emplace_back(text.substr(start, at - start));
      start = at;
    }
  }
  if (start < text.size())
    pieces.emplace_back(text.substr(start));
  return pieces;
}

void checkReleasing(std::string_view input, const std::string& body) {
  // The input's length picks the cut: lines only, every character, short
  // pieces or long ones.
  const size_t size = input.size();
  const size_t steps[] = {0, 1, 2 + size / 4 % 11, 16 + size / 4 % 300};
  std::vector<std::string> pieces = cutPieces(input, steps[size % 4], size / 4 % 3 == 0);
  const std::string released = pipehook::messageBodyReleasing(pieces);
  if (released != body)
    fail("messageBodyReleasing differs from messageBody", input, released, body);
  for (const std::string& piece : pieces) {
    if (!piece.empty())
      fail("messageBodyReleasing left a piece unreleased", input, piece, "");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string body = pipehook::messageBody(pipehook::data{std::string(input)});

  const std::string_view prefix = "{\"content\":\"";
  const std::string_view suffix = "\"}";
  if (body.size() < prefix.size() + suffix.size() || body.compare(0, prefix.size(), prefix) != 0 ||
      body.compare(body.size() - suffix.size(), suffix.size(), suffix) != 0) {
    fail("body does not start with {\"content\":\" and end with \"}", input, body, "");
  }
  if (!isValidUtf8(body))
    fail("body is not valid UTF-8", input, body, "");

  const size_t escaped = pipehook::escapedLength(input);
  if (body.size() != escaped + 14) {
    fail("body length is not escapedLength + 14", input, body, std::to_string(escaped + 14));
  }

  const std::optional<std::string> decoded = readBody(body);
  if (!decoded)
    fail("body is not the JSON object {\"content\":string}", input, body, "");
  const std::string want = replaceInvalid(input);
  if (*decoded != want)
    fail("member does not decode to the input with invalid bytes replaced", input, *decoded, want);

  const std::string reference = referenceBody(input);
  if (body != reference)
    fail("body differs from the reference encoding", input, body, reference);

  checkReleasing(input, body);
  return 0;
}
