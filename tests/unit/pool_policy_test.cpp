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

PooledConnection http2(uint64_t serial, size_t inFlight, size_t limit) {
  return {serial, true, true, inFlight, limit, t0};
}
PooledConnection http1(uint64_t serial, size_t inFlight, Clock::duration idleSince = 0s) {
  return {serial, true, false, inFlight, 1, t0 + idleSince};
}
PooledConnection settingUp(uint64_t serial) { return {serial, false, false, 0, 1, t0}; }

constexpr auto Use = Placement::Kind::Use;
constexpr auto Open = Placement::Kind::Open;
constexpr auto Wait = Placement::Kind::Wait;

struct PlacementCase {
  const char* what;
  ConnectionNeeds needs; // newer than, may share a set-up
  std::vector<PooledConnection> connections;
  SetupState setup; // setting up, allowance
  Placement::Kind kind;
  uint64_t serial;
};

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
      // A request whose kept connection broke under it takes a newer one.
      {"not the one that failed", {3, false}, {http1(3, 0)}, {0, 6}, Open, 0},
      {"nor an older one", {3, false}, {http1(2, 0, 9s), http1(3, 0)}, {0, 6}, Open, 0},
      {"a newer one", {3, false}, {http1(2, 0, 9s), http1(5, 0)}, {0, 6}, Use, 5},
      {"HTTP/2 newer than the failed",
       {3, false},
       {http2(3, 0, 9), http2(7, 0, 9)},
       {0, 6},
       Use,
       7},
      // Over TLS a set-up under way may turn out to carry this request too.
      {"wait for a set-up to share", {0, true}, {settingUp(1)}, {1, 6}, Wait, 0},
      {"nothing to share: open", {0, true}, {}, {0, 6}, Open, 0},
      {"a ready connection beats waiting",
       {0, true},
       {http2(1, 0, 9), settingUp(2)},
       {1, 6},
       Use,
       1},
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
