/*
 * Carries requests to one target over a single socket, through an optional proxy and up to two
 * layers of TLS. Set-up moves through the stages in order: look up, connect, proxy TLS, proxy
 * handshake, target TLS, Ready; stages that do not apply are skipped. Incoming bytes climb from
 * readSocket() through the tunnel and target layers to the HTTP parser or session, and outgoing
 * bytes descend through the writers into output_, which flush() sends. What happens is queued as
 * events, and dispatch() hands them to the listener last, because a listener may destroy the
 * connection.
 */
#include "transport_connection.h"

#include "proxy_handshake.h"
#include "tls_session.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pipehook {

namespace {

// Enough for a few TLS records a read; the loop comes back for more.
constexpr size_t readChunk = 16 * 1024;
// How much output is drawn ahead of the socket, from the HTTP/2 session or
// from an HTTP/1.1 request's body: enough to keep the socket busy, little
// enough that a large body waits where it is (in the post, or in the session
// under its flow control) rather than once more in our buffer.
constexpr size_t outputAhead = 64 * 1024;
// Reads in one round before the loop serves other descriptors.
constexpr int readsPerRound = 8;

// Shared by all connections, whatever thread makes them, hence atomic. The first connection gets
// serial 1.
std::atomic<uint64_t> lastSerial{0};

// The host as getaddrinfo takes it: an IPv6 literal without its brackets.
std::string bareHost(const std::string& host) {
  // The size test keeps a lone "[" from matching as both ends. "[::1]" becomes "::1"; a name
  // passes unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// The addresses of an address literal, read without asking a name server;
// nothing for a name.
std::optional<std::vector<SocketAddress>> literalAddresses(const std::string& host, uint16_t port) {
  // AI_NUMERICHOST makes getaddrinfo fail on a name instead of resolving it, so this cannot block
  // on the network. Naming one socket type keeps an address from coming back once for each type.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Any error counts as "not a literal", and start() then takes the host to the name lookup.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
    return std::nullopt;
  std::vector<SocketAddress> addresses;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    SocketAddress address;
    std::memcpy(&address.storage, at->ai_addr, at->ai_addrlen);
    address.length = at->ai_addrlen;
    // No service was given to getaddrinfo, so the port has to be filled in here.
    address.setPort(port);
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

uint16_t proxyPort(const Url& proxy) {
  if (std::optional<unsigned> port = parsePort(proxy.authority.port))
    return static_cast<uint16_t>(*port);
  // A proxy value without a port: 443 for an https proxy, else 1080, the
  // SOCKS port, which is what such a value has long meant to HTTP clients.
  return proxy.scheme == "https" ? 443 : 1080;
}

} // namespace

const char* describeSetupFailureKind(SetupFailureKind kind) {
  switch (kind) {
    case SetupFailureKind::NoDescriptor: return "no descriptor for a socket";
    case SetupFailureKind::LookupFailed: return "host name lookup failed";
    case SetupFailureKind::Unreachable: return "could not connect";
    case SetupFailureKind::TimedOut: return "timed out";
    case SetupFailureKind::ProxyRefused: return "the proxy refused the tunnel";
    case SetupFailureKind::TlsFailed: return "TLS handshake failed";
    case SetupFailureKind::BadProxy: return "unusable proxy";
  }
  return "?";
}

// Something to tell the listener, kept until dispatch(). Only the fields of its kind mean
// anything: `id` for Response and RequestFailed, `status` and `location` for Response, `setup` for
// SetupFailed, `failure` for RequestFailed.
struct TransportConnection::Event {
  enum Kind { Ready, SetupFailed, Response, RequestFailed, Available, Closed } kind;
  explicit Event(Kind what) : kind(what) {}
  uint64_t id = 0;
  int status = 0;
  std::optional<std::string> location;
  SetupFailure setup;
  RequestFailure failure;
};

// Hears the HTTP/2 session's reports and turns them into the connection's.
class TransportConnection::Http2Bridge final : public Http2Listener {
public:
  explicit Http2Bridge(TransportConnection& connection) : connection_(connection) {}

  void onFinalResponse(int32_t streamId, int status, std::string_view location) override {
    auto found = connection_.streams_.find(streamId);
    if (found == connection_.streams_.end())
      return;
    // From the first answer on, later requests count as sent on a kept connection (see send()).
    ++connection_.answered_;
    Event event(Event::Response);
    event.id = found->second.id;
    event.status = status;
    if (!location.empty())
      event.location = std::string(location);
    connection_.queue(std::move(event));
  }

  void onStreamClosed(int32_t streamId, const Http2StreamEnd& end) override {
    auto found = connection_.streams_.find(streamId);
    if (found == connection_.streams_.end())
      return;
    // Copied, because the erase destroys the map's entry while failureOf() still needs it.
    const Http2Stream stream = found->second;
    connection_.streams_.erase(found);
    if (connection_.streams_.empty())
      connection_.idleSince_ = Clock::now();
    // An answered stream was already reported by onFinalResponse(), so its end adds no second
    // report of the request.
    if (end.outcome != Http2Outcome::Answered)
      connection_.queue(failureOf(stream, streamId, end));
    // The stream's own report comes first, so that its post has moved on
    // before another may take its place.
    if (!connection_.closing_ && connection_.stage_ == Stage::Ready)
      connection_.queue(Event(Event::Available));
  }

  // canTakeRequest() refuses from here on, while streams already open go on. The socket is closed
  // by afterHttp2Activity() once the session has ended.
  void onGoaway(int32_t, uint32_t) override { connection_.closing_ = true; }

private:
  Event failureOf(const Http2Stream& stream, int32_t streamId, const Http2StreamEnd& end) {
    Event event(Event::RequestFailed);
    event.id = stream.id;
    RequestFailure& failure = event.failure;
    failure.replyByteReceived = end.replied;
    failure.onKeptConnection = stream.onKeptConnection;
    // `writtenBefore` is the count bytesWritten_ had to reach before the request's first byte
    // could leave. With 1000 bytes written and 200 still queued at send() it is 1200: at 1200
    // nothing of the request has left, at 1201 something may have. Over HTTP/2 the extra byte may
    // belong to another stream, so true is certain while false means only "perhaps sent".
    failure.nothingSent = connection_.bytesWritten_ <= stream.writtenBefore;
    Http2Failure facts;
    facts.streamId = streamId;
    facts.outcome = end.outcome;
    facts.errorCode = end.errorCode;
    facts.connectionEnded = end.connectionEnded;
    if (const auto& goaway = connection_.http2_->goawayReceived())
      facts.goawayLastStreamId = goaway->lastStreamId;
    facts.streamsBefore = stream.streamsBefore;
    failure.http2 = facts;
    if (end.connectionEnded) {
      // The most specific reason wins: the session's own error, then what connectionLost() noted,
      // then a general phrase.
      const std::string& error = connection_.http2_->connectionError();
      failure.reason = !error.empty()                     ? error
                       : !connection_.lostReason_.empty() ? connection_.lostReason_
                                                          : "the connection ended";
    } else {
      failure.reason = end.outcome == Http2Outcome::Refused ? "the server refused the stream"
                                                            : "the server reset the stream";
    }
    return event;
  }

  TransportConnection& connection_;
};

TransportConnection::TransportConnection(EventLoop& loop, NameLookup& lookup, const Url& target,
                                         Clock::time_point deadline, TransportListener& listener,
                                         TransportConnectionOptions options)
    : loop_(loop), lookup_(lookup), target_(target), deadline_(deadline), listener_(listener),
      options_(std::move(options)), serial_(++lastSerial), idleSince_(Clock::now()),
      alive_(std::make_shared<bool>(true)) {
  // Everything, a failure to read the proxy URL included, is reported from
  // the loop, never from inside this constructor.
  startTimer_ = loop_.addTimer(Clock::now(), [this] {
    // Cleared first, as in the other timer callbacks, so that the id of a timer that has already
    // fired is not cancelled later.
    startTimer_ = 0;
    start();
    dispatch();
  });
}

// A dispatch() further up the stack holds its own reference to this flag and learns from it that
// the object is gone. No event is reported from here, not even Closed.
TransportConnection::~TransportConnection() {
  *alive_ = false;
  for (EventLoop::TimerId* timer : {&setupTimer_, &tlsTimer_, &startTimer_, &dispatchTimer_})
    loop_.cancelTimer(*timer);
  if (lookupId_ != 0)
    lookup_.cancel(lookupId_);
  // Destroying the attempt cancels it, so its callback cannot run on a destroyed connection.
  connect_.reset();
  if (fd_ >= 0) {
    loop_.forget(fd_);
    ::close(fd_);
  }
}

// ---- Set-up ------------------------------------------------------------------

void TransportConnection::start() {
  // Host and port start as the target's and are replaced by the proxy's when there is one: they
  // say where the socket goes, not whom the request is for.
  std::string host = target_.authority.host;
  auto port = static_cast<uint16_t>(effectivePort(target_));
  const bool httpsTarget = target_.scheme == "https";
  if (!options_.proxy.empty()) {
    std::optional<Url> proxy = parseAbsoluteUrl(options_.proxy);
    if (!proxy) {
      failSetup(SetupFailureKind::BadProxy, "the proxy URL cannot be read");
      return;
    }
    proxy_ = *proxy;
    if (proxy_.scheme == "http") {
      proxyKind_ = ProxyKind::Http;
    } else if (proxy_.scheme == "https") {
      proxyKind_ = ProxyKind::Https;
    } else if (proxy_.scheme == "socks5" || proxy_.scheme == "socks5h") {
      proxyKind_ = ProxyKind::Socks5;
    } else {
      failSetup(SetupFailureKind::BadProxy, "proxy scheme " + proxy_.scheme + " is not supported");
      return;
    }
    proxyCredentials_ = credentialsOf(proxy_.authority);
    // A SOCKS5 proxy tunnels everything, an HTTP or HTTPS proxy only https targets. An http target
    // through an HTTP proxy therefore gets no tunnel, and its request names the whole URL in
    // absolute form.
    tunnel_ = proxyKind_ == ProxyKind::Socks5 || httpsTarget;
    absoluteForm_ = !tunnel_;
    host = proxy_.authority.host;
    port = proxyPort(proxy_);
  }

  // Covers the lookup, the connection and everything said to the proxy. startTargetTls() or
  // becomeReady() cancels it. TcpConnect is given the same deadline; whichever timer fires first
  // closes the connection and thereby cancels the other.
  setupTimer_ = loop_.addTimer(deadline_, [this] {
    setupTimer_ = 0;
    failSetup(SetupFailureKind::TimedOut, "no connection within the set-up time limit");
    dispatch();
  });
  stage_ = Stage::Resolving;
  host = bareHost(host);
  // A literal goes straight on to connecting. No dispatch() is needed on this path, since the
  // start timer's callback calls it after start() returns.
  if (std::optional<std::vector<SocketAddress>> addresses = literalAddresses(host, port)) {
    LookupResult result;
    result.addresses = std::move(*addresses);
    lookedUp(result);
    return;
  }
  lookupId_ = lookup_.lookup(host, port, [this](const LookupResult& result) {
    // The lookup is over, so closeSocket() must not try to cancel it.
    lookupId_ = 0;
    lookedUp(result);
    dispatch();
  });
}

void TransportConnection::lookedUp(const LookupResult& result) {
  // A lookup that succeeds without any address is a failure too: there would be nothing to connect
  // to.
  if (result.error != 0 || result.addresses.empty()) {
    failSetup(SetupFailureKind::LookupFailed,
              result.failure.empty() ? "no address for the host" : result.failure);
    return;
  }
  stage_ = Stage::Connecting;
  connect_ = std::make_unique<TcpConnect>(
      loop_, result.addresses, deadline_,
      [this](ConnectResult connectResult) {
        connected(std::move(connectResult));
        // Comes last because a listener may destroy this object, and the TcpConnect whose callback
        // this is along with it.
        dispatch();
      },
      options_.connect);
}

void TransportConnection::connected(ConnectResult result) {
  switch (result.outcome) {
    case ConnectOutcome::Connected: break;
    case ConnectOutcome::NoDescriptor:
      failSetup(SetupFailureKind::NoDescriptor, "no descriptor for a socket");
      return;
    case ConnectOutcome::TimedOut:
      failSetup(SetupFailureKind::TimedOut, "no connection within the set-up time limit");
      return;
    case ConnectOutcome::Unreachable:
      failSetup(SetupFailureKind::Unreachable,
                result.lastError != 0 ? std::strerror(result.lastError) : "no address answered");
      return;
  }
  // The descriptor is ours from here on; closeSocket() or the destructor closes it.
  fd_ = result.fd;
  if (!loop_.watch(fd_, EventLoop::Readable, [this](unsigned readiness) {
        onSocket(readiness);
        dispatch();
      })) {
    failSetup(SetupFailureKind::Unreachable, std::strerror(errno));
    return;
  }
  // Chooses the next layer. Only a plain http target without a tunnel is ready as soon as TCP
  // connects, be it direct or through an HTTP proxy.
  switch (proxyKind_) {
    case ProxyKind::None:
      if (target_.scheme == "https")
        startTargetTls();
      else
        becomeReady();
      break;
    case ProxyKind::Http:
      if (tunnel_)
        startProxyHandshake();
      else
        becomeReady();
      break;
    case ProxyKind::Https: startProxyTls(); break;
    case ProxyKind::Socks5: startProxyHandshake(); break;
  }
}

// A null context is passed on as it is: TlsSession accepts it and fails its first handshake with
// the reason.
SSL_CTX* TransportConnection::tlsContext() {
  // The shared context gathers the process's trusted roots when it is made,
  // so it is asked for only by a connection that needs TLS: a process that
  // posts only over plain HTTP reads no certificate file.
  if (options_.tlsContext == nullptr)
    options_.tlsContext = sharedTlsClientContext();
  return options_.tlsContext;
}

void TransportConnection::armTlsTimer() {
  // Through an HTTPS proxy this runs twice, once for each handshake, and each gets the full limit.
  // The proxy's handshake must also end before the set-up deadline.
  loop_.cancelTimer(tlsTimer_);
  tlsTimer_ = loop_.addTimer(Clock::now() + options_.tlsHandshakeLimit, [this] {
    tlsTimer_ = 0;
    failSetup(SetupFailureKind::TimedOut, "the TLS handshake took too long");
    dispatch();
  });
}

void TransportConnection::startProxyTls() {
  stage_ = Stage::ProxyTls;
  proxyTls_ =
      std::make_unique<TlsSession>(tlsContext(), proxy_.authority.host, AlpnOffer::Http1Only);
  armTlsTimer();
  // The first step, with nothing received yet, produces the opening message, which the step also
  // sends.
  stepTlsHandshake(*proxyTls_);
}

void TransportConnection::startProxyHandshake() {
  stage_ = Stage::ProxyHandshake;
  if (proxyKind_ == ProxyKind::Socks5) {
    // The proxy is given the target's host; this class looks up the proxy's address only.
    Socks5Target where = Socks5Target::forHost(requestHost(target_.authority),
                                               static_cast<uint16_t>(effectivePort(target_)));
    proxyHandshake_ = std::make_unique<Socks5Handshake>(std::move(where), proxyCredentials_);
  } else {
    proxyHandshake_ = std::make_unique<HttpConnectHandshake>(target_, proxyCredentials_);
  }
  // A handshake can fail on construction, before any of its bytes are sent. That is put down to an
  // unusable proxy, not to a refusal.
  if (proxyHandshake_->failed()) {
    failSetup(SetupFailureKind::BadProxy, proxyHandshake_->failure());
    return;
  }
  sendHandshakeBytes();
  flush();
}

void TransportConnection::sendHandshakeBytes() {
  std::string_view bytes = proxyHandshake_->bytesToSend();
  if (bytes.empty())
    return;
  // Written before sent() is called, because the view does not own its bytes and the handshake may
  // drop them once told they are gone. "Sent" here means queued in output_ or encrypted into it.
  writeTunnel(bytes);
  proxyHandshake_->sent(bytes.size());
}

void TransportConnection::startTargetTls() {
  // The set-up deadline ends here. The target's handshake has its own limit, counted from now, so
  // the whole set-up may last beyond the deadline by up to that limit.
  loop_.cancelTimer(setupTimer_);
  setupTimer_ = 0;
  stage_ = Stage::TargetTls;
  targetTls_ =
      std::make_unique<TlsSession>(tlsContext(), target_.authority.host, AlpnOffer::Http2AndHttp1);
  armTlsTimer();
  stepTlsHandshake(*targetTls_);
}

// Called once to start a handshake and again whenever ciphertext arrives. The ciphertext is taken
// after each step whatever the status, since even a step that says Done may have produced the
// client's last handshake message.
void TransportConnection::stepTlsHandshake(TlsSession& session) {
  const bool toProxy = &session == proxyTls_.get();
  HandshakeStatus status = session.handshake();
  if (toProxy)
    flushProxyTls();
  else
    flushTargetTls();
  if (status == HandshakeStatus::Failed) {
    failSetup(SetupFailureKind::TlsFailed,
              std::string(toProxy ? "with the proxy: " : "") + session.failure());
    return;
  }
  flush();
  // flush() can find the connection broken and close it, so the stage is checked again before
  // going on.
  if (status != HandshakeStatus::Done || stage_ == Stage::Closed)
    return;
  loop_.cancelTimer(tlsTimer_);
  tlsTimer_ = 0;
  // Without a tunnel the HTTPS proxy itself takes the request, so its TLS is the last layer
  // needed.
  if (toProxy && tunnel_)
    startProxyHandshake();
  else
    becomeReady();
}

void TransportConnection::becomeReady() {
  loop_.cancelTimer(setupTimer_);
  setupTimer_ = 0;
  stage_ = Stage::Ready;
  idleSince_ = Clock::now();
  // Bytes read so far, the proxy's handshake replies among them, say nothing about the target;
  // proven() counts from here.
  bytesReadWhenReady_ = bytesRead_;
  // HTTP/2 is used only if the target chose it through ALPN. Plain http targets, and servers that
  // chose nothing, get HTTP/1.1.
  if (targetTls_ && targetTls_->alpn() == AlpnProtocol::Http2) {
    http2Bridge_ = std::make_unique<Http2Bridge>(*this);
    http2_ = std::make_unique<Http2Session>(*http2Bridge_);
  }
  // Queued before the session's first output is flushed: if that write fails, the listener still
  // hears Ready before Closed.
  queue(Event(Event::Ready));
  if (http2_)
    afterHttp2Activity();
}

void TransportConnection::failSetup(SetupFailureKind kind, std::string reason) {
  // The first failure is the one reported. Later ones, such as an outer layer ending after an
  // inner one failed, find the stage Closed.
  if (stage_ == Stage::Closed)
    return;
  Event event(Event::SetupFailed);
  event.setup = {kind, std::move(reason)};
  // Precedes the Closed event that closeSocket() queues, so the listener learns the reason first.
  queue(std::move(event));
  closeSocket();
}

// ---- Bytes up and down the layers ------------------------------------------

void TransportConnection::onSocket(unsigned readiness) {
  if (readiness & EventLoop::Writable)
    flush();
  // flush() may have closed the socket. Broken leads to a read as well, since recv() returns what
  // is still waiting or the error itself.
  if (stage_ != Stage::Closed && (readiness & (EventLoop::Readable | EventLoop::Broken)))
    readSocket();
}

void TransportConnection::readSocket() {
  char buffer[readChunk];
  // At most 8 reads of 16 KiB, so 128 KiB a round. An interrupted read uses up one of the eight.
  for (int reads = 0; reads < readsPerRound && stage_ != Stage::Closed; ++reads) {
    ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      if (errno == EINTR)
        continue;
      connectionLost(std::strerror(errno));
      return;
    }
    if (count == 0) {
      socketEnded();
      return;
    }
    bytesRead_ += static_cast<uint64_t>(count);
    std::string_view bytes(buffer, static_cast<size_t>(count));
    if (!proxyTls_) {
      takeTunnelBytes(bytes);
      continue;
    }
    proxyTls_->feedCiphertext(bytes);
    // Two separate tests, not an either-or: the bytes that complete the proxy's handshake may
    // carry plaintext behind them, which has to be drained in the same pass.
    if (stage_ == Stage::ProxyTls)
      stepTlsHandshake(*proxyTls_);
    if (stage_ != Stage::ProxyTls && stage_ != Stage::Closed)
      drainProxyPlain();
  }
  // Sends what reading gave rise to, such as handshake messages or HTTP/2 frames.
  if (stage_ != Stage::Closed)
    flush();
}

void TransportConnection::drainProxyPlain() {
  char buffer[readChunk];
  // One feed may hold several records, so reading goes on until the session wants more input.
  while (stage_ != Stage::Closed) {
    PlainRead read = proxyTls_->readPlain(buffer);
    if (read.status == ReadStatus::Data) {
      takeTunnelBytes({buffer, read.count});
      continue;
    }
    // Clean or not, the end of the proxy's TLS ends the tunnel; the layer above decides what that
    // means for the request.
    if (read.status != ReadStatus::WantIO)
      tunnelEnded();
    break;
  }
  if (stage_ != Stage::Closed)
    flushProxyTls();
}

void TransportConnection::takeTunnelBytes(std::string_view bytes) {
  if (stage_ == Stage::ProxyHandshake) {
    HandshakeProgress progress = proxyHandshake_->feed(bytes);
    // Sent before the status is looked at, because a handshake may take several exchanges, each
    // answering what was just fed.
    sendHandshakeBytes();
    if (progress.status == ProxyHandshakeStatus::Failed) {
      failSetup(SetupFailureKind::ProxyRefused, proxyHandshake_->failure());
      return;
    }
    if (progress.status != ProxyHandshakeStatus::Done)
      return;
    // What follows the proxy's reply belongs to the target. If 60 bytes arrive and the handshake
    // consumes 39, the other 21 go on to takeTargetBytes() below.
    bytes.remove_prefix(progress.consumed);
    if (target_.scheme == "https")
      startTargetTls();
    else
      becomeReady();
    if (bytes.empty() || stage_ == Stage::Closed)
      return;
  }
  if (stage_ == Stage::TargetTls || stage_ == Stage::Ready)
    takeTargetBytes(bytes);
}

void TransportConnection::takeTargetBytes(std::string_view bytes) {
  if (!targetTls_) {
    takeApplicationBytes(bytes);
    return;
  }
  targetTls_->feedCiphertext(bytes);
  // As with the proxy's TLS, the read that ends the handshake may also bring application data,
  // hence the second test instead of an else.
  if (stage_ == Stage::TargetTls)
    stepTlsHandshake(*targetTls_);
  if (stage_ == Stage::Ready)
    drainTargetPlain();
}

void TransportConnection::drainTargetPlain() {
  char buffer[readChunk];
  // Taking bytes can close the connection, for instance after a malformed reply; the stage test
  // then ends the loop.
  while (stage_ == Stage::Ready) {
    PlainRead read = targetTls_->readPlain(buffer);
    if (read.status == ReadStatus::Data) {
      takeApplicationBytes({buffer, read.count});
      continue;
    }
    if (read.status == ReadStatus::ClosedCleanly)
      connectionLost("the server closed the connection");
    else if (read.status == ReadStatus::ClosedUncleanly)
      connectionLost(targetTls_->failure().empty() ? "the server closed the connection"
                                                   : targetTls_->failure());
    break;
  }
  if (stage_ != Stage::Closed)
    flushTargetTls();
}

void TransportConnection::takeApplicationBytes(std::string_view bytes) {
  if (stage_ != Stage::Ready)
    return;
  if (http2_) {
    http2_->receive(bytes);
    afterHttp2Activity();
    return;
  }
  while (!bytes.empty() && stage_ == Stage::Ready) {
    if (!http1_) {
      // A server speaks over HTTP/1.1 only when asked; anything else (a
      // 408 before it closes an idle connection, say) leaves the
      // connection in a state no request can follow.
      closing_ = true;
      // No request is waiting here, so only Closed is reported.
      closeSocket();
      return;
    }
    Http1ResponseParser& parser = http1_->parser;
    size_t taken = parser.feed(bytes);
    bytes.remove_prefix(taken);
    // The request is answered once the head is complete. The body is still read through, so that
    // the connection can be used again, but a loss during it no longer fails the request.
    if (parser.headComplete() && !http1_->answered) {
      http1_->answered = true;
      ++answered_;
      Event event(Event::Response);
      event.id = http1_->id;
      event.status = parser.status();
      event.location = parser.location();
      queue(std::move(event));
    }
    if (parser.failed()) {
      connectionLost(std::string("bad reply: ") + describeHttp1Error(parser.error()));
      return;
    }
    // http1Finished() destroys the parser, so nothing may use `parser` after it. If 210 bytes
    // arrive for a reply of 200, the next turn finds 10 bytes and no request, and closes the
    // connection.
    if (parser.complete()) {
      http1Finished();
    } else if (taken == 0) {
      // Nothing consumed and nothing complete: another turn would loop forever on the same bytes.
      break;
    }
  }
}

void TransportConnection::http1Finished() {
  // A reply that came before the whole request went out (a 413, say) leaves
  // the rest of the request on its way, where the server would read it as
  // the next one.
  const bool mustClose =
      http1_->parser.mustClose() || http1Body_ != nullptr || outputSent_ < output_.size();
  // Only after `mustClose` has been worked out, which needs the parser. From here canTakeRequest()
  // may say yes again.
  http1_.reset();
  idleSince_ = Clock::now();
  if (mustClose) {
    closing_ = true;
    closeSocket();
    return;
  }
  queue(Event(Event::Available));
}

void TransportConnection::socketEnded() {
  if (!proxyTls_) {
    tunnelEnded();
    return;
  }
  // Turns "nothing yet" into "the end" for the session, so a handshake under way fails and a read
  // reports the close instead of WantIO.
  proxyTls_->feedEndOfCiphertext();
  if (stage_ == Stage::ProxyTls)
    stepTlsHandshake(*proxyTls_);
  else
    drainProxyPlain();
  if (stage_ != Stage::Closed)
    tunnelEnded(); // the proxy's TLS ended with a close_notify still unread
}

void TransportConnection::tunnelEnded() {
  switch (stage_) {
    case Stage::ProxyHandshake:
      // Lets the handshake settle on a failure first, so that failure() has a reason to give.
      proxyHandshake_->finishAtEof();
      failSetup(SetupFailureKind::ProxyRefused, proxyHandshake_->failure());
      return;
    case Stage::TargetTls:
    case Stage::Ready:
      if (targetTls_) {
        // The step or drain that follows usually closes the connection with a more exact reason,
        // and the connectionLost() below then does nothing.
        targetTls_->feedEndOfCiphertext();
        if (stage_ == Stage::TargetTls)
          stepTlsHandshake(*targetTls_);
        else
          drainTargetPlain();
      }
      connectionLost("the server closed the connection");
      return;
    default: connectionLost("the connection was closed during the set-up"); return;
  }
}

// Nothing reaches the socket here: bytes collect in output_, encrypted for the proxy where it
// speaks TLS, until flush() sends them.
void TransportConnection::writeTunnel(std::string_view bytes) {
  if (!proxyTls_) {
    output_.append(bytes);
    return;
  }
  proxyTls_->writePlain(bytes);
  flushProxyTls();
}

void TransportConnection::writeApplication(std::string_view bytes) {
  if (!targetTls_) {
    writeTunnel(bytes);
    return;
  }
  // The target's ciphertext goes through writeTunnel(), so behind an HTTPS proxy it is encrypted a
  // second time.
  targetTls_->writePlain(bytes);
  flushTargetTls();
}

void TransportConnection::flushProxyTls() { output_ += proxyTls_->takeCiphertext(); }

void TransportConnection::flushTargetTls() {
  std::string ciphertext = targetTls_->takeCiphertext();
  if (!ciphertext.empty())
    writeTunnel(ciphertext);
}

void TransportConnection::pullOutput() {
  // Refills while less than 64 KiB waits. A 200 KiB body leaves in pieces of 64, 64, 64 and 8 KiB,
  // each drawn after the backlog has fallen below the mark.
  while (http1Body_ && output_.size() - outputSent_ < outputAhead) {
    std::string_view rest = std::string_view(*http1Body_).substr(http1BodySent_);
    std::string_view piece = rest.substr(0, outputAhead);
    writeApplication(piece);
    http1BodySent_ += piece.size();
    if (piece.size() == rest.size()) {
      // A null http1Body_ means that the whole body has been handed over; http1Finished() relies
      // on that.
      http1Body_.reset();
      http1BodySent_ = 0;
    }
  }
  while (http2_ && output_.size() - outputSent_ < outputAhead) {
    std::string frames;
    // Zero means that the session has nothing it may send now, and asking again at once would not
    // change that.
    if (http2_->produceOutput(frames, outputAhead) == 0)
      break;
    writeApplication(frames);
  }
}

void TransportConnection::flush() {
  // The writeBroken_ test also ends the recursion: the failure path below calls readSocket(),
  // which calls flush() again.
  if (fd_ < 0 || writeBroken_)
    return;
  pullOutput();
  while (outputSent_ < output_.size()) {
    ssize_t count =
        ::send(fd_, output_.data() + outputSent_, output_.size() - outputSent_, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      if (errno == EINTR)
        continue;
      // The server may have answered and closed before taking the whole
      // request (a 413, say): its reply may still wait to be read, and
      // tells more than the failed write.
      const int error = errno;
      // Set before readSocket() so that nothing more is written. If the read brings an answer,
      // connectionLost() afterwards reports no failure for that request; otherwise the request
      // fails with the error saved above, as later calls may change errno.
      writeBroken_ = true;
      output_.clear();
      outputSent_ = 0;
      http1Body_.reset();
      readSocket();
      connectionLost(std::strerror(error));
      return;
    }
    // Counts what the kernel accepted, TLS and proxy overhead included, not what the peer
    // received.
    bytesWritten_ += static_cast<uint64_t>(count);
    outputSent_ += static_cast<size_t>(count);
    if (outputSent_ == output_.size()) {
      output_.clear();
      outputSent_ = 0;
      // Drawn only once the buffer is empty; the loop goes on if this brought more.
      pullOutput();
    }
  }
  const bool pending = outputSent_ < output_.size();
  // Writability is watched only while output waits: an idle socket is nearly always writable and
  // would wake the loop for nothing.
  if (pending != watchingWrites_) {
    watchingWrites_ = pending;
    if (!loop_.setInterest(fd_, EventLoop::Readable | (pending ? EventLoop::Writable : 0u)))
      connectionLost(std::strerror(errno));
  }
}

// ---- Requests ----------------------------------------------------------------

bool TransportConnection::canTakeRequest() const {
  if (stage_ != Stage::Ready || closing_)
    return false;
  if (http2_)
    return http2_->availability() == Http2Availability::Open;
  // One request at a time over HTTP/1.1, with no pipelining: the next waits until the reply has
  // been read to its end.
  return !http1_;
}

uint64_t TransportConnection::send(TransportRequest request) {
  if (!canTakeRequest())
    return 0;
  // Ids start at 1, so that 0 can mean "not taken".
  const uint64_t id = ++lastRequestId_;
  // The request's first byte goes out after everything queued before it.
  const uint64_t writtenBefore = bytesWritten_ + (output_.size() - outputSent_);
  if (http2_) {
    const std::string authority = hostHeaderValue(request.url);
    const std::string path = originFormTarget(request.url);
    std::string authorization;
    if (std::optional<Credentials> credentials = credentialsOf(request.url.authority))
      authorization = basicAuthorization(*credentials);
    Http2Submission submission = http2_->submitRequest(
        {request.method, request.url.scheme, authority, path, authorization, request.body});
    if (submission.streamId == 0)
      return 0;
    // Recorded before any output is flushed: if the write fails, the bridge must find the stream
    // here to report its failure under this id. The stream counter is read before it is raised,
    // giving the number of streams opened earlier.
    streams_[submission.streamId] = {id, answered_ > 0, streamsOpened_++, writtenBefore};
    afterHttp2Activity();
  } else {
    std::string bytes;
    std::optional<size_t> bodyLength;
    if (request.body)
      bodyLength = request.body->size();
    // The proxy's credentials go into the head only in absolute form. Through a tunnel they were
    // given in the proxy handshake, and the head goes to the target itself.
    appendRequestHead(bytes, {request.url, bodyLength,
                              absoluteForm_ ? proxyCredentials_ : std::nullopt, absoluteForm_});
    // A short body leaves in the same write as the head; a long one follows
    // it piece by piece as the socket takes them (pullOutput).
    if (request.body && request.body->size() <= outputAhead)
      bytes += *request.body;
    else if (request.body)
      http1Body_ = request.body;
    // Set before writing, so that a connection lost in flush() still reports this request as
    // failed.
    http1_.emplace();
    http1_->id = id;
    http1_->onKeptConnection = answered_ > 0;
    http1_->writtenBefore = writtenBefore;
    writeApplication(bytes);
    flush();
  }
  // Deferred to a timer, so that the caller has the id before the listener hears anything about
  // it.
  scheduleDispatch();
  return id;
}

size_t TransportConnection::requestsInFlight() const {
  if (http2_)
    return streams_.size();
  return http1_ ? 1 : 0;
}

uint32_t TransportConnection::streamLimit() const {
  return http2_ ? http2_->serverMaxConcurrentStreams() : 1;
}

void TransportConnection::afterHttp2Activity() {
  flush();
  if (stage_ == Stage::Closed)
    return;
  // Being at the stream limit passes when a stream closes; any other state but Open is taken as
  // final.
  if (http2_->availability() != Http2Availability::Open &&
      http2_->availability() != Http2Availability::AtStreamLimit)
    closing_ = true;
  // Waits for the last queued bytes to be written before closing.
  if (http2_->ended() && outputSent_ == output_.size())
    closeSocket();
}

void TransportConnection::connectionLost(const std::string& reason) {
  if (stage_ == Stage::Closed)
    return;
  // Before Ready there is no request to fail, so the loss becomes a set-up failure.
  if (stage_ != Stage::Ready) {
    failSetup(SetupFailureKind::Unreachable, reason);
    return;
  }
  if (http1_ && !http1_->answered) {
    http1_->parser.finishAtEof();
    Event event(Event::RequestFailed);
    event.id = http1_->id;
    event.failure.reason = reason;
    event.failure.replyByteReceived = http1_->parser.anyByteReceived();
    event.failure.onKeptConnection = http1_->onKeptConnection;
    event.failure.nothingSent = bytesWritten_ <= http1_->writtenBefore;
    queue(std::move(event));
  }
  http1_.reset();
  // Stored before the session is told, because the bridge reads it while reporting the open
  // streams.
  lostReason_ = reason;
  if (http2_)
    http2_->connectionLost(); // reports every open stream to the bridge
  closeSocket();
}

void TransportConnection::abort(const std::string& reason) {
  if (stage_ == Stage::Closed)
    return;
  closing_ = true;
  // A request under way fails with the reason; during set-up the abort is reported as a time-out.
  if (stage_ == Stage::Ready)
    connectionLost(reason);
  else
    failSetup(SetupFailureKind::TimedOut, reason);
  scheduleDispatch();
}

uint64_t TransportConnection::bytesMoved() const {
  if (fd_ >= 0) {
    // The kernel's counters follow the peer: bytes resting in the send buffer are in bytesWritten_
    // at once but count as acknowledged only later. An older kernel may fill in a shorter
    // structure, hence the size test. Our own counters serve then, and once the socket is closed.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
      return info.tcpi_bytes_acked + info.tcpi_bytes_received;
  }
  return bytesRead_ + bytesWritten_;
}

bool TransportConnection::goawayReceived() const {
  return http2_ != nullptr && http2_->goawayReceived().has_value();
}

bool TransportConnection::proven() const {
  // Over TLS the finished handshake shows that the target answered. Over plain TCP it takes a byte
  // read since Ready, as the connection may reach no further than a proxy.
  return stage_ == Stage::Ready && (targetTls_ != nullptr || bytesRead_ > bytesReadWhenReady_);
}

void TransportConnection::close() {
  if (stage_ == Stage::Closed)
    return;
  closing_ = true;
  // HTTP/2 ends through its session, so the socket may stay open after this call while streams or
  // output remain.
  if (stage_ == Stage::Ready && http2_) {
    http2_->close();
    afterHttp2Activity();
  } else if (stage_ == Stage::Ready && http1_ && !http1_->answered) {
    connectionLost("the connection was closed before the reply");
  } else {
    // Idle, still setting up, or answered with the body unfinished: no request needs a failure
    // report, and a set-up cut short here yields Closed without SetupFailed.
    if (stage_ == Stage::Ready && targetTls_) {
      // A courtesy to the server; the socket closes whether or not it leaves.
      targetTls_->shutdown();
      flushTargetTls();
      flush();
    }
    closeSocket();
  }
  scheduleDispatch();
}

// ---- Ending and reporting ----------------------------------------------------

void TransportConnection::closeSocket() {
  if (stage_ == Stage::Closed)
    return;
  // Set first; with the test above it makes closing happen once, so one Closed event is queued.
  stage_ = Stage::Closed;
  // The dispatch timer is left out on purpose, since events already queued, and Closed below,
  // still have to be delivered.
  for (EventLoop::TimerId* timer : {&setupTimer_, &tlsTimer_, &startTimer_}) {
    loop_.cancelTimer(*timer);
    *timer = 0;
  }
  if (lookupId_ != 0)
    lookup_.cancel(lookupId_);
  lookupId_ = 0;
  // Cancelled but not destroyed, because this can run inside the attempt's own callback. The TLS
  // sessions and parsers are likewise kept, as callers up the stack may still be using them.
  if (connect_)
    connect_->cancel();
  if (fd_ >= 0) {
    // Forgotten before it is closed: the system may give the same number to a new descriptor at
    // once.
    loop_.forget(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  queue(Event(Event::Closed));
}

// Only stores the event. The listener is not called from the middle of the work, where it could
// destroy objects still in use.
void TransportConnection::queue(Event event) { events_.push_back(std::move(event)); }

void TransportConnection::scheduleDispatch() {
  // One pending timer is enough, since dispatch() empties the whole queue.
  if (events_.empty() || dispatchTimer_ != 0)
    return;
  dispatchTimer_ = loop_.addTimer(Clock::now(), [this] {
    dispatchTimer_ = 0;
    dispatch();
  });
}

void TransportConnection::dispatch() {
  // This copy keeps the flag readable after the listener has destroyed the connection.
  std::shared_ptr<bool> alive = alive_;
  while (!events_.empty()) {
    std::vector<Event> batch;
    // Listeners may call send() or close(), which add events. Those land in the emptied events_,
    // not in the batch being walked, and the outer loop delivers them next, in order.
    batch.swap(events_);
    for (const Event& event : batch) {
      switch (event.kind) {
        case Event::Ready: listener_.onReady(*this); break;
        case Event::SetupFailed: listener_.onSetupFailed(*this, event.setup); break;
        case Event::Response:
          listener_.onResponse(*this, event.id, event.status, event.location);
          break;
        case Event::RequestFailed: listener_.onRequestFailed(*this, event.id, event.failure); break;
        case Event::Available: listener_.onAvailable(*this); break;
        case Event::Closed: listener_.onClosed(*this); break;
      }
      // Checked after each event, before any member is touched again. The batch is local and
      // outlives the object.
      if (!*alive)
        return;
    }
  }
}

} // namespace pipehook
