// One connection to a webhook's host, from the name lookup to the last byte,
// carrying requests over HTTP/1.1 or HTTP/2 on the delivery thread's event
// loop.
//
// The set-up runs as a chain of stages, each one of the building blocks:
// the lookup (NameLookup; an address literal is read at once), the TCP
// connection (TcpConnect), then what the proxy URL asks for: TLS to an
// https:// proxy (offering http/1.1 alone, the proxy's own name checked), a
// CONNECT tunnel through an http:// or https:// proxy for an https target, a
// SOCKS5 handshake through a socks5:// or socks5h:// proxy; and last TLS to
// the target for an https URL, offering h2 then http/1.1. An http target
// behind an http:// or https:// proxy gets no tunnel: its requests go to the
// proxy in absolute form with the proxy's credentials. HTTP/2 is spoken only
// where TLS to the target chose it; a clear connection is always HTTP/1.1.
// A SOCKS5 proxy is given the target's name for it to resolve, as socks5h://
// asks (chooseProxy turns socks5:// into that); an address literal goes as
// an address.
//
// The layers are stacked over memory rather than sockets, as the building
// blocks are: bytes read from the socket go through the proxy's TLS session
// (if any), then the proxy handshake until it is done, then the target's TLS
// session, and what comes out is the application's (the HTTP/1.1 reply
// parser or the HTTP/2 session). Writes go down the same way into one
// output buffer. The socket is watched for writing only while that buffer
// holds something, so nothing spins while the connection waits.
//
// Two timers bound the set-up: the caller's deadline covers lookup, TCP
// connection and proxy handshake, TLS with an https:// proxy included (a
// post's 30 s), and each TLS handshake has `tlsHandshakeLimit` (10 s) of its
// own. A set-up that fails is reported once,
// with a kind that tells the caller whether anything left the process at all.
//
// Over HTTP/1.1 one request is carried at a time. A post ends when the final
// reply's head is in; its body is still read and dropped, so that the
// connection can carry the next request unless the reply said it must close.
// Over HTTP/2 many requests share the connection as Http2Session allows.
// A request that ends without an answer is reported with what the resend
// rules weigh: whether any byte of a reply came, whether the connection had
// carried requests before, how its HTTP/2 stream ended, whether nothing of
// it was sent.
//
// Listener calls come from the event loop only, never from inside send() or
// close(), so the listener may call those from anywhere. The listener may
// destroy the connection only in onClosed(), its last call; destroying it at
// another time (from outside a listener call) is allowed too, and reports
// nothing more.
#pragma once

#include "event_loop.h"
#include "http1_codec.h"
#include "http2_session.h"
#include "name_lookup.h"
#include "tcp_connect.h"
#include "url.h"

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pipehook {

class HttpConnectHandshake;
class ProxyHandshake;
class TlsSession;

// Why a connection could not be set up.
enum class SetupFailureKind {
  // No descriptor for a socket: nothing left the process.
  NoDescriptor,
  LookupFailed,
  // Every address refused or could not be reached, or the connection broke
  // during the set-up.
  Unreachable,
  // The set-up deadline or a TLS handshake's limit passed.
  TimedOut,
  // The proxy turned the tunnel down (an HTTP status other than 2xx, such as
  // 407 or 403; a SOCKS5 error) or spoke no proxy protocol.
  ProxyRefused,
  // The TLS handshake with the target or the proxy failed: a certificate
  // that does not verify or name the host, no common version, ...
  TlsFailed,
  // The proxy URL cannot be used: not parsable, or a scheme other than
  // http, https, socks5 and socks5h.
  BadProxy,
};

const char* describeSetupFailureKind(SetupFailureKind kind);

struct SetupFailure {
  SetupFailureKind kind = SetupFailureKind::Unreachable;
  std::string reason; // for messages
};

struct TransportRequest {
  std::string method; // "POST", or "GET" after a 301, 302 or 303
  Url url;
  std::shared_ptr<const std::string> body; // null for a GET
};

// How an HTTP/2 stream that got no final reply ended.
struct Http2Failure {
  int32_t streamId = 0;
  Http2Outcome outcome = Http2Outcome::MaybeProcessed;
  uint32_t errorCode = 0; // of the stream's reset; 0 when the connection ended
  bool connectionEnded = false;
  std::optional<int32_t> goawayLastStreamId; // of a GOAWAY the server sent
  // Streams the connection opened before this one, to weigh a refusal on a
  // connection the server may have used up.
  uint64_t streamsBefore = 0;
};

// A request that ended without a final reply.
struct RequestFailure {
  std::string reason; // for messages
  // Some byte of a reply to it arrived (HTTP/1.1: any byte read after the
  // request went out; HTTP/2: a HEADERS or DATA frame of its stream).
  bool replyByteReceived = false;
  // The connection had carried a request to its final reply before this one
  // went out on it.
  bool onKeptConnection = false;
  // No byte of the request was written to the socket.
  bool nothingSent = false;
  std::optional<Http2Failure> http2; // for a request carried over HTTP/2
};

class TransportConnection;

class TransportListener {
public:
  // The set-up is done: requests may be sent.
  virtual void onReady(TransportConnection& connection) = 0;
  // The set-up failed; onClosed() follows.
  virtual void onSetupFailed(TransportConnection& connection, const SetupFailure& failure) = 0;
  // The headers of the final reply to request `id` are in: the request is over.
  virtual void onResponse(TransportConnection& connection, uint64_t id, int status,
                          const std::optional<std::string>& location) = 0;
  // Request `id` ended without a final reply.
  virtual void onRequestFailed(TransportConnection& connection, uint64_t id,
                               const RequestFailure& failure) = 0;
  // The connection takes a request again: an HTTP/1.1 reply was read to its
  // end, or an HTTP/2 stream closed.
  virtual void onAvailable(TransportConnection& connection) = 0;
  // The socket is closed and every request has been reported: the last
  // call, after which the listener may destroy the connection.
  virtual void onClosed(TransportConnection& connection) = 0;

protected:
  ~TransportListener() = default;
};

struct TransportConnectionOptions {
  // The proxy URL, as chooseProxy gives it; empty for a direct connection.
  std::string proxy;
  // The client context for TLS; the process's shared one when null. Tests
  // give one that trusts their own roots.
  SSL_CTX* tlsContext = nullptr;
  std::chrono::milliseconds tlsHandshakeLimit{10'000};
  // Passed on to TcpConnect (the stagger, a socket opener of the tests).
  TcpConnectOptions connect;
};

class TransportConnection {
public:
  using Clock = EventLoop::Clock;

  // Starts setting up a connection for requests to the scheme, host and port
  // of `target`, giving the set-up up to its TLS handshake until `deadline`.
  // The loop, the lookup and the listener outlive this object; every call
  // is made on the loop's thread.
  TransportConnection(EventLoop& loop, NameLookup& lookup, const Url& target,
                      Clock::time_point deadline, TransportListener& listener,
                      TransportConnectionOptions options = {});
  // Closes the socket at once; nothing more is reported.
  ~TransportConnection();
  TransportConnection(const TransportConnection&) = delete;
  TransportConnection& operator=(const TransportConnection&) = delete;

  // Sends `request`, whose URL has the connection's scheme, host and port.
  // Returns its id (never 0), or 0 when the connection takes no request now
  // (see canTakeRequest).
  uint64_t send(TransportRequest request);
  // Ready, not closing, and (HTTP/1.1) idle or (HTTP/2) below the stream
  // limit.
  bool canTakeRequest() const;

  // Ends the connection: an HTTP/2 session sends GOAWAY and lets the streams
  // under way finish; HTTP/1.1 and a set-up under way close at once, failing
  // a request in flight. onClosed() follows once the socket is gone.
  void close();
  // Ends the connection at once, failing every request in flight (or the
  // set-up, as timed out) for `reason`; the reports follow from the loop.
  void abort(const std::string& reason);

  // Facts for the pool.
  uint64_t serial() const { return serial_; } // grows with each connection opened
  bool ready() const { return stage_ == Stage::Ready; }
  bool multiplexed() const { return http2_ != nullptr; }
  // Requests sent that still hold the connection: HTTP/2 streams not yet
  // closed; over HTTP/1.1 the one request until its reply's body is read.
  size_t requestsInFlight() const;
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS over HTTP/2; 1 over HTTP/1.1.
  uint32_t streamLimit() const;
  // Since when no request has been in flight (ready or not).
  Clock::time_point idleSince() const { return idleSince_; }
  // Takes no new requests: close() was called, the server sent GOAWAY or
  // asked to close, or the connection is over.
  bool closing() const { return closing_ || stage_ == Stage::Closed; }
  bool closed() const { return stage_ == Stage::Closed; }
  // The server sent GOAWAY on it (HTTP/2).
  bool goawayReceived() const;
  // Bytes that crossed the connection either way, for the caller's stall
  // bound: those received, and those sent that the peer acknowledged (what
  // sits in the kernel's send buffer has not moved yet).
  uint64_t bytesMoved() const;
  // Requests carried to their final reply, and requests sent.
  uint64_t requestsAnswered() const { return answered_; }
  uint64_t requestsSent() const { return lastRequestId_; }
  // Ready, and the server has shown it took the connection: the TLS
  // handshake with it is done, or a byte of a reply came. A server whose
  // accept queue overflowed completes TCP connections it never serves.
  bool proven() const;

private:
  enum class Stage { Resolving, Connecting, ProxyTls, ProxyHandshake, TargetTls, Ready, Closed };
  enum class ProxyKind { None, Http, Https, Socks5 };

  struct Http1Exchange {
    // Declared, so that std::optional sees it as default-constructible while
    // this class is still incomplete (clang judges that from the member
    // initializers otherwise, and too early).
    Http1Exchange() {}
    uint64_t id = 0;
    Http1ResponseParser parser;
    bool answered = false; // the final head was reported
    bool onKeptConnection = false;
    // Bytes written to the socket before the request's first byte.
    uint64_t writtenBefore = 0;
  };
  struct Http2Stream {
    uint64_t id = 0;
    bool onKeptConnection = false;
    uint64_t streamsBefore = 0;
    uint64_t writtenBefore = 0;
  };
  struct Event;
  class Http2Bridge;

  // Set-up.
  void start();
  void lookedUp(const LookupResult& result);
  void connected(ConnectResult result);
  SSL_CTX* tlsContext();
  void armTlsTimer();
  void startProxyTls();
  void startProxyHandshake();
  void sendHandshakeBytes();
  void startTargetTls();
  void stepTlsHandshake(TlsSession& session);
  void becomeReady();
  void failSetup(SetupFailureKind kind, std::string reason);

  // Bytes up the layers: socket, proxy TLS, tunnel, target TLS, application.
  void onSocket(unsigned readiness);
  void readSocket();
  void drainProxyPlain();
  void takeTunnelBytes(std::string_view bytes);
  void takeTargetBytes(std::string_view bytes);
  void drainTargetPlain();
  void takeApplicationBytes(std::string_view bytes);
  void http1Finished();
  void socketEnded();
  void tunnelEnded();
  // And down.
  void writeTunnel(std::string_view bytes);
  void writeApplication(std::string_view bytes);
  void flushProxyTls();
  void flushTargetTls();
  void pullOutput();
  void flush();

  void afterHttp2Activity();
  void connectionLost(const std::string& reason);

  // Ending and reporting.
  void closeSocket();
  void queue(Event event);
  void scheduleDispatch();
  void dispatch();

  EventLoop& loop_;
  NameLookup& lookup_;
  Url target_;
  Clock::time_point deadline_;
  TransportListener& listener_;
  TransportConnectionOptions options_;
  uint64_t serial_;

  ProxyKind proxyKind_ = ProxyKind::None;
  Url proxy_;
  bool tunnel_ = false; // requests go through a tunnel (CONNECT or SOCKS5)
  bool absoluteForm_ = false; // requests go to an HTTP proxy in the clear
  std::optional<Credentials> proxyCredentials_;

  Stage stage_ = Stage::Resolving;
  NameLookup::LookupId lookupId_ = 0;
  std::unique_ptr<TcpConnect> connect_;
  int fd_ = -1;
  bool watchingWrites_ = false;
  bool writeBroken_ = false; // a write failed: the connection is ending
  EventLoop::TimerId setupTimer_ = 0;
  EventLoop::TimerId tlsTimer_ = 0;
  EventLoop::TimerId startTimer_ = 0;
  EventLoop::TimerId dispatchTimer_ = 0;

  std::unique_ptr<TlsSession> proxyTls_;
  std::unique_ptr<ProxyHandshake> proxyHandshake_;
  std::unique_ptr<TlsSession> targetTls_;
  std::string output_; // ciphertext or plaintext for the socket
  size_t outputSent_ = 0;
  // The body of the HTTP/1.1 request going out, and how much of it has gone
  // into output_.
  std::shared_ptr<const std::string> http1Body_;
  size_t http1BodySent_ = 0;

  std::optional<Http1Exchange> http1_;
  std::unique_ptr<Http2Bridge> http2Bridge_;
  std::unique_ptr<Http2Session> http2_;
  std::unordered_map<int32_t, Http2Stream> streams_;
  uint64_t streamsOpened_ = 0;

  uint64_t lastRequestId_ = 0;
  uint64_t answered_ = 0;
  uint64_t bytesRead_ = 0;
  uint64_t bytesWritten_ = 0;
  uint64_t bytesReadWhenReady_ = 0;
  Clock::time_point idleSince_;
  bool closing_ = false;
  std::string lostReason_; // why the socket's connection was lost, once it was

  std::vector<Event> events_;
  std::shared_ptr<bool> alive_;
};

} // namespace pipehook
