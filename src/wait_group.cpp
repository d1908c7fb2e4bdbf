/*
 * Keeps both counts under one mutex; add and wait sleep on the same condition variable until done
 * lowers the counts.
 */
#include "wait_group.h"

namespace pipehook {

void WaitGroup::add(size_t tasks, size_t textBytes) {
  const size_t bytes = textBytes + tasks * perTaskBytes;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return tasks_ == 0 || (tasks_ + tasks <= maxPendingTasks && bytes_ + bytes <= maxPendingBytes);
  });
  tasks_ += tasks;
  bytes_ += bytes;
}

void WaitGroup::done(size_t tasks, size_t textBytes) {
  {
    std::lock_guard lock(mutex_);
    // Both arguments must match an earlier add, or the unsigned counts drift or wrap.
    tasks_ -= tasks;
    bytes_ -= textBytes + tasks * perTaskBytes;
  }
  changed_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return tasks_ == 0; });
}

} // namespace pipehook
