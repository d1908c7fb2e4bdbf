// Whether a request that got no answer goes out again, and how.
//
// A post must never be lost, and should never arrive twice. A request that
// the server may have read can only be sent again where the server most
// likely never saw it; one the server declared unprocessed, or one that never
// left this process, can always go out again. The delivery engine records
// what it can tell of each attempt and asks decideResend what to do next;
// the decision itself knows nothing of sockets or sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pipehook {

// How an attempt to send a request ended, as far as the client can tell.
enum class AttemptEnd {
  // It never left: this process had no descriptor for its connection.
  NotSent,
  // The server declared it unprocessed: an HTTP/2 stream reset with
  // REFUSED_STREAM, or above the last stream id of a GOAWAY. HTTP/2
  // guarantees that such a request was not acted on, whatever its method.
  Refused,
  // Refused as above, on an HTTP/2 connection that had already carried as
  // many streams as the server showed it takes on one (some servers end each
  // connection after a number of streams): the connection was used up, not
  // the request turned away.
  RefusedOnSpentConnection,
  // Its connection broke before any byte of a reply arrived.
  NoReply,
  // Its connection broke after some byte of a reply had arrived.
  PartReply,
  // The server may have acted on it and said so: an HTTP/2 stream it reset
  // with a code other than REFUSED_STREAM (INTERNAL_ERROR, CANCEL, ...), or
  // one at or below the last stream id of its GOAWAY that got no reply.
  MayHaveActed,
  // Its connection broke before a byte of it was written to the socket: the
  // server cannot have seen it. On a kept connection, the server had closed
  // it meanwhile; a fresh one that dies so is a server that turns
  // connections away, which gets one attempt, as for a refused connect.
  Unsent,
  // It went out and then no byte moved either way for the stall bound: the
  // server may be acting on it still.
  Stalled,
};

struct Attempt {
  AttemptEnd end = AttemptEnd::NoReply;
  // It went out on a connection that had carried earlier requests, rather
  // than on one opened for it. Servers close idle connections when they
  // like, so a request that meets such a close most likely never reached
  // the server; a request on a fresh connection may have been read and
  // acted on before the connection broke.
  bool onKeptConnection = false;
};

// What the attempts so far add up to.
struct ResendCounts {
  // Times the current request (this hop of a redirect chain) went out in a
  // way the server may have read: refusals and unsent attempts not counted.
  int sendings = 0;
  // Refusals of the whole post, and those on used-up connections.
  int refusals = 0;
  int spentRefusals = 0;
  // Attempts of the whole post in a row that found no descriptor while no
  // other post was running to free one.
  int shortagesAlone = 0;
  // Attempts of the whole post lost before a byte of them was written.
  int unsentLosses = 0;
};

enum class NextStep {
  End, // the post ends; its request is not sent again
  SendAgain, // on any usable connection
  // Only on a fresh connection, one that has answered no request yet
  // (opened for the attempt, or an HTTP/2 connection still on its first
  // streams): another kept-alive connection may be as dead as the first, and
  // a request lost on it would be lost twice.
  SendAgainOnFreshConnection,
};

struct ResendDecision {
  NextStep step = NextStep::End;
  // How long to wait before it goes out again.
  std::chrono::milliseconds pause{0};
  ResendCounts counts; // the counts including this attempt
};

constexpr int maxRefusals = 10;
// Every refusal on a used-up connection comes with the streams that the
// connection carried before; this bound only keeps a post from going round
// for ever should a server behave otherwise.
constexpr int maxSpentRefusals = 50;
constexpr int maxShortagesAlone = 20;
// A request lost unsent meets one dead connection each time; a server that
// resets every connection before a request is written must not hold a post
// for ever.
constexpr int maxUnsentLosses = 10;

// How an HTTP/2 stream that got no final reply ended, from what the session
// reported; the client never guesses a refusal.
struct Http2StreamFacts {
  uint32_t streamId = 0;
  // The server closed the stream with RST_STREAM and this code; none when
  // the stream ended because its connection did.
  std::optional<uint32_t> resetCode;
  // The last stream id of a GOAWAY the server sent on the connection.
  std::optional<uint32_t> goawayLastStreamId;
  // A HEADERS or DATA frame of a reply to the stream arrived.
  bool replyStarted = false;
  // The request's headers never left: the connection ended, or a GOAWAY
  // came, before they were written.
  bool neverSent = false;
  // Beyond the streams the server was shown to take on one connection (see
  // AttemptEnd::RefusedOnSpentConnection).
  bool beyondShownShare = false;
};

AttemptEnd classifyHttp2End(const Http2StreamFacts& end);

// What follows `last`, an attempt that got no complete answer, after
// attempts that add up to `before`. `othersRunning` tells whether other
// posts hold connections that will be given back when they end.
ResendDecision decideResend(const ResendCounts& before, const Attempt& last, bool othersRunning);

} // namespace pipehook
