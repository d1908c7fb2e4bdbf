// Fuzz target for the option parser and the %q quoting (options.h).
//
// The input is split at NUL bytes into an argument vector (an empty input is
// the empty vector), which parseOptions reads. Written here from the rules of
// the command line, independently of the production code:
//   - a reference parser (the nine steps of "Parsing the options");
//   - a reference %q quoter; only the Unicode "printable" table is shared with
//     the production code (isPrintableRune, generated from the Unicode data);
//   - a reader for the quoted form that undoes every escape.
//
// Checked for every input:
//   - the outcome is settings, help or error, and equals the reference's, with
//     the same settings on success and the same message on error;
//   - an error message has exactly one of the four documented forms;
//   - quoteText(input) equals the reference quoting, starts and ends with '"',
//     is valid UTF-8, holds no control character, and reads back to the input.
#include "fuzz_support.h"
#include "options.h"
#include "unicode_printable.h"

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
  fuzz_support::fail("fuzz_options", what, input, got, want);
}

// A well-formed UTF-8 sequence (RFC 3629) at the start of `text`: its length
// and code point, or 0.
size_t decodeOne(std::string_view text, uint32_t& cp) {
  if (text.empty())
    return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  size_t length;
  uint32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80)
      return 0;
    cp = cp << 6 | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return length;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t length = decodeOne(text, cp);
    if (length == 0)
      return false;
    text.remove_prefix(length);
  }
  return true;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  static const char hex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i)
    out += hex[(value >> (4 * i)) & 0xF];
}

// The quoting of values in error messages, rule by rule.
std::string referenceQuote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t length = decodeOne(text, cp);
    if (length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = text.substr(0, length);
    text.remove_prefix(length);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0B: out += "\\v"; continue;
      default: break;
    }
    if (cp < 0x20) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (pipehook::isPrintableRune(static_cast<char32_t>(cp))) {
      out += bytes;
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
  }
  return out + "\"";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1; // only lower-case hex is written
}

// Reads a quoted text back: every escape undone, every raw character printable.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!quoted.empty()) {
    if (quoted[0] == '"')
      return std::nullopt; // a raw quote inside
    if (quoted[0] != '\\') {
      uint32_t cp = 0;
      const size_t length = decodeOne(quoted, cp);
      if (length == 0 || !pipehook::isPrintableRune(static_cast<char32_t>(cp)))
        return std::nullopt;
      out += quoted.substr(0, length);
      quoted.remove_prefix(length);
      continue;
    }
    if (quoted.size() < 2)
      return std::nullopt;
    const char e = quoted[1];
    quoted.remove_prefix(2);
    auto readHex = [&](int digits, uint32_t& value) {
      if (quoted.size() < static_cast<size_t>(digits))
        return false;
      value = 0;
      for (int i = 0; i < digits; ++i) {
        const int d = hexValue(quoted[i]);
        if (d < 0)
          return false;
        value = value << 4 | static_cast<uint32_t>(d);
      }
      quoted.remove_prefix(digits);
      return true;
    };
    uint32_t value = 0;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': // a raw byte: a control character or a byte of invalid UTF-8
        if (!readHex(2, value))
          return std::nullopt;
        out += static_cast<char>(value);
        break;
      case 'u':
      case 'U':
        if (!readHex(e == 'u' ? 4 : 8, value))
          return std::nullopt;
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
          return std::nullopt;
        if (pipehook::isPrintableRune(static_cast<char32_t>(value)))
          return std::nullopt; // needless escape
        if (e == 'U' && value <= 0xFFFF)
          return std::nullopt; // \U only above U+FFFF
        fuzz_support::appendUtf8(out, value);
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

struct Outcome {
  pipehook::ParseOutcome kind = pipehook::ParseOutcome::settings;
  std::string message;
  pipehook::Settings settings;
};

bool booleanText(std::string_view text, bool& value) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "True" ||
      text == "TRUE") {
    value = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "False" ||
      text == "FALSE") {
    value = false;
    return true;
  }
  return false;
}

// The option syntax, step by step.
Outcome referenceParse(const std::vector<std::string_view>& args) {
  Outcome result;
  auto error = [&](std::string message) {
    result.kind = pipehook::ParseOutcome::error;
    result.message = std::move(message);
    return result;
  };
  size_t i = 0;
  for (;;) {
    if (i == args.size())
      return result; // 1
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-')
      return result; // 2
    if (arg == "--")
      return result; // 3
    std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1); // 4
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '=')) {
      return error("bad flag syntax: " + std::string(arg));
    }
    ++i; // 5
    std::string_view name = rest;
    std::optional<std::string_view> value;
    if (const size_t eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }
    if (name == "1" || name == "v") { // 7
      bool on = true;
      if (value && !booleanText(*value, on)) {
        return error("invalid boolean value " + referenceQuote(*value) + " for -" +
                     std::string(name) + ": parse error");
      }
      (name == "1" ? result.settings.oneLine : result.settings.verboseMode) = on;
    } else if (name == "u") { // 8
      if (!value) {
        if (i == args.size())
          return error("flag needs an argument: -u");
        value = args[i++];
      }
      result.settings.webhookURL = std::string(*value);
    } else if (name == "h" || name == "help") { // 6
      result.kind = pipehook::ParseOutcome::help;
      return result;
    } else {
      return error("flag provided but not defined: -" + std::string(name));
    }
  }
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// How many of the four message forms `message` has.
int messageForms(std::string_view message) {
  int forms = 0;
  forms += startsWith(message, "bad flag syntax: -");
  forms += startsWith(message, "flag provided but not defined: -");
  forms += startsWith(message, "flag needs an argument: -");
  if (startsWith(message, "invalid boolean value \"") && endsWith(message, ": parse error")) {
    const std::string_view middle = message.substr(22, message.size() - 22 - 13);
    const size_t forPos = middle.rfind("\" for -");
    forms += forPos != std::string_view::npos && unquote(middle.substr(0, forPos + 1)).has_value();
  }
  return forms;
}

const char* outcomeName(pipehook::ParseOutcome o) {
  switch (o) {
    case pipehook::ParseOutcome::settings: return "settings";
    case pipehook::ParseOutcome::help: return "help";
    case pipehook::ParseOutcome::error: return "error";
  }
  return "invalid";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string_view> args;
  if (!input.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t nul = input.find('\0', start);
      if (nul == std::string_view::npos) {
        args.push_back(input.substr(start));
        break;
      }
      args.push_back(input.substr(start, nul - start));
      start = nul + 1;
    }
  }

  pipehook::Settings settings;
  const pipehook::ParseResult got = pipehook::parseOptions(args, settings);
  const Outcome want = referenceParse(args);

  switch (got.outcome) {
    case pipehook::ParseOutcome::settings:
    case pipehook::ParseOutcome::help:
      if (!got.message.empty())
        fail("message set without an error", input, got.message, "");
      break;
    case pipehook::ParseOutcome::error:
      if (messageForms(got.message) != 1)
        fail("error message of no (or more than one) specified form", input, got.message, "");
      break;
    default: fail("outcome out of range", input, "", "");
  }
  if (got.outcome != want.kind)
    fail("outcome differs from the reference", input, outcomeName(got.outcome),
         outcomeName(want.kind));
  if (got.message != want.message)
    fail("message differs from the reference", input, got.message, want.message);
  if (got.outcome == pipehook::ParseOutcome::settings) {
    if (settings.webhookURL != want.settings.webhookURL)
      fail("webhookURL differs", input, settings.webhookURL, want.settings.webhookURL);
    if (settings.oneLine != want.settings.oneLine)
      fail("oneLine differs", input, settings.oneLine ? "true" : "false", "");
    if (settings.verboseMode != want.settings.verboseMode)
      fail("verboseMode differs", input, settings.verboseMode ? "true" : "false", "");
  }

  const std::string quoted = pipehook::quoteText(input);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    fail("quoteText is not between double quotes", input, quoted, "");
  if (!isValidUtf8(quoted))
    fail("quoteText is not valid UTF-8", input, quoted, "");
  for (unsigned char c : quoted) {
    if (c < 0x20 || c == 0x7F)
      fail("quoteText holds a control character", input, quoted, "");
  }
  const std::string reference = referenceQuote(input);
  if (quoted != reference)
    fail("quoteText differs from the reference", input, quoted, reference);
  const std::optional<std::string> back = unquote(quoted);
  if (!back || *back != input)
    fail("quoteText does not read back to the input", input, back ? *back : "(unreadable)", input);
  return 0;
}
