#include "delivery.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "connections.h"
#include "proxy.h"
#include "settings.h"
#include "trust_roots.h"

namespace pipehook {

namespace {

// Posts that run at once. More wait in our own queue, where a post costs only
// its text rather than a libcurl handle, and where waiting does not count
// against any time limit. This also bounds the connections (one per running
// post over HTTP/1.1) so that a burst of lines cannot exhaust descriptors.
constexpr size_t maxActiveTransfers = 64;
constexpr int maxRequestsPerPost = 10;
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
  int requests = 0; // the requests of this post's redirect chain so far
  bool sendsBody = true; // false once a redirect has turned the POST into a GET
  ConnectionUser connection;

  // The current request: how often it went out (at most twice: see
  // beforeRequest), and on what connection it went out last.
  int sends = 0;
  long connectionsMade = 0; // by this handle since the request was added
  uint64_t sentOnSerial = 0;
  bool sentOnReused = false;
  bool sentMultiplexed = false;
  // An attempt to send it again was refused because it would have gone out
  // on an older connection; it goes out on a fresh connection instead.
  bool needsFreshConnection = false;
  // Set once the request is about to go out; before, its connection is
  // being set up, under the connect and handshake limits.
  bool requestStarted = false;
  unsigned socketsSeen = 0; // the connection's socketsOpened when last looked at
  std::chrono::steady_clock::time_point setupStart;
  std::optional<std::chrono::steady_clock::time_point> tcpConnectedAt;
  // The stall bound: when a byte last moved, and the count it was seen in.
  std::chrono::steady_clock::time_point progressAt;
  std::chrono::steady_clock::time_point progressSampledAt;
  uint64_t progressCount = 0;
  std::optional<std::chrono::steady_clock::time_point> answeredAt;
};

struct Engine {
  std::mutex mutex;
  std::vector<Transfer*> handedOver; // guarded by mutex
  bool stopping = false; // guarded by mutex

  CURLM* multi = nullptr;
  std::thread thread;
  std::deque<Transfer*> waiting; // delivery thread only
  std::unordered_set<Transfer*> running; // delivery thread only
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

// Called by libcurl each time the current request is about to go out, on a
// connection that is ready for it. A request goes out a second time (libcurl
// sends it again by itself when it got no reply on a reused connection or on
// an HTTP/2 stream that the server refused or never processed; complete()
// does so for the other failures of a reused connection) only when
//   - it went out once so far and not a byte of a reply to it has arrived,
//     so the server cannot have acted on it, unless it read the request and
//     closed without a word; and
//   - the connection is newer than the one that failed: opened for this very
//     attempt, or an HTTP/2 connection opened after the failed one. Another
//     kept-alive connection may be as dead as the first; then the attempt is
//     refused here, before anything is sent, and the request goes out on a
//     fresh connection of its own instead.
// Nor does any request go out on a connection retired as surplus.
int beforeRequest(void* userData, char*, char* localIp, int, int localPort) {
  auto* transfer = static_cast<Transfer*>(userData);
  long made = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_NUM_CONNECTS, &made);
  bool opened = made > transfer->connectionsMade;
  transfer->connectionsMade = made;
  ClaimedConnection connection =
      claimConnection(&transfer->connection, transfer->easy, localIp, localPort);
  bool allowed =
      transfer->sends == 0 || (transfer->sends == 1 && !transfer->connection.replyStarted);
  bool newer = transfer->sends == 0 || opened ||
               (connection.multiplexed && connection.serial > transfer->sentOnSerial);
  if (!allowed || !newer || connection.retired) {
    transfer->needsFreshConnection = allowed;
    releaseConnection(&transfer->connection);
    return CURL_PREREQFUNC_ABORT;
  }
  ++transfer->sends;
  transfer->sentOnSerial = connection.serial;
  transfer->sentOnReused = !opened;
  transfer->sentMultiplexed = connection.multiplexed;
  transfer->connection.replyStarted = false;
  transfer->requestStarted = true;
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

void finish(Transfer* transfer) {
  releaseConnection(&transfer->connection);
  if (transfer->easy != nullptr) {
    curl_multi_remove_handle(engine->multi, transfer->easy);
    engine->spareHandles.push_back(transfer->easy);
    engine->running.erase(transfer);
  }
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

// Points the handle at the transfer's current URL, with the proxy chosen for
// that URL, and starts the request. False when the post must not go ahead.
bool startRequest(Transfer* transfer) {
  if (engine->aimedUrl != transfer->url) {
    engine->aimedUrl = transfer->url;
    engine->aimedClientUrl = clientUrl(*transfer->url);
    engine->aimedProxy = chooseProxy(*transfer->url, processProxyEnvironment());
  }
  if (!engine->aimedProxy)
    return false;
  CURL* easy = transfer->easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_URL, engine->aimedClientUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, engine->aimedProxy->c_str()); // "" connects directly
  // Over TLS, wait for a connection that may turn out to speak HTTP/2 and
  // carry this post as one more stream. Plain HTTP is always HTTP/1.1, where
  // waiting would only serialise the posts behind the first reply.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, transfer->url->scheme == "https" ? 1L : 0L);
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
  transfer->connection.hostKey = *engine->aimedProxy + " " + transfer->url->scheme + "://" +
                                 transfer->url->authority.host + ":" +
                                 transfer->url->authority.port;
  transfer->connectionsMade = 0;
  transfer->requestStarted = false;
  transfer->socketsSeen = transfer->connection.socketsOpened;
  transfer->setupStart = Clock::now();
  transfer->tcpConnectedAt.reset();
  transfer->answeredAt.reset();
  return curl_multi_add_handle(engine->multi, easy) == CURLM_OK;
}

// A handle with every option that all requests share.
CURL* newHandle() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr)
    return nullptr;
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
  return easy;
}

void begin(Transfer* transfer) {
  CURL* easy = nullptr;
  if (!engine->spareHandles.empty()) {
    easy = engine->spareHandles.back();
    engine->spareHandles.pop_back();
  } else {
    easy = newHandle();
  }
  if (easy == nullptr) {
    finish(transfer);
    return;
  }
  transfer->easy = easy;
  transfer->requests = 1;
  watchConnections(easy, &transfer->connection);
  engine->running.insert(transfer);
  if (!startRequest(transfer))
    finish(transfer);
}

// Whether a request that ended with `result` goes out once more: when it went
// out once, on a reused connection that failed before any byte of a reply,
// or when an attempt to send it again was refused for the connection it
// would have taken. A request on a fresh connection could have been read by
// the server, which may have acted on it before the connection broke; so
// could a request on a reused connection, but that connection was far more
// likely closed by the server while idle, before the request reached it.
bool sendsAgain(const Transfer* transfer, CURLcode result) {
  if (transfer->needsFreshConnection)
    return true;
  return transfer->sends == 1 && result != CURLE_OK && result != CURLE_ABORTED_BY_CALLBACK &&
         transfer->sentOnReused && !transfer->connection.replyStarted;
}

// Decides what follows a finished request: the same request once more, the
// next hop of a redirect, or the end of the post.
void complete(Transfer* transfer, CURLcode result) {
  releaseConnection(&transfer->connection);
  if (sendsAgain(transfer, result)) {
    curl_multi_remove_handle(engine->multi, transfer->easy);
    // Over HTTP/1.1 another kept connection may be as dead as the one that
    // failed; an HTTP/2 connection opened since (beforeRequest checks) is
    // better than a new one per stream after a GOAWAY.
    transfer->needsFreshConnection |= !transfer->sentMultiplexed;
    if (!startRequest(transfer))
      finish(transfer);
    return;
  }
  long status = 0;
  if (result == CURLE_OK)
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
  curl_multi_remove_handle(engine->multi, transfer->easy);
  transfer->url = std::make_shared<const Url>(std::move(*next));
  if (seeOther)
    transfer->sendsBody = false;
  ++transfer->requests;
  transfer->sends = 0;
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
  for (Transfer* transfer : engine->running)
    if (connectionOverdue(transfer, now) || stalled(transfer, now))
      overdue.push_back(transfer);
  for (Transfer* transfer : overdue)
    finish(transfer);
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

void startWaiting() {
  while (engine->running.size() < maxActiveTransfers && !engine->waiting.empty()) {
    Transfer* transfer = engine->waiting.front();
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
  auto untilTend = std::chrono::ceil<std::chrono::milliseconds>(tendDue - now);
  return static_cast<int>(std::clamp(untilTend, std::chrono::milliseconds(0), wait).count());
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
    if (stopping && engine->running.empty() && engine->waiting.empty())
      return;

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

void startEngine() {
  // libcurl would write the TLS session secrets to the file this names, which
  // would let anyone who can read it decrypt the posts and their token.
  unsetenv("SSLKEYLOGFILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  engine = new Engine;
  engine->stallLimit = secondsFromEnvironment("PIPEHOOK_STALL_SECONDS", defaultStallSeconds);
  engine->idleLimit = secondsFromEnvironment("PIPEHOOK_IDLE_SECONDS", defaultIdleSeconds);
  setTlsContextHook(watchTlsRecords);
  engine->multi = curl_multi_init();
  curl_multi_setopt(engine->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Which idle connections stay open is decided here (tendIdleConnections);
  // libcurl's cache only has to hold them all.
  curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(maxActiveTransfers + maxIdleConnections));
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
