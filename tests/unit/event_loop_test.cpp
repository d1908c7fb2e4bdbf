#include "event_loop.h"

#include "loop_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace pipehook;
using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

namespace {

// A pipe whose ends close with the test.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : ends)
      if (fd >= 0)
        close(fd);
  }
  int reader() const { return ends[0]; }
  void fill() const { ASSERT_EQ(write(ends[1], "x", 1), 1); }
};

} // namespace

TEST(EventLoop, TimersFireInTimeOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::vector<int> fired;
  const Clock::time_point start = Clock::now();
  auto record = [&](int label) { return [&fired, label] { fired.push_back(label); }; };
  loop.addTimer(start + 30ms, record(3));
  loop.addTimer(start + 10ms, record(1));
  const auto cancelled = loop.addTimer(start + 20ms, record(99));
  loop.addTimer(start + 20ms, record(2));
  // Due together: in the order added.
  loop.addTimer(start, record(0));
  loop.addTimer(start, record(10));
  loop.cancelTimer(cancelled);
  loop.cancelTimer(cancelled); // twice is harmless
  ASSERT_TRUE(runUntil(loop, [&] { return fired.size() >= 5; }));
  loop.runOnce(50ms); // the cancelled one had its time
  EXPECT_EQ(fired, (std::vector<int>{0, 10, 1, 2, 3}));
}

TEST(EventLoop, TimerCallbacksCancelAndAddTimers) {
  EventLoop loop;
  std::vector<int> fired;
  const Clock::time_point past = Clock::now() - 1s;
  EventLoop::TimerId second = 0;
  // Both are due in the same round; the first cancels the second.
  loop.addTimer(past, [&] {
    fired.push_back(1);
    loop.cancelTimer(second);
    // One added for a time already past fires in a later round.
    loop.addTimer(past, [&] { fired.push_back(3); });
  });
  second = loop.addTimer(past, [&] { fired.push_back(2); });
  loop.runOnce(0s);
  EXPECT_EQ(fired, (std::vector<int>{1}));
  ASSERT_TRUE(runUntil(loop, [&] { return fired.size() >= 2; }));
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(EventLoop, ManyTimersWithMostCancelled) {
  EventLoop loop;
  std::mt19937 random(7);
  const Clock::time_point start = Clock::now();
  struct Fired {
    Clock::time_point when;
    size_t index;
  };
  std::vector<Fired> fired;
  std::vector<EventLoop::TimerId> ids;
  std::vector<Clock::time_point> times;
  constexpr size_t count = 20'000;
  for (size_t i = 0; i < count; ++i) {
    times.push_back(start + std::chrono::microseconds(random() % 50'000));
    ids.push_back(loop.addTimer(times.back(), [&fired, &times, i] {
      fired.push_back({times[i], i});
    }));
  }
  // Two of every three cancelled, enough for the heap to be rebuilt.
  for (size_t i = 0; i < count; ++i)
    if (i % 3 != 0)
      loop.cancelTimer(ids[i]);
  ASSERT_TRUE(runUntil(loop, [&] { return fired.size() >= count / 3 + 1; }));
  loop.runOnce(0s);
  ASSERT_EQ(fired.size(), count / 3 + 1);
  EXPECT_TRUE(
      std::all_of(fired.begin(), fired.end(), [](const Fired& f) { return f.index % 3 == 0; }));
  EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end(), [](const Fired& a, const Fired& b) {
    return a.when != b.when ? a.when < b.when : a.index < b.index;
  }));
}

TEST(EventLoop, ReadinessFollowsTheInterest) {
  EventLoop loop;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  std::vector<unsigned> seen;
  ASSERT_TRUE(
      loop.watch(ends[0], EventLoop::Readable, [&](unsigned ready) { seen.push_back(ready); }));
  loop.runOnce(0s);
  EXPECT_TRUE(seen.empty()); // nothing to read yet
  ASSERT_TRUE(loop.setInterest(ends[0], EventLoop::Writable));
  loop.runOnce(0s);
  EXPECT_EQ(seen, std::vector<unsigned>{EventLoop::Writable});
  // Interest 0 holds the watch quietly, even once the peer has hung up.
  ASSERT_TRUE(loop.setInterest(ends[0], 0));
  close(ends[1]);
  loop.runOnce(0s);
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_TRUE(loop.setInterest(ends[0], EventLoop::Readable));
  loop.runOnce(0s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1] & EventLoop::Readable); // end of file
  loop.forget(ends[0]);
  close(ends[0]);
  EXPECT_FALSE(loop.setInterest(ends[0], EventLoop::Readable)); // forgotten
}

TEST(EventLoop, CallbacksForgetDescriptorsReadyInTheSameRound) {
  EventLoop loop;
  Pipe first, second;
  first.fill();
  second.fill();
  std::vector<int> called;
  // Whichever runs first forgets the other, which is ready in the same round.
  ASSERT_TRUE(loop.watch(first.reader(), EventLoop::Readable, [&](unsigned) {
    called.push_back(1);
    loop.forget(second.reader());
  }));
  ASSERT_TRUE(loop.watch(second.reader(), EventLoop::Readable, [&](unsigned) {
    called.push_back(2);
    loop.forget(first.reader());
  }));
  loop.runOnce(0s);
  ASSERT_EQ(called.size(), 1u);
  // The one left is still ready (nothing was read) and called every round.
  loop.runOnce(0s);
  loop.runOnce(0s);
  EXPECT_EQ(called, std::vector<int>(3, called.front()));
}

TEST(EventLoop, ACallbackForgetsAndClosesItsOwnDescriptor) {
  EventLoop loop;
  Pipe pipe;
  pipe.fill();
  int calls = 0;
  // The state the callback carries must outlive the call that forgets it.
  auto carried = std::make_shared<int>(5);
  ASSERT_TRUE(loop.watch(pipe.reader(), EventLoop::Readable, [&, carried](unsigned) {
    loop.forget(pipe.reader());
    close(pipe.reader());
    pipe.ends[0] = -1;
    calls += *carried;
  }));
  carried.reset();
  loop.runOnce(0s);
  loop.runOnce(0s);
  EXPECT_EQ(calls, 5);
}

TEST(EventLoop, AStaleEventNeverReachesANewWatchOfTheSameNumber) {
  EventLoop loop;
  Pipe first, second;
  first.fill();
  second.fill();
  int newWatchCalls = 0;
  std::unique_ptr<Pipe> replacement;
  // The first callback to run closes the other pipe and watches a new,
  // empty one under the descriptor number just freed; the event already
  // received for the old descriptor must not be handed to it.
  auto replaceOther = [&](int other) {
    return [&, other](unsigned) {
      if (replacement)
        return;
      loop.forget(other);
      close(other);
      (other == first.reader() ? first : second).ends[0] = -1;
      replacement = std::make_unique<Pipe>();
      if (replacement->reader() != other) {
        // Another number came up; the same number is what this test needs.
        ASSERT_EQ(dup2(replacement->reader(), other), other);
        close(replacement->reader());
        replacement->ends[0] = other;
      }
      ASSERT_TRUE(loop.watch(other, EventLoop::Readable, [&](unsigned) { ++newWatchCalls; }));
    };
  };
  ASSERT_TRUE(loop.watch(first.reader(), EventLoop::Readable, replaceOther(second.reader())));
  ASSERT_TRUE(loop.watch(second.reader(), EventLoop::Readable, replaceOther(first.reader())));
  loop.runOnce(0s);
  ASSERT_TRUE(replacement);
  loop.runOnce(0s);
  EXPECT_EQ(newWatchCalls, 0); // the new pipe is empty
  replacement->fill();
  loop.runOnce(0s);
  EXPECT_EQ(newWatchCalls, 1);
  loop.forget(replacement->reader());
}

TEST(EventLoop, WorkPostedFromAnotherThreadRunsInOrder) {
  EventLoop loop;
  std::vector<int> ran;
  constexpr int count = 1000;
  std::thread poster([&] {
    for (int i = 0; i < count; ++i)
      loop.post([&ran, i] { ran.push_back(i); });
    loop.stop();
  });
  // A hang bound: were stop() or the wake lost, this would end the run.
  const auto bound = loop.addTimer(Clock::now() + 20s, [&] { loop.stop(); });
  loop.run();
  poster.join();
  loop.cancelTimer(bound);
  loop.runOnce(0s); // what was posted after the round that saw stop()
  ASSERT_EQ(ran.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

TEST(EventLoop, WakeEndsALongWait) {
  EventLoop loop;
  bool boundReached = false;
  loop.addTimer(Clock::now() + 20s, [&] { boundReached = true; });
  std::thread waker([&] { loop.wake(); });
  loop.runOnce(1h);
  waker.join();
  EXPECT_FALSE(boundReached);
}
