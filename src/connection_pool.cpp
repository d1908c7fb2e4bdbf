#include "connection_pool.h"

#include "http1_codec.h"

#include <algorithm>
#include <utility>

namespace pipehook {

Attempt classifyRequestEnd(const RequestFailure& failure, bool stalled, size_t streamShare) {
  const bool kept = failure.onKeptConnection;
  if (stalled)
    return {AttemptEnd::Stalled, kept};
  if (!failure.http2)
    return {failure.nothingSent         ? AttemptEnd::Unsent
            : failure.replyByteReceived ? AttemptEnd::PartReply
                                        : AttemptEnd::NoReply,
            kept};
  const Http2Failure& stream = *failure.http2;
  const bool refused = stream.outcome == Http2Outcome::Refused;
  if (!refused && failure.nothingSent)
    return {AttemptEnd::Unsent, kept};
  Http2StreamFacts facts;
  facts.streamId = static_cast<uint32_t>(stream.streamId);
  if (!stream.connectionEnded)
    facts.resetCode = stream.errorCode;
  if (stream.goawayLastStreamId)
    facts.goawayLastStreamId = static_cast<uint32_t>(*stream.goawayLastStreamId);
  facts.replyStarted = failure.replyByteReceived;
  facts.neverSent = refused;
  facts.beyondShownShare = streamShare != SIZE_MAX && stream.streamsBefore + 1 > streamShare;
  return {classifyHttp2End(facts), kept};
}

class PoolHost {
public:
  std::string key;
  std::string proxy;
  Url origin; // the scheme, host and port that its connections reach
  HostProtocol protocol;
  OpeningWindow opening;
  // How long its connections took from the start of their set-up to being
  // shown taken, smoothed: what "well after the others" is measured by.
  std::optional<ConnectionPool::Clock::duration> proofTime;
  std::vector<std::unique_ptr<ConnectionPool::Slot>> slots;
  size_t setups = 0; // slots being set up

  // What the placements of the current round see (ConnectionPool::refresh).
  uint64_t round = 0;
  std::vector<PooledConnection> view;
  size_t settingUp = 0; // set-ups and unproven connections
  size_t claimed = 0; // requests waiting for the set-ups
};

// A request of a post on its way on a connection.
struct ConnectionPool::SentRequest {
  uint64_t id;
  Post* post;
  Clock::time_point sentAt;
};

// One connection of a host, and the requests of posts it carries.
class ConnectionPool::Slot final : public TransportListener {
public:
  Slot(ConnectionPool& pool, PoolHost& host) : pool(pool), host(host) {}

  void onReady(TransportConnection&) override { pool.ready(*this); }
  void onSetupFailed(TransportConnection&, const SetupFailure& failure) override {
    pool.setupFailed(*this, failure);
  }
  void onResponse(TransportConnection&, uint64_t id, int status,
                  const std::optional<std::string>& location) override {
    pool.answered(*this, id, status, location);
  }
  void onRequestFailed(TransportConnection&, uint64_t id, const RequestFailure& failure) override {
    pool.requestFailed(*this, id, failure);
  }
  void onAvailable(TransportConnection&) override { pool.available(*this); }
  void onClosed(TransportConnection&) override { pool.closed(*this); }

  ConnectionPool& pool;
  PoolHost& host;
  std::unique_ptr<TransportConnection> connection;
  // Requests in flight: a few, and one over HTTP/1.1.
  std::vector<SentRequest> requests;
  bool proven = false; // counted in the opening window as taken
  bool overdue = false; // counted as a sign of overload
  bool settingUp = true;
  Clock::time_point setupStart = Clock::now();
  // The round of placements in which it became ready.
  std::optional<uint64_t> readyRound;
  bool closedByPool = false; // as idle or as surplus
  // No byte moved for the stall limit: it is being dropped, and what it
  // carried fails as stalled.
  bool stalled = false;
  uint64_t progressBytes = 0;
  Clock::time_point progressAt;
};

ConnectionPool::ConnectionPool(EventLoop& loop, NameLookup& lookup, PoolListener& listener,
                               PoolSettings settings)
    : loop_(loop), lookup_(lookup), listener_(listener), settings_(std::move(settings)),
      runningCap_(settings_.baseRunning), fastestSince_(Clock::now()) {}

ConnectionPool::~ConnectionPool() {
  for (EventLoop::TimerId timer : {tendTimer_.id, stallTimer_, buryTimer_, openingTimer_.id})
    loop_.cancelTimer(timer);
  hosts_.clear();
  closed_.clear();
}

PoolHost& ConnectionPool::host(const std::string& proxy, const Url& url) {
  std::string key = proxy + " " + url.scheme + "://" + url.authority.host + ":" +
                    std::to_string(effectivePort(url));
  std::unique_ptr<PoolHost>& entry = hosts_[key];
  if (entry == nullptr) {
    entry = std::make_unique<PoolHost>();
    entry->key = std::move(key);
    entry->proxy = proxy;
    entry->origin.scheme = url.scheme;
    entry->origin.authority.host = url.authority.host;
    entry->origin.authority.port = url.authority.port;
    entry->origin.authority.hasPort = url.authority.hasPort;
    entry->origin.path.assign(1, '/');
    entry->protocol.tls = url.scheme == "https";
  }
  return *entry;
}

const std::string& ConnectionPool::keyOf(const PoolHost& host) { return host.key; }

// ---- Placement -----------------------------------------------------------------

void ConnectionPool::beginRound(size_t queued) {
  ++round_;
  RunningFacts facts;
  facts.base = settings_.baseRunning;
  facts.ceiling = settings_.ceilingRunning;
  facts.waiting = queued > claimedLastRound_ ? queued - claimedLastRound_ : 0;
  facts.running = inFlight_ + claimedLastRound_;
  facts.current = runningCap_;
  facts.replyTime = replyTime_;
  facts.fastestReply = std::min(fastestNow_, fastestBefore_);
  runningCap_ = runningCap(facts);
  claimedLastRound_ = claimed_;
  claimed_ = 0;
  buryClosed();
}

void ConnectionPool::refresh(PoolHost& host) {
  if (host.round == round_)
    return;
  host.round = round_;
  host.view.clear();
  host.settingUp = host.setups;
  host.claimed = 0;
  for (const std::unique_ptr<Slot>& slot : host.slots) {
    const TransportConnection& connection = *slot->connection;
    if (!connection.ready() || connection.closing())
      continue;
    if (!slot->proven && connection.proven())
      noteProof(*slot);
    if (!connection.proven())
      ++host.settingUp;
    PooledConnection seen;
    seen.serial = connection.serial();
    seen.ready = true;
    seen.multiplexed = connection.multiplexed();
    seen.inFlight = connection.requestsInFlight();
    seen.streamLimit = seen.multiplexed
                           ? streamsAllowed(connection.streamLimit(), host.protocol.streamShare,
                                            connection.requestsSent(), seen.inFlight)
                           : 1;
    seen.idleSince = connection.idleSince();
    seen.kept = connection.requestsAnswered() > 0;
    host.view.push_back(seen);
  }
  // Only what is still to be shown taken can be overdue.
  if (host.settingUp > 0)
    checkOverdue(host);
}

Placement ConnectionPool::place(PoolHost& host, const ConnectionNeeds& needs) {
  refresh(host);
  const bool unanswering = host.protocol.unanswering;
  SetupState setup;
  setup.settingUp = host.settingUp;
  setup.setupAllowance = unanswering ? SIZE_MAX : setupAllowance(host.opening);
  const size_t capacity = host.setups * setupCapacity(host.protocol);
  setup.unclaimedCapacity = capacity > host.claimed ? capacity - host.claimed : 0;
  setup.roomToRun =
      inFlight_ + claimed_ < (unanswering ? settings_.maxRunningToUnansweringHosts : runningCap_);
  Placement placement = placeRequest(needs, host.view, setup);
  if (placement.kind == Placement::Kind::Share) {
    ++host.claimed;
    ++claimed_;
  }
  return placement;
}

void ConnectionPool::open(PoolHost& host) {
  refresh(host);
  makeRoomForConnection();
  auto slot = std::make_unique<Slot>(*this, host);
  TransportConnectionOptions options = settings_.connection;
  options.proxy = host.proxy;
  slot->connection = std::make_unique<TransportConnection>(
      loop_, lookup_, host.origin, Clock::now() + settings_.setupLimit, *slot, std::move(options));
  host.slots.push_back(std::move(slot));
  ++host.setups;
  ++host.settingUp;
  ++host.claimed; // by the request it opens for
  ++claimed_;
  ++setups_;
  ++connections_;
}

bool ConnectionPool::send(PoolHost& host, uint64_t serial, TransportRequest request, Post& post) {
  auto seen = std::find_if(host.view.begin(), host.view.end(),
                           [serial](const PooledConnection& c) { return c.serial == serial; });
  auto slot = std::find_if(host.slots.begin(), host.slots.end(),
                           [serial](const auto& s) { return s->connection->serial() == serial; });
  if (slot == host.slots.end() || seen == host.view.end())
    return false;
  const uint64_t id = (*slot)->connection->send(std::move(request));
  if (id == 0) {
    seen->streamLimit = seen->inFlight;
    return false;
  }
  ++seen->inFlight;
  if ((*slot)->requests.empty()) {
    (*slot)->progressAt = Clock::now();
    (*slot)->progressBytes = (*slot)->connection->bytesMoved();
  }
  (*slot)->requests.push_back({id, &post, Clock::now()});
  ++inFlight_;
  armStallCheck();
  return true;
}

void ConnectionPool::runFewer() {
  const size_t running = inFlight_ + setups_;
  settings_.baseRunning = std::max<size_t>(1, running);
  settings_.ceilingRunning = std::min(settings_.ceilingRunning, settings_.baseRunning);
  runningCap_ = settings_.baseRunning;
  settings_.maxRunningToUnansweringHosts =
      std::max(settings_.baseRunning, std::min(running, settings_.maxRunningToUnansweringHosts));
}

// ---- What the connections report ---------------------------------------------------

void ConnectionPool::ready(Slot& slot) {
  slot.settingUp = false;
  slot.readyRound = round_;
  --slot.host.setups;
  --setups_;
  HostProtocol& protocol = slot.host.protocol;
  protocol.unanswering = false;
  if (protocol.tls)
    protocol.http1Seen = !slot.connection->multiplexed();
  // Should no request take it, it is idle from now on.
  armEarliest(tendTimer_, Clock::now() + settings_.idle.surplusSettle, &ConnectionPool::tendIdle);
  notifyRoom();
}

void ConnectionPool::setupFailed(Slot& slot, const SetupFailure& failure) {
  slot.settingUp = false;
  --slot.host.setups;
  --setups_;
  const bool slow = Clock::now() - slot.setupStart >= settings_.slowSetup;
  if (failure.kind == SetupFailureKind::TimedOut ||
      (slow && failure.kind != SetupFailureKind::NoDescriptor))
    slot.host.protocol.unanswering = true;
  // A server that turns connections away, or lets them time out, has no
  // room for more now.
  if (failure.kind == SetupFailureKind::Unreachable || failure.kind == SetupFailureKind::TimedOut)
    overloaded(slot.host);
  listener_.onSetupFailed(slot.host, failure, slot.setupStart);
  notifyRoom();
}

std::optional<ConnectionPool::SentRequest> ConnectionPool::takeRequest(Slot& slot, uint64_t id) {
  auto found = std::find_if(slot.requests.begin(), slot.requests.end(),
                            [id](const SentRequest& request) { return request.id == id; });
  if (found == slot.requests.end())
    return std::nullopt;
  const SentRequest request = *found;
  slot.requests.erase(found);
  --inFlight_;
  return request;
}

void ConnectionPool::answered(Slot& slot, uint64_t id, int status,
                              const std::optional<std::string>& location) {
  if (std::optional<SentRequest> sent = takeRequest(slot, id)) {
    noteReplyTime(Clock::now() - sent->sentAt);
    listener_.onAnswered(*sent->post, status, location);
    notifyRoom();
  }
}

void ConnectionPool::requestFailed(Slot& slot, uint64_t id, const RequestFailure& failure) {
  std::optional<SentRequest> sent = takeRequest(slot, id);
  if (!sent)
    return;
  Post* post = sent->post;
  RequestEnd end;
  end.attempt = classify(slot, failure);
  end.reason = failure.reason;
  // A fresh connection that died before any reply, and a refused stream, are
  // the server saying it has no room.
  const AttemptEnd how = end.attempt.end;
  if (how == AttemptEnd::Refused ||
      (!end.attempt.onKeptConnection && (how == AttemptEnd::NoReply || how == AttemptEnd::Unsent)))
    overloaded(slot.host);
  listener_.onRequestEnded(*post, end);
  notifyRoom();
}

Attempt ConnectionPool::classify(Slot& slot, const RequestFailure& failure) {
  size_t& share = slot.host.protocol.streamShare;
  if (failure.http2 && failure.http2->outcome == Http2Outcome::Refused &&
      failure.http2->goawayLastStreamId) {
    StreamShareEvidence evidence;
    evidence.goawayLastStreamId = failure.http2->goawayLastStreamId;
    evidence.refusedAbove = true;
    evidence.streamsOpened = slot.connection->requestsSent();
    evidence.streamsAnswered = slot.connection->requestsAnswered();
    share = learnStreamShare(share, evidence);
  }
  return classifyRequestEnd(failure, slot.stalled, share);
}

void ConnectionPool::available(Slot& slot) {
  TransportConnection& connection = *slot.connection;
  if (connection.requestsInFlight() == 0) {
    if (connection.multiplexed()) {
      size_t& share = slot.host.protocol.streamShare;
      StreamShareEvidence evidence;
      evidence.streamsOpened = connection.requestsSent();
      evidence.streamsAnswered = connection.requestsAnswered();
      share = learnStreamShare(share, evidence);
      // A connection that has carried its share takes no more: the server
      // would refuse what went beyond it.
      if (streamsAllowed(connection.streamLimit(), share, connection.requestsSent(), 0) == 0)
        connection.close();
    }
    armEarliest(tendTimer_, connection.idleSince() + settings_.idle.surplusSettle,
                &ConnectionPool::tendIdle);
  }
  notifyRoom();
}

void ConnectionPool::closed(Slot& slot) {
  PoolHost& host = slot.host;
  if (slot.settingUp) {
    slot.settingUp = false;
    --host.setups;
    --setups_;
  }
  if (slot.readyRound && slot.connection->requestsSent() == 0 && !slot.closedByPool) {
    if (slot.connection->goawayReceived()) {
      // Turned away over HTTP/2 before any request could go out: the server
      // took nothing on it, and says so. A server that does this to every
      // connection must still run out of refusals.
      overloaded(host);
      listener_.onSetupDeclined(host, slot.setupStart);
    } else if (slot.readyRound == round_) {
      overloaded(host);
      // Ended by the server before any round of placements could give it a
      // request (it sent something unasked, or closed or reset at once):
      // for the requests that waited for it, it was a set-up that failed.
      listener_.onSetupFailed(
          host,
          {SetupFailureKind::Unreachable, "the connection ended before a request went out on it"},
          slot.setupStart);
    }
  }
  // Every request was reported before the connection closed; should one
  // not have been, it is over without a word of a reply.
  while (!slot.requests.empty()) {
    Post* post = takeRequest(slot, slot.requests.front().id)->post;
    listener_.onRequestEnded(*post, {{AttemptEnd::NoReply, false}, "closed"});
  }
  --connections_;
  auto found = std::find_if(host.slots.begin(), host.slots.end(),
                            [&slot](const auto& kept) { return kept.get() == &slot; });
  if (found != host.slots.end()) {
    closed_.push_back(std::move(*found));
    host.slots.erase(found);
  }
  // Destroyed from the loop, after the connection's own report is over.
  if (buryTimer_ == 0)
    buryTimer_ = loop_.addTimer(Clock::now(), [this] {
      buryTimer_ = 0;
      buryClosed();
    });
  notifyRoom();
}

void ConnectionPool::buryClosed() { closed_.clear(); }

// ---- Idle connections, stalls, descriptors ------------------------------------------

void ConnectionPool::noteReplyTime(Clock::duration took) {
  using std::chrono::microseconds;
  const microseconds sample =
      std::max(microseconds(1), std::chrono::duration_cast<microseconds>(took));
  // Smoothed as TCP smooths its round trip, an eighth at a time.
  replyTime_ = replyTime_.count() == 0 ? sample : (7 * replyTime_ + sample) / 8;
  const Clock::time_point now = Clock::now();
  if (now - fastestSince_ >= std::chrono::seconds(10)) {
    fastestBefore_ = fastestNow_;
    fastestNow_ = microseconds(0);
    fastestSince_ = now;
  }
  fastestNow_ = fastestNow_.count() == 0 ? sample : std::min(fastestNow_, sample);
  if (fastestBefore_.count() == 0)
    fastestBefore_ = sample;
}

void ConnectionPool::noteProof(Slot& slot) {
  slot.proven = true;
  PoolHost& host = slot.host;
  const Clock::duration took = Clock::now() - slot.setupStart;
  host.proofTime = host.proofTime ? (7 * *host.proofTime + took) / 8 : took;
  host.opening =
      nextOpeningWindow(host.opening, OpeningEvent::Proven, Clock::now(), *host.proofTime);
}

void ConnectionPool::overloaded(PoolHost& host) {
  host.opening = nextOpeningWindow(host.opening, OpeningEvent::Overloaded, Clock::now(),
                                   host.proofTime.value_or(settings_.overdueAtLeast));
}

// A set-up, or a connection set up and not yet shown taken, that has taken
// far longer than the host's connections do: its handshake was dropped and
// is being tried again, or it waits in a full accept queue.
void ConnectionPool::checkOverdue(PoolHost& host) {
  if (!host.proofTime)
    return;
  const Clock::duration after =
      std::max<Clock::duration>(4 * *host.proofTime, settings_.overdueAtLeast);
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  for (const std::unique_ptr<Slot>& slot : host.slots) {
    if (slot->proven || slot->overdue || slot->connection->closing() || slot->connection->proven())
      continue;
    const Clock::time_point due = slot->setupStart + after;
    if (due <= now) {
      slot->overdue = true;
      overloaded(host);
    } else if (!next || due < *next) {
      next = due;
    }
  }
  // The next round looks at what is overdue again.
  if (next)
    armEarliest(openingTimer_, *next, &ConnectionPool::notifyRoom);
}

void ConnectionPool::armEarliest(EarliestTimer& timer, Clock::time_point when,
                                 void (ConnectionPool::*fire)()) {
  if (timer.id != 0 && timer.at <= when)
    return;
  loop_.cancelTimer(timer.id);
  timer.at = when;
  timer.id = loop_.addTimer(when, [this, &timer, fire] {
    timer.id = 0;
    (this->*fire)();
  });
}

void ConnectionPool::makeRoomForConnection() {
  if (connections_ < settings_.maxConnections)
    return;
  Slot* oldest = nullptr;
  for (const auto& [key, host] : hosts_) {
    for (const std::unique_ptr<Slot>& slot : host->slots) {
      const TransportConnection& connection = *slot->connection;
      if (connection.ready() && !connection.closing() && connection.requestsInFlight() == 0 &&
          (oldest == nullptr || connection.idleSince() < oldest->connection->idleSince()))
        oldest = slot.get();
    }
  }
  if (oldest != nullptr) {
    oldest->closedByPool = true;
    oldest->connection->close();
  }
}

void ConnectionPool::tendIdle() {
  std::vector<IdleConnection> idle;
  std::unordered_map<uint64_t, Slot*> bySerial;
  for (const auto& [key, host] : hosts_) {
    for (const std::unique_ptr<Slot>& slot : host->slots) {
      TransportConnection& connection = *slot->connection;
      if (!connection.ready() || connection.closing() || connection.requestsInFlight() != 0)
        continue;
      idle.push_back({connection.serial(), host->key, connection.idleSince()});
      bySerial[connection.serial()] = slot.get();
    }
  }
  IdleVerdict verdict = idleToClose(idle, Clock::now(), settings_.idle);
  for (uint64_t serial : verdict.close) {
    Slot* slot = bySerial[serial];
    slot->closedByPool = true;
    slot->connection->close();
  }
  if (verdict.next)
    armEarliest(tendTimer_, *verdict.next, &ConnectionPool::tendIdle);
}

void ConnectionPool::armStallCheck() {
  if (stallTimer_ == 0)
    stallTimer_ = loop_.addTimer(Clock::now() + settings_.stallSampling, [this] {
      stallTimer_ = 0;
      checkStalls();
    });
}

void ConnectionPool::checkStalls() {
  const Clock::time_point now = Clock::now();
  bool busy = false;
  for (const auto& [key, host] : hosts_) {
    for (const std::unique_ptr<Slot>& slot : host->slots) {
      if (slot->requests.empty() || slot->stalled)
        continue;
      busy = true;
      const uint64_t bytes = slot->connection->bytesMoved();
      if (bytes != slot->progressBytes) {
        slot->progressBytes = bytes;
        slot->progressAt = now;
      } else if (now - slot->progressAt >= settings_.stallLimit) {
        slot->stalled = true;
        slot->connection->abort("no byte moved either way for the stall limit");
      }
    }
  }
  if (busy)
    armStallCheck();
}

void ConnectionPool::notifyRoom() { listener_.onRoom(); }

} // namespace pipehook
