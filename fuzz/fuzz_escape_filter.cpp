// Differential fuzz target for the escape-sequence filter (escape_filter.h).
//
// The oracle is written from the pattern's rules, not from the production code:
// the pattern as an ECMAScript std::regex, which libstdc++ runs as a
// backtracking engine (leftmost-first, as the filter must match), tried at
// each position with match_continuous; a match is dropped and the search goes
// on right after it, any other byte is kept. std::regex recurses once per
// character and backtracks freely, so it is only asked about lines of at most
// kOracleLimit bytes; longer lines are checked against the invariants alone.
//
// Checked for every input:
//   - stripEscapes(input) equals the oracle (every line of at most
//     kOracleLimit bytes, and the whole input when it is that short);
//   - the output is never longer than the input, and is a subsequence of it;
//   - filtering the whole text equals filtering each LF-separated line and
//     joining the results with LF (no match crosses a line end);
//   - stripEscapesInPlace gives the same as stripEscapes;
//   - the production's own reference, stripEscapesByPattern (the pattern run
//     by RE2), gives the same at every length;
//   - a text with neither ESC nor 0xC2 0x9B comes out unchanged.
#include "escape_filter.h"
#include "escape_pattern.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kOracleLimit = 256;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view got,
                       std::string_view want) {
  fuzz_support::fail("fuzz_escape_filter", what, input, got, want);
}

// The pattern, component by component. The control bytes
// are put into the pattern as themselves (std::regex sees plain characters).
const std::regex& oraclePattern() {
  static const std::regex pattern = [] {
    std::string text;
    text += "(?:\x1b|\xc2\x9b)"; // introducer: ESC, or CSI in UTF-8
    text += R"([\[\]()#;?]*)"; // bracket run
    text += "(?:";
    text += "(?:[A-Za-z0-9]*(?:;[A-Za-z0-9]*)*)?\x07"; // BEL form, tried first
    text += "|";
    text += R"((?:\d{1,4}(?:;\d{0,4})*)?[0-9A-PRZcf-nqrty=><~])"; // final-character form
    text += ")";
    return std::regex(text, std::regex::ECMAScript);
  }();
  return pattern;
}

std::string oracleStrip(std::string_view text) {
  const std::regex& pattern = oraclePattern();
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // Only a position holding an introducer's first byte can start a match
    // (the pattern's first component); skipping the others just saves time.
    if (c == 0x1b || c == 0xc2) {
      std::cmatch match;
      if (std::regex_search(text.data() + at, text.data() + text.size(), match, pattern,
                            std::regex_constants::match_continuous) &&
          match.position(0) == 0 && match.length(0) > 0) {
        at += static_cast<size_t>(match.length(0));
        continue;
      }
    }
    out += text[at];
    ++at;
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

bool isSubsequence(std::string_view part, std::string_view whole) {
  size_t at = 0;
  for (char c : part) {
    while (at < whole.size() && whole[at] != c)
      ++at;
    if (at == whole.size())
      return false;
    ++at;
  }
  return true;
}

// Known examples of what is removed, to make sure that the oracle
// itself (and the std::regex it runs on) reads the pattern as specified.
void checkOracleOnExamples() {
  struct Example {
    std::string_view text;
    std::string_view left;
  };
  const Example examples[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;build\x07ok", "ok"},
      {"\x1b]0;my build\x07", "y build\x07"},
      {"\x1b[1mdone\x07", ""},
      {"\x1b[12345m", "m"},
      {"\x1b[31\nm", "\nm"},
      {"\x1b\x1b[31m", "\x1b"},
      {"\xc2\x9b"
       "31mx",
       "x"},
      {"\x9b"
       "31mx",
       "\x9b"
       "31mx"},
      {"\x1bSx", "\x1bSx"},
      {"\x1b x", "\x1b x"},
      {"\x1b;A", ""},
      {"\x1b[1;2;3H!", "!"},
      {"\x1b[?25l", ""},
      {"\x1b(B", ""},
      {"\x1b[12;34;5678;9m", ""},
      {"\x1b[1;12345m", "m"}, // ";1234", then the digit 5 as the final character
      {"\x1b[1;123456m", "6m"},
  };
  for (const Example& example : examples) {
    const std::string got = oracleStrip(example.text);
    if (got != example.left)
      fail("oracle disagrees with a worked example", example.text, got, example.left);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  checkOracleOnExamples();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string got = pipehook::stripEscapes(input);

  if (got.size() > input.size())
    fail("output longer than input", input, got, input);
  if (!isSubsequence(got, input))
    fail("output is no subsequence of the input", input, got, input);

  std::string inPlace(input);
  pipehook::stripEscapesInPlace(inPlace);
  if (inPlace != got)
    fail("stripEscapesInPlace differs from stripEscapes", input, inPlace, got);

  const std::string byPattern = pipehook::stripEscapesByPattern(input);
  if (byPattern != got)
    fail("stripEscapes differs from stripEscapesByPattern (RE2)", input, got, byPattern);

  if (input.find('\x1b') == std::string_view::npos &&
      input.find("\xc2\x9b") == std::string_view::npos && got != input) {
    fail("text without introducer changed", input, got, input);
  }

  // Whole text against the lines one by one, and each short line against the
  // oracle.
  std::string joined;
  bool first = true;
  for (std::string_view line : splitLines(input)) {
    const std::string lineGot = pipehook::stripEscapes(line);
    if (line.size() <= kOracleLimit) {
      const std::string lineWant = oracleStrip(line);
      if (lineGot != lineWant)
        fail("line differs from the oracle", line, lineGot, lineWant);
    }
    if (!first)
      joined += '\n';
    joined += lineGot;
    first = false;
  }
  if (joined != got)
    fail("whole text differs from its lines filtered one by one", input, got, joined);

  if (input.size() <= kOracleLimit) {
    const std::string want = oracleStrip(input);
    if (got != want)
      fail("output differs from the oracle", input, got, want);
  }
  return 0;
}
