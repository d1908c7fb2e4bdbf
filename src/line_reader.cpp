#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pipehook {

namespace {

// Larger than the longest line so that one read usually brings many lines;
// the length limit is enforced per line, not by the buffer's size.
constexpr size_t bufferSize = 256 * 1024;

// The end of the line that starts at `lineStart` if it is too long, else the
// end of the complete lines in [lineStart, linesEnd), whose last byte is an
// LF. Only one line end per 64 KiB of text is looked at: any 65,536 bytes
// must hold an LF, and the last one among them is where the next check
// starts.
char* firstOverlongLine(char* lineStart, char* linesEnd) {
  while (static_cast<size_t>(linesEnd - 1 - lineStart) > maxLineLength) {
    char* lf = static_cast<char*>(memrchr(lineStart, '\n', maxLineLength + 1));
    if (lf == nullptr)
      return lineStart;
    lineStart = lf + 1;
  }
  return linesEnd;
}

// Drops every CR that stands right before an LF in [begin, end), whose last
// byte is an LF, by moving the bytes after it back; returns the new end.
char* dropCrBeforeLf(char* begin, char* end) {
  char* kept = begin; // end of the bytes already in their final place
  char* pending = begin; // first byte still to be moved there
  for (char* search = begin;;) {
    char* cr = static_cast<char*>(memchr(search, '\r', end - search));
    if (cr == nullptr)
      break;
    search = cr + 1; // still inside: the text ends in an LF, not a CR
    if (*search != '\n')
      continue;
    if (kept != pending)
      memmove(kept, pending, cr - pending);
    kept += cr - pending;
    pending = search;
  }
  if (kept == pending)
    return end;
  memmove(kept, pending, end - pending);
  return kept + (end - pending);
}

} // namespace

ReadFunction readFromDescriptor(int fd) {
  return [fd](char* buffer, size_t size) -> ssize_t {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0)
        return n;
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd waitFor{fd, POLLIN, 0};
        ::poll(&waitFor, 1, -1);
        continue;
      }
      return -1;
    }
  };
}

// One spare byte past the buffer's end, for the LF that nextEcho gives a last
// line without one.
LineReader::LineReader(ReadFunction read)
    : read_(std::move(read)), buffer_(new char[bufferSize + 1]) {}

// Hands out the next line if it is already held, without reading. `changed`
// tells whether the line differs from its raw bytes plus "\n".
bool LineReader::takeHeldLine(std::string_view& line, bool& changed) {
  if (stopped_)
    return false;
  const char* base = buffer_.get();
  size_t held = end_ - start_;
  if (scanned_ < held) {
    const void* lf = memchr(base + start_ + scanned_, '\n', held - scanned_);
    if (lf != nullptr) {
      size_t length = static_cast<const char*>(lf) - (base + start_);
      if (length > maxLineLength) {
        stopped_ = true;
        return false;
      }
      line = std::string_view(base + start_, length);
      changed = false;
      if (length > 0 && line.back() == '\r') {
        line.remove_suffix(1);
        changed = true;
      }
      start_ += length + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = held;
  }
  if (held > maxLineLength) {
    stopped_ = true;
    return false;
  }
  if (inputEnded_ && held > 0) {
    line = std::string_view(base + start_, held);
    if (line.back() == '\r')
      line.remove_suffix(1);
    changed = true; // no LF to echo from the input
    start_ = end_;
    scanned_ = 0;
    return true;
  }
  return false;
}

// Hands out the echo of the complete lines held, if any, without reading.
bool LineReader::takeHeldEcho(std::string_view& echo) {
  if (stopped_)
    return false;
  char* base = buffer_.get();
  if (inputEnded_ && end_ > start_ && base[end_ - 1] != '\n')
    base[end_++] = '\n'; // the last line, now ended like any other
  char* held = base + start_;
  char* unscanned = held + scanned_;
  char* lastLf = static_cast<char*>(memrchr(unscanned, '\n', base + end_ - unscanned));
  if (lastLf == nullptr) {
    scanned_ = end_ - start_;
    if (scanned_ > maxLineLength)
      stopped_ = true;
    return false;
  }
  char* linesEnd = lastLf + 1;
  char* overlong = firstOverlongLine(held, linesEnd);
  if (overlong != linesEnd) {
    stopped_ = true;
    linesEnd = overlong;
    if (linesEnd == held)
      return false;
  }
  echo = std::string_view(held, dropCrBeforeLf(held, linesEnd) - held);
  start_ = linesEnd - base;
  scanned_ = end_ - start_; // what is left is the unfinished line: no LF
  return true;
}

// Reads once, after moving the unfinished line to the buffer's start. Returns
// false when nothing more will come.
bool LineReader::readMore() {
  if (inputEnded_ || stopped_)
    return false;
  if (start_ > 0) {
    memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  ssize_t n = read_(buffer_.get() + end_, bufferSize - end_);
  if (n <= 0) {
    // A failed read counts as the end of input.
    inputEnded_ = true;
    return end_ > start_;
  }
  end_ += static_cast<size_t>(n);
  return true;
}

bool LineReader::nextLine(std::string_view& line) {
  bool changed = false;
  do {
    if (takeHeldLine(line, changed))
      return true;
  } while (readMore());
  return false;
}

bool LineReader::nextEcho(std::string_view& echo) {
  do {
    if (takeHeldEcho(echo))
      return true;
  } while (readMore());
  return false;
}

bool LineReader::nextBatch(LineBatch& batch) {
  batch.lines.clear();
  std::string_view line;
  bool changed = false;
  bool anyChanged = false;
  do {
    while (takeHeldLine(line, changed)) {
      batch.lines.push_back(line);
      anyChanged |= changed;
    }
  } while (batch.lines.empty() && readMore());
  if (batch.lines.empty())
    return false;
  const char* first = batch.lines.front().data();
  batch.raw = std::string_view(first, buffer_.get() + start_ - first);
  batch.rawIsEcho = !anyChanged;
  return true;
}

} // namespace pipehook
