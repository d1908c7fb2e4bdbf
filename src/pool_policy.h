// The connection pool's decisions, as pure functions of what the pool knows:
// which connection a request takes, or whether a connection is opened for
// it, and which idle connections close.
//
// The transport keeps the facts (which connections a host has, what state
// each is in, what the server said about its streams) and carries out what
// these decide; nothing here touches a socket or a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pipehook {

// One connection to the host a request is for, as the pool sees it.
struct PooledConnection {
  // Connections are numbered in the order they were opened.
  uint64_t serial = 0;
  // Set up and not closing: its TLS handshake (or proxy tunnel) is done, and
  // no GOAWAY, close or error has turned it away from new requests.
  bool ready = false;
  // It speaks HTTP/2 and carries several requests at once.
  bool multiplexed = false;
  // Requests it carries now: 0 or 1 over HTTP/1.1.
  size_t inFlight = 0;
  // HTTP/2: the streams it may carry at once (the server's
  // SETTINGS_MAX_CONCURRENT_STREAMS, or less where the server was seen to
  // refuse beyond a number).
  size_t streamLimit = 1;
  // Since when it carries no request (for an idle one).
  std::chrono::steady_clock::time_point idleSince;
};

// What a request asks of its connection.
struct ConnectionNeeds {
  // It went out before on the connection with this serial, which broke
  // before any reply byte: it may only go out on a newer connection, since
  // another kept-alive one may be as dead. 0: any connection.
  uint64_t newerThan = 0;
  // Over TLS the protocol is only known once the handshake is done: a
  // connection being set up may turn out to speak HTTP/2 and carry this
  // request too. Such a request waits for it rather than open its own,
  // unless the host takes no connections at all.
  bool mayShareSetup = false;
};

// The host's connections beyond those in `connections`.
struct SetupState {
  // Connections being set up (connecting, TLS, proxy handshake).
  size_t settingUp = 0;
  // How many may be set up at once now (see the scheduler).
  size_t setupAllowance = 1;
};

struct Placement {
  enum class Kind { Use, Open, Wait } kind = Kind::Wait;
  uint64_t serial = 0; // with Use: the connection to take
};

// Where a request goes now. A ready HTTP/2 connection with a free stream
// comes first (the lowest serial, so streams gather on few connections and
// the others can go idle and close), then an idle HTTP/1.1 connection (the
// one idle the shortest while: the server is least likely to have closed
// it); failing those, a connection is opened if the allowance has room, and
// otherwise the request waits for the next change. `needs.newerThan` rules
// out the connection a request failed on and every older one.
Placement placeRequest(const ConnectionNeeds& needs, std::span<const PooledConnection> connections,
                       const SetupState& setup);

// An idle connection: open, ready, carrying no request.
struct IdleConnection {
  uint64_t serial = 0;
  std::string hostKey; // connections with the same key reach the same server the same way
  std::chrono::steady_clock::time_point idleSince;
};

constexpr size_t maxIdlePerHost = 2;
constexpr size_t maxIdleInAll = 100;

struct IdleLimits {
  // Every idle connection closes once idle this long.
  std::chrono::steady_clock::duration idleLimit = std::chrono::seconds(90);
  // Connections beyond the counts above stay open this long, so that posts
  // that come in bursts reuse what the last burst left open.
  std::chrono::steady_clock::duration surplusSettle = std::chrono::milliseconds(500);
};

struct IdleVerdict {
  std::vector<uint64_t> close; // serials of the connections to close now
  // When to look again: the earliest time one of the rest must close; none
  // when no idle connection is left.
  std::optional<std::chrono::steady_clock::time_point> next;
};

// Which idle connections close at `now`: those idle past the limit, and
// beyond maxIdlePerHost for a host and maxIdleInAll in all those idle the
// longest, once they have settled.
IdleVerdict idleToClose(std::span<const IdleConnection> idle,
                        std::chrono::steady_clock::time_point now, const IdleLimits& limits);

} // namespace pipehook
