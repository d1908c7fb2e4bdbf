#include "options.h"

#include "unicode_printable.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace pipehook {

namespace {

// The setting that an option fills, as a pointer to a member of Settings. Named types keep
// the declarations below out of the pointer-to-member spacing on which clang-format versions
// disagree ("Settings::*name" up to 18, "Settings::* name" from 19).
using TextSetting = std::string Settings::*;
using SwitchSetting = bool Settings::*;

// One entry per option, sorted by name because the usage screen lists them in that order.
// Exactly one of the two setting members is set: the one the option fills.
struct OptionEntry {
  std::string_view name;
  std::string_view helpText;
  TextSetting textSetting;
  SwitchSetting switchSetting;
};

constexpr OptionEntry optionTable[] = {
    {"1", "Send message line-by-line", nullptr, &Settings::oneLine},
    {"u", "Discord Webhook URL", &Settings::webhookURL, nullptr},
    {"v", "Verbose mode", nullptr, &Settings::verboseMode},
};

const OptionEntry* findOption(std::string_view name) {
  for (const OptionEntry& option : optionTable) {
    if (option.name == name)
      return &option;
  }
  return nullptr;
}

// The accepted spellings of a boolean value; anything else, the empty text included, is
// rejected rather than guessed at.
bool parseBooleanText(std::string_view text, bool& value) {
  for (std::string_view trueText : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (text == trueText) {
      value = true;
      return true;
    }
  }
  for (std::string_view falseText : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (text == falseText) {
      value = false;
      return true;
    }
  }
  return false;
}

ParseResult helpRequest() { return {ParseOutcome::help, {}}; }

ParseResult commandLineError(std::string message) {
  return {ParseOutcome::error, std::move(message)};
}

// Length of the well-formed UTF-8 sequence at the start of `bytes` and its code point, or 0
// when the first byte does not begin one. Overlong forms, surrogates, code points above
// U+10FFFF and sequences cut short are all rejected, so the caller escapes such bytes one
// at a time.
size_t decodeUtf8(std::string_view bytes, char32_t& codePoint) {
  const auto byteAt = [&](size_t index) { return static_cast<unsigned char>(bytes[index]); };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  size_t length = 0;
  // The second byte's range is narrower than 0x80..0xBF for the leads where the wider range
  // would allow overlong forms, surrogates or code points above U+10FFFF.
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0)
      secondLow = 0xA0;
    if (lead == 0xED)
      secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0)
      secondLow = 0x90;
    if (lead == 0xF4)
      secondHigh = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length)
    return 0;
  for (size_t index = 1; index < length; ++index) {
    const unsigned char low = index == 1 ? secondLow : 0x80;
    const unsigned char high = index == 1 ? secondHigh : 0xBF;
    if (byteAt(index) < low || byteAt(index) > high)
      return 0;
    codePoint = (codePoint << 6) | (byteAt(index) & 0x3F);
  }
  return length;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  constexpr char hexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += hexDigits[(value >> shift) & 0xF];
  }
}

void appendEscapedRune(std::string& out, char32_t codePoint) {
  switch (codePoint) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (codePoint < ' ') {
    out += "\\x";
    appendHex(out, codePoint, 2);
  } else if (codePoint <= 0xFFFF) {
    out += "\\u";
    appendHex(out, codePoint, 4);
  } else {
    out += "\\U";
    appendHex(out, codePoint, 8);
  }
}

// Writes all of `bytes` to `fd`, resuming after partial writes and interruptions. Any other
// failure is dropped: there is nowhere left to report it.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (written == 0)
      return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

} // namespace

ParseResult parseOptions(const std::vector<std::string_view>& args, Settings& settings) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string_view argument = args[next];
    if (argument.size() < 2 || argument[0] != '-')
      break;
    if (argument == "--") {
      ++next;
      break;
    }
    std::string_view rest = argument.substr(argument[1] == '-' ? 2 : 1);
    if (rest[0] == '-' || rest[0] == '=') {
      return commandLineError("bad flag syntax: " + std::string(argument));
    }
    ++next;

    std::string_view name = rest;
    std::string_view attachedValue;
    bool hasAttachedValue = false;
    if (const size_t equals = rest.find('='); equals != std::string_view::npos) {
      name = rest.substr(0, equals);
      attachedValue = rest.substr(equals + 1);
      hasAttachedValue = true;
    }

    const OptionEntry* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help")
        return helpRequest();
      return commandLineError("flag provided but not defined: -" + std::string(name));
    }

    if (option->switchSetting != nullptr) {
      // A switch never takes the next argument as its value, so "-1 false" leaves "false"
      // as the first unread argument.
      bool value = true;
      if (hasAttachedValue && !parseBooleanText(attachedValue, value)) {
        return commandLineError("invalid boolean value " + quoteText(attachedValue) + " for -" +
                                std::string(name) + ": parse error");
      }
      settings.*(option->switchSetting) = value;
      continue;
    }

    if (!hasAttachedValue) {
      if (next == args.size()) {
        return commandLineError("flag needs an argument: -" + std::string(name));
      }
      // Taken whatever it holds, so "-u -v" sets the URL to "-v".
      attachedValue = args[next++];
    }
    settings.*(option->textSetting) = std::string(attachedValue);
  }
  return {};
}

std::string usageScreen(std::string_view programName) {
  std::string screen = "Usage of " + std::string(programName) + ":\n";
  for (const OptionEntry& option : optionTable) {
    std::string entry = "  -" + std::string(option.name);
    if (option.textSetting != nullptr)
      entry += " string";
    // A short entry keeps its help text on the same line; a longer one pushes it to the next.
    screen += entry;
    screen += entry.size() <= 4 ? "\t" : "\n    \t";
    screen += option.helpText;
    screen += '\n';
  }
  return screen;
}

std::string quoteText(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    char32_t codePoint = 0;
    const size_t length = decodeUtf8(text, codePoint);
    if (length == 0) {
      quoted += "\\x";
      appendHex(quoted, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (codePoint == '"' || codePoint == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(codePoint);
    } else if (isPrintableRune(codePoint)) {
      quoted += text.substr(0, length);
    } else {
      appendEscapedRune(quoted, codePoint);
    }
    text.remove_prefix(length);
  }
  quoted += '"';
  return quoted;
}

Settings parseCommandLine(int argc, char** argv) {
  // An empty argument vector has no program name; the usage screen still needs one.
  const std::string_view programName =
      argc > 0 && argv[0] != nullptr ? std::string_view(argv[0]) : std::string_view("pipehook");
  std::vector<std::string_view> args;
  for (int index = 1; index < argc; ++index)
    args.emplace_back(argv[index]);

  Settings settings;
  const ParseResult result = parseOptions(args, settings);
  switch (result.outcome) {
    case ParseOutcome::settings: return settings;
    case ParseOutcome::help: writeAll(STDERR_FILENO, usageScreen(programName)); std::exit(0);
    case ParseOutcome::error:
      // One buffer, so the message line and the screen reach stderr together.
      writeAll(STDERR_FILENO, result.message + "\n" + usageScreen(programName));
      std::exit(2);
  }
  return settings;
}

} // namespace pipehook
