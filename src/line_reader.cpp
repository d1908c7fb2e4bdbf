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

LineReader::LineReader(ReadFunction read) : read_(std::move(read)), buffer_(new char[bufferSize]) {}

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
