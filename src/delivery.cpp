// The posts' scheduler: every post of the process, from its hand-over to the
// end of its last request, on the delivery thread's one event loop.
//
// Posts wait in one queue, oldest first. Each round (after anything has
// changed: a post handed over, a connection ready or free, a request ended)
// the queue is offered to the connection pool from its head, one post at a
// time. Each either goes out on a connection, opens one, waits for one being
// set up that has room for it, or ends the round: once one post must wait
// for a change, those behind it would too.
//
// A post is over when its final reply's headers are in, or when it failed;
// wg hears of the posts that ended once per round. What follows a reply is
// decided here: a redirect's next request (up to ten per post, each hop with
// its own URL checks, proxy and credentials), or the end. What follows a
// request that got no reply is resend.h's decision on what the pool tells
// of it: the end, or the same request again, at once or after a pause, on
// any connection or only on one newer than those that might be as dead as
// the one it was lost with. A set-up that fails ends the oldest post that
// was waiting for that host when it began, so that every post meets at most
// one failure of its own; one that found no descriptor sends it back to
// wait instead.
#include "delivery.h"

#include "connection_pool.h"
#include "event_loop.h"
#include "name_lookup.h"
#include "proxy.h"
#include "resend.h"
#include "settings.h"
#include "transport_connection.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace pipehook {

struct Post {
  std::shared_ptr<const Url> url; // of the current request; shared by the posts of one webhook
  std::shared_ptr<const std::string> body;
  size_t pendingBytes = 0;
  int requests = 1; // of its redirect chain so far
  bool sendsBody = true; // false once a 301, 302 or 303 made it a GET
  ResendCounts counts;
  ConnectionNeeds needs;
  PoolHost* host = nullptr; // where the current request goes, once aimed
  bool queued = false;
  EventLoop::Clock::time_point queuedAt; // when it last entered the queue
  std::list<Post*>::iterator place; // in the queue, while queued
};

namespace {

constexpr int maxRequestsPerPost = 10;
// Posts running at once, where descriptors allow: always this many, and as
// many more as runningCap allows, up to the ceiling. More posts wait in the
// queue, where one costs only its text. The ceiling keeps what a burst to a
// far server holds (a connection each over HTTP/1.1, with its buffers and
// TLS session) to some tens of MiB.
constexpr size_t baseRunning = 64;
constexpr size_t ceilingRunning = 512;
// The same to hosts that take no connections: every post there is given a
// set-up of its own at once.
constexpr size_t maxRunningToUnansweringHosts = 4096;
constexpr long defaultStallSeconds = 120;
constexpr long defaultIdleSeconds = 90;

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

// Raises the soft descriptor limit to the hard one, as servers do, and fits
// the requests that run at once, and the connections kept, to what the limit
// allows. A running request holds a connection and, while it looks up a
// name or tries a second address, up to two descriptors more; some stay for
// the process's own (standard streams, the loop's, a certificate file being
// read, the lookup threads').
void fitToDescriptorLimit(PoolSettings& settings) {
  constexpr rlim_t reserved = 16;
  constexpr rlim_t perRequest = 3;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  const rlim_t available =
      limit.rlim_cur > reserved + perRequest ? limit.rlim_cur - reserved : perRequest;
  const rlim_t requests = available / perRequest;
  settings.baseRunning = std::clamp<rlim_t>(requests, 1, baseRunning);
  settings.ceilingRunning = std::clamp<rlim_t>(requests, 1, ceilingRunning);
  settings.maxRunningToUnansweringHosts =
      std::clamp<rlim_t>(requests, 1, maxRunningToUnansweringHosts);
  settings.maxConnections = std::clamp<rlim_t>(
      available - settings.ceilingRunning, settings.ceilingRunning, ceilingRunning + maxIdleInAll);
}

class Delivery final : public PoolListener {
public:
  explicit Delivery(PoolSettings settings) : pool_(loop_, lookup_, *this, std::move(settings)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Delivery() {
    loop_.stop();
    thread_.join();
  }

  // From the relay's thread.
  void handOver(Post* post) {
    bool wasEmpty = false;
    {
      std::lock_guard lock(mutex_);
      wasEmpty = handedOver_.empty();
      handedOver_.push_back(post);
    }
    // A list that was not empty has its taker on the way already.
    if (wasEmpty)
      loop_.post([this] { takeHandedOver(); });
  }

private:
  void run() {
    // SIGPIPE from a socket must neither kill the process nor be taken from
    // the relay's thread, for which it means that standard output is gone.
    // Every write here passes MSG_NOSIGNAL; this covers what does not (the
    // name lookups' threads, which inherit the mask).
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    loop_.run();
  }

  void takeHandedOver() {
    std::vector<Post*> arrived;
    {
      std::lock_guard lock(mutex_);
      arrived.swap(handedOver_);
    }
    for (Post* post : arrived)
      enqueue(post, queue_.end());
    schedulePump();
  }

  // ---- The queue ----------------------------------------------------------------

  void enqueue(Post* post, std::list<Post*>::iterator before) {
    post->place = queue_.insert(before, post);
    post->queued = true;
    post->queuedAt = EventLoop::Clock::now();
  }

  std::list<Post*>::iterator unqueue(Post* post) {
    post->queued = false;
    return queue_.erase(post->place);
  }

  void schedulePump() {
    if (pumpTimer_ == 0)
      pumpTimer_ = loop_.addTimer(EventLoop::Clock::now(), [this] {
        pumpTimer_ = 0;
        pump();
      });
  }

  void pump() {
    pool_.beginRound(queue_.size());
    for (auto at = queue_.begin(); at != queue_.end();) {
      Post* post = *at;
      if (post->host == nullptr && !aim(post)) {
        at = unqueue(post);
        finish(post);
        continue;
      }
      Placement placement = pool_.place(*post->host, post->needs);
      switch (placement.kind) {
        case Placement::Kind::Use:
          // Should the connection not take it after all, the next placement
          // looks elsewhere.
          if (pool_.send(*post->host, placement.serial, requestOf(*post), *post))
            at = unqueue(post);
          break;
        case Placement::Kind::Open:
          pool_.open(*post->host);
          ++at;
          break;
        case Placement::Kind::Share: ++at; break;
        case Placement::Kind::Wait: return;
      }
    }
  }

  // Where the post's current URL leads: the host through the proxy chosen
  // for it. False when the post must not go ahead (a proxy the CGI rule
  // refuses). All posts of a run share one URL, so the last answer is kept.
  bool aim(Post* post) {
    if (post->url != aimedUrl_) {
      aimedUrl_ = post->url;
      std::optional<std::string> proxy = chooseProxy(*post->url, processProxyEnvironment());
      aimedHost_ = proxy ? &pool_.host(*proxy, *post->url) : nullptr;
    }
    post->host = aimedHost_;
    return post->host != nullptr;
  }

  static TransportRequest requestOf(const Post& post) {
    if (post.sendsBody)
      return {"POST", *post.url, post.body};
    return {"GET", *post.url, nullptr};
  }

  // Back into the queue, at its head, now or after a pause.
  void resume(Post* post, std::chrono::milliseconds pause) {
    auto back = [this, post] {
      enqueue(post, queue_.begin());
      schedulePump();
    };
    if (pause.count() == 0)
      back();
    else
      loop_.addTimer(EventLoop::Clock::now() + pause, back);
  }

  void finish(Post* post) {
    ++endedTasks_;
    endedBytes_ += post->pendingBytes;
    delete post;
    if (reportTimer_ == 0)
      reportTimer_ = loop_.addTimer(EventLoop::Clock::now(), [this] {
        reportTimer_ = 0;
        wg.done(endedTasks_, endedBytes_);
        endedTasks_ = 0;
        endedBytes_ = 0;
      });
  }

  // ---- What the pool reports -------------------------------------------------------

  void onAnswered(Post& post, int status, const std::optional<std::string>& location) override {
    const bool seeOther = status == 301 || status == 302 || status == 303;
    const bool sameMethod = status == 307 || status == 308;
    std::optional<Url> next;
    // A redirect without a Location is final for 307 and 308 and a failure
    // for the others; the post ends either way.
    if ((seeOther || sameMethod) && post.requests < maxRequestsPerPost && location)
      next = resolveReference(*post.url, *location);
    if (!next) {
      finish(&post);
      return;
    }
    post.url = std::make_shared<const Url>(std::move(*next));
    post.host = nullptr;
    if (seeOther)
      post.sendsBody = false;
    ++post.requests;
    post.counts.sendings = 0;
    post.needs = {};
    resume(&post, std::chrono::milliseconds(0));
  }

  void onRequestEnded(Post& post, const RequestEnd& end) override {
    ResendDecision decision = decideResend(post.counts, end.attempt, pool_.running() > 0);
    post.counts = decision.counts;
    if (decision.step == NextStep::End) {
      finish(&post);
      return;
    }
    post.needs.freshOnly = decision.step == NextStep::SendAgainOnFreshConnection;
    resume(&post, decision.pause);
  }

  // The oldest post that was waiting for `host` when a set-up began: the one
  // it was for, as one that came later never waited for it.
  Post* setupOwner(PoolHost& host, EventLoop::Clock::time_point started) {
    auto waiting = std::find_if(queue_.begin(), queue_.end(), [&](const Post* post) {
      return post->host == &host && post->queuedAt <= started;
    });
    return waiting == queue_.end() ? nullptr : *waiting;
  }

  // Sends `post`, queued, again as `decision` says.
  void carryOutQueued(Post* post, const ResendDecision& decision) {
    post->counts = decision.counts;
    if (decision.step == NextStep::End) {
      unqueue(post);
      finish(post);
    } else if (decision.pause.count() > 0) {
      unqueue(post);
      resume(post, decision.pause);
    }
  }

  void onSetupFailed(PoolHost& host, const SetupFailure& failure,
                     EventLoop::Clock::time_point started) override {
    Post* post = setupOwner(host, started);
    if (post == nullptr)
      return;
    if (failure.kind != SetupFailureKind::NoDescriptor) {
      unqueue(post);
      finish(post);
      return;
    }
    // Nothing left the process: the post goes out once another has given a
    // descriptor back, and fewer run from now on.
    pool_.runFewer();
    carryOutQueued(post,
                   decideResend(post->counts, {AttemptEnd::NotSent, false}, pool_.running() > 0));
  }

  void onSetupDeclined(PoolHost& host, EventLoop::Clock::time_point started) override {
    if (Post* post = setupOwner(host, started))
      carryOutQueued(post,
                     decideResend(post->counts, {AttemptEnd::Refused, false}, pool_.running() > 0));
  }

  void onRoom() override { schedulePump(); }

  EventLoop loop_;
  NameLookup lookup_{loop_};
  ConnectionPool pool_;
  std::thread thread_;

  std::mutex mutex_;
  std::vector<Post*> handedOver_; // guarded by mutex_

  std::list<Post*> queue_;
  EventLoop::TimerId pumpTimer_ = 0;
  std::shared_ptr<const Url> aimedUrl_;
  PoolHost* aimedHost_ = nullptr;
  // Posts ended since wg was last told, which it is once per round.
  size_t endedTasks_ = 0;
  size_t endedBytes_ = 0;
  EventLoop::TimerId reportTimer_ = 0;
};

Delivery* delivery = nullptr;

PoolSettings settingsFromEnvironment() {
  PoolSettings settings;
  settings.stallLimit = secondsFromEnvironment("PIPEHOOK_STALL_SECONDS", defaultStallSeconds);
  settings.idle.idleLimit = secondsFromEnvironment("PIPEHOOK_IDLE_SECONDS", defaultIdleSeconds);
  fitToDescriptorLimit(settings);
  return settings;
}

} // namespace

void startPost(std::shared_ptr<const Url> target, std::string body, size_t pendingBytes) {
  if (delivery == nullptr)
    delivery = new Delivery(settingsFromEnvironment());
  auto* post = new Post;
  post->url = std::move(target);
  post->body = std::make_shared<const std::string>(std::move(body));
  post->pendingBytes = pendingBytes;
  delivery->handOver(post);
}

void stopDelivery() {
  delete delivery;
  delivery = nullptr;
}

} // namespace pipehook
