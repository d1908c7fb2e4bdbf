/*
 * Drives LineReader over in-memory input and compares the lines, batches and echo text it hands
 * out with literal expectations or with a second, simpler splitter. scriptedReads turns a string
 * and a list of read sizes into the read function, so the same bytes can arrive cut at chosen
 * places. allLines, echoByBatches and echoByScans each drain a new reader through one of its
 * calls, since a run uses up its source. The results should depend on the input alone, except that
 * batches and echo texts also follow the read sizes.
 */
#include "line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

using namespace pipehook;

namespace {

// Serves `input` in reads of the given sizes (cycled), then the end of input,
// or a read failure when `failAtEnd` is set. `served`, when given, follows the
// count of bytes handed out.
ReadFunction scriptedReads(std::string input, std::vector<size_t> sizes, bool failAtEnd = false,
                           size_t* served = nullptr) {
  // The counters are held by shared pointer because the lambda captures by value and is not
  // mutable. Copies of the function also carry on from the same position.
  auto position = std::make_shared<size_t>(0);
  auto call = std::make_shared<size_t>(0);
  return [=](char* buffer, size_t size) -> ssize_t {
    // Once the input is used up, every further call ends the same way, so asking again after the
    // end does no harm. Empty input ends on the first call.
    if (*position == input.size()) {
      if (failAtEnd) {
        errno = EIO;
        return -1;
      }
      return 0;
    }
    // A read is cut by the buffer, the scripted size and what is left: five bytes with sizes {2}
    // arrive as 2, 2 and 1. The list must not be empty, because of the modulo, and must hold no
    // zero, which would look like the end of input.
    size_t n = std::min({size, sizes[(*call)++ % sizes.size()], input.size() - *position});
    input.copy(buffer, n, *position);
    *position += n;
    // Written during reads, so the counter must outlive the reader that owns this function.
    if (served != nullptr)
      *served = *position;
    return static_cast<ssize_t>(n);
  };
}

std::vector<std::string> allLines(ReadFunction read) {
  LineReader reader(std::move(read));
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.nextLine(line))
    lines.emplace_back(line);
  return lines;
}

// An independent statement of the line rules, for comparison.
std::vector<std::string> referenceSplit(const std::string& input) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Input that ends in LF gives no extra empty line: for "a\n" start becomes 2, the size, and the
  // loop ends.
  while (start < input.size()) {
    size_t lf = input.find('\n', start);
    size_t end = lf == std::string::npos ? input.size() : lf;
    // The length is taken before a CR is dropped, so a CR counts towards the limit. An over-long
    // line ends the result; it and all that follows are left out.
    if (end - start > maxLineLength)
      break;
    std::string line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
    if (lf == std::string::npos)
      break;
    start = lf + 1;
  }
  return lines;
}

using Lines = std::vector<std::string>;

struct Case {
  const char* name;
  std::string input;
  Lines expected;
};

} // namespace

TEST(LineReader, LineRules) {
  // The length is given because construction from a plain literal would stop at the NUL.
  const std::string nul("a\0b", 3);
  // A lone CR after the last LF is a line of one byte that becomes empty, whereas nothing after
  // the last LF is no line at all.
  const Case cases[] = {
      {"empty input", "", {}},
      {"two lines", "a\nb\n", {"a", "b"}},
      {"last line without LF", "a\nb", {"a", "b"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"only one CR dropped", "a\r\r\n", {"a\r"}},
      {"CR inside kept", "a\rb\n", {"a\rb"}},
      {"lone CR after last LF", "a\n\r", {"a", ""}},
      {"last line CR dropped", "a\r", {"a"}},
      {"lone LF", "\n", {""}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"NUL and invalid UTF-8", nul + "\xff\xc3\n", {nul + "\xff\xc3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allLines(scriptedReads(c.input, {4096})), c.expected) << c.name;
    // One-byte reads part each CR from its LF, so the reader has to remember across reads.
    EXPECT_EQ(allLines(scriptedReads(c.input, {1})), c.expected) << c.name << " (1-byte reads)";
  }
}

TEST(LineReader, LengthLimit) {
  const std::string max(maxLineLength, 'x');
  const std::string over(maxLineLength + 1, 'y');
  const std::string maxCr(maxLineLength - 1, 'z');
  // The CR decides two of these: 65,534 bytes and a CR make 65,535 and pass, while 65,535 and a CR
  // make 65,536 and stop the input.
  const Case cases[] = {
      {"65535 bytes + LF", max + "\n", {max}},
      {"65535 bytes without LF", max, {max}},
      {"65536 bytes + LF stops", "a\n" + over + "\nb\n", {"a"}},
      {"65536 bytes without LF stops", "a\n" + over, {"a"}},
      {"65534 bytes + CRLF", maxCr + "\r\n", {maxCr}},
      {"65535 bytes + CRLF stops", "a\n" + max + "\r\nb\n", {"a"}},
      {"last line of 65535 bytes ending in CR", maxCr + "\r", {maxCr}},
      {"much longer line stops", "a\n" + std::string(300'000, 'q') + "\nb\n", {"a"}},
  };
  for (const Case& c : cases)
    for (size_t readSize : {size_t{1000}, size_t{4096}, size_t{65536}, size_t{1} << 20})
      EXPECT_EQ(allLines(scriptedReads(c.input, {readSize})), c.expected)
          << c.name << ", reads of " << readSize;
}

TEST(LineReader, ReadFailureEndsInputKeepingLastLine) {
  // The reads bring "a\n" and "bc", and the third call fails with EIO; "bc" must still come out.
  EXPECT_EQ(allLines(scriptedReads("a\nbc", {2}, true)), (Lines{"a", "bc"}));
}

TEST(LineReader, RandomStreamsMatchReference) {
  std::mt19937 random(12345);
  const char alphabet[] = {'a', '\n', '\r', '\0', '\xff'};
  for (int round = 0; round < 300; ++round) {
    std::string input;
    size_t length = random() % 2000;
    for (size_t i = 0; i < length; ++i)
      input.push_back(alphabet[random() % sizeof alphabet]);
    // The run has 65,534 to 65,536 bytes, and neighbours on the same line add to it, so both
    // outcomes at the limit occur.
    if (round % 10 == 0) // now and then a line at or past the limit
      input.insert(random() % (input.size() + 1), maxLineLength - 1 + random() % 3, 'L');
    std::vector<size_t> sizes;
    for (int i = 0; i < 8; ++i)
      sizes.push_back(1 + random() % (round % 2 ? 17 : 131072));
    EXPECT_EQ(allLines(scriptedReads(input, sizes)), referenceSplit(input)) << "round " << round;
  }
}

TEST(LineReader, BatchHandsOutHeldLinesWithRawBytes) {
  LineReader reader(scriptedReads("a\nbb\nc", {5, 100}));
  LineBatch batch;
  ASSERT_TRUE(reader.nextBatch(batch)); // the first read brings "a\nbb\n"
  EXPECT_EQ(batch.lines, (std::vector<std::string_view>{"a", "bb"}));
  EXPECT_EQ(batch.raw, "a\nbb\n");
  EXPECT_TRUE(batch.rawIsEcho);
  ASSERT_TRUE(reader.nextBatch(batch)); // "c" has no LF of its own
  EXPECT_EQ(batch.lines, (std::vector<std::string_view>{"c"}));
  EXPECT_FALSE(batch.rawIsEcho);
  EXPECT_FALSE(reader.nextBatch(batch));

  // One CR is enough to clear the flag for the whole batch: the raw bytes no longer equal the
  // lines each followed by LF.
  LineReader crlf(scriptedReads("a\r\nb\n", {100}));
  ASSERT_TRUE(crlf.nextBatch(batch));
  EXPECT_EQ(batch.lines, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(batch.rawIsEcho);
}

namespace {

// What a relay would see: the text handed out at each step (for nextBatch its
// lines each followed by LF), and how much input had been read at the stop.
struct Handouts {
  std::vector<std::string> texts;
  size_t bytesRead = 0;
};

Handouts echoByBatches(const std::string& input, const std::vector<size_t>& sizes) {
  Handouts out;
  LineReader reader(scriptedReads(input, sizes, false, &out.bytesRead));
  LineBatch batch;
  while (reader.nextBatch(batch)) {
    std::string text;
    for (std::string_view line : batch.lines)
      text.append(line).push_back('\n');
    out.texts.push_back(text);
  }
  return out;
}

Handouts echoByScans(const std::string& input, const std::vector<size_t>& sizes) {
  Handouts out;
  LineReader reader(scriptedReads(input, sizes, false, &out.bytesRead));
  std::string_view text;
  while (reader.nextEcho(text))
    out.texts.emplace_back(text);
  return out;
}

// The separator also follows the last text, so joining lines with LF ends the last one too, as the
// echo does.
std::string joined(const std::vector<std::string>& texts, const char* separator = "") {
  std::string all;
  for (const std::string& text : texts)
    all.append(text).append(separator);
  return all;
}

} // namespace

// The echo found by whole-buffer scans must be the per-line path's to the
// byte, handed out at the same moments, and stop at the same point of the
// input.
TEST(LineReader, EchoByScansMatchesEchoByLines) {
  const std::string max(maxLineLength, 'x');
  const std::string over(maxLineLength + 1, 'y');
  const std::string maxCr(maxLineLength - 1, 'z');
  const std::string nul("a\0b", 3);
  std::string crlfLines; // spans several buffers, so lines cross buffer ends
  // Two lines in three end in CR LF; the text comes to 94,890 bytes, more than one line of the
  // greatest length.
  for (int i = 0; i < 9000; ++i)
    crlfLines += "line " + std::to_string(i) + (i % 3 ? "\r\n" : "\n");
  const std::pair<const char*, std::string> cases[] = {
      {"CR at a read's end", "abc\r\nd\r\r\ne\r"},
      {"CR CR LF", "a\r\r\nb\r\r\r\n\r\r\n"},
      {"CR inside lines", "a\rb\r\n\rc\n"},
      {"empty lines", "\n\r\n\n"},
      {"last line without LF", "a\nb"},
      {"lone CR after the last LF", "a\n\r"},
      {"NUL and invalid UTF-8", nul + "\xff\xfe\r\n\xc3\n" + nul},
      {"65,535 bytes + LF", "a\n" + max + "\nb\n"},
      {"65,536 bytes + LF stops", "a\n" + over + "\nb\n"},
      {"65,534 bytes + CR LF", "a\n" + maxCr + "\r\nb\n"},
      {"65,535 bytes + CR LF stops", "a\r\n" + max + "\r\nb\n"},
      {"last line of 65,535 bytes", "a\n" + max},
      {"last line of 65,536 bytes stops", "a\n" + over},
      {"last line of 65,534 bytes + CR", "a\n" + maxCr + "\r"},
      {"last line of 65,535 bytes + CR stops", "a\n" + max + "\r"},
      {"many lines, then an over-long one", crlfLines + over + "\n" + crlfLines},
      {"many lines, last without LF", crlfLines + "end\r"},
  };
  const std::vector<size_t> readSizes[] = {
      {1}, {4}, {3, 7, 1}, {4096}, {65535, 2}, {65536}, {100'000, 1}, {size_t{1} << 20},
  };
  for (const auto& [name, input] : cases) {
    const std::string expected = joined(referenceSplit(input), "\n");
    for (const std::vector<size_t>& sizes : readSizes) {
      const Handouts byLines = echoByBatches(input, sizes);
      const Handouts byScans = echoByScans(input, sizes);
      const std::string where = std::string(name) + ", first read of " + std::to_string(sizes[0]);
      EXPECT_EQ(joined(byScans.texts), expected) << where;
      // Comparing the lists, not just the joined text, also checks where one handout ends and the
      // next begins.
      EXPECT_EQ(byScans.texts, byLines.texts) << where;
      // Equal counts show that neither path reads further than the other before it stops.
      EXPECT_EQ(byScans.bytesRead, byLines.bytesRead) << where;
    }
  }
}
