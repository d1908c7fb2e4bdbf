// Fuzz target for the line reader (line_reader.h).
//
// Input layout:
//   byte 0        header: bits 0-3 = number of read sizes - 1 (1..16);
//                 bit 4 = the input ends with a failed read (-1, EIO) instead
//                 of a read that returns 0; bit 5 = the stream is given
//                 run-length encoded (see below), so that lines longer than
//                 the 65,535-byte limit are cheap to express
//   3 bytes each  the read sizes, used in turn: 24-bit value v,
//                 size = 1 + ((v & 0xFFFFF) >> (v >> 20)) % 131072, so every
//                 size from 1 byte to 128 KiB can come up, small ones often
//   the rest      the stream; run-length encoded: triples (byte, count low,
//                 count high), each giving count + 1 copies of byte
//
// The stream is read through a scripted ReadFunction, once with nextLine,
// once (by a second reader) with nextBatch and once (by a third) with
// nextEcho, and compared with a reference splitter written from the line
// rules:
//   - LF ends a line; one CR right before the LF is dropped;
//   - bytes after the last LF form a last line, one trailing CR dropped;
//   - the first line longer than 65,535 bytes (counted before the LF, a CR
//     before it included; for the last line all its bytes) stops everything.
// Checked as well:
//   - every read asks for at least one byte, and none follows the end of the
//     input (a read that returned 0 or -1) or the reader's "false";
//   - no read is made while a complete line, or an over-long one, is held
//     (a line is handed out as soon as its LF has arrived);
//   - each batch holds at least one line and every complete line held; its
//     raw bytes are exactly the stream bytes the lines were cut from, and
//     rawIsEcho is true exactly when no CR was dropped and the last line had
//     its LF (and then raw is the lines each followed by "\n");
//   - each text of nextEcho is the next whole reference lines (at least one),
//     each followed by "\n", and takes every complete line held.
#include "line_reader.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxLine = 65'535;
constexpr size_t kMaxReadSize = 128 * 1024;
constexpr size_t kMaxStream = 200'000; // cap for run-length encoded streams (3 limits' worth)

[[noreturn]] void fail(const char* operation, const char* what, size_t lineIndex = 0) {
  std::fprintf(stderr, "fuzz_line_reader: %s %s (line %zu)\n", operation, what, lineIndex);
  std::abort();
}

struct RefLine {
  std::string_view text;
  size_t start; // offset of its first byte in the stream
  size_t end; // offset after it: after its LF, or the stream's end
  bool hadLf;
  bool crDropped;
};

std::vector<RefLine> referenceLines(std::string_view stream) {
  std::vector<RefLine> lines;
  size_t pos = 0;
  while (pos < stream.size()) {
    const size_t lf = stream.find('\n', pos);
    const bool hadLf = lf != std::string_view::npos;
    const size_t stop = hadLf ? lf : stream.size();
    if (stop - pos > kMaxLine)
      break; // over-long: it and everything after are never yielded
    std::string_view text = stream.substr(pos, stop - pos);
    const bool crDropped = !text.empty() && text.back() == '\r';
    if (crDropped)
      text.remove_suffix(1);
    lines.push_back({text, pos, hadLf ? lf + 1 : stream.size(), hadLf, crDropped});
    pos = hadLf ? lf + 1 : stream.size();
  }
  return lines;
}

// The byte stream as a sequence of reads of the scripted sizes.
class Script {
public:
  Script(std::string_view stream, std::vector<size_t> sizes, bool endWithError)
      : stream_(stream), sizes_(std::move(sizes)), endWithError_(endWithError) {}

  pipehook::ReadFunction function() {
    return [this](char* buffer, size_t size) -> ssize_t { return read(buffer, size); };
  }

  size_t delivered() const { return delivered_; }
  size_t reads() const { return reads_; }
  bool ended() const { return ended_; }

private:
  ssize_t read(char* buffer, size_t size) {
    if (size == 0)
      fail("read", "asked for zero bytes");
    if (ended_)
      fail("read", "after the end of input");
    ++reads_;
    if (delivered_ == stream_.size()) {
      ended_ = true;
      if (endWithError_) {
        errno = EIO;
        return -1;
      }
      return 0;
    }
    size_t n = sizes_[next_++ % sizes_.size()];
    if (n > size)
      n = size;
    if (n > stream_.size() - delivered_)
      n = stream_.size() - delivered_;
    std::memcpy(buffer, stream_.data() + delivered_, n);
    delivered_ += n;
    return static_cast<ssize_t>(n);
  }

  std::string_view stream_;
  std::vector<size_t> sizes_;
  bool endWithError_;
  size_t next_ = 0;
  size_t delivered_ = 0;
  size_t reads_ = 0;
  bool ended_ = false;
};

// True when the reader must hand out (or stop) without reading: the stream
// bytes delivered from `pos` on hold an LF, or more than kMaxLine bytes, or
// the input has ended.
bool decidableWithoutRead(std::string_view stream, const Script& script, size_t pos) {
  if (script.ended())
    return true;
  const std::string_view held = stream.substr(pos, script.delivered() - pos);
  return held.find('\n') != std::string_view::npos || held.size() > kMaxLine;
}

// Reads the whole stream through one operation of a fresh reader and checks
// what holds for all of them: no read while the reader held what it needed
// (a complete line, or an over-long one), every line handed out was read in
// full, the reference lines come out in order and all of them, and nothing
// (not even a read) follows "false". `takeNext(reader, index)` makes one
// call, checks the lines it handed out against want[index...], moves index
// past them, and returns the call's result. With `takesAllHeld`, a call also
// must not leave a complete line behind.
template <typename TakeNext>
void checkOperation(const char* operation, std::string_view stream,
                    const std::vector<size_t>& sizes, bool endWithError,
                    const std::vector<RefLine>& want, bool takesAllHeld, TakeNext takeNext) {
  Script script(stream, sizes, endWithError);
  pipehook::LineReader reader(script.function());
  size_t index = 0;
  size_t pos = 0; // stream offset of the next line
  for (;;) {
    const bool mustNotRead = decidableWithoutRead(stream, script, pos);
    const size_t readsBefore = script.reads();
    const size_t first = index;
    const bool more = takeNext(reader, index);
    if (mustNotRead && script.reads() != readsBefore)
      fail(operation, "read although it held what it needed", index);
    if (!more)
      break;
    if (index == first)
      fail(operation, "returned true with no line", index);
    pos = want[index - 1].end;
    if (pos > script.delivered())
      fail(operation, "gave a line before all of it was read", index);
    if (takesAllHeld && index < want.size()) {
      // The next reference line was not yet complete when these were handed out.
      const RefLine& next = want[index];
      if (next.hadLf ? next.end <= script.delivered() : script.ended())
        fail(operation, "left a complete line behind", index);
    }
  }
  if (index != want.size())
    fail(operation, "gave fewer lines than the reference", index);
  const size_t readsAtEnd = script.reads();
  size_t after = index;
  if (takeNext(reader, after))
    fail(operation, "gave more after returning false", index);
  if (script.reads() != readsAtEnd)
    fail(operation, "read after returning false", index);
}

// Checks that `line` is want[index] and moves past it.
void takeReferenceLine(const char* operation, std::string_view line,
                       const std::vector<RefLine>& want, size_t& index) {
  if (index >= want.size())
    fail(operation, "gave more lines than the reference", index);
  if (line != want[index].text)
    fail(operation, "gave another line than the reference", index);
  ++index;
}

void checkNextLine(std::string_view stream, const std::vector<size_t>& sizes, bool endWithError,
                   const std::vector<RefLine>& want) {
  checkOperation("nextLine", stream, sizes, endWithError, want, false,
                 [&](pipehook::LineReader& reader, size_t& index) {
                   std::string_view line;
                   if (!reader.nextLine(line))
                     return false;
                   takeReferenceLine("nextLine", line, want, index);
                   return true;
                 });
}

void checkNextBatch(std::string_view stream, const std::vector<size_t>& sizes, bool endWithError,
                    const std::vector<RefLine>& want) {
  pipehook::LineBatch batch;
  checkOperation("nextBatch", stream, sizes, endWithError, want, true,
                 [&](pipehook::LineReader& reader, size_t& index) {
                   if (!reader.nextBatch(batch))
                     return false;
                   const size_t first = index;
                   bool anyCrDropped = false;
                   std::string joined;
                   for (std::string_view line : batch.lines) {
                     takeReferenceLine("nextBatch", line, want, index);
                     anyCrDropped |= want[index - 1].crDropped;
                     joined.append(line).push_back('\n');
                   }
                   if (batch.lines.empty())
                     return true; // reported as a call with no line
                   const RefLine& last = want[index - 1];
                   const size_t start = want[first].start;
                   if (batch.raw != stream.substr(start, last.end - start))
                     fail("nextBatch", "raw is not the stream bytes of its lines", index);
                   if (batch.rawIsEcho != (!anyCrDropped && last.hadLf))
                     fail("nextBatch", "rawIsEcho is wrong", index);
                   if (batch.rawIsEcho && joined != batch.raw)
                     fail("nextBatch", "rawIsEcho but raw is not the lines each followed by LF",
                          index);
                   return true;
                 });
}

void checkNextEcho(std::string_view stream, const std::vector<size_t>& sizes, bool endWithError,
                   const std::vector<RefLine>& want) {
  checkOperation("nextEcho", stream, sizes, endWithError, want, true,
                 [&](pipehook::LineReader& reader, size_t& index) {
                   std::string_view echo;
                   if (!reader.nextEcho(echo))
                     return false;
                   // The echo is whole lines, each followed by LF.
                   while (!echo.empty()) {
                     const size_t lf = echo.find('\n');
                     if (lf == std::string_view::npos)
                       fail("nextEcho", "gave a text that does not end in LF", index);
                     takeReferenceLine("nextEcho", echo.substr(0, lf), want, index);
                     echo.remove_prefix(lf + 1);
                   }
                   return true;
                 });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t header = data[0];
  const size_t count = (header & 0x0F) + 1u;
  const bool endWithError = (header & 0x10) != 0;
  const bool runLength = (header & 0x20) != 0;
  size_t at = 1;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count && size - at >= 3; ++i, at += 3) {
    const uint32_t v = data[at] | data[at + 1] << 8 | data[at + 2] << 16;
    sizes.push_back(1 + ((v & 0xFFFFF) >> (v >> 20)) % kMaxReadSize);
  }
  if (sizes.empty())
    sizes.push_back(kMaxReadSize);

  std::string stream;
  if (runLength) {
    for (; size - at >= 3 && stream.size() < kMaxStream; at += 3) {
      stream.append(size_t{1} + (data[at + 1] | data[at + 2] << 8), static_cast<char>(data[at]));
    }
  } else {
    stream.assign(reinterpret_cast<const char*>(data + at), size - at);
  }

  const std::vector<RefLine> want = referenceLines(stream);
  checkNextLine(stream, sizes, endWithError, want);
  checkNextBatch(stream, sizes, endWithError, want);
  checkNextEcho(stream, sizes, endWithError, want);
  return 0;
}
