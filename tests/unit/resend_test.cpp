#include "resend.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace pipehook;
using enum AttemptEnd;

namespace {

struct Case {
  const char* what;
  ResendCounts before; // sendings, refusals, spent refusals, shortages alone, unsent losses
  Attempt last;
  bool othersRunning;
  NextStep step;
  long pauseMs;
  ResendCounts after;
};

constexpr Attempt kept(AttemptEnd end) { return {end, true}; }
constexpr Attempt fresh(AttemptEnd end) { return {end, false}; }

constexpr NextStep End = NextStep::End;
constexpr NextStep Again = NextStep::SendAgain;
constexpr NextStep Fresh = NextStep::SendAgainOnFreshConnection;

} // namespace

TEST(Resend, DecisionTable) {
  const Case cases[] = {
      // A kept-alive connection broke under the request: once more, on a fresh one.
      {"kept, no reply", {0, 0, 0, 0}, kept(NoReply), true, Fresh, 0, {1, 0, 0, 0}},
      {"kept, no reply, again", {1, 0, 0, 0}, kept(NoReply), true, End, 0, {2, 0, 0, 0}},
      {"kept, part of a reply", {0, 0, 0, 0}, kept(PartReply), true, End, 0, {1, 0, 0, 0}},
      // A fresh connection may have delivered it: never again.
      {"fresh, no reply", {0, 0, 0, 0}, fresh(NoReply), true, End, 0, {1, 0, 0, 0}},
      {"fresh, part of a reply", {0, 0, 0, 0}, fresh(PartReply), true, End, 0, {1, 0, 0, 0}},
      // Refusals do not count as sendings, go out on any connection, and
      // pause from the third on.
      {"refused", {0, 0, 0, 0}, fresh(Refused), true, Again, 0, {0, 1, 0, 0}},
      {"refused after a kept death", {1, 0, 0, 0}, kept(Refused), true, Again, 0, {1, 1, 0, 0}},
      {"second refusal", {0, 1, 0, 0}, kept(Refused), true, Again, 0, {0, 2, 0, 0}},
      {"third refusal", {0, 2, 0, 0}, kept(Refused), true, Again, 25, {0, 3, 0, 0}},
      {"fourth refusal", {0, 3, 0, 0}, fresh(Refused), true, Again, 50, {0, 4, 0, 0}},
      {"eighth refusal", {0, 7, 0, 0}, fresh(Refused), true, Again, 800, {0, 8, 0, 0}},
      {"ninth refusal", {0, 8, 0, 0}, fresh(Refused), true, Again, 1000, {0, 9, 0, 0}},
      {"tenth refusal", {0, 9, 0, 0}, fresh(Refused), true, End, 0, {0, 10, 0, 0}},
      {"kept death after refusals", {0, 5, 0, 0}, kept(NoReply), true, Fresh, 0, {1, 5, 0, 0}},
      // A used-up connection refuses what goes out on it beyond its share:
      // no pause, no count of its own.
      {"spent", {0, 4, 0, 0}, kept(RefusedOnSpentConnection), true, Again, 0, {0, 4, 1, 0}},
      {"spent, bound", {0, 0, 49, 0}, kept(RefusedOnSpentConnection), true, End, 0, {0, 0, 50, 0}},
      // No descriptor: wait for another post to give one back, or try again
      // a while later, a bounded number of times.
      {"no descriptor", {0, 0, 0, 3}, fresh(NotSent), true, Again, 0, {0, 0, 0, 0}},
      {"no descriptor, alone", {1, 2, 0, 0}, fresh(NotSent), false, Again, 100, {1, 2, 0, 1}},
      {"no descriptor, alone", {0, 0, 0, 18}, fresh(NotSent), false, Again, 100, {0, 0, 0, 19}},
      {"no descriptor, given up", {0, 0, 0, 19}, fresh(NotSent), false, End, 0, {0, 0, 0, 20}},
      // The server said it may have acted on the request: never again.
      {"kept, may have acted", {0, 0, 0, 0}, kept(MayHaveActed), true, End, 0, {1, 0, 0, 0}},
      {"fresh, may have acted", {0, 3, 0, 0}, fresh(MayHaveActed), true, End, 0, {1, 3, 0, 0}},
      // Lost before a byte of it left: the server never saw it, so it goes
      // out again, on a fresh connection; it was no sending.
      {"unsent", {1, 0, 0, 0, 0}, kept(Unsent), true, Fresh, 0, {1, 0, 0, 0, 1}},
      {"unsent, third time", {0, 0, 0, 0, 2}, kept(Unsent), true, Fresh, 25, {0, 0, 0, 0, 3}},
      {"unsent, bound", {0, 0, 0, 0, 9}, kept(Unsent), true, End, 0, {0, 0, 0, 0, 10}},
      {"unsent on a fresh connection",
       {0, 0, 0, 0, 0},
       fresh(Unsent),
       true,
       End,
       0,
       {0, 0, 0, 0, 1}},
      {"kept death after an unsent loss",
       {0, 0, 0, 0, 1},
       kept(NoReply),
       true,
       Fresh,
       0,
       {1, 0, 0, 0, 1}},
      // No byte moved for the stall bound: the server may be at work on it.
      {"stalled on a kept connection", {0, 0, 0, 0}, kept(Stalled), true, End, 0, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResendDecision decision = decideResend(c.before, c.last, c.othersRunning);
    EXPECT_EQ(decision.step, c.step);
    EXPECT_EQ(decision.pause.count(), c.pauseMs);
    EXPECT_EQ(decision.counts.sendings, c.after.sendings);
    EXPECT_EQ(decision.counts.refusals, c.after.refusals);
    EXPECT_EQ(decision.counts.spentRefusals, c.after.spentRefusals);
    EXPECT_EQ(decision.counts.shortagesAlone, c.after.shortagesAlone);
    EXPECT_EQ(decision.counts.unsentLosses, c.after.unsentLosses);
  }
}

// However a server behaves, a post ends after a bounded number of attempts,
// and no pause between them is longer than a second.
TEST(Resend, EveryChainEnds) {
  for (bool othersRunning : {false, true}) {
    for (AttemptEnd end :
         {Refused, RefusedOnSpentConnection, NoReply, PartReply, MayHaveActed, Unsent, Stalled}) {
      ResendCounts counts;
      int attempts = 0;
      for (;;) {
        ResendDecision decision = decideResend(counts, kept(end), othersRunning);
        ++attempts;
        EXPECT_LE(decision.pause.count(), 1000);
        counts = decision.counts;
        if (decision.step == End)
          break;
        ASSERT_LT(attempts, 1000);
      }
      EXPECT_LE(attempts, std::max(maxRefusals, maxSpentRefusals));
    }
  }
}

TEST(Resend, Http2EndTable) {
  constexpr uint32_t noError = 0x0, internalError = 0x2, refusedStream = 0x7, cancel = 0x8;
  struct {
    const char* what;
    // stream, reset code, GOAWAY last id, reply started, never sent, beyond share
    Http2StreamFacts end;
    AttemptEnd expected;
  } cases[] = {
      {"reset REFUSED_STREAM", {5, refusedStream, {}, false, false, false}, Refused},
      {"refused beyond the shown share",
       {5, refusedStream, {}, false, false, true},
       RefusedOnSpentConnection},
      {"above the GOAWAY's last id", {7, {}, 5, false, false, false}, Refused},
      {"above a GOAWAY naming none", {1, {}, 0, false, false, false}, Refused},
      {"at the GOAWAY's last id, unanswered", {5, {}, 5, false, false, false}, MayHaveActed},
      {"below it, unanswered", {3, {}, 5, false, false, false}, MayHaveActed},
      {"reset INTERNAL_ERROR", {3, internalError, {}, false, false, false}, MayHaveActed},
      {"reset CANCEL", {3, cancel, {}, false, false, false}, MayHaveActed},
      {"reset NO_ERROR before a reply", {3, noError, {}, false, false, false}, MayHaveActed},
      {"reset after part of a reply", {3, internalError, {}, true, false, false}, PartReply},
      {"connection broke, no GOAWAY", {3, {}, {}, false, false, false}, NoReply},
      {"connection broke mid-reply", {3, {}, {}, true, false, false}, PartReply},
      {"headers never left", {9, {}, {}, false, true, false}, Refused},
      {"never left, beyond the share", {9, {}, {}, false, true, true}, RefusedOnSpentConnection},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyHttp2End(c.end), c.expected) << c.what;
}
