#include "pool_policy.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace pipehook {

Placement placeRequest(const ConnectionNeeds& needs, std::span<const PooledConnection> connections,
                       const SetupState& setup) {
  const PooledConnection* shared = nullptr;
  const PooledConnection* idle = nullptr;
  for (const PooledConnection& connection : connections) {
    if (!connection.ready || (needs.freshOnly && connection.kept))
      continue;
    if (connection.multiplexed) {
      if (connection.inFlight < connection.streamLimit &&
          (shared == nullptr || connection.serial < shared->serial))
        shared = &connection;
    } else if (connection.inFlight == 0 &&
               (idle == nullptr || connection.idleSince > idle->idleSince)) {
      idle = &connection;
    }
  }
  if (!setup.roomToRun)
    return {Placement::Kind::Wait};
  if (shared != nullptr)
    return {Placement::Kind::Use, shared->serial};
  if (idle != nullptr)
    return {Placement::Kind::Use, idle->serial};
  if (setup.unclaimedCapacity > 0)
    return {Placement::Kind::Share};
  if (setup.settingUp < setup.setupAllowance)
    return {Placement::Kind::Open};
  return {Placement::Kind::Wait};
}

size_t setupCapacity(const HostProtocol& host) {
  if (!host.tls || host.http1Seen || host.unanswering)
    return 1;
  return std::clamp<size_t>(host.streamShare, 1, streamsBeforeSettings);
}

size_t streamsAllowed(uint32_t serverLimit, size_t streamShare, uint64_t streamsOpened,
                      size_t inFlight) {
  size_t left = streamsOpened >= streamShare ? 0 : static_cast<size_t>(streamShare - streamsOpened);
  return std::min<size_t>(serverLimit, left > SIZE_MAX - inFlight ? SIZE_MAX : inFlight + left);
}

OpeningWindow nextOpeningWindow(const OpeningWindow& window, OpeningEvent event,
                                std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::duration roundTrip) {
  OpeningWindow next = window;
  if (event == OpeningEvent::Proven) {
    next.size += window.size < window.threshold ? slowStartGrowth : 1 / window.size;
    next.size = std::min(next.size, maxOpeningWindow);
    return next;
  }
  if (window.lastBackOff != std::chrono::steady_clock::time_point{} &&
      now - window.lastBackOff < roundTrip)
    return next; // the same overload, seen again
  next.threshold = std::max(minOpeningWindow, window.size / 2);
  next.size = next.threshold;
  next.lastBackOff = now;
  return next;
}

size_t setupAllowance(const OpeningWindow& window) {
  return static_cast<size_t>(std::max(1.0, window.size));
}

size_t runningCap(const RunningFacts& facts) {
  using namespace std::chrono;
  const size_t base = std::min(facts.base, facts.ceiling);
  const size_t current = std::clamp(facts.current, base, facts.ceiling);
  if (facts.waiting == 0 || facts.replyTime.count() <= 0)
    return base;
  if (facts.replyTime > 2 * facts.fastestReply)
    return std::max(base, current / 2);
  const microseconds drain = std::max<microseconds>(2 * facts.replyTime, milliseconds(500));
  const double posts = static_cast<double>(facts.waiting + facts.running);
  const double wanted =
      posts * static_cast<double>(facts.replyTime.count()) / static_cast<double>(drain.count());
  const size_t doubled = std::max(base, 2 * facts.running);
  const size_t cap = std::min(static_cast<size_t>(std::ceil(wanted)), doubled);
  return std::clamp(std::max(cap, current), base, facts.ceiling);
}

size_t learnStreamShare(size_t share, const StreamShareEvidence& evidence) {
  if (evidence.goawayLastStreamId) {
    if (evidence.refusedAbove && *evidence.goawayLastStreamId >= 1)
      return static_cast<size_t>((*evidence.goawayLastStreamId + 1) / 2);
    return share;
  }
  if (share != SIZE_MAX && evidence.streamsOpened >= share &&
      evidence.streamsAnswered == evidence.streamsOpened)
    return share > SIZE_MAX / 2 ? SIZE_MAX : 2 * share;
  return share;
}

IdleVerdict idleToClose(std::span<const IdleConnection> idle,
                        std::chrono::steady_clock::time_point now, const IdleLimits& limits) {
  std::vector<const IdleConnection*> newestFirst;
  newestFirst.reserve(idle.size());
  for (const IdleConnection& connection : idle)
    newestFirst.push_back(&connection);
  std::stable_sort(
      newestFirst.begin(), newestFirst.end(),
      [](const IdleConnection* a, const IdleConnection* b) { return a->idleSince > b->idleSince; });
  IdleVerdict verdict;
  auto lookAgainAt = [&verdict](std::chrono::steady_clock::time_point due) {
    verdict.next = verdict.next ? std::min(*verdict.next, due) : due;
  };
  std::unordered_map<std::string, size_t> keptForHost;
  size_t kept = 0;
  for (const IdleConnection* connection : newestFirst) {
    auto idleFor = now - connection->idleSince;
    size_t& keptHere = keptForHost[connection->hostKey];
    if (idleFor >= limits.idleLimit) {
      verdict.close.push_back(connection->serial);
    } else if (keptHere < maxIdlePerHost && kept < maxIdleInAll) {
      ++keptHere;
      ++kept;
      lookAgainAt(connection->idleSince + limits.idleLimit);
    } else if (idleFor >= limits.surplusSettle) {
      verdict.close.push_back(connection->serial);
    } else {
      lookAgainAt(connection->idleSince + limits.surplusSettle);
    }
  }
  return verdict;
}

} // namespace pipehook
