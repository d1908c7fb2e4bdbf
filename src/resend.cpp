#include "resend.h"

#include <algorithm>

namespace pipehook {

namespace {

// From the third refusal on, a refused request waits before it goes out
// again, 25 ms and doubling up to a second, so that a server that refuses
// everything is not hammered. Requests lost unsent wait alike.
std::chrono::milliseconds refusalPause(int refusals) {
  if (refusals < 3)
    return std::chrono::milliseconds(0);
  return std::min(std::chrono::milliseconds(1000),
                  std::chrono::milliseconds(25) * (1 << std::min(refusals - 3, 6)));
}

// With no other post to give a descriptor back, a post that found none tries
// again after this while, a bounded number of times.
constexpr std::chrono::milliseconds shortagePause(100);

} // namespace

ResendDecision decideResend(const ResendCounts& before, const Attempt& last, bool othersRunning) {
  ResendDecision decision;
  decision.counts = before;
  ResendCounts& counts = decision.counts;
  switch (last.end) {
    case AttemptEnd::NotSent:
      counts.shortagesAlone = othersRunning ? 0 : counts.shortagesAlone + 1;
      if (counts.shortagesAlone < maxShortagesAlone) {
        decision.step = NextStep::SendAgain;
        decision.pause = othersRunning ? std::chrono::milliseconds(0) : shortagePause;
      }
      break;
    case AttemptEnd::Refused:
      ++counts.refusals;
      if (counts.refusals < maxRefusals) {
        decision.step = NextStep::SendAgain;
        decision.pause = refusalPause(counts.refusals);
      }
      break;
    case AttemptEnd::RefusedOnSpentConnection:
      if (++counts.spentRefusals < maxSpentRefusals)
        decision.step = NextStep::SendAgain;
      break;
    case AttemptEnd::NoReply:
      ++counts.sendings;
      if (last.onKeptConnection && counts.sendings == 1)
        decision.step = NextStep::SendAgainOnFreshConnection;
      break;
    case AttemptEnd::Unsent:
      ++counts.unsentLosses;
      if (last.onKeptConnection && counts.unsentLosses < maxUnsentLosses) {
        decision.step = NextStep::SendAgainOnFreshConnection;
        decision.pause = refusalPause(counts.unsentLosses);
      }
      break;
    case AttemptEnd::PartReply:
    case AttemptEnd::MayHaveActed:
    case AttemptEnd::Stalled: ++counts.sendings; break;
  }
  return decision;
}

AttemptEnd classifyHttp2End(const Http2StreamFacts& end) {
  // RFC 9113, 8.7: a stream reset with REFUSED_STREAM, or above the last
  // stream id of a GOAWAY, was not processed, whatever its method.
  constexpr uint32_t refusedStream = 0x7;
  bool refused = end.resetCode == refusedStream ||
                 (end.goawayLastStreamId && end.streamId > *end.goawayLastStreamId);
  if (refused || end.neverSent)
    return end.beyondShownShare ? AttemptEnd::RefusedOnSpentConnection : AttemptEnd::Refused;
  if (end.replyStarted)
    return AttemptEnd::PartReply;
  if (end.resetCode || end.goawayLastStreamId)
    return AttemptEnd::MayHaveActed;
  return AttemptEnd::NoReply; // the connection broke without a word
}

} // namespace pipehook
