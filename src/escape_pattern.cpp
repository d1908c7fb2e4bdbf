#include "escape_pattern.h"

#include <algorithm>

#include <re2/re2.h>

namespace pipehook {

namespace {

// Introducer (ESC, or CSI as its UTF-8 bytes), bracket run, then the BEL
// form, tried first, or the final-character form.
constexpr char escapePatternText[] = R"((?:\x1B|\xC2\x9B))"
                                     R"([\[\]()#;?]*)"
                                     R"((?:)"
                                     R"((?:[A-Za-z0-9]*(?:;[A-Za-z0-9]*)*)?\x07)"
                                     R"(|)"
                                     R"((?:[0-9]{1,4}(?:;[0-9]{0,4})*)?[0-9A-PRZcf-nqrty=><~])"
                                     R"())";

RE2::Options patternOptions() {
  RE2::Options options;
  // Latin-1 lets the pattern work on bytes: any byte that is not part of a
  // component, an invalid UTF-8 byte included, is just a character it does
  // not match.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_longest_match(false); // leftmost-first, as a backtracking engine
  return options;
}

const RE2 escapePattern(escapePatternText, patternOptions());

} // namespace

std::string stripEscapesByPattern(std::string_view text) {
  std::string kept;
  size_t position = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (position < text.size() &&
         escapePattern.Match(input, position, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - text.data());
    kept.append(text.substr(position, start - position));
    position = start + match.size(); // a match is never empty
  }
  kept.append(text.substr(std::min(position, text.size())));
  return kept;
}

} // namespace pipehook
