#include "name_lookup.h"

#include "event_loop.h"
#include "loop_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>

using namespace pipehook;
using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

namespace {

// Stands in for getaddrinfo: holds every call until released, counts calls
// and how many run at once, and answers 192.0.2.1 for any name but those
// starting with "fail", which are not known. Its state lives as long as
// any lookup thread holds the resolver.
struct HeldResolver {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int calls = 0;
    int running = 0;
    int mostRunning = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  explicit HeldResolver(bool released = false) { shared->released = released; }

  NameLookup::Resolver resolver() const {
    return [shared = shared](const std::string& host) {
      std::unique_lock lock(shared->mutex);
      ++shared->calls;
      shared->mostRunning = std::max(shared->mostRunning, ++shared->running);
      shared->changed.notify_all();
      shared->changed.wait(lock, [&] { return shared->released; });
      --shared->running;
      LookupResult result;
      if (host.starts_with("fail")) {
        result.error = EAI_NONAME;
        result.failure = "not known";
      } else {
        SocketAddress address;
        auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(0xC0000201); // 192.0.2.1
        address.length = sizeof *in;
        result.addresses.push_back(address);
      }
      return result;
    };
  }
  void release() const {
    std::lock_guard lock(shared->mutex);
    shared->released = true;
    shared->changed.notify_all();
  }
  // Waits (boundedly) until `count` calls are held at once.
  bool waitForRunning(int count) const {
    std::unique_lock lock(shared->mutex);
    return shared->changed.wait_for(lock, 20s, [&] { return shared->running >= count; });
  }
  int calls() const {
    std::lock_guard lock(shared->mutex);
    return shared->calls;
  }
};

// A lookup's answer, once it has come.
struct Answer {
  std::optional<LookupResult> result;
  NameLookup::Callback callback() {
    return [this](const LookupResult& answer) { result = answer; };
  }
};

} // namespace

TEST(NameLookup, AddressLiteralsAreReadWithoutAThread) {
  struct Case {
    const char* host;
    int family;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1:8080"},
      {"::1", AF_INET6, "[::1]:8080"},
      {"2001:db8::5", AF_INET6, "[2001:db8::5]:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EventLoop loop;
    HeldResolver held; // never released: a literal that reached it would hang
    NameLookup lookup(loop, held.resolver());
    Answer answer;
    lookup.lookup(c.host, 8080, answer.callback());
    EXPECT_FALSE(answer.result); // never from inside lookup()
    ASSERT_TRUE(runUntil(loop, [&] { return answer.result.has_value(); }));
    EXPECT_EQ(held.calls(), 0);
    ASSERT_EQ(answer.result->error, 0);
    ASSERT_EQ(answer.result->addresses.size(), 1u);
    EXPECT_EQ(answer.result->addresses[0].family(), c.family);
    EXPECT_EQ(answer.result->addresses[0].text(), c.text);
  }
}

TEST(NameLookup, LocalhostResolvesToLoopbackAddresses) {
  EventLoop loop;
  NameLookup lookup(loop);
  Answer answer;
  lookup.lookup("localhost", 443, answer.callback());
  ASSERT_TRUE(runUntil(loop, [&] { return answer.result.has_value(); }));
  ASSERT_EQ(answer.result->error, 0) << answer.result->failure;
  ASSERT_FALSE(answer.result->addresses.empty());
  for (const SocketAddress& address : answer.result->addresses) {
    SCOPED_TRACE(address.text());
    EXPECT_EQ(address.port(), 443);
    if (address.family() == AF_INET)
      EXPECT_EQ(ntohl(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr) >>
                    24,
                127u);
    else
      EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(
          &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr));
  }
}

TEST(NameLookup, AnUnresolvableNameFails) {
  EventLoop loop;
  NameLookup lookup(loop);
  Answer answer;
  // Its first label is longer than DNS allows, so it fails without a query.
  lookup.lookup(std::string(64, 'x') + ".invalid", 443, answer.callback());
  ASSERT_TRUE(runUntil(loop, [&] { return answer.result.has_value(); }));
  EXPECT_NE(answer.result->error, 0);
  EXPECT_FALSE(answer.result->failure.empty());
  EXPECT_TRUE(answer.result->addresses.empty());
}

TEST(NameLookup, ConcurrentLookupsShareOneCallAndItsAnswerIsKept) {
  EventLoop loop;
  HeldResolver held;
  NameLookup lookup(loop, held.resolver());
  Answer answers[3];
  const uint16_t ports[3] = {443, 8443, 443};
  for (int i = 0; i < 3; ++i)
    lookup.lookup("hook.test", ports[i], answers[i].callback());
  ASSERT_TRUE(held.waitForRunning(1));
  held.release();
  ASSERT_TRUE(runUntil(loop, [&] { return answers[2].result.has_value(); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(answers[i].result);
    ASSERT_EQ(answers[i].result->addresses.size(), 1u);
    EXPECT_EQ(answers[i].result->addresses[0].text(), "192.0.2.1:" + std::to_string(ports[i]));
  }
  Answer later;
  lookup.lookup("hook.test", 80, later.callback());
  ASSERT_TRUE(runUntil(loop, [&] { return later.result.has_value(); }));
  EXPECT_EQ(later.result->addresses.at(0).text(), "192.0.2.1:80");
  EXPECT_EQ(held.calls(), 1);
}

TEST(NameLookup, FailuresAreNotKept) {
  EventLoop loop;
  HeldResolver held(true);
  NameLookup lookup(loop, held.resolver());
  for (int round = 1; round <= 2; ++round) {
    Answer answer;
    lookup.lookup("fail.test", 443, answer.callback());
    ASSERT_TRUE(runUntil(loop, [&] { return answer.result.has_value(); }));
    EXPECT_EQ(answer.result->error, EAI_NONAME);
    EXPECT_EQ(held.calls(), round);
  }
}

TEST(NameLookup, CancelledInterestsNeverHearBack) {
  EventLoop loop;
  HeldResolver held;
  NameLookup lookup(loop, held.resolver());
  Answer cancelledEarly, cancelling, cancelledByAnother, last;
  const auto early = lookup.lookup("hook.test", 443, cancelledEarly.callback());
  NameLookup::LookupId victim = 0;
  lookup.lookup("hook.test", 443, [&](const LookupResult& result) {
    cancelling.result = result;
    lookup.cancel(victim); // waits for the same answer, not yet given
  });
  victim = lookup.lookup("hook.test", 443, cancelledByAnother.callback());
  lookup.lookup("hook.test", 443, last.callback());
  lookup.cancel(early);
  held.release();
  ASSERT_TRUE(runUntil(loop, [&] { return last.result.has_value(); }));
  EXPECT_TRUE(cancelling.result);
  EXPECT_FALSE(cancelledEarly.result);
  EXPECT_FALSE(cancelledByAnother.result);
}

TEST(NameLookup, LookupThreadsAreBoundedAndTheRestQueued) {
  EventLoop loop;
  HeldResolver held;
  NameLookup lookup(loop, held.resolver());
  constexpr int names = NameLookup::maxLookupThreads + 4;
  Answer answers[names];
  for (int i = 0; i < names; ++i)
    lookup.lookup("host" + std::to_string(i) + ".test", 443, answers[i].callback());
  ASSERT_TRUE(held.waitForRunning(NameLookup::maxLookupThreads));
  // Time for a thread beyond the bound, were one started, to show itself.
  std::this_thread::sleep_for(100ms);
  held.release();
  ASSERT_TRUE(runUntil(loop, [&] {
    return std::all_of(std::begin(answers), std::end(answers),
                       [](const Answer& answer) { return answer.result.has_value(); });
  }));
  EXPECT_EQ(held.calls(), names);
  std::lock_guard lock(held.shared->mutex);
  EXPECT_EQ(held.shared->mostRunning, NameLookup::maxLookupThreads);
}

TEST(NameLookup, DestroyingItDoesNotWaitForABlockedLookup) {
  HeldResolver held;
  Answer answer;
  {
    EventLoop loop;
    NameLookup lookup(loop, held.resolver());
    lookup.lookup("slow.test", 443, answer.callback());
    ASSERT_TRUE(held.waitForRunning(1));
  } // both gone while the lookup thread is held
  // Released now, the thread must touch neither, and let its state go.
  const std::weak_ptr<HeldResolver::Shared> state = held.shared;
  held.release();
  held.shared.reset();
  for (auto limit = Clock::now() + 20s; !state.expired() && Clock::now() < limit;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(state.expired());
  EXPECT_FALSE(answer.result);
}
