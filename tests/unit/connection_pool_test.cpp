/*
 * Tests how the connection pool judges a request that ended without a full answer, and how it
 * reports a connection that ends before any request used it. The first part is pure: small
 * builders turn a few facts into a `RequestFailure`, and a table runs each through
 * `classifyRequestEnd` with no network. The second part opens real connections to local servers on
 * an event loop, with a listener that records what the pool reports. The pool lives only inside
 * `openAndWait`, so the tests read the recorder afterwards.
 */
#include "connection_pool.h"

#include "loop_runner.h"
#include "test_certificates.h"
#include "test_servers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace pipehook;
using enum AttemptEnd;

namespace {

// HTTP/2 error codes as RST_STREAM carries them, INTERNAL_ERROR and REFUSED_STREAM.
constexpr uint32_t internalError = 0x2, refusedStream = 0x7;

struct Http1 {
  bool replyByte, kept, nothingSent;
};

RequestFailure http1(Http1 facts) {
  RequestFailure failure;
  failure.replyByteReceived = facts.replyByte;
  failure.onKeptConnection = facts.kept;
  failure.nothingSent = facts.nothingSent;
  return failure;
}

struct Http2 {
  Http2Outcome outcome;
  uint32_t errorCode;
  bool connectionEnded;
  // Empty when no GOAWAY came, which differs from 0, a GOAWAY that names no stream as processed.
  std::optional<int32_t> goaway;
  uint64_t streamsBefore;
  bool replyByte = false;
  bool nothingSent = false;
};

// Derives the dependent fields from `streamsBefore`, so a row cannot contradict itself: a
// connection counts as kept exactly when an earlier stream used it.
RequestFailure http2(Http2 facts) {
  RequestFailure failure;
  failure.replyByteReceived = facts.replyByte;
  failure.onKeptConnection = facts.streamsBefore > 0;
  failure.nothingSent = facts.nothingSent;
  Http2Failure stream;
  // Client streams have odd numbers counting up from 1, so 5 streams before give stream 11, above
  // a GOAWAY naming 9, while 1 before gives stream 3, still within a GOAWAY naming 3.
  stream.streamId = static_cast<int32_t>(2 * facts.streamsBefore + 1);
  stream.outcome = facts.outcome;
  stream.errorCode = facts.errorCode;
  stream.connectionEnded = facts.connectionEnded;
  stream.goawayLastStreamId = facts.goaway;
  stream.streamsBefore = facts.streamsBefore;
  failure.http2 = stream;
  return failure;
}

// The underscore keeps this apart from `AttemptEnd::Refused`, which `using enum` brings in and the
// same table rows use as the expected end.
constexpr auto Refused_ = Http2Outcome::Refused;
constexpr auto Maybe = Http2Outcome::MaybeProcessed;

} // namespace

TEST(ConnectionPool, RequestEndTable) {
  struct {
    const char* what;
    RequestFailure failure;
    // Outranks the other facts: the same failure on a kept connection is expected as NoReply when
    // this is false and as Stalled when it is true.
    bool stalled;
    // How many streams the connection is taken to allow; SIZE_MAX sets no bound a row could reach.
    // With a share of 5, a refusal after exactly 5 earlier streams already counts as a spent
    // connection: streams 1, 3, 5, 7 and 9 used it up.
    size_t share;
    Attempt expected;
  } cases[] = {
      {"HTTP/1.1, no reply on a fresh connection",
       http1({false, false, false}),
       false,
       SIZE_MAX,
       {NoReply, false}},
      {"HTTP/1.1, no reply on a kept one",
       http1({false, true, false}),
       false,
       SIZE_MAX,
       {NoReply, true}},
      {"HTTP/1.1, half a status line",
       http1({true, true, false}),
       false,
       SIZE_MAX,
       {PartReply, true}},
      {"HTTP/1.1, found dead before a byte left",
       http1({false, true, true}),
       false,
       SIZE_MAX,
       {Unsent, true}},
      {"HTTP/1.1, stalled", http1({false, true, false}), true, SIZE_MAX, {Stalled, true}},
      {"refused stream",
       http2({Refused_, refusedStream, false, {}, 0}),
       false,
       SIZE_MAX,
       {Refused, false}},
      {"refused beyond the share",
       http2({Refused_, refusedStream, false, {}, 7}),
       false,
       5,
       {RefusedOnSpentConnection, true}},
      {"above a GOAWAY that showed the share",
       http2({Refused_, refusedStream, true, 9, 5}),
       false,
       5,
       {RefusedOnSpentConnection, true}},
      {"above a GOAWAY naming none",
       http2({Refused_, refusedStream, true, 0, 0}),
       false,
       SIZE_MAX,
       {Refused, false}},
      {"headers never left: refused, though nothing was sent",
       http2({Refused_, 0, true, {}, 2, false, true}),
       false,
       SIZE_MAX,
       {Refused, true}},
      {"within the GOAWAY, unanswered",
       http2({Maybe, 0, true, 3, 1}),
       false,
       SIZE_MAX,
       {MayHaveActed, true}},
      {"reset INTERNAL_ERROR",
       http2({Maybe, internalError, false, {}, 0}),
       false,
       SIZE_MAX,
       {MayHaveActed, false}},
      {"connection lost without a word",
       http2({Maybe, 0, true, {}, 3}),
       false,
       SIZE_MAX,
       {NoReply, true}},
      {"lost mid-reply", http2({Maybe, 0, true, {}, 3, true}), false, SIZE_MAX, {PartReply, true}},
      {"lost before a byte of it left",
       http2({Maybe, 0, true, {}, 3, false, true}),
       false,
       SIZE_MAX,
       {Unsent, true}},
      {"stalled stream", http2({Maybe, 0, true, {}, 3}), true, SIZE_MAX, {Stalled, true}},
  };
  for (const auto& c : cases) {
    Attempt attempt = classifyRequestEnd(c.failure, c.stalled, c.share);
    // EXPECT rather than ASSERT, so one wrong row does not hide those after it; `what` names the
    // row in the output.
    EXPECT_EQ(attempt.end, c.expected.end) << c.what;
    EXPECT_EQ(attempt.onKeptConnection, c.expected.onKeptConnection) << c.what;
  }
}

// ---- Set-ups that end before a request could use them -------------------------

namespace {

// What the pool reported, in order.
struct PoolRecorder : PoolListener {
  std::vector<SetupFailure> failedSetups;
  int declinedSetups = 0;
  int rooms = 0;
  // No test here places a request, so a report about one is itself a failure.
  void onAnswered(Post&, int, const std::optional<std::string>&) override {
    ADD_FAILURE() << "no request was placed";
  }
  void onRequestEnded(Post&, const RequestEnd&) override {
    ADD_FAILURE() << "no request was placed";
  }
  void onSetupFailed(PoolHost&, const SetupFailure& failure,
                     std::chrono::steady_clock::time_point) override {
    // Copied, since the tests look at it after the pool that reported it is gone.
    failedSetups.push_back(failure);
  }
  void onSetupDeclined(PoolHost&, std::chrono::steady_clock::time_point) override {
    ++declinedSetups;
  }
  void onRoom() override { ++rooms; }
};

class ConnectionPoolSetups : public testing::Test {
protected:
  // One set of certificates serves all tests of the suite, made before the first and deleted after
  // the last.
  static void SetUpTestSuite() { pki = new TestPki; }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  // Opens one connection to `url`, as a round would for the first request,
  // places nothing on it, and runs the loop until the pool reports on it.
  void openAndWait(const std::string& url) {
    PoolSettings settings;
    settings.connection.tlsContext = pki->clientContext;
    ConnectionPool pool(loop, lookup, recorder, settings);
    PoolHost& host = pool.host("", *parseUrl(url));
    pool.beginRound(1);
    // A failed ASSERT leaves only this helper, not the calling test, whose own checks on the
    // recorder still run.
    ASSERT_EQ(pool.place(host, {}).kind, Placement::Kind::Open);
    pool.open(host);
    // Either kind of report ends the wait, so a wrong one shows up in the test's checks instead of
    // as a timeout.
    EXPECT_TRUE(runUntil(
        loop, [&] { return !recorder.failedSetups.empty() || recorder.declinedSetups > 0; }));
    // The connection must also be gone while the pool still exists; a second report made on the
    // way would be counted too.
    EXPECT_TRUE(runUntil(loop, [&] { return pool.openConnections() == 0; }));
  }

  // The order matters: `lookup` is built on `loop`, so the loop has to be constructed first and
  // destroyed last.
  EventLoop loop;
  NameLookup lookup{loop};
  PoolRecorder recorder;
  static inline TestPki* pki = nullptr;
};

} // namespace

// An HTTP/2 server that sends GOAWAY naming no stream before any request has
// gone out has processed nothing there: a refusal for the post that was to
// take the connection, which goes out again, never a failure that ends it.
TEST_F(ConnectionPoolSetups, ConnectionTurnedAwayWithGoawayIsDeclined) {
  // Declared before the server, whose handler holds a reference to it, so that it is destroyed
  // after the server.
  Http2Server h2(
      1, 100, [](int32_t, const std::string&) { return 200; }, true);
  Server server({[&](Peer& peer) { h2.serve(peer); }}, testServerContext(pki->leaf, {"h2"}));
  openAndWait(server.url("https"));
  EXPECT_EQ(recorder.declinedSetups, 1);
  EXPECT_TRUE(recorder.failedSetups.empty());
}

// A server that closes the connection it accepted at once fails the set-up
// of the post waiting for it, as a refused connection does.
TEST_F(ConnectionPoolSetups, ConnectionEndedAtOnceIsAFailedSetUp) {
  // The handler returns without reading or writing anything, and plain http leaves no TLS
  // handshake to fail first.
  Server server({[](Peer&) {}});
  openAndWait(server.url("http"));
  EXPECT_EQ(recorder.declinedSetups, 0);
  // ASSERT, because the next line indexes the list and must not run on an empty one.
  ASSERT_EQ(recorder.failedSetups.size(), 1u);
  EXPECT_EQ(recorder.failedSetups[0].kind, SetupFailureKind::Unreachable);
}
