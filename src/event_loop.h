// The one event loop of the delivery thread: descriptors, timers and work
// handed over from other threads, waited for together in one epoll_wait.
//
// The loop is our own rather than libuv's or libev's because what the
// transport needs of it is small: level-triggered readiness of a few hundred
// sockets, one-shot timers, and a way for the main thread to wake it. epoll
// gives the first directly, an eventfd the last, and a binary heap of
// deadlines the timers; a library would bring its own handle lifetimes,
// its own thread rules and a dependency to package, for nothing more.
//
// Descriptors are watched level-triggered, so a callback that leaves data
// unread is simply called again. Each watch carries a serial number that
// travels in the epoll event, so that forgetting a descriptor, even the one
// whose callback is running or another one already reported ready in the
// same round, is safe: events of a forgotten watch (or of an earlier watch
// of a descriptor number used again) are dropped, never delivered.
//
// Timers are one-shot, kept in a min-heap of (time, id) with cancelled ones
// left in it until they come up or outnumber the live ones, when the heap is
// rebuilt: adding and cancelling cost O(log n) and O(1), for any number.
//
// Everything but wake(), post() and stop() is for the loop's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pipehook {

class EventLoop {
public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t; // never 0, so 0 can stand for "no timer"

  // What a descriptor is watched for, and what a callback is told of it.
  enum Readiness : unsigned {
    Readable = 1,
    Writable = 2,
    // An error or a hang-up (EPOLLERR, EPOLLHUP), reported with any interest
    // but 0; the next read, write or SO_ERROR tells what happened.
    Broken = 4,
  };
  using DescriptorCallback = std::function<void(unsigned readiness)>;

  // Throws std::system_error when the kernel gives no epoll or eventfd
  // descriptor.
  EventLoop();
  ~EventLoop(); // drops work still queued; closes no watched descriptor
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` for `interest` (Readable | Writable, or 0 to hold it
  // without being called). The descriptor stays the caller's: forget it
  // before closing it. Watching a watched descriptor replaces its watch.
  // False, with errno set, where epoll refuses the descriptor.
  [[nodiscard]] bool watch(int fd, unsigned interest, DescriptorCallback callback);
  // Changes what a watched descriptor is watched for; false as watch().
  [[nodiscard]] bool setInterest(int fd, unsigned interest);
  // Stops watching `fd`; no callback of this watch runs after this, even
  // one for an event already received in this round. Unknown descriptors
  // are ignored.
  void forget(int fd);

  // Calls `callback` once, on the first round at or after `when`. Timers
  // that come due together fire in the order they were added.
  TimerId addTimer(Clock::time_point when, std::function<void()> callback);
  // The timer never fires after this; unknown or spent ids are ignored.
  void cancelTimer(TimerId id);

  // Any thread: makes the waiting (or next) round return without delay.
  void wake();
  // Any thread: runs `work` on the loop's thread in its next round, in the
  // order posted.
  void post(std::function<void()> work);
  // Any thread: makes run() return after the round under way.
  void stop();

  // One round: waits up to `maxWait` (less if a timer comes due sooner, not
  // at all if one is due) for descriptors, timers and wakes, then runs the
  // callbacks of ready descriptors, of due timers and the posted work.
  void runOnce(Clock::duration maxWait);
  // Runs rounds until stop() is called.
  void run();

private:
  struct Watch {
    uint32_t serial = 0; // 0: not watched
    unsigned interest = 0;
    bool inEpoll = false; // interest 0 is kept out, so a hang-up cannot spin the loop
    DescriptorCallback callback;
  };
  struct TimerEntry {
    Clock::time_point when;
    TimerId id;
  };

  bool applyInterest(int fd, Watch& watch, unsigned interest);
  void dispatchDescriptor(uint64_t data, uint32_t events);
  std::chrono::milliseconds waitBefore(Clock::duration maxWait);
  void runDueTimers();
  void dropCancelledTop();
  void runPosted();

  int epoll_ = -1;
  int wakeFd_ = -1;
  std::vector<Watch> watches_; // by descriptor number
  uint32_t lastSerial_ = 0;

  std::vector<TimerEntry> timerHeap_; // cancelled entries linger, see the top
  std::unordered_map<TimerId, std::function<void()>> liveTimers_;
  TimerId lastTimerId_ = 0;

  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
  std::atomic<bool> stopping_{false};
};

} // namespace pipehook
