#include "wait_group.h"

namespace pipehook {

void WaitGroup::add(size_t bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return tasks_ == 0 || (tasks_ < maxPendingTasks && bytes_ + bytes <= maxPendingBytes);
  });
  ++tasks_;
  bytes_ += bytes;
}

void WaitGroup::done(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    --tasks_;
    bytes_ -= bytes;
  }
  changed_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return tasks_ == 0; });
}

} // namespace pipehook
