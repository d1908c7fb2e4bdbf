// Unit tests for whole-input mode's gatherer: the pieces it hands out, joined,
// must be exactly the whole text filtered at once, however the text arrived.
#include "text_gatherer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "escape_filter.h"

namespace pipehook {
namespace {

std::string joined(const FilteredText& text) {
  std::string all;
  for (const std::string& piece : text.pieces)
    all += piece;
  return all;
}

// Coloured lines with sequences of every form, so that pieces (about 4 MiB
// each) end between sequences and lines of all kinds.
std::string colouredLines(size_t size, std::mt19937& random) {
  static const char* const kParts[] = {"\x1b[31m",
                                       "\x1b[0m",
                                       "\x1b]0;title\x07",
                                       "\xc2\x9b"
                                       "2J",
                                       "\x1b[38;5;208m",
                                       "\x1b",
                                       "\x1b[",
                                       "plain ",
                                       "\xc2\xa9 ",
                                       "\t",
                                       "\r",
                                       "12345 "};
  std::string text;
  while (text.size() < size) {
    for (int part = random() % 12; part >= 0; --part)
      text += kParts[random() % std::size(kParts)];
    text += '\n';
  }
  return text;
}

TEST(TextGatherer, PiecesJoinToTheWholeTextFiltered) {
  std::mt19937 random(7);
  // Small enough for one piece, and large enough for several sealed ones.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{13} << 20}) {
    const std::string text = colouredLines(size, random);
    TextGatherer gathered;
    // Appended in batches of whole lines of random sizes, as the relay does.
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', std::min(text.size() - 1, at + random() % 300'000));
      gathered.append(std::string_view(text).substr(at, end + 1 - at));
      at = end + 1;
    }
    EXPECT_EQ(gathered.size(), text.size());
    const FilteredText filtered = gathered.finish();
    // Compared as a whole; a failure names the text, not megabytes of it.
    EXPECT_TRUE(joined(filtered) == stripEscapes(text)) << "text of " << size << " bytes";
    for (const std::string& piece : filtered.pieces)
      EXPECT_TRUE(piece.empty() || piece.back() == '\n');
    if (size > (size_t{8} << 20)) {
      EXPECT_GE(filtered.pieces.size(), 3u);
    }
  }
}

} // namespace
} // namespace pipehook
