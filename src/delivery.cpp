#include "delivery.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "connections.h"
#include "proxy.h"
#include "resend.h"
#include "settings.h"
#include "trust_roots.h"

namespace pipehook {

namespace {

// Posts that run at once. More wait in our own queue, where a post costs only
// its text rather than a libcurl handle, and where waiting does not count
// against any time limit. This also bounds the connections (one per running
// post over HTTP/1.1); where the descriptor limit is low, fewer run (see
// fitToDescriptorLimit).
constexpr size_t maxActiveTransfers = 64;
// Connections to one host being set up at once. A burst of posts would
// otherwise open as many connections in the same instant, more than a small
// server's accept queue holds; the handshakes it drops are tried again by the
// kernel only after a second or more. Browsers open at most six per host.
constexpr size_t maxConnectingPerHost = 6;
// Posts whose connection is being set up to a host that takes no
// connections at all (see Engine::unansweringHosts) run beside the others,
// as many as descriptors allow, up to this many.
constexpr size_t maxSetupsToUnansweringHosts = 4096;
// A failed set-up that took this long marks its host as taking no
// connections, as one that ran out of time does.
constexpr auto slowSetup = std::chrono::seconds(1);
constexpr int maxRequestsPerPost = 10;
// libcurl sends a request again by itself at most five times over a handle's
// life; after a few such sendings the request is handed over afresh, on a
// reset handle.
constexpr int maxAttemptsPerHandOver = 3;
// HTTP/2 streams on one connection at once, as libcurl has it by default.
constexpr long maxStreamsPerConnection = 100;
constexpr long defaultStallSeconds = 120;
constexpr long defaultIdleSeconds = 90;
// How often a running post's byte counts are looked at for the stall bound.
constexpr auto progressSampling = std::chrono::milliseconds(250);
// How long connections beyond those allowed stay open idle, for the next
// burst of posts to reuse, and how often that is looked at.
constexpr auto surplusSettle = std::chrono::milliseconds(500);
constexpr auto surplusCheck = std::chrono::milliseconds(100);
// Name lookup and TCP connect together, and then the TLS handshake on its
// own. libcurl has one limit for both, so the split is enforced here.
constexpr auto connectLimit = std::chrono::seconds(30);
constexpr auto handshakeLimit = std::chrono::seconds(10);

struct Transfer {
  std::shared_ptr<const Url> url; // shared by the posts of one webhook
  std::string body;
  size_t pendingBytes = 0;
  CURL* easy = nullptr;
  int requests = 1; // the requests of this post's redirect chain so far
  bool sendsBody = true; // false once a redirect has turned the POST into a GET
  ConnectionUser connection;

  // What the attempts so far add up to, and what the next sending of the
  // current request is allowed (see resend.h).
  ResendCounts counts;
  NextStep allowed = NextStep::SendAgain;
  // A decision taken when libcurl was about to send the request again by
  // itself and was stopped: carried out once the handle comes back.
  std::optional<ResendDecision> decided;
  // The last attempt's connection, as beforeRequest saw it.
  uint64_t sentOnSerial = 0;
  uint64_t sentOrdinal = 0; // its place on that connection (ClaimedConnection::ordinal)
  bool sentOnReused = false;
  bool sentMultiplexed = false;
  // Calls of beforeRequest since the request was handed to libcurl; from the
  // second on, libcurl is sending it again by itself.
  int attemptsThisHandOver = 0;
  long connectionsMade = 0; // by this handle since the request was handed over
  // The handle is reset before it carries another request:
  //   - libcurl sent a request of this handle again by itself. It counts
  //     such sendings over the handle's whole life and refuses the sixth;
  //   - its connection was never set up. libcurl 8.14 keeps the name it
  //     looked up in the handle when the lookup or the connect failed, and
  //     overwrites it, unfreed, at the handle's next lookup: every post to a
  //     host that does not resolve would leak its host name. A reset frees it.
  bool handleNeedsReset = false;
  // The attempt must go out on a connection opened for it.
  bool needsFreshConnection = false;
  // Set once the request is about to go out; before, its connection is
  // being set up, under the connect and handshake limits.
  bool requestStarted = false;
  // It may wait for a connection being set up for another post (PIPEWAIT).
  bool pipeWaits = false;
  unsigned socketsSeen = 0; // the connection's socketsOpened when last looked at
  unsigned socketsAtHandOver = 0; // and when the request was handed over
  std::chrono::steady_clock::time_point setupStart;
  std::optional<std::chrono::steady_clock::time_point> tcpConnectedAt;
  // The stall bound: when a byte last moved, and the count it was seen in.
  std::chrono::steady_clock::time_point progressAt;
  std::chrono::steady_clock::time_point progressSampledAt;
  uint64_t progressCount = 0;
  std::optional<std::chrono::steady_clock::time_point> answeredAt;
  // libcurl writes its first complaint about a request here. A request that
  // it sends again without one went out on an HTTP/2 stream that the server
  // refused: every other failure that makes it send again (a reset, a
  // failed read, a TLS or framing error) is complained about.
  char errorText[CURL_ERROR_SIZE] = "";
};

// The last stream a connection answered and the first it refused, by
// ordinal (0: none).
struct StreamOutcomes {
  uint64_t lastAnswered = 0;
  uint64_t firstRefused = 0;
};

struct Engine {
  std::mutex mutex;
  std::vector<Transfer*> handedOver; // guarded by mutex
  bool stopping = false; // guarded by mutex

  CURLM* multi = nullptr;
  std::thread thread;
  std::deque<Transfer*> waiting; // delivery thread only
  std::unordered_set<Transfer*> running; // delivery thread only
  // Posts that go out again after a pause, with when; they hold no handle.
  std::vector<std::pair<std::chrono::steady_clock::time_point, Transfer*>> paused;
  // Posts that run at once: maxActiveTransfers, or fewer where descriptors
  // are short.
  size_t activeLimit = maxActiveTransfers;
  // The hosts (by hostKey) whose last connection set-up ended without the
  // server taking it, by a time limit or after a long wait (see slowSetup),
  // and which have taken none since. Their posts do not wait in
  // line, neither behind the gradual opening nor behind the running limit:
  // such a host has no load to be spared, and each post spends its set-up
  // limits side by side with the others, where in line a burst would take
  // those limits once per few posts. Up to setupLimit posts run so.
  std::unordered_set<std::string> unansweringHosts;
  size_t setupLimit = maxActiveTransfers;
  // The HTTP/2 streams put on one connection at once (see noteStreamOutcome),
  // and what the streams of the recent connections showed, by serial.
  long streamsPerConnection = maxStreamsPerConnection;
  long streamsPerConnectionSet = maxStreamsPerConnection; // as libcurl has it
  std::map<uint64_t, StreamOutcomes> streamOutcomes;
  // libcurl ends a refused stream rather than send it again (see
  // endFailedAttempt).
  bool refusalEndsTransfer = false;
  curl_slist* postHeaders = nullptr;
  curl_slist* getHeaders = nullptr;
  std::chrono::seconds stallLimit{defaultStallSeconds};
  std::chrono::seconds idleLimit{defaultIdleSeconds};
  // Closes connections idle past the limit; added to the multi handle when
  // one is due, at most once a second (libcurl looks no more often).
  CURL* sweeper = nullptr;
  bool sweeping = false;
  std::chrono::steady_clock::time_point sweptAt;
  // When the idle connections need a look next: busy loops look at most
  // every surplusCheck.
  std::chrono::steady_clock::time_point tendDue;
  // Handles of finished posts, kept for the next ones: a fresh handle and
  // its two dozen options cost more than the request itself on a fast link.
  std::vector<CURL*> spareHandles; // delivery thread only
  // Posts ended since the last report to wg, which is told once per round.
  size_t endedTasks = 0;
  size_t endedBytes = 0;
  // What the last URL turned into; all posts of a run share one URL.
  std::shared_ptr<const Url> aimedUrl;
  std::string aimedClientUrl;
  std::optional<std::string> aimedProxy;
};

Engine* engine = nullptr;

using Clock = std::chrono::steady_clock;

// The reply body is not wanted, only counted: see ConnectionUser::replyBytes.
size_t discardBody(char*, size_t size, size_t count, void* userData) {
  static_cast<Transfer*>(userData)->connection.replyBytes += size * count;
  return size * count;
}

// Takes effect at the next turn of the loop: libcurl refuses to change the
// multi handle's options from within its callbacks.
void limitStreamsPerConnection(long streams) { engine->streamsPerConnection = streams; }

// Some HTTP/2 servers take only so many streams on one connection and refuse
// the rest (nginx ends each connection after keepalive_requests of them). With
// every running post on one connection, most would be refused, on the next
// connection again, and so on. Once a connection has answered every stream
// below the first it refused, and at least one, no more streams than that
// are put on one connection at once.
void noteStreamOutcome(const Transfer* transfer, bool refused) {
  StreamOutcomes& outcomes = engine->streamOutcomes[transfer->sentOnSerial];
  uint64_t ordinal = transfer->sentOrdinal;
  if (refused) {
    noteStreamRefused(transfer->sentOnSerial);
    if (outcomes.firstRefused == 0 || ordinal < outcomes.firstRefused)
      outcomes.firstRefused = ordinal;
  } else {
    outcomes.lastAnswered = std::max(outcomes.lastAnswered, ordinal);
  }
  if (outcomes.lastAnswered >= 1 && outcomes.lastAnswered + 1 == outcomes.firstRefused &&
      static_cast<long>(outcomes.lastAnswered) < engine->streamsPerConnection)
    limitStreamsPerConnection(static_cast<long>(outcomes.lastAnswered));
  // An answer to a stream beyond the limit shows it too low (the refusals it
  // came from had another cause): it doubles.
  if (!refused && static_cast<long>(ordinal) > engine->streamsPerConnection)
    limitStreamsPerConnection(std::min(maxStreamsPerConnection, 2 * engine->streamsPerConnection));
  // The connections of the last while are enough to learn from.
  while (engine->streamOutcomes.size() > maxIdleConnections)
    engine->streamOutcomes.erase(engine->streamOutcomes.begin());
}

// Connections to a host that speaks HTTP/2 set up at once: as many as the
// running posts need at the streams put on each, up to maxConnectingPerHost.
size_t http2SetupsAllowed() {
  size_t streams = static_cast<size_t>(engine->streamsPerConnection);
  return std::clamp<size_t>((engine->activeLimit + streams - 1) / streams, 1, maxConnectingPerHost);
}

// Records that the server refused the stream of the last attempt, and tells
// how: beyond the streams a connection was shown to take, the connection was
// used up.
AttemptEnd noteRefusal(const Transfer* transfer) {
  AttemptEnd end = static_cast<long>(transfer->sentOrdinal) > engine->streamsPerConnection
                       ? AttemptEnd::RefusedOnSpentConnection
                       : AttemptEnd::Refused;
  noteStreamOutcome(transfer, true);
  return end;
}

// How the last attempt ended, when libcurl is about to send its request
// again by itself. It does so for a request that got no complete line of a
// reply: on a kept-alive connection that failed (where the connection records
// may have seen part of a line), or on an HTTP/2 stream that the server
// refused, which it does without a complaint (see errorText).
Attempt retriedAttempt(const Transfer* transfer, bool complained) {
  AttemptEnd end = AttemptEnd::NoReply;
  if (transfer->connection.replyStarted)
    end = AttemptEnd::PartReply;
  else if (transfer->sentMultiplexed && !complained)
    end = noteRefusal(transfer);
  return {end, transfer->sentOnReused};
}

// Called by libcurl each time the current request is about to go out, on a
// connection that is ready for it: the first time, and whenever libcurl sends
// it again by itself (see retriedAttempt). What resend.h decides is carried
// out here where it can be; where it cannot, the attempt is stopped before
// anything is sent and complete() carries it out:
//   - a pause before the request goes out again;
//   - a request that may only go out on a connection newer than the one that
//     failed, offered an older kept-alive one, which may be as dead; it goes
//     out on a fresh connection of its own instead;
//   - a failure libcurl complained about on an HTTP/2 connection: the
//     complaint stays for the rest of the hand-over and would hide a later
//     refusal, so the request is handed over afresh;
//   - more sendings in one hand-over than libcurl allows (see
//     maxAttemptsPerHandOver).
// Nor does any request go out on a connection retired as surplus.
int beforeRequest(void* userData, char*, char* localIp, int, int localPort) {
  auto* transfer = static_cast<Transfer*>(userData);
  long made = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_NUM_CONNECTS, &made);
  bool opened = made > transfer->connectionsMade;
  transfer->connectionsMade = made;
  ClaimedConnection connection =
      claimConnection(&transfer->connection, transfer->easy, localIp, localPort);
  if (transfer->attemptsThisHandOver++ > 0) {
    transfer->handleNeedsReset = true;
    bool complained = transfer->errorText[0] != '\0';
    Attempt retried = retriedAttempt(transfer, complained);
    ResendDecision decision = decideResend(transfer->counts, retried, engine->running.size() > 1);
    if (decision.step == NextStep::End || decision.pause.count() > 0 ||
        (transfer->sentMultiplexed && complained) ||
        transfer->attemptsThisHandOver > maxAttemptsPerHandOver) {
      transfer->decided = decision;
      releaseConnection(&transfer->connection);
      return CURL_PREREQFUNC_ABORT;
    }
    transfer->counts = decision.counts;
    transfer->allowed = decision.step;
  }
  bool newer = opened || (connection.multiplexed && connection.serial > transfer->sentOnSerial);
  if (connection.retired || (transfer->allowed == NextStep::SendAgainOnNewerConnection && !newer)) {
    transfer->needsFreshConnection = !connection.retired;
    releaseConnection(&transfer->connection);
    return CURL_PREREQFUNC_ABORT;
  }
  noteRequestSent(&transfer->connection);
  transfer->sentOnSerial = connection.serial;
  transfer->sentOrdinal = connection.ordinal;
  transfer->sentOnReused = !opened;
  transfer->sentMultiplexed = connection.multiplexed;
  transfer->connection.holdNewConnections = connection.multiplexed;
  transfer->connection.replyStarted = false;
  transfer->requestStarted = true;
  if (!engine->unansweringHosts.empty())
    engine->unansweringHosts.erase(transfer->connection.hostKey);
  transfer->socketsSeen = transfer->connection.socketsOpened;
  transfer->progressAt = transfer->progressSampledAt = Clock::now();
  transfer->progressCount = 0;
  return CURL_PREREQFUNC_OK;
}

// Counts the reply's bytes (see ConnectionUser::replyBytes), and notes when
// the final reply's headers are complete: from then on the post has its
// answer, and nothing of the reply body is needed.
size_t noteHeader(char* line, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<Transfer*>(userData);
  transfer->connection.replyStarted = true;
  transfer->connection.replyBytes += size * count;
  std::string_view text(line, size * count);
  if (text == "\r\n" || text == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      transfer->answeredAt = Clock::now();
    }
  }
  return size * count;
}

// A time limit in whole seconds from the environment, or its default. Tests
// shorten the stall bound and the idle limit this way.
std::chrono::seconds secondsFromEnvironment(const char* name, long fallback) {
  const char* value = std::getenv(name);
  long seconds = fallback;
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    long parsed = std::strtol(value, &end, 10);
    if (*end == '\0' && parsed > 0)
      seconds = parsed;
  }
  return std::chrono::seconds(seconds);
}

// Every option that all requests share.
void setCommonOptions(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "pipehook/" PIPEHOOK_VERSION);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The body is thrown away undecoded, so that what is counted of it is what
  // came over the connection.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, noteHeader);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, beforeRequest);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((connectLimit + handshakeLimit) / std::chrono::milliseconds(1)));
  curl_easy_setopt(easy, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  // Never reuse what the sweeper is about to close (whole seconds, ">").
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(engine->idleLimit.count()) - 1);
  configureTrust(easy);
}

// A handle for the next post: a spare one, or a new one.
CURL* takeHandle() {
  if (engine->spareHandles.empty()) {
    CURL* easy = curl_easy_init();
    if (easy != nullptr)
      setCommonOptions(easy);
    return easy;
  }
  CURL* easy = engine->spareHandles.back();
  engine->spareHandles.pop_back();
  return easy;
}

// Takes the transfer's handle off the multi handle, so that it can carry
// another request; reset where it must be (see Transfer::handleNeedsReset).
void detachHandle(Transfer* transfer) {
  curl_multi_remove_handle(engine->multi, transfer->easy);
  if (transfer->handleNeedsReset) {
    curl_easy_reset(transfer->easy);
    setCommonOptions(transfer->easy);
    watchConnections(transfer->easy, &transfer->connection);
    transfer->handleNeedsReset = false;
  }
}

// Gives the transfer's handle back for other posts.
void dropHandle(Transfer* transfer) {
  releaseConnection(&transfer->connection);
  if (transfer->easy == nullptr)
    return;
  transfer->handleNeedsReset |= !transfer->requestStarted;
  detachHandle(transfer);
  // As many as run at once are kept; more were only needed by a burst to a
  // host that took no connections.
  if (engine->spareHandles.size() < maxActiveTransfers)
    engine->spareHandles.push_back(transfer->easy);
  else
    curl_easy_cleanup(transfer->easy);
  transfer->easy = nullptr;
  engine->running.erase(transfer);
}

void finish(Transfer* transfer) {
  dropHandle(transfer);
  ++engine->endedTasks;
  engine->endedBytes += transfer->pendingBytes;
  delete transfer;
}

void reportEnded() {
  if (engine->endedTasks == 0)
    return;
  wg.done(engine->endedTasks, engine->endedBytes);
  engine->endedTasks = 0;
  engine->endedBytes = 0;
}

// Where the transfer's current URL leads: the proxy chosen for it, or none
// when the post must not go ahead.
const std::optional<std::string>& aim(const Transfer* transfer) {
  if (engine->aimedUrl != transfer->url) {
    engine->aimedUrl = transfer->url;
    engine->aimedClientUrl = clientUrl(*transfer->url);
    engine->aimedProxy = chooseProxy(*transfer->url, processProxyEnvironment());
  }
  return engine->aimedProxy;
}

// Connections with the same key reach the same server the same way.
std::string hostKey(const Transfer* transfer) {
  return *aim(transfer) + " " + transfer->url->scheme + "://" + transfer->url->authority.host +
         ":" + transfer->url->authority.port;
}

// Points the handle at the transfer's current URL, with the proxy chosen for
// that URL, and starts the request. False when the post must not go ahead.
bool startRequest(Transfer* transfer) {
  if (!aim(transfer))
    return false;
  CURL* easy = transfer->easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer);
  transfer->errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
  curl_easy_setopt(easy, CURLOPT_URL, engine->aimedClientUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, engine->aimedProxy->c_str()); // "" connects directly
  transfer->connection.hostKey = hostKey(transfer);
  // Over TLS, wait for a connection that may turn out to speak HTTP/2 and
  // carry this post as one more stream. Plain HTTP is always HTTP/1.1, where
  // waiting would only serialise the posts behind the first reply; so would
  // it behind handshakes that a host never completes.
  transfer->pipeWaits = transfer->url->scheme == "https" &&
                        !engine->unansweringHosts.contains(transfer->connection.hostKey);
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, transfer->pipeWaits ? 1L : 0L);
  if (transfer->sendsBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, engine->postHeaders);
    // Given whole, a short body leaves in the same packet as the headers.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, engine->getHeaders);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, transfer->needsFreshConnection ? 1L : 0L);
  transfer->needsFreshConnection = false;
  transfer->decided.reset();
  transfer->connection.descriptorShortage = false;
  transfer->connection.holdNewConnections = false;
  transfer->connection.http2SetupsAllowed = http2SetupsAllowed();
  transfer->connection.connectionHeld = false;
  transfer->connection.complaints = transfer->errorText;
  transfer->attemptsThisHandOver = 0;
  transfer->connectionsMade = 0;
  transfer->requestStarted = false;
  transfer->socketsSeen = transfer->socketsAtHandOver = transfer->connection.socketsOpened;
  transfer->setupStart = Clock::now();
  transfer->tcpConnectedAt.reset();
  transfer->answeredAt.reset();
  return curl_multi_add_handle(engine->multi, easy) == CURLM_OK;
}

void begin(Transfer* transfer) {
  transfer->easy = takeHandle();
  if (transfer->easy == nullptr) {
    finish(transfer);
    return;
  }
  watchConnections(transfer->easy, &transfer->connection);
  engine->running.insert(transfer);
  if (!startRequest(transfer))
    finish(transfer);
}

// Puts a running post back at the head of the queue, at once or after a
// pause, without a handle meanwhile.
void requeue(Transfer* transfer, std::chrono::milliseconds pause) {
  dropHandle(transfer);
  if (pause.count() > 0)
    engine->paused.emplace_back(Clock::now() + pause, transfer);
  else
    engine->waiting.push_front(transfer);
}

// Whether the post waits for a connection being set up for another post,
// having opened none of its own.
bool sharesSetup(const Transfer* transfer) {
  return transfer->pipeWaits && !transfer->requestStarted &&
         transfer->connection.socketsOpened == transfer->socketsAtHandOver;
}

// Marks a host as taking no connections (see Engine::unansweringHosts). Its
// posts that wait to share a connection being set up for another post would
// wait on the next such connection again, or fail with the one they waited
// for (libcurl 8.14 counts its time limits for them): they start afresh,
// each on a connection of its own.
void noteSetupFailed(const std::string& hostKey) {
  engine->unansweringHosts.insert(hostKey);
  std::vector<Transfer*> sharing;
  for (Transfer* other : engine->running)
    if (other->connection.hostKey == hostKey && sharesSetup(other))
      sharing.push_back(other);
  for (Transfer* other : sharing)
    requeue(other, std::chrono::milliseconds(0));
}

// Carries out a decision to send the current request again. Through the
// queue it waits for a connection like any post, so that the posts an HTTP/2
// server turned away at once share the next connection rather than each
// opening one of its own.
void sendAgain(Transfer* transfer, const ResendDecision& decision) {
  transfer->counts = decision.counts;
  transfer->allowed = decision.step;
  // Over HTTP/1.1 another kept connection may be as dead as the one that
  // failed; an HTTP/2 connection opened since (beforeRequest checks) is
  // better than a new one per stream after a GOAWAY.
  if (decision.step == NextStep::SendAgainOnNewerConnection && !transfer->sentMultiplexed)
    transfer->needsFreshConnection = true;
  requeue(transfer, decision.pause);
}

// A post that found no descriptor for its connection goes back to the head
// of the queue, and fewer posts run from now on, so that it goes out once
// another post has ended and given its connection back.
void waitForDescriptor(Transfer* transfer, const ResendDecision& decision) {
  transfer->counts = decision.counts;
  requeue(transfer, decision.pause);
  engine->activeLimit = std::max<size_t>(1, engine->running.size());
  engine->setupLimit = std::max(engine->activeLimit, engine->running.size());
}

void carryOut(Transfer* transfer, const ResendDecision& decision) {
  if (decision.step == NextStep::End)
    finish(transfer);
  else
    sendAgain(transfer, decision);
}

// What follows a request that libcurl ended without its answer.
void endFailedAttempt(Transfer* transfer, CURLcode result) {
  bool othersRunning = engine->running.size() > 1;
  if (transfer->decided) {
    carryOut(transfer, *transfer->decided);
    return;
  }
  if (result == CURLE_ABORTED_BY_CALLBACK) {
    // Stopped before a connection it may not take (beforeRequest).
    carryOut(transfer, {transfer->allowed, std::chrono::milliseconds(0), transfer->counts});
    return;
  }
  if (transfer->connection.connectionHeld && !transfer->requestStarted) {
    // Nothing went out: the post waits in the queue for a connection. That
    // libcurl wanted a new one shows that those it has will take no stream.
    noteConnectionsPassedOver(transfer->connection.hostKey);
    requeue(transfer, std::chrono::milliseconds(0));
    return;
  }
  if (transfer->connection.connectionHeld) {
    // libcurl was sending the request again by itself, on a connection of
    // its own: the request goes through the queue instead.
    transfer->handleNeedsReset = true;
    Attempt retried = retriedAttempt(transfer, transfer->connection.complainedBeforeHeld);
    carryOut(transfer, decideResend(transfer->counts, retried, othersRunning));
    return;
  }
  if (transfer->connection.descriptorShortage) {
    if (transfer->requestStarted) {
      // libcurl was sending the request again by itself, so the attempt
      // before got no reply; whether the server refused it cannot be told
      // once libcurl has complained about the socket.
      ResendDecision retried = decideResend(
          transfer->counts, {AttemptEnd::NoReply, transfer->sentOnReused}, othersRunning);
      if (retried.step == NextStep::End) {
        finish(transfer);
        return;
      }
      transfer->counts = retried.counts;
      transfer->allowed = retried.step;
    }
    ResendDecision decision =
        decideResend(transfer->counts, {AttemptEnd::NotSent, false}, othersRunning);
    if (decision.step == NextStep::End)
      finish(transfer);
    else
      waitForDescriptor(transfer, decision);
    return;
  }
  if (!transfer->requestStarted) {
    // No connection: refused, unreachable, or too slow. A set-up that was
    // turned down at once costs the posts behind it no wait; one that failed
    // only after a long one does (a name server that does not answer, say).
    bool slow = Clock::now() - transfer->setupStart >= slowSetup;
    std::string key = transfer->connection.hostKey;
    finish(transfer);
    if (slow)
      noteSetupFailed(key);
    return;
  }
  AttemptEnd end = transfer->connection.replyStarted ? AttemptEnd::PartReply : AttemptEnd::NoReply;
  // libcurl before 8.1 ends a stream that the server refused as it closes the
  // session (above the last stream id of a GOAWAY, 0 included) with this
  // code and without a complaint, where later versions send it again
  // themselves. Later versions end a stream whose connection closed under it
  // so too, and that stream may have been acted on.
  if (result == CURLE_HTTP2 && engine->refusalEndsTransfer && transfer->sentMultiplexed &&
      transfer->errorText[0] == '\0' && end == AttemptEnd::NoReply) {
    end = noteRefusal(transfer);
  }
  carryOut(transfer, decideResend(transfer->counts, {end, transfer->sentOnReused}, othersRunning));
}

// Decides what follows a finished request: the same request once more, the
// next hop of a redirect, or the end of the post.
void complete(Transfer* transfer, CURLcode result) {
  if (result == CURLE_OK && transfer->sentMultiplexed)
    noteStreamOutcome(transfer, false);
  releaseConnection(&transfer->connection);
  if (result != CURLE_OK) {
    endFailedAttempt(transfer, result);
    return;
  }
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  bool seeOther = status == 301 || status == 302 || status == 303;
  bool keepMethod = status == 307 || status == 308;
  if ((!seeOther && !keepMethod) || transfer->requests >= maxRequestsPerPost) {
    finish(transfer);
    return;
  }
  curl_header* location = nullptr;
  if (curl_easy_header(transfer->easy, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK) {
    finish(transfer); // without a target there is nothing to follow
    return;
  }
  std::optional<Url> next = resolveReference(*transfer->url, location->value);
  if (!next) {
    finish(transfer);
    return;
  }
  detachHandle(transfer);
  transfer->url = std::make_shared<const Url>(std::move(*next));
  if (seeOther)
    transfer->sendsBody = false;
  ++transfer->requests;
  transfer->counts.sendings = 0;
  transfer->allowed = NextStep::SendAgain;
  if (!startRequest(transfer))
    finish(transfer);
}

bool connectionOverdue(Transfer* transfer, Clock::time_point now) {
  // libcurl sets up a new connection when it sends a request again by
  // itself; the limits then start afresh.
  if (transfer->connection.socketsOpened != transfer->socketsSeen) {
    transfer->socketsSeen = transfer->connection.socketsOpened;
    if (transfer->requestStarted) {
      transfer->requestStarted = false;
      transfer->setupStart = now;
      transfer->tcpConnectedAt.reset();
    }
  }
  if (transfer->requestStarted)
    return false;
  // libcurl reports no connect time before the TLS handshake is done, but
  // the local port is known as soon as TCP has connected.
  if (!transfer->tcpConnectedAt) {
    long localPort = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_LOCAL_PORT, &localPort);
    if (localPort == 0)
      return now - transfer->setupStart > connectLimit;
    transfer->tcpConnectedAt = now;
  }
  return now - *transfer->tcpConnectedAt > handshakeLimit;
}

// Whether a post whose request is out has moved no byte, in either direction,
// for the stall limit. Looked at every progressSampling, so a stall is seen
// within that much of the limit.
bool stalled(Transfer* transfer, Clock::time_point now) {
  if (!transfer->requestStarted || now - transfer->progressSampledAt < progressSampling)
    return false;
  transfer->progressSampledAt = now;
  curl_off_t sent = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
  uint64_t count = static_cast<uint64_t>(sent) + transfer->connection.replyBytes +
                   connectionBytesMoved(&transfer->connection);
  if (count != transfer->progressCount) {
    transfer->progressCount = count;
    transfer->progressAt = now;
    return false;
  }
  return now - transfer->progressAt >= engine->stallLimit;
}

// Ends the posts whose connection set-up or TLS handshake takes too long, and
// those that stalled.
void endOverdueTransfers() {
  auto now = Clock::now();
  std::vector<Transfer*> overdue;
  std::unordered_set<std::string> unanswering;
  for (Transfer* transfer : engine->running) {
    if (connectionOverdue(transfer, now)) {
      unanswering.insert(transfer->connection.hostKey);
      if (!sharesSetup(transfer)) // those start afresh (noteSetupFailed)
        overdue.push_back(transfer);
    } else if (stalled(transfer, now)) {
      overdue.push_back(transfer);
    }
  }
  for (Transfer* transfer : overdue)
    finish(transfer);
  for (const std::string& key : unanswering)
    noteSetupFailed(key);
}

// A post is over once its final reply's headers are in; the reply body is
// thrown away anyway. libcurl 7.88 can leave an HTTP/2 transfer unfinished
// after its reply has arrived, when the end of its stream was read off the
// socket along with another stream's data, until it next looks at the
// transfer (the loop calls it at least every progressSampling while posts
// run). Should a transfer still be running a while after its answer, it is
// completed here rather than left to the stall bound.
constexpr auto answeredGrace = std::chrono::seconds(1);

void completeAnsweredTransfers() {
  auto now = Clock::now();
  std::vector<Transfer*> answered;
  for (Transfer* transfer : engine->running)
    if (transfer->answeredAt && now - *transfer->answeredAt >= answeredGrace)
      answered.push_back(transfer);
  for (Transfer* transfer : answered)
    complete(transfer, CURLE_OK);
}

// Posts whose pause is over go back to the head of the queue.
void resumePaused(Clock::time_point now) {
  auto due = std::stable_partition(engine->paused.begin(), engine->paused.end(),
                                   [now](const auto& entry) { return entry.first > now; });
  for (auto entry = engine->paused.rbegin(); entry != std::make_reverse_iterator(due); ++entry)
    engine->waiting.push_front(entry->second);
  engine->paused.erase(due, engine->paused.end());
}

// Starts queued posts while fewer than the limit run. Connections to a host
// are opened gradually: a post starts only while the posts to that host that
// have no connection yet, and the connections the server has not shown it
// took, are fewer than maxConnectingPerHost beyond the idle connections, or
// than the connections their streams need where the host has spoken HTTP/2
// before (see http2SetupsAllowed); any number start where a connection
// carries HTTP/2 streams and has refused none.
void startWaiting() {
  resumePaused(Clock::now());
  std::string key;
  bool unanswering = false; // see Engine::unansweringHosts
  size_t capacity = 0;
  size_t setting = 0; // posts without a connection, and unproven connections
  while (!engine->waiting.empty()) {
    Transfer* transfer = engine->waiting.front();
    bool aimed = aim(transfer).has_value();
    if (aimed) {
      if (std::string next = hostKey(transfer); next != key) {
        key = std::move(next);
        unanswering = engine->unansweringHosts.contains(key);
        capacity = SIZE_MAX;
        setting = 0;
        if (!unanswering) {
          HostConnections host = hostConnections(key);
          size_t setups = host.spokeHttp2 ? http2SetupsAllowed() : maxConnectingPerHost;
          capacity = host.multiplexed ? SIZE_MAX : host.idle + setups;
          setting = host.unproven;
          for (const Transfer* other : engine->running)
            if (!other->requestStarted && other->connection.hostKey == key &&
                other->connection.socketsOpened == other->socketsAtHandOver)
              ++setting;
        }
      }
    }
    size_t limit = aimed && unanswering ? engine->setupLimit : engine->activeLimit;
    if (engine->running.size() >= limit)
      return;
    if (aimed) {
      if (setting >= capacity)
        return;
      ++setting;
    }
    engine->waiting.pop_front();
    begin(transfer);
  }
}

// Retires surplus idle connections, and has libcurl close them and those
// idle past the limit. Returns when to look again.
Clock::time_point tendIdleConnections(Clock::time_point now) {
  bool surplusLeft = retireSurplusIdleConnections(surplusSettle);
  Clock::time_point due = now + (surplusLeft ? surplusCheck : std::chrono::seconds(1));
  std::optional<Clock::time_point> sweep = nextSweep(engine->idleLimit);
  if (!sweep)
    return due;
  // libcurl looks through its connections at most once a second.
  *sweep = std::max(*sweep, engine->sweptAt + std::chrono::milliseconds(1050));
  if (*sweep <= now && !engine->sweeping) {
    if (engine->sweeper == nullptr)
      engine->sweeper = newIdleSweeper(engine->idleLimit);
    if (engine->sweeper != nullptr &&
        curl_multi_add_handle(engine->multi, engine->sweeper) == CURLM_OK) {
      engine->sweeping = true;
      engine->sweptAt = now;
    }
    return due;
  }
  return std::min(due, std::max(*sweep, now + surplusCheck));
}

// How long the loop may wait for sockets before something needs a look.
int waitMilliseconds(Clock::time_point now, Clock::time_point tendDue) {
  auto wait = std::chrono::milliseconds(1000);
  if (!engine->running.empty())
    wait = progressSampling;
  Clock::time_point next = tendDue;
  for (const auto& [due, transfer] : engine->paused)
    next = std::min(next, due);
  auto untilNext = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  return static_cast<int>(std::clamp(untilNext, std::chrono::milliseconds(0), wait).count());
}

void run() {
  // SIGPIPE from a socket write must neither kill the process nor be taken
  // from the relay's thread, for which it means "standard output is gone".
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  for (;;) {
    std::vector<Transfer*> arrived;
    bool stopping = false;
    {
      std::lock_guard lock(engine->mutex);
      arrived.swap(engine->handedOver);
      stopping = engine->stopping;
    }
    engine->waiting.insert(engine->waiting.end(), arrived.begin(), arrived.end());
    startWaiting();
    reportEnded();
    if (stopping && engine->running.empty() && engine->waiting.empty() && engine->paused.empty())
      return;

    if (engine->streamsPerConnection != engine->streamsPerConnectionSet) {
      curl_multi_setopt(engine->multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                        engine->streamsPerConnection);
      engine->streamsPerConnectionSet = engine->streamsPerConnection;
    }
    int running = 0;
    curl_multi_perform(engine->multi, &running);
    // Checked right after libcurl has worked on every handle: a handle
    // re-added below for a redirect still shows its last connection's data.
    endOverdueTransfers();
    completeAnsweredTransfers();
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(engine->multi, &queued)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      if (message->easy_handle == engine->sweeper) {
        curl_multi_remove_handle(engine->multi, engine->sweeper);
        engine->sweeping = false;
        continue;
      }
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      complete(transfer, message->data.result);
    }
    startWaiting();
    reportEnded();
    auto now = Clock::now();
    if (now >= engine->tendDue)
      engine->tendDue = tendIdleConnections(now);
    curl_multi_poll(engine->multi, nullptr, 0, waitMilliseconds(now, engine->tendDue), nullptr);
  }
}

// Raises the soft descriptor limit to the hard one, as servers do, and fits
// the posts that run at once, and the connections libcurl keeps, to what the
// limit allows. A running post holds a connection and, while it looks up a
// name or tries a second address, up to two descriptors more; some stay for
// the process's own (standard streams, libcurl's wake-up pair, a certificate
// file being read).
long fitToDescriptorLimit() {
  constexpr rlim_t reserved = 16;
  constexpr rlim_t perPost = 3;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return static_cast<long>(maxActiveTransfers + maxIdleConnections);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  rlim_t available = limit.rlim_cur > reserved + perPost ? limit.rlim_cur - reserved : perPost;
  engine->activeLimit = std::clamp<size_t>(available / perPost, 1, maxActiveTransfers);
  engine->setupLimit = std::clamp<size_t>(available / perPost, 1, maxSetupsToUnansweringHosts);
  return static_cast<long>(std::clamp<rlim_t>(available - engine->activeLimit, engine->activeLimit,
                                              maxActiveTransfers + maxIdleConnections));
}

void startEngine() {
  // libcurl would write the TLS session secrets to the file this names, which
  // would let anyone who can read it decrypt the posts and their token.
  unsetenv("SSLKEYLOGFILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  engine = new Engine;
  engine->stallLimit = secondsFromEnvironment("PIPEHOOK_STALL_SECONDS", defaultStallSeconds);
  engine->idleLimit = secondsFromEnvironment("PIPEHOOK_IDLE_SECONDS", defaultIdleSeconds);
  long maxConnections = fitToDescriptorLimit();
  engine->refusalEndsTransfer = curl_version_info(CURLVERSION_NOW)->version_num < 0x080100;
  setTlsContextHook(watchTlsRecords);
  engine->multi = curl_multi_init();
  curl_multi_setopt(engine->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Which idle connections stay open is decided here (tendIdleConnections);
  // libcurl's cache only has to hold them all, where descriptors allow.
  curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, maxConnections);
  // The body is always complete and its length known, so the request never
  // waits for an interim reply; the Accept header is not ours to send.
  for (const char* header : {"Content-Type: application/json", "Expect:", "Accept:"})
    engine->postHeaders = curl_slist_append(engine->postHeaders, header);
  for (const char* header : {"Expect:", "Accept:"})
    engine->getHeaders = curl_slist_append(engine->getHeaders, header);
  engine->thread = std::thread(run);
}

} // namespace

void startPost(std::shared_ptr<const Url> target, std::string body, size_t pendingBytes) {
  if (engine == nullptr)
    startEngine();
  auto* transfer = new Transfer;
  transfer->url = std::move(target);
  transfer->body = std::move(body);
  transfer->pendingBytes = pendingBytes;
  bool wasEmpty = false;
  {
    std::lock_guard lock(engine->mutex);
    wasEmpty = engine->handedOver.empty();
    engine->handedOver.push_back(transfer);
  }
  // A non-empty queue has a wake-up on its way already.
  if (wasEmpty)
    curl_multi_wakeup(engine->multi);
}

void stopDelivery() {
  if (engine == nullptr)
    return;
  {
    std::lock_guard lock(engine->mutex);
    engine->stopping = true;
  }
  curl_multi_wakeup(engine->multi);
  engine->thread.join();
  if (engine->sweeper != nullptr) {
    curl_multi_remove_handle(engine->multi, engine->sweeper);
    curl_easy_cleanup(engine->sweeper);
  }
  for (CURL* easy : engine->spareHandles)
    curl_easy_cleanup(easy);
  curl_multi_cleanup(engine->multi);
  curl_slist_free_all(engine->postHeaders);
  curl_slist_free_all(engine->getHeaders);
  delete engine;
  engine = nullptr;
  curl_global_cleanup();
}

} // namespace pipehook
