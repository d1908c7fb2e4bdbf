// Unit tests for the escape-sequence filter.
#include "escape_filter.h"
#include "escape_pattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pipehook {
namespace {

// Readable names for the bytes that matter.
const std::string ESC = "\x1b";
const std::string BEL = "\x07";
const std::string CSI = "\xc2\x9b"; // U+009B in UTF-8
const std::string LONE_9B = "\x9b";
const std::string LF = "\n";

std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

struct Example {
  const char* name;
  std::string text;
  std::string left;
};

// Worked examples of what the filter removes and what it leaves.
std::vector<Example> workedExamples() {
  return {
      {"colour_around_word", ESC + "[31mred" + ESC + "[0m", "red"},
      {"title_bel_form", ESC + "]0;build" + BEL + "ok", "ok"},
      {"title_with_blank", ESC + "]0;my build" + BEL, "y build" + BEL},
      {"bel_form_takes_letters", ESC + "[1mdone" + BEL, ""},
      {"five_digit_parameter", ESC + "[12345m", "m"},
      {"no_match_across_lf", ESC + "[31" + LF + "m", LF + "m"},
      {"esc_esc", ESC + ESC + "[31m", ESC},
      {"csi_utf8", CSI + "31mx", "x"},
      {"lone_9b", LONE_9B + "31mx", LONE_9B + "31mx"},
      {"esc_S", ESC + "Sx", ESC + "Sx"},
      {"esc_blank", ESC + " x", ESC + " x"},
  };
}

TEST(EscapeFilter, WorkedExamples) {
  for (const Example& example : workedExamples()) {
    SCOPED_TRACE(example.name);
    EXPECT_EQ(hex(stripEscapes(example.text)), hex(example.left));
    std::string inPlace = example.text;
    stripEscapesInPlace(inPlace);
    EXPECT_EQ(hex(inPlace), hex(example.left));
  }
}

TEST(EscapeFilter, TextWithoutIntroducerIsUnchanged) {
  for (const std::string& text :
       {std::string(), std::string("plain text\n"), std::string("[31m no escape"),
        std::string("caf\xc3\xa9 \xc2\xa0 \xc2"), std::string("\x9b[31m"),
        std::string("\xff\xfe\x80 invalid"), std::string(1, '\0') + "nul"}) {
    std::string copy = text;
    stripEscapesInPlace(copy);
    EXPECT_EQ(hex(copy), hex(text));
  }
}

TEST(EscapeFilter, LoneEscIsKept) {
  EXPECT_EQ(hex(stripEscapes(ESC)), hex(ESC));
  EXPECT_EQ(hex(stripEscapes("a" + ESC)), hex("a" + ESC));
  EXPECT_EQ(hex(stripEscapes(ESC + LF)), hex(ESC + LF));
  EXPECT_EQ(hex(stripEscapes(ESC + "[")), hex(ESC + "["));
  EXPECT_EQ(hex(stripEscapes(ESC + "[;;")), hex(ESC + "[;;"));
  EXPECT_EQ(hex(stripEscapes("x" + ESC + "Qy")), hex("x" + ESC + "Qy"));
}

TEST(EscapeFilter, LoneCsiByteIsKept) {
  EXPECT_EQ(hex(stripEscapes(LONE_9B)), hex(LONE_9B));
  EXPECT_EQ(hex(stripEscapes(LONE_9B + "[0m")), hex(LONE_9B + "[0m"));
  // 0xC2 followed by anything but 0x9B is no introducer either.
  EXPECT_EQ(hex(stripEscapes("\xc2[0m")), hex("\xc2[0m"));
  EXPECT_EQ(hex(stripEscapes("\xc2")), hex("\xc2"));
  EXPECT_EQ(hex(stripEscapes("\xc2\xc2\x9b"
                             "0m!")),
            hex("\xc2!"));
  // An invalid byte before CSI does not swallow it.
  EXPECT_EQ(hex(stripEscapes("\xe0" + CSI + "0m!")), hex("\xe0!"));
}

TEST(EscapeFilter, Utf8CsiIntroducerIsRemoved) {
  EXPECT_EQ(hex(stripEscapes(CSI + "31m")), "");
  EXPECT_EQ(hex(stripEscapes("a" + CSI + "[1;2Hb")), "ab");
  EXPECT_EQ(hex(stripEscapes(CSI + "]0;title" + BEL + "z")), "z");
  EXPECT_EQ(hex(stripEscapes(CSI + CSI + "K")), hex(CSI));
  EXPECT_EQ(hex(stripEscapes(CSI)), hex(CSI)); // introducer alone: no match
}

TEST(EscapeFilter, FiveDigitParameterLeavesFinalLetter) {
  EXPECT_EQ(stripEscapes(ESC + "[12345m"), "m");
  EXPECT_EQ(stripEscapes(ESC + "[1234m"), "");
  EXPECT_EQ(stripEscapes(ESC + "[1;12345m"), "m"); // ";" and four digits, then "5" as final
}

TEST(EscapeFilter, TitleWithBlankLosesOnlyItsStart) {
  const std::string text = "before" + ESC + "]0;my build" + BEL + "after";
  EXPECT_EQ(hex(stripEscapes(text)), hex("beforey build" + BEL + "after"));
}

TEST(EscapeFilter, FinalCharacters) {
  const std::string finals = "0123456789ABCDEFGHIJKLMNOPRZcfghijklmnqrty=><~";
  for (char c : finals) {
    SCOPED_TRACE(std::string("final ") + c);
    EXPECT_EQ(stripEscapes(ESC + "[" + c + "."), ".");
  }
  const std::string nonFinals = "QSTUVWXYabdeopsuvwxz !\"$%&'*+,-./:@\\^_`{|}";
  for (char c : nonFinals) {
    SCOPED_TRACE(std::string("non-final ") + c);
    EXPECT_EQ(stripEscapes(ESC + "[" + c + "."), ESC + "[" + c + ".");
  }
}

TEST(EscapeFilter, BracketRunAndParameters) {
  EXPECT_EQ(stripEscapes(ESC + "[?25l!"), "!");
  EXPECT_EQ(stripEscapes(ESC + "[?25h!"), "!");
  EXPECT_EQ(stripEscapes(ESC + "(B!"), "!");
  EXPECT_EQ(stripEscapes(ESC + "#8!"), "!");
  EXPECT_EQ(stripEscapes(ESC + "[38;5;196m!"), "!");
  EXPECT_EQ(stripEscapes(ESC + "[1;;m!"), "!");
  EXPECT_EQ(stripEscapes(ESC + "[;1m!"), "!"); // ';' taken by the bracket run
  EXPECT_EQ(stripEscapes(ESC + "[2J" + ESC + "[H!"), "!");
  EXPECT_EQ(stripEscapes(ESC + "=" + ESC + ">!"), "!");
  EXPECT_EQ(stripEscapes(ESC + "[" + BEL + "!"), "!"); // empty BEL form
  EXPECT_EQ(stripEscapes(ESC + BEL + "!"), "!");
}

TEST(EscapeFilter, NoMatchCrossesLineFeed) {
  EXPECT_EQ(hex(stripEscapes(ESC + LF + "[31m")), hex(ESC + LF + "[31m"));
  EXPECT_EQ(hex(stripEscapes(ESC + "[" + LF + "31m")), hex(ESC + "[" + LF + "31m"));
  EXPECT_EQ(hex(stripEscapes(ESC + "]0;ti" + LF + "tle" + BEL)), hex("i" + LF + "tle" + BEL));
  // The digit 1 ends up as the final character; ";" cannot end a match.
  EXPECT_EQ(hex(stripEscapes(ESC + "[1;" + LF + "2m")), hex(";" + LF + "2m"));
}

std::vector<std::string> splitKeepingLineFeeds(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      pieces.push_back(text.substr(start, i - start));
      pieces.push_back("\n");
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string filterEachLine(const std::string& text) {
  std::string out;
  for (const std::string& piece : splitKeepingLineFeeds(text)) {
    out += stripEscapes(piece);
  }
  return out;
}

TEST(EscapeFilter, WholeTextEqualsEachLine) {
  const std::string text = ESC + "[31mred" + ESC + "[0m" + LF + ESC + "]0;my build" + BEL + LF +
                           ESC + "[1" + LF + "2m" + LF + ESC + LF + CSI + "K" + LF + ESC +
                           "[1mdone" + BEL + LF;
  EXPECT_EQ(hex(stripEscapes(text)), hex(filterEachLine(text)));
}

TEST(EscapeFilter, InPlaceNeverGrowsAndReturnsSameAsCopy) {
  std::string text = "x" + ESC + "[0m" + "y" + CSI + "2K" + "z" + ESC;
  const std::string copy = stripEscapes(text);
  const size_t before = text.size();
  stripEscapesInPlace(text);
  EXPECT_EQ(text, copy);
  EXPECT_LE(text.size(), before);
  EXPECT_EQ(hex(text), hex("xyz" + ESC));
}

// Large and adversarial inputs: these must finish quickly (linear time) and
// without deep recursion; the results are checked against simple expectations.
TEST(EscapeFilter, LargeInputs) {
  constexpr size_t kRepeat = 1 << 18;
  {
    std::string text;
    for (size_t i = 0; i < kRepeat; ++i) {
      text += ESC + "[1;31mword" + ESC + "[0m ";
    }
    std::string expected;
    for (size_t i = 0; i < kRepeat; ++i) {
      expected += "word ";
    }
    stripEscapesInPlace(text);
    EXPECT_EQ(text, expected);
  }
  {
    // A long run that the BEL form could take, with no BEL at the end.
    std::string text = ESC + std::string(4 << 20, ';') + "x";
    const std::string original = text;
    stripEscapesInPlace(text);
    EXPECT_EQ(text, original);
  }
  {
    // Many introducers each followed by a long failing run.
    std::string text;
    for (int i = 0; i < 4096; ++i) {
      text += ESC + "[" + std::string(1000, 'a');
    }
    const std::string original = text;
    stripEscapesInPlace(text);
    EXPECT_EQ(text, original);
  }
  {
    std::string text(1 << 20, ESC[0]);
    const std::string original = text;
    stripEscapesInPlace(text);
    EXPECT_EQ(text, original);
  }
  {
    // A long BEL-form title: removed whole.
    std::string text = "a" + ESC + "]0;" + std::string(4 << 20, 'T') + BEL + "b";
    stripEscapesInPlace(text);
    EXPECT_EQ(text, "ab");
  }
}

// The prepared pattern is shared read-only by concurrent sender tasks.
TEST(EscapeFilter, ConcurrentUse) {
  const std::string line = "x" + ESC + "[1;31my" + ESC + "]0;t" + BEL + "z" + CSI + "K\n";
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += line;
  }
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    expected += "xyz\n";
  }
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      bool all = true;
      for (int round = 0; round < 20; ++round) {
        all = all && stripEscapes(text) == expected && stripEscapes(line) == "xyz\n";
      }
      ok[t] = all ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int result : ok) {
    EXPECT_EQ(result, 1);
  }
}

// ---------------------------------------------------------------------------
// Differential tests against the pattern run by RE2 (escape_pattern.h).
//
// A second, backtracking oracle (the pattern as an ECMAScript std::regex) is
// in fuzz/fuzz_escape_filter.cpp, built with clang. It is kept out of these
// tests because GCC 12 warns (-Wmaybe-uninitialized, falsely) inside <regex>
// wherever it is compiled with AddressSanitizer, as these tests are in the
// sanitizer build.

TEST(EscapeFilter, PatternAgreesOnWorkedExamples) {
  for (const Example& example : workedExamples()) {
    SCOPED_TRACE(example.name);
    EXPECT_EQ(hex(stripEscapesByPattern(example.text)), hex(example.left));
  }
}

TEST(EscapeFilter, DifferentialAgainstPattern) {
  // Weighted alphabet: entries appear several times to be drawn more often.
  const std::vector<std::string> alphabet = {
      ESC,
      ESC,
      ESC,
      ESC,
      ESC,
      ESC,
      CSI,
      CSI,
      CSI,
      LONE_9B,
      "\xc2",
      "\xc2",
      "[",
      "[",
      "[",
      "]",
      "]",
      "(",
      ")",
      "#",
      ";",
      ";",
      ";",
      ";",
      "?",
      "?",
      "0",
      "1",
      "2",
      "3",
      "4",
      "5",
      "6",
      "7",
      "8",
      "9",
      "1",
      "2",
      "3",
      "0",
      BEL,
      BEL,
      BEL,
      // final letters
      "m",
      "m",
      "A",
      "H",
      "K",
      "P",
      "R",
      "Z",
      "c",
      "f",
      "h",
      "l",
      "n",
      "q",
      "r",
      "t",
      "y",
      // non-final letters
      "Q",
      "S",
      "T",
      "Y",
      "a",
      "b",
      "d",
      "e",
      "o",
      "p",
      "s",
      "u",
      "x",
      "z",
      LF,
      LF,
      "=",
      "~",
      "<",
      ">",
      " ",
      " ",
      "\xff",
      "\xe2\x80\xa8",
  };
  std::mt19937 rng(20240517);
  std::uniform_int_distribution<size_t> pickLength(0, 40);
  std::uniform_int_distribution<size_t> pickToken(0, alphabet.size() - 1);

  constexpr int kCases = 6000;
  int removedSomething = 0;
  for (int i = 0; i < kCases; ++i) {
    const size_t length = pickLength(rng);
    std::string text;
    while (text.size() < length) {
      text += alphabet[pickToken(rng)];
    }
    text.resize(length);

    const std::string expected = stripEscapesByPattern(text);
    std::string actual = text;
    stripEscapesInPlace(actual);
    ASSERT_EQ(hex(actual), hex(expected)) << "input: " << hex(text);
    ASSERT_LE(actual.size(), text.size()) << "input: " << hex(text);
    ASSERT_EQ(hex(stripEscapes(text)), hex(expected)) << "input: " << hex(text);
    ASSERT_EQ(hex(filterEachLine(text)), hex(expected)) << "input: " << hex(text);
    if (actual.size() < text.size()) {
      ++removedSomething;
    }
  }
  // The alphabet must exercise the matcher, not only the fast path.
  EXPECT_GT(removedSomething, kCases / 4);
}

// The same on longer texts, with long digit runs and ";" groups where the
// fallback rules matter.
TEST(EscapeFilter, MatcherAgreesWithPatternOnLongTexts) {
  const std::vector<std::string> alphabet = {
      ESC, ESC,    ESC,     CSI, "[", "]", "?", "#", ";", ";", ";", "1", "2", "3",    "4",
      "5", "0000", "12345", BEL, "m", "A", "Q", "s", "x", "~", "=", LF,  " ", "\xc2", "\x9b"};
  std::mt19937 rng(77);
  std::uniform_int_distribution<size_t> pickLength(0, 400);
  std::uniform_int_distribution<size_t> pickToken(0, alphabet.size() - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (size_t length = pickLength(rng); text.size() < length;)
      text += alphabet[pickToken(rng)];
    ASSERT_EQ(hex(stripEscapes(text)), hex(stripEscapesByPattern(text))) << "input: " << hex(text);
  }
}

} // namespace
} // namespace pipehook
