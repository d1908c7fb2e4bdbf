// A waitable count of sender tasks in flight, the one point where the relay
// and the delivery thread synchronise.
//
// It also caps the text that pending posts hold: add() waits while more than
// `maxPendingTasks` tasks or `maxPendingBytes` bytes are in flight, so a slow
// webhook cannot make line-by-line mode hold an unbounded amount of memory.
// A single task larger than the byte cap is always admitted once the count is
// zero, so nothing is ever refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pipehook {

class WaitGroup {
public:
  static constexpr size_t maxPendingTasks = 100'000;
  static constexpr size_t maxPendingBytes = size_t{64} << 20;
  // What a pending post costs beyond its text (its record, its share of the
  // engine's bookkeeping), so that the byte cap bounds memory for short lines
  // too.
  static constexpr size_t perTaskBytes = 512;

  // Counts `tasks` more tasks holding `textBytes` of text in all; waits first
  // while the caps are reached.
  void add(size_t tasks, size_t textBytes);
  // Ends `tasks` tasks that were added with `textBytes` of text in all.
  void done(size_t tasks, size_t textBytes);
  // Waits until no task is in flight.
  void wait();

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t tasks_ = 0;
  size_t bytes_ = 0;
};

} // namespace pipehook
