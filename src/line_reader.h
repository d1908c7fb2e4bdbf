// Splits standard input into lines.
//
// A line ends at LF, which is not part of it; one CR right before the LF is
// dropped too. Bytes after the last LF form a last line when the input ends
// (or a read fails), again without one trailing CR. A line may hold at most
// 65,535 bytes, counted before the LF and with a CR that stands before it: the
// first longer line stops the reader, and it and everything after it are never
// yielded. Bytes are not decoded; NUL and invalid UTF-8 pass through.
//
// Complete lines already held are handed out without reading further, and each
// read takes whatever the input has at that moment, so a line is available as
// soon as its LF has arrived. The reader can hand out all the complete lines it
// holds at once, with the raw bytes they came from, so that the relay can echo
// them with a single write. Where only the echo is wanted, it hands out that
// echo text alone, found without cutting the input into lines.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace pipehook {

inline constexpr size_t maxLineLength = 65'535;

// Reads up to `size` bytes into `buffer`, as read(2) does: a count, 0 at end
// of input, or -1 with errno set.
using ReadFunction = std::function<ssize_t(char* buffer, size_t size)>;

// Reads from a descriptor; retries after EINTR and waits for input when the
// descriptor is in non-blocking mode.
ReadFunction readFromDescriptor(int fd);

struct LineBatch {
  std::vector<std::string_view> lines;
  // The input bytes the lines were cut from, from the first line's start to
  // the last line's end (its LF included when it had one).
  std::string_view raw;
  // True when `raw` equals every line followed by "\n": no CR was dropped and
  // the last line had its LF.
  bool rawIsEcho = false;
};

class LineReader {
public:
  explicit LineReader(ReadFunction read);

  // Makes the next line available in `line`, valid until the next call.
  // Returns false once reading has stopped: end of input, a read failure, or
  // an over-long line.
  bool nextLine(std::string_view& line);

  // Like nextLine, but hands out every complete line held (at least one).
  bool nextBatch(LineBatch& batch);

  // Like nextBatch, but hands out only the echo of the lines: each line
  // followed by "\n", as one text, valid until the next call. Line ends are
  // sought only as far as the length limit and the CR rule need them, by
  // scans over whole runs of the buffer rather than line by line, and the
  // text is the buffer itself, edited in place where a CR is dropped or a
  // last line lacks its LF.
  bool nextEcho(std::string_view& echo);

private:
  bool takeHeldLine(std::string_view& line, bool& changed);
  bool takeHeldEcho(std::string_view& echo);
  bool readMore();

  ReadFunction read_;
  std::unique_ptr<char[]> buffer_;
  size_t start_ = 0; // first byte not yet handed out
  size_t scanned_ = 0; // bytes from start_ known to hold no LF
  size_t end_ = 0; // end of the bytes held
  bool inputEnded_ = false;
  bool stopped_ = false;
};

} // namespace pipehook
