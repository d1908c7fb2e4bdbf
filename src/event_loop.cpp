#include "event_loop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pipehook {

namespace {

// The epoll data of a watch: its descriptor and serial. The eventfd's has
// serial 0, which no watch has.
uint64_t eventData(int fd, uint32_t serial) {
  return (uint64_t{serial} << 32) | static_cast<uint32_t>(fd);
}

uint32_t epollEvents(unsigned interest) {
  return ((interest & EventLoop::Readable) ? uint32_t{EPOLLIN} : 0) |
         ((interest & EventLoop::Writable) ? uint32_t{EPOLLOUT} : 0);
}

// Orders the timer heap so that its front is the earliest, and of timers
// due together the one added first.
struct Later {
  template <class Entry> bool operator()(const Entry& a, const Entry& b) const {
    return a.when != b.when ? a.when > b.when : a.id > b.id;
  }
};

constexpr size_t eventsPerRound = 64; // more ready descriptors wait for the next round

} // namespace

EventLoop::EventLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0)
    throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int error = errno;
    close(epoll_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = eventData(wakeFd_, 0);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
    const int error = errno;
    close(wakeFd_);
    close(epoll_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  close(wakeFd_);
  close(epoll_);
}

bool EventLoop::watch(int fd, unsigned interest, DescriptorCallback callback) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  if (static_cast<size_t>(fd) >= watches_.size())
    watches_.resize(static_cast<size_t>(fd) + 1);
  forget(fd);
  Watch& entry = watches_[static_cast<size_t>(fd)];
  entry.serial = ++lastSerial_ == 0 ? ++lastSerial_ : lastSerial_;
  entry.callback = std::move(callback);
  if (!applyInterest(fd, entry, interest)) {
    entry = Watch{};
    return false;
  }
  return true;
}

bool EventLoop::setInterest(int fd, unsigned interest) {
  if (fd < 0 || static_cast<size_t>(fd) >= watches_.size() ||
      watches_[static_cast<size_t>(fd)].serial == 0) {
    errno = EBADF;
    return false;
  }
  return applyInterest(fd, watches_[static_cast<size_t>(fd)], interest);
}

bool EventLoop::applyInterest(int fd, Watch& entry, unsigned interest) {
  interest &= Readable | Writable;
  if (interest == 0) {
    if (entry.inEpoll && epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != EBADF &&
        errno != ENOENT)
      return false;
    entry.inEpoll = false;
  } else if (interest != entry.interest || !entry.inEpoll) {
    epoll_event event{};
    event.events = epollEvents(interest);
    event.data.u64 = eventData(fd, entry.serial);
    if (epoll_ctl(epoll_, entry.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
      return false;
    entry.inEpoll = true;
  }
  entry.interest = interest;
  return true;
}

void EventLoop::forget(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= watches_.size())
    return;
  Watch& entry = watches_[static_cast<size_t>(fd)];
  if (entry.serial == 0)
    return;
  // The descriptor may be closed already, which has taken it out of the
  // epoll set by itself (unless a duplicate stays open, when this succeeds).
  if (entry.inEpoll)
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  // A callback of this watch that is running holds its own copy (see
  // dispatchDescriptor), so destroying this one is safe.
  entry = Watch{};
}

void EventLoop::dispatchDescriptor(uint64_t data, uint32_t events) {
  const auto fd = static_cast<size_t>(static_cast<uint32_t>(data));
  const auto serial = static_cast<uint32_t>(data >> 32);
  if (fd >= watches_.size() || watches_[fd].serial != serial)
    return; // forgotten, or watched anew, since the event was received
  unsigned readiness = 0;
  if (events & EPOLLIN)
    readiness |= Readable;
  if (events & EPOLLOUT)
    readiness |= Writable;
  if (events & (EPOLLERR | EPOLLHUP))
    readiness |= Broken;
  // The callback is moved out while it runs, so that it may forget its own
  // descriptor (destroying the watch) or watch it anew; it goes back only
  // if the watch it belongs to is still there.
  DescriptorCallback callback = std::move(watches_[fd].callback);
  callback(readiness);
  if (fd < watches_.size() && watches_[fd].serial == serial && !watches_[fd].callback)
    watches_[fd].callback = std::move(callback);
}

EventLoop::TimerId EventLoop::addTimer(Clock::time_point when, std::function<void()> callback) {
  const TimerId id = ++lastTimerId_;
  liveTimers_.emplace(id, std::move(callback));
  timerHeap_.push_back({when, id});
  std::push_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
  return id;
}

void EventLoop::cancelTimer(TimerId id) {
  if (liveTimers_.erase(id) == 0)
    return;
  // Cancelled entries stay in the heap until they come up; once they are
  // most of it, one pass drops them all, which keeps the heap within twice
  // the live timers at a constant cost per cancel.
  if (timerHeap_.size() > 64 && timerHeap_.size() > 2 * liveTimers_.size()) {
    std::erase_if(timerHeap_,
                  [this](const TimerEntry& entry) { return !liveTimers_.contains(entry.id); });
    std::make_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
  }
}

void EventLoop::dropCancelledTop() {
  while (!timerHeap_.empty() && !liveTimers_.contains(timerHeap_.front().id)) {
    std::pop_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
    timerHeap_.pop_back();
  }
}

void EventLoop::runDueTimers() {
  // Only the timers due now: one that a callback adds for now or earlier
  // waits for the next round (which then does not wait), so a timer that
  // keeps adding itself cannot hold this round for ever.
  const Clock::time_point now = Clock::now();
  std::vector<TimerId> due;
  for (dropCancelledTop(); !timerHeap_.empty() && timerHeap_.front().when <= now;
       dropCancelledTop()) {
    due.push_back(timerHeap_.front().id);
    std::pop_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
    timerHeap_.pop_back();
  }
  for (TimerId id : due) {
    auto found = liveTimers_.find(id);
    if (found == liveTimers_.end())
      continue; // cancelled by an earlier callback of this round
    std::function<void()> callback = std::move(found->second);
    liveTimers_.erase(found);
    callback();
  }
}

void EventLoop::wake() {
  const uint64_t one = 1;
  // EAGAIN means the counter is about to overflow: the loop is woken anyway.
  [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
}

void EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
  }
  wake();
}

void EventLoop::stop() {
  stopping_ = true;
  wake();
}

void EventLoop::runPosted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(postedMutex_);
    work.swap(posted_);
  }
  for (auto& item : work)
    item();
}

std::chrono::milliseconds EventLoop::waitBefore(Clock::duration maxWait) {
  using std::chrono::milliseconds;
  Clock::duration wait = std::max(maxWait, Clock::duration::zero());
  dropCancelledTop();
  if (!timerHeap_.empty())
    wait =
        std::min(wait, std::max(timerHeap_.front().when - Clock::now(), Clock::duration::zero()));
  // Rounded up, so that a timer is never woken for early, to find nothing
  // due and wait again for less than a millisecond over and over.
  return std::min(std::chrono::ceil<milliseconds>(wait), milliseconds{INT_MAX});
}

void EventLoop::runOnce(Clock::duration maxWait) {
  epoll_event events[eventsPerRound];
  const int timeout = static_cast<int>(waitBefore(maxWait).count());
  const int ready = epoll_wait(epoll_, events, static_cast<int>(eventsPerRound), timeout);
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.u64 == eventData(wakeFd_, 0)) {
      uint64_t count;
      [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
    } else {
      dispatchDescriptor(events[i].data.u64, events[i].events);
    }
  }
  runDueTimers();
  runPosted();
}

void EventLoop::run() {
  while (!stopping_.exchange(false))
    runOnce(std::chrono::hours(1));
}

} // namespace pipehook
