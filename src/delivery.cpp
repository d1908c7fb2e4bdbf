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
constexpr long maxIdleConnections = 100;
constexpr long maxIdleConnectionsPerHost = 2;
constexpr long defaultStallSeconds = 120;
// Name lookup and TCP connect together, and then the TLS handshake on its
// own. libcurl has one limit for both, so the split is enforced here.
constexpr auto connectLimit = std::chrono::seconds(30);
constexpr auto handshakeLimit = std::chrono::seconds(10);

struct Transfer {
  std::shared_ptr<const Url> url; // shared by the posts of one webhook
  std::string body;
  size_t pendingBytes = 0;
  CURL* easy = nullptr;
  int requests = 0;
  bool sendsBody = true; // false once a redirect has turned the POST into a GET
  bool attempted = false; // the current request has been attempted once
  // Set while the current request's connection is not yet ready for it.
  bool connecting = false;
  std::chrono::steady_clock::time_point requestStart;
  std::optional<std::chrono::steady_clock::time_point> tcpConnectedAt;
  std::optional<std::chrono::steady_clock::time_point> answeredAt;
  std::chrono::steady_clock::time_point nudgedAt; // see completeAnsweredTransfers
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
  long stallSeconds = defaultStallSeconds;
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

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl sends a request again, on a fresh connection, when a reused
// connection turns out to have died before any reply. The server may have
// received the message already, so a second attempt at the same request is
// refused: the post ends as failed instead of arriving twice. Each attempt
// passes through here once its connection is ready.
int beforeRequest(void* userdata, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(userdata);
  if (transfer->attempted)
    return CURL_PREREQFUNC_ABORT;
  transfer->attempted = true;
  return CURL_PREREQFUNC_OK;
}

// Notes when the final reply's headers are complete: from then on the post
// has its answer, and nothing of the reply body is needed.
size_t noteHeader(char* line, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  std::string_view text(line, size * count);
  if (text == "\r\n" || text == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      transfer->answeredAt = std::chrono::steady_clock::now();
      transfer->nudgedAt = *transfer->answeredAt;
    }
  }
  return size * count;
}

// A post that made no progress for this long ends as failed, so a webhook
// that never answers cannot keep a pipeline alive for ever. Tests shorten it.
long stallSecondsFromEnvironment() {
  const char* value = std::getenv("PIPEHOOK_STALL_SECONDS");
  if (value == nullptr || *value == '\0')
    return defaultStallSeconds;
  char* end = nullptr;
  long seconds = std::strtol(value, &end, 10);
  return (*end == '\0' && seconds > 0) ? seconds : defaultStallSeconds;
}

void finish(Transfer* transfer) {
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
// that URL. False when the post must not go ahead.
bool aimAtUrl(Transfer* transfer) {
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
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer);
  transfer->attempted = false;
  ++transfer->requests;
  transfer->connecting = true;
  transfer->requestStart = std::chrono::steady_clock::now();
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
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, engine->stallSeconds);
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
  engine->running.insert(transfer);
  if (!aimAtUrl(transfer))
    finish(transfer);
}

// Decides what follows a finished request: the next hop of a redirect, or
// the end of the post.
void complete(Transfer* transfer, CURLcode result) {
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
  if (!aimAtUrl(transfer))
    finish(transfer);
}

bool connectionOverdue(Transfer* transfer, std::chrono::steady_clock::time_point now) {
  // Pre-transfer is reached once the connection is ready for the request,
  // on a reused connection too.
  curl_off_t ready = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready > 0) {
    transfer->connecting = false;
    return false;
  }
  // libcurl reports no connect time before the TLS handshake is done, but
  // the local port is known as soon as TCP has connected.
  if (!transfer->tcpConnectedAt) {
    long localPort = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_LOCAL_PORT, &localPort);
    if (localPort == 0)
      return now - transfer->requestStart > connectLimit;
    transfer->tcpConnectedAt = now;
  }
  return now - *transfer->tcpConnectedAt > handshakeLimit;
}

// Ends the posts whose connection set-up or TLS handshake takes too long.
void endOverdueConnections() {
  auto now = std::chrono::steady_clock::now();
  std::vector<Transfer*> overdue;
  for (Transfer* transfer : engine->running)
    if (transfer->connecting && connectionOverdue(transfer, now))
      overdue.push_back(transfer);
  for (Transfer* transfer : overdue)
    finish(transfer);
}

// libcurl 7.88 can leave an HTTP/2 transfer unfinished after its reply has
// arrived, when the end of its stream was read off the socket along with
// another stream's data; it then waits for socket activity that may never
// come. Pausing and resuming the transfer makes libcurl look at what it has
// already read, so an answered transfer still running is nudged that way
// every few milliseconds. A post is over once its final reply's headers are
// in, so if it still has not ended after a grace period (which lets any
// reply body, thrown away anyway, arrive) it is completed here.
constexpr auto answeredGrace = std::chrono::seconds(1);
constexpr auto nudgeInterval = std::chrono::milliseconds(5);

// Returns whether an answered transfer is still running, so that the next
// wait is kept short enough to nudge it again.
bool completeAnsweredTransfers() {
  auto now = std::chrono::steady_clock::now();
  std::vector<Transfer*> answered;
  bool stillRunning = false;
  for (Transfer* transfer : engine->running) {
    if (!transfer->answeredAt)
      continue;
    if (now - *transfer->answeredAt >= answeredGrace) {
      answered.push_back(transfer);
      continue;
    }
    stillRunning = true;
    if (now - transfer->nudgedAt >= nudgeInterval) {
      transfer->nudgedAt = now;
      curl_easy_pause(transfer->easy, CURLPAUSE_RECV);
      curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    }
  }
  for (Transfer* transfer : answered)
    complete(transfer, CURLE_OK);
  return stillRunning;
}

void startWaiting() {
  while (engine->running.size() < maxActiveTransfers && !engine->waiting.empty()) {
    Transfer* transfer = engine->waiting.front();
    engine->waiting.pop_front();
    begin(transfer);
  }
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

    // libcurl's cache counts connections in use as well as idle ones, and
    // closes the oldest idle one when a finished transfer would overfill it:
    // sizing it to what runs plus two keeps at most two idle connections.
    // Posts normally go to one host, so that is two per host too.
    long cacheSize = static_cast<long>(engine->running.size()) + maxIdleConnectionsPerHost;
    curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, std::min(cacheSize, maxIdleConnections));
    int running = 0;
    curl_multi_perform(engine->multi, &running);
    // Checked right after libcurl has worked on every handle: a handle
    // re-added below for a redirect still shows its last connection's data.
    endOverdueConnections();
    bool answeredRunning = completeAnsweredTransfers();
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(engine->multi, &queued)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      complete(transfer, message->data.result);
    }
    startWaiting();
    reportEnded();
    int waitMilliseconds = answeredRunning ? static_cast<int>(nudgeInterval.count()) : 1000;
    curl_multi_poll(engine->multi, nullptr, 0, waitMilliseconds, nullptr);
  }
}

void startEngine() {
  // libcurl would write the TLS session secrets to the file this names, which
  // would let anyone who can read it decrypt the posts and their token.
  unsetenv("SSLKEYLOGFILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  engine = new Engine;
  engine->stallSeconds = stallSecondsFromEnvironment();
  engine->multi = curl_multi_init();
  curl_multi_setopt(engine->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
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
