#include "text_gatherer.h"

#include <algorithm>
#include <utility>

#include "escape_filter.h"

namespace pipehook {

namespace {

constexpr size_t pieceSize = size_t{4} << 20;

} // namespace

TextGatherer::~TextGatherer() {
  stopHelperAfterSealed(); // in case finish() was not called
  if (helper_.joinable())
    helper_.join();
}

size_t TextGatherer::stopHelperAfterSealed() {
  size_t sealed = 0;
  {
    std::lock_guard lock(mutex_);
    sealed = sealed_;
    finishing_ = true;
  }
  changed_.notify_all();
  return sealed;
}

void TextGatherer::append(std::string_view lines) {
  appended_ += lines.size();
  if (pieces_.empty() || pieces_.back().size() + lines.size() > pieces_.back().capacity()) {
    if (!pieces_.empty()) {
      // The last piece is full: it is the helper's to filter from now on.
      {
        std::lock_guard lock(mutex_);
        sealed_ = pieces_.size();
      }
      changed_.notify_all();
      if (!helper_.joinable())
        helper_ = std::thread(&TextGatherer::filterSealedPieces, this);
    }
    pieces_.emplace_back();
    pieces_.back().reserve(std::max(pieceSize, lines.size()));
  }
  pieces_.back().append(lines);
}

void TextGatherer::filterSealedPieces() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return filtered_ < sealed_ || finishing_; });
    if (filtered_ == sealed_)
      return;
    // A sealed piece is no longer touched by the appending thread, and
    // references into the deque survive its growth.
    std::string& piece = pieces_[filtered_];
    lock.unlock();
    stripEscapesInPlace(piece);
    lock.lock();
    ++filtered_;
    changed_.notify_all();
  }
}

FilteredText TextGatherer::finish() {
  const size_t sealed = stopHelperAfterSealed();
  // The piece still open is filtered here while the helper finishes the
  // sealed ones.
  for (size_t i = sealed; i < pieces_.size(); ++i)
    stripEscapesInPlace(pieces_[i]);
  if (helper_.joinable())
    helper_.join();
  FilteredText text;
  text.pieces.reserve(pieces_.size());
  for (std::string& piece : pieces_)
    text.pieces.push_back(std::move(piece));
  pieces_.clear();
  return text;
}

} // namespace pipehook
