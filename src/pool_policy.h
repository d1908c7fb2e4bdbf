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
  // HTTP/2: the streams it may carry at once (see streamsAllowed).
  size_t streamLimit = 1;
  // Since when it carries no request (for an idle one).
  std::chrono::steady_clock::time_point idleSince;
  // It has answered a request: what goes out on it now goes out on a kept
  // connection.
  bool kept = false;
};

// What a request asks of its connection.
struct ConnectionNeeds {
  // It went out before on a kept connection that broke before any reply
  // byte: it may only go out on a fresh one (see
  // NextStep::SendAgainOnFreshConnection). A connection being set up is
  // fresh, whoever takes it first.
  bool freshOnly = false;
};

// The host's connections beyond those in `connections`, and the posts.
struct SetupState {
  // Connections being set up (lookup, connect, proxy handshake, TLS), and
  // those set up that the server has not yet shown it took (see the
  // connection pool).
  size_t settingUp = 0;
  // How many may be so at once.
  size_t setupAllowance = 1;
  // Requests that the connections being set up may carry once ready (see
  // setupCapacity), beyond those already waiting for them.
  size_t unclaimedCapacity = 0;
  // The requests in flight and set-ups in all leave room for one more.
  bool roomToRun = true;
};

struct Placement {
  enum class Kind {
    Use, // send it on the connection `serial`
    Open, // open a connection for it
    Share, // wait for a connection being set up
    Wait, // wait for the next change
  } kind = Kind::Wait;
  uint64_t serial = 0; // with Use: the connection to take
};

// Where a request goes now. A ready HTTP/2 connection with a free stream
// comes first (the lowest serial, so streams gather on few connections and
// the others can go idle and close), then an idle HTTP/1.1 connection (the
// one idle the shortest while: the server is least likely to have closed
// it). Failing those it waits for a set-up under way that has room for it;
// else a connection is opened if the allowance has room, and otherwise the
// request waits for the next change. `needs.freshOnly` rules out every kept
// connection.
Placement placeRequest(const ConnectionNeeds& needs, std::span<const PooledConnection> connections,
                       const SetupState& setup);

// What the pool knows of a host's protocol, for the two functions below.
struct HostProtocol {
  bool tls = false; // https: HTTP/2 is possible
  // The last connection set up to it spoke HTTP/1.1 (over TLS: the server
  // chose http/1.1, or no ALPN).
  bool http1Seen = false;
  // The host's recent set-ups ended without a connection: each request gets
  // one of its own (see the connection pool).
  bool unanswering = false;
  // The streams the server was shown to take on one connection (see
  // learnStreamShare); unlimited until then.
  size_t streamShare = SIZE_MAX;
};

// HTTP/2 streams before the server's SETTINGS arrive: libnghttp2's own
// guard, and what most servers allow.
constexpr size_t streamsBeforeSettings = 100;

// How many requests a connection being set up to the host is expected to
// carry at once: one over HTTP/1.1 (clear, or chosen over TLS last time) and
// to a host that takes no connections; over TLS otherwise as many streams as
// HTTP/2 is likely to allow, so that a burst waits for the first handshake
// rather than open a connection per request to a server that multiplexes.
size_t setupCapacity(const HostProtocol& host);

// The streams an HTTP/2 connection may carry at once now (its
// PooledConnection::streamLimit): what the server's SETTINGS allow, and no
// more than those in flight and what is left of the host's share, the
// connection having opened `streamsOpened` streams in all.
size_t streamsAllowed(uint32_t serverLimit, size_t streamShare, uint64_t streamsOpened,
                      size_t inFlight);

// Some servers take only so many streams on one connection and then end it
// with GOAWAY, refusing the streams above (nginx's keepalive_requests).
// What a connection showed of that, at the end of its streams.
struct StreamShareEvidence {
  // The last stream id of the GOAWAY the server sent; none if none came.
  std::optional<int32_t> goawayLastStreamId;
  // Streams were refused above it: the GOAWAY cut requests off.
  bool refusedAbove = false;
  // Streams the connection opened, and those answered.
  uint64_t streamsOpened = 0;
  uint64_t streamsAnswered = 0;
};

// ---- How fast connections open, and how many posts run ------------------------

// The connections to a host that may be set up, or set up and not yet shown
// to be taken by the server, at once: a window grown the way TCP grows its
// congestion window. A burst that opened every connection in the same
// instant would overflow a small server's accept queue, whose dropped
// handshakes the kernel tries again only after a second or more; a window
// that stayed small would make a far server's posts wait a round trip for
// each few connections.
//
// It starts at `initialOpeningWindow`. Every connection the server shows it
// took (a TLS handshake or a first reply byte: see
// TransportConnection::proven) leaves the window and brings
// `slowStartGrowth` more, below the threshold: a set-up takes two
// round trips to show (the handshake, then the first exchange), so the
// set-ups grow fivefold each two round trips, a little more than doubling
// each. Above the threshold each brings a fraction, a whole one more per
// window's worth.
// At a sign of overload (a connection not taken well after the others were,
// a set-up that had to be tried again or failed, a fresh connection reset
// before any reply, a refusal) the window halves and the threshold with it,
// at most once a round trip, as TCP halves once for the losses of one
// window.
constexpr double initialOpeningWindow = 6;
constexpr double slowStartGrowth = 4;
constexpr double minOpeningWindow = 2;
constexpr double maxOpeningWindow = 512;

struct OpeningWindow {
  double size = initialOpeningWindow;
  double threshold = 1e9;
  std::chrono::steady_clock::time_point lastBackOff{};
};

enum class OpeningEvent { Proven, Overloaded };

OpeningWindow nextOpeningWindow(const OpeningWindow& window, OpeningEvent event,
                                std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::duration roundTrip);

// The set-ups the window allows (SetupState::setupAllowance).
size_t setupAllowance(const OpeningWindow& window);

// What the scheduler knows when it decides how many posts may run.
struct RunningFacts {
  size_t base = 64; // what always may run (fewer where descriptors are short)
  size_t ceiling = 512; // what never is exceeded (fewer where descriptors are short)
  size_t waiting = 0; // posts queued that do not run
  size_t running = 0; // requests in flight, and posts waiting for a set-up
  size_t current = 64; // the bound so far
  // Recent replies: the time from a request's last byte out to its reply's
  // head, smoothed, and the least seen lately; zero before any.
  std::chrono::microseconds replyTime{0};
  std::chrono::microseconds fastestReply{0};
};

// How many posts may run at once now. `base` once nothing waits. While
// replies come slower than the fastest seen lately by more than twice (the
// server or its link is queueing: more at once would only wait there), half
// the bound so far, down to `base`. Otherwise enough that the posts waiting
// and running are through within two reply times or half a second,
// whichever is longer, but no more than twice what runs now, so that the
// number doubles at most once a reply as the server shows it keeps up; and
// not less than the bound so far, so that the end of a burst drains as fast
// as its middle; never past `ceiling`.
size_t runningCap(const RunningFacts& facts);

// The host's share after a connection showed `evidence`: the streams a
// GOAWAY took before it cut requests off (our streams are 1, 3, 5, ...: the
// first (id + 1) / 2), or twice the share when a connection carried its
// whole share, every stream answered, with no GOAWAY: the server would have
// taken more (a GOAWAY that came from a restart, say, set the share too low).
size_t learnStreamShare(size_t share, const StreamShareEvidence& evidence);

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
