// The connections of the process, kept per host, and the facts that the
// posts' scheduler decides on.
//
// A host here is what a connection reaches and how: the proxy (or none) and
// the scheme, host and port of the URL, so that every connection of one host
// can carry any request to it. The pool opens, counts and closes
// TransportConnections on the delivery thread's loop; which connection a
// request takes, and whether one opens for it, is placeRequest's decision
// (pool_policy.h) on what the pool knows, asked for one request at a time in
// the order the scheduler's queue holds them.
//
// What it keeps per host:
//   - which connections are set up, busy, idle or closing, and how many
//     requests each carries (HTTP/2 streams: as many as the server's SETTINGS
//     and the host's stream share allow);
//   - the connections being set up, and those set up that the server has
//     not yet shown it took (a TLS handshake or a first reply byte shows it):
//     no more of them at once than the host's opening window allows
//     (OpeningWindow), which grows with every connection the server takes
//     and halves at signs of overload, so that a burst neither overflows a
//     small server's accept queue nor waits a round trip for each few
//     connections to a far one;
//   - whether the last connection spoke HTTP/1.1, and the stream share an
//     HTTP/2 server showed (see learnStreamShare);
//   - whether the host takes connections at all: a set-up that timed out, or
//     failed only after a long wait, marks it as taking none until one
//     succeeds. Its requests then each get a set-up of their own, side by
//     side, rather than wait in line behind set-ups that all fail the same
//     slow way: a burst to a dead host costs about two set-up limits,
//     whatever its size.
//
// Every request in flight, and every request waiting for a connection being
// set up, counts against one bound for the process, which runningCap sets
// each round between `baseRunning` and `ceilingRunning` (both fitted to the
// descriptor limit) from how fast replies come, and against a larger one for
// hosts that take no connections.
//
// What became of each request goes back to the scheduler as an Attempt of
// resend.h, classified here from the transport's facts: HTTP/2 close codes
// and GOAWAY ids, whether any reply byte came, whether the connection had
// been kept, whether anything of the request left, whether it stalled.
//
// Idle connections are closed as idleToClose decides; a request in flight
// on a connection that moved no byte either way for `stallLimit` fails as
// stalled, and its connection is dropped.
#pragma once

#include "event_loop.h"
#include "name_lookup.h"
#include "pool_policy.h"
#include "resend.h"
#include "transport_connection.h"
#include "url.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pipehook {

// The scheduler's record of a post; the pool only hands it back.
struct Post;
// One host's connections and what is known of it; the pool's own.
class PoolHost;

struct PoolSettings {
  // Posts running at once, in all: their requests in flight, or waiting for
  // a connection being set up. Always this many may (see runningCap)...
  size_t baseRunning = 64;
  // ... and never more than this many.
  size_t ceilingRunning = 512;
  // The same bound where the host takes no connections (see above).
  size_t maxRunningToUnansweringHosts = 4096;
  // Open connections in all, idle ones included: a set-up beyond it first
  // closes the connection idle the longest.
  size_t maxConnections = 164;
  // Name lookup and connection together; the TLS handshake has its own limit
  // (`connection.tlsHandshakeLimit`).
  std::chrono::milliseconds setupLimit{30'000};
  // A failed set-up that took this long marks its host as taking no
  // connections, as one that ran out of time does.
  std::chrono::milliseconds slowSetup{1'000};
  std::chrono::milliseconds stallLimit{120'000};
  // A set-up is overdue, a sign of overload, once it has taken four times
  // as long as the host's connections take to be shown taken, and at least
  // this long.
  std::chrono::milliseconds overdueAtLeast{100};
  // How often the requests in flight are looked at for the stall bound.
  std::chrono::milliseconds stallSampling{250};
  IdleLimits idle;
  TransportConnectionOptions connection; // the proxy is set per host
};

// How a request of a post ended without a final reply.
struct RequestEnd {
  Attempt attempt;
  std::string reason; // for messages
};

// How a request that got no final reply ended, for the resend rules, from
// what its connection reported: `stalled` when the pool dropped the
// connection for the stall bound; `streamShare` the host's stream share (see
// learnStreamShare), learnt from this very failure's GOAWAY where it showed
// one. Over HTTP/2 the session's verdict comes first (a stream known
// unprocessed is refused, beyond the share or not); then nothing of it sent;
// then what classifyHttp2End makes of the close code and the GOAWAY.
Attempt classifyRequestEnd(const RequestFailure& failure, bool stalled, size_t streamShare);

class PoolListener {
public:
  // The headers of the final reply to the request of `post` are in.
  virtual void onAnswered(Post& post, int status, const std::optional<std::string>& location) = 0;
  // The request of `post` ended without one.
  virtual void onRequestEnded(Post& post, const RequestEnd& end) = 0;
  // A connection set up for requests to `host` from `started` on failed.
  virtual void onSetupFailed(PoolHost& host, const SetupFailure& failure,
                             std::chrono::steady_clock::time_point started) = 0;
  // One was set up, and the server ended it with GOAWAY before a request
  // went out on it: it declared that it processed nothing there, as a
  // refusal of the request that was to take it.
  virtual void onSetupDeclined(PoolHost& host, std::chrono::steady_clock::time_point started) = 0;
  // Something changed that may let waiting requests go: a connection is
  // ready or free, one closed, a request ended.
  virtual void onRoom() = 0;

protected:
  ~PoolListener() = default;
};

class ConnectionPool {
public:
  using Clock = EventLoop::Clock;

  // `loop`, `lookup` and `listener` outlive the pool; every call is made on
  // the loop's thread. Listener calls come from the loop, never from inside
  // a call of the pool.
  ConnectionPool(EventLoop& loop, NameLookup& lookup, PoolListener& listener,
                 PoolSettings settings = {});
  // Closes every connection; nothing more is reported.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The host that requests to `url` through `proxy` (as chooseProxy gives
  // it, "" for none) reach; made at the first call and kept.
  PoolHost& host(const std::string& proxy, const Url& url);
  static const std::string& keyOf(const PoolHost& host);

  // Starts a round of placements: the scheduler asks for its waiting
  // requests in queue order, and each request that chose to wait for a
  // set-up under way claims a place on it for the rest of the round.
  // `queued` is how many posts the scheduler's queue holds.
  void beginRound(size_t queued);
  // Where the next request to `host` goes now.
  Placement place(PoolHost& host, const ConnectionNeeds& needs);
  // Carries out Placement::Kind::Open for `host`.
  void open(PoolHost& host);
  // Carries out Placement::Kind::Use: sends the request of `post` on the
  // connection `serial` of `host`. False when the connection did not take
  // it after all (its HTTP/2 session at the server's stream limit): the
  // request is where it was, and the connection is full for this round.
  bool send(PoolHost& host, uint64_t serial, TransportRequest request, Post& post);

  // Requests in flight and set-ups under way.
  size_t running() const { return inFlight_ + setups_; }
  // After a set-up found no descriptor: fewer run from now on, so that the
  // post waiting for one gets it once another post has ended.
  void runFewer();

  // Facts for tests and benchmarks.
  size_t openConnections() const { return connections_; }

private:
  class Slot;
  friend class PoolHost;

  void refresh(PoolHost& host);
  void ready(Slot& slot);
  void setupFailed(Slot& slot, const SetupFailure& failure);
  void answered(Slot& slot, uint64_t id, int status, const std::optional<std::string>& location);
  void requestFailed(Slot& slot, uint64_t id, const RequestFailure& failure);
  void available(Slot& slot);
  void closed(Slot& slot);
  Attempt classify(Slot& slot, const RequestFailure& failure);
  struct SentRequest;
  std::optional<SentRequest> takeRequest(Slot& slot, uint64_t id);

  void noteReplyTime(Clock::duration took);
  void noteProof(Slot& slot);
  void overloaded(PoolHost& host);
  void checkOverdue(PoolHost& host);
  // A timer that only ever moves earlier: a later `when` than the one set
  // leaves it alone, since the earlier firing looks at everything anyway.
  struct EarliestTimer {
    EventLoop::TimerId id = 0;
    Clock::time_point at;
  };
  void armEarliest(EarliestTimer& timer, Clock::time_point when, void (ConnectionPool::*fire)());
  void makeRoomForConnection();
  void tendIdle();
  void armStallCheck();
  void checkStalls();
  void notifyRoom();
  void buryClosed();

  EventLoop& loop_;
  NameLookup& lookup_;
  PoolListener& listener_;
  PoolSettings settings_;

  std::unordered_map<std::string, std::unique_ptr<PoolHost>> hosts_;
  size_t inFlight_ = 0; // requests
  size_t setups_ = 0;
  // Requests of this round that wait for a set-up, the ones they opened
  // included: with those in flight, the posts running.
  size_t claimed_ = 0;
  size_t connections_ = 0;
  uint64_t round_ = 0;

  // How posts may run: the bound of this round, and what the replies of the
  // last while showed (RunningFacts).
  size_t runningCap_ = 64;
  size_t claimedLastRound_ = 0;
  std::chrono::microseconds replyTime_{0};
  // The fastest reply of the current and of the last ten seconds.
  std::chrono::microseconds fastestNow_{0}, fastestBefore_{0};
  Clock::time_point fastestSince_;

  EarliestTimer openingTimer_;
  EarliestTimer tendTimer_;
  EventLoop::TimerId stallTimer_ = 0;
  EventLoop::TimerId buryTimer_ = 0;
  // Closed connections, destroyed from the loop once their last report is
  // over.
  std::vector<std::unique_ptr<Slot>> closed_;
};

} // namespace pipehook
