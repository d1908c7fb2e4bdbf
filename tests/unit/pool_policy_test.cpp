#include "pool_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace pipehook;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point t0{};

PooledConnection http2(uint64_t serial, size_t inFlight, size_t limit, bool kept = true) {
  return {serial, true, true, inFlight, limit, t0, kept};
}
PooledConnection http1(uint64_t serial, size_t inFlight, Clock::duration idleSince = 0s,
                       bool kept = true) {
  return {serial, true, false, inFlight, 1, t0 + idleSince, kept};
}
PooledConnection settingUp(uint64_t serial) { return {serial, false, false, 0, 1, t0}; }

constexpr auto Use = Placement::Kind::Use;
constexpr auto Open = Placement::Kind::Open;
constexpr auto Share = Placement::Kind::Share;
constexpr auto Wait = Placement::Kind::Wait;

struct PlacementCase {
  const char* what;
  ConnectionNeeds needs; // fresh only
  std::vector<PooledConnection> connections;
  SetupState setup; // setting up, allowance, unclaimed capacity, room to run
  Placement::Kind kind;
  uint64_t serial;
};

constexpr ConnectionNeeds fresh{true};

} // namespace

TEST(PoolPolicy, PlacementTable) {
  const PlacementCase cases[] = {
      {"nothing yet", {}, {}, {0, 6}, Open, 0},
      {"allowance used up", {}, {settingUp(1)}, {1, 1}, Wait, 0},
      {"room for more set-ups", {}, {settingUp(1)}, {1, 6}, Open, 0},
      {"a free stream", {}, {http2(1, 3, 100)}, {0, 6}, Use, 1},
      {"streams full: another connection", {}, {http2(1, 5, 5)}, {0, 6}, Open, 0},
      {"streams full, no allowance", {}, {http2(1, 5, 5)}, {0, 0}, Wait, 0},
      {"streams gather on the oldest", {}, {http2(4, 1, 9), http2(2, 8, 9)}, {0, 6}, Use, 2},
      {"idle HTTP/1.1", {}, {http1(1, 1), http1(2, 0)}, {0, 6}, Use, 2},
      {"the one idle the shortest",
       {},
       {http1(1, 0, 5s), http1(2, 0, 9s), http1(3, 0, 1s)},
       {0, 6},
       Use,
       2},
      {"all busy", {}, {http1(1, 1), http1(2, 1)}, {2, 6}, Open, 0},
      {"a free stream before an idle connection",
       {},
       {http1(1, 0), http2(2, 0, 1)},
       {0, 6},
       Use,
       2},
      // A request whose kept connection broke under it takes a fresh one.
      {"not a kept one", fresh, {http1(3, 0)}, {0, 6}, Open, 0},
      {"a fresh one", fresh, {http1(2, 0, 9s), http1(5, 0, 1s, false)}, {0, 6}, Use, 5},
      {"HTTP/2 still on its first streams",
       fresh,
       {http2(3, 0, 9), http2(7, 4, 9, false)},
       {0, 6},
       Use,
       7},
      {"a set-up under way is fresh", fresh, {settingUp(2)}, {1, 6, 50}, Share, 0},
      // A set-up under way may carry more requests than those waiting for it.
      {"wait for a set-up to share", {}, {settingUp(1)}, {1, 6, 1}, Share, 0},
      {"its room claimed: open another", {}, {settingUp(1)}, {1, 6, 0}, Open, 0},
      {"nothing to share: open", {}, {}, {0, 6}, Open, 0},
      {"a ready connection beats waiting", {}, {http2(1, 0, 9), settingUp(2)}, {1, 6, 99}, Use, 1},
      {"no room: the scan stops, set-up or not", {}, {settingUp(1)}, {1, 6, 5, false}, Wait, 0},
      // The requests in flight and set-ups in all are at their bound.
      {"no room: not even a free stream", {}, {http2(1, 3, 100)}, {0, 6, 0, false}, Wait, 0},
      {"no room: no set-up", {}, {}, {0, 6, 0, false}, Wait, 0},
  };
  for (const PlacementCase& c : cases) {
    Placement placement = placeRequest(c.needs, c.connections, c.setup);
    EXPECT_EQ(placement.kind, c.kind) << c.what;
    if (c.kind == Use) {
      EXPECT_EQ(placement.serial, c.serial) << c.what;
    }
  }
}

namespace {

struct IdleCase {
  const char* what;
  std::vector<IdleConnection> idle; // idleSince as an offset from t0
  Clock::duration now;
  std::vector<uint64_t> close;
  std::optional<Clock::duration> next;
};

IdleConnection idleAt(uint64_t serial, const char* host, Clock::duration since) {
  return {serial, host, t0 + since};
}

} // namespace

TEST(PoolPolicy, IdleTable) {
  const IdleLimits limits{90s, 500ms};
  const IdleCase cases[] = {
      {"none", {}, 0s, {}, std::nullopt},
      {"two per host stay", {idleAt(1, "a", 0s), idleAt(2, "a", 1s)}, 10s, {}, 90s},
      {"past the idle limit", {idleAt(1, "a", 0s), idleAt(2, "a", 1s)}, 90s, {1}, 91s},
      {"all past it", {idleAt(1, "a", 0s), idleAt(2, "a", 1s)}, 95s, {1, 2}, std::nullopt},
      {"a third closes, the longest idle first",
       {idleAt(1, "a", 0s), idleAt(2, "a", 1s), idleAt(3, "a", 2s)},
       10s,
       {1},
       91s},
      {"surplus settles first",
       {idleAt(1, "a", 0s), idleAt(2, "a", 0s), idleAt(3, "a", 0s)},
       100ms,
       {},
       500ms},
      {"hosts counted apart",
       {idleAt(1, "a", 0s), idleAt(2, "a", 1s), idleAt(3, "b", 0s), idleAt(4, "b", 1s)},
       10s,
       {},
       90s},
  };
  for (const IdleCase& c : cases) {
    IdleVerdict verdict = idleToClose(c.idle, t0 + c.now, limits);
    std::sort(verdict.close.begin(), verdict.close.end());
    EXPECT_EQ(verdict.close, c.close) << c.what;
    ASSERT_EQ(verdict.next.has_value(), c.next.has_value()) << c.what;
    if (c.next) {
      EXPECT_EQ(*verdict.next, t0 + *c.next) << c.what;
    }
  }
}

TEST(PoolPolicy, AtMostAHundredIdleInAll) {
  // One connection to each of 120 hosts, none past the idle limit: the 20
  // idle the longest close once settled.
  std::vector<IdleConnection> idle;
  for (uint64_t serial = 1; serial <= 120; ++serial)
    idle.push_back({serial, "host" + std::to_string(serial), t0 + std::chrono::seconds(serial)});
  IdleVerdict verdict = idleToClose(idle, t0 + 200s, {1000s, 500ms});
  std::sort(verdict.close.begin(), verdict.close.end());
  std::vector<uint64_t> expected;
  for (uint64_t serial = 1; serial <= 20; ++serial)
    expected.push_back(serial);
  EXPECT_EQ(verdict.close, expected);
  EXPECT_EQ(verdict.next, t0 + 21s + 1000s);
}

TEST(PoolPolicy, SetupCapacityTable) {
  struct {
    const char* what;
    HostProtocol host; // tls, HTTP/1.1 seen, unanswering, stream share
    size_t capacity;
  } cases[] = {
      {"clear HTTP/1.1", {false, false, false, SIZE_MAX}, 1},
      {"TLS, protocol not yet known", {true, false, false, SIZE_MAX}, streamsBeforeSettings},
      {"TLS, the server chose HTTP/1.1", {true, true, false, SIZE_MAX}, 1},
      {"TLS to a host that takes no connections", {true, false, true, SIZE_MAX}, 1},
      {"HTTP/2 that takes five a connection", {true, false, false, 5}, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setupCapacity(c.host), c.capacity) << c.what;
}

TEST(PoolPolicy, StreamsAllowedTable) {
  struct {
    const char* what;
    uint32_t serverLimit;
    size_t share;
    uint64_t opened;
    size_t inFlight;
    size_t allowed;
  } cases[] = {
      {"the server's limit", 128, SIZE_MAX, 40, 10, 128},
      {"the share left, beside those in flight", 128, 5, 3, 1, 3},
      {"share used up: those in flight only", 128, 5, 5, 2, 2},
      {"beyond the share", 128, 5, 9, 0, 0},
      {"a server that takes one", 1, 5, 0, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(streamsAllowed(c.serverLimit, c.share, c.opened, c.inFlight), c.allowed) << c.what;
}

TEST(PoolPolicy, StreamShareTable) {
  struct {
    const char* what;
    size_t share;
    StreamShareEvidence evidence; // GOAWAY last id, refused above, opened, answered
    size_t learnt;
  } cases[] = {
      {"GOAWAY after five of ours", SIZE_MAX, {9, true, 64, 5}, 5},
      {"a lower one later", 25, {9, true, 30, 5}, 5},
      {"a higher one later", 5, {13, true, 10, 7}, 7},
      {"GOAWAY cutting nothing off", SIZE_MAX, {9, false, 5, 5}, SIZE_MAX},
      {"GOAWAY naming none: no share learnt", SIZE_MAX, {0, true, 64, 0}, SIZE_MAX},
      {"whole share answered, no GOAWAY", 5, {std::nullopt, false, 5, 5}, 10},
      {"share not reached", 5, {std::nullopt, false, 3, 3}, 5},
      {"some unanswered", 5, {std::nullopt, false, 5, 4}, 5},
      {"no share to grow", SIZE_MAX, {std::nullopt, false, 500, 500}, SIZE_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(learnStreamShare(c.share, c.evidence), c.learnt) << c.what;
}

TEST(PoolPolicy, OpeningWindowTable) {
  const Clock::time_point t1 = t0 + 10s;
  const auto rtt = 100ms;
  constexpr auto Proven = OpeningEvent::Proven;
  constexpr auto Overloaded = OpeningEvent::Overloaded;
  struct {
    const char* what;
    OpeningWindow before; // size, threshold, last back-off
    OpeningEvent event;
    Clock::time_point now;
    double size, threshold;
  } cases[] = {
      {"a proof in slow start brings four more", {6, 1e9, {}}, Proven, t1, 10, 1e9},
      {"above the threshold a fraction", {8, 4, {}}, Proven, t1, 8.125, 4},
      {"no further than the bound", {510, 1e9, {}}, Proven, t1, maxOpeningWindow, 1e9},
      {"overload halves", {40, 1e9, {}}, Overloaded, t1, 20, 20},
      {"not below the least", {3, 1e9, {}}, Overloaded, t1, minOpeningWindow, minOpeningWindow},
      {"once a round trip", {20, 20, t1 - 50ms}, Overloaded, t1, 20, 20},
      {"again a round trip later", {20, 20, t1 - 150ms}, Overloaded, t1, 10, 10},
  };
  for (const auto& c : cases) {
    OpeningWindow after = nextOpeningWindow(c.before, c.event, c.now, rtt);
    EXPECT_DOUBLE_EQ(after.size, c.size) << c.what;
    EXPECT_DOUBLE_EQ(after.threshold, c.threshold) << c.what;
  }
  EXPECT_EQ(setupAllowance({6.9, 1e9, {}}), 6u);
  EXPECT_EQ(setupAllowance({0.5, 1e9, {}}), 1u);
}

TEST(PoolPolicy, RunningCapTable) {
  using std::chrono::microseconds;
  const microseconds rtt300 = 300ms, fast = 50us;
  struct {
    const char* what;
    // base, ceiling, waiting, running, bound so far, reply time, fastest reply
    RunningFacts facts;
    size_t cap;
  } cases[] = {
      {"nothing waits", {64, 512, 0, 300, 334, rtt300, rtt300}, 64},
      {"no reply yet", {64, 512, 2000, 6, 64, microseconds(0), microseconds(0)}, 64},
      {"a far server keeping up doubles what runs", {64, 512, 1900, 100, 64, rtt300, rtt300}, 200},
      {"up to what drains in two replies", {64, 512, 500, 200, 200, rtt300, rtt300}, 350},
      {"not less as the burst drains", {64, 512, 300, 350, 350, rtt300, rtt300}, 350},
      {"never past the ceiling", {64, 512, 50'000, 400, 400, rtt300, rtt300}, 512},
      {"through within two replies at the base", {64, 512, 60, 64, 64, rtt300, rtt300}, 64},
      // On loopback a reply waits in the server's queue behind the others.
      {"replies slowed by queueing", {64, 512, 20'000, 64, 64, 1400us, fast}, 64},
      {"queueing halves the bound", {64, 512, 1000, 300, 300, 900ms, rtt300}, 150},
      {"a fast server done in half a second", {64, 512, 1000, 64, 64, 10ms, 10ms}, 64},
      {"a slow webhook", {64, 512, 436, 64, 64, 500ms, 480ms}, 128},
      {"descriptors short", {8, 8, 2000, 8, 8, rtt300, rtt300}, 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runningCap(c.facts), c.cap) << c.what;
}
