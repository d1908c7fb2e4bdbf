// Whole-input mode's text, gathered as the input arrives.
//
// The text is held in pieces of about 4 MiB, so it never has to be copied to
// grow. Escape sequences are removed from each full piece on a helper thread
// while reading goes on, so that when the input ends only the last piece is
// left to filter, rather than the whole text. A sequence never spans a line
// end and every piece ends at one, so filtering piece by piece gives the
// same text as filtering the whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pipehook {

// A text with its escape sequences removed, held as consecutive pieces that
// each end at a line end.
struct FilteredText {
  std::vector<std::string> pieces;
};

class TextGatherer {
public:
  TextGatherer() = default;
  TextGatherer(const TextGatherer&) = delete;
  TextGatherer& operator=(const TextGatherer&) = delete;
  ~TextGatherer();

  // Adds `lines`, which are complete lines ending in LF. One thread only.
  void append(std::string_view lines);

  // Bytes appended so far, before filtering.
  size_t size() const { return appended_; }

  // The whole text, filtered; waits for the helper thread. Call once.
  FilteredText finish();

private:
  void filterSealedPieces();
  // Tells the helper to stop once the sealed pieces are filtered; returns
  // how many pieces are sealed.
  size_t stopHelperAfterSealed();

  std::deque<std::string> pieces_; // element references stay valid on push_back
  size_t appended_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t sealed_ = 0; // guarded by mutex_: pieces the helper may filter
  size_t filtered_ = 0; // guarded by mutex_
  bool finishing_ = false; // guarded by mutex_
  std::thread helper_;
};

} // namespace pipehook
