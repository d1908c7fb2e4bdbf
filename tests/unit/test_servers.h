// Servers for the transport's tests: a listening socket on a free loopback
// port whose thread runs a handler per accepted connection, plain or over
// TLS, and an HTTP/2 server (libnghttp2's) to run in such a handler.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_certificates.h"
#include "tls_session.h"
#include "trust_roots.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pipehook {

// How long a server thread waits for its client before it gives up, so that
// a fault fails a test rather than hanging it.
inline constexpr timeval serverPatience{20, 0};

// One accepted connection, seen by a server thread: plain, or TLS over it.
class Peer {
public:
  Peer(int fd, SSL_CTX* tls) : fd_(fd) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &serverPatience, sizeof serverPatience);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &serverPatience, sizeof serverPatience);
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      handshakeDone_ = SSL_accept(ssl_) == 1;
    }
  }
  ~Peer() {
    if (ssl_ != nullptr)
      SSL_free(ssl_);
    ::close(fd_);
    ERR_clear_error();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  bool handshakeDone() const { return handshakeDone_; }

  // Reads once more into `received`; false at the end or on an error.
  bool readSome() {
    char buffer[16384];
    ssize_t count = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                    : ::recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0)
      return false;
    received.append(buffer, static_cast<size_t>(count));
    return true;
  }
  // Takes the first `count` bytes, reading until they are in; what came
  // when the connection ended first.
  std::string take(size_t count) {
    while (received.size() < count && readSome()) {
    }
    std::string taken = received.substr(0, count);
    received.erase(0, taken.size());
    return taken;
  }
  // Takes everything up to and including `end`.
  std::string takeThrough(std::string_view end) {
    size_t at;
    while ((at = received.find(end)) == std::string::npos && readSome()) {
    }
    return take(at == std::string::npos ? received.size() : at + end.size());
  }
  // A request head and the body its Content-Length announces.
  std::string takeRequest() {
    std::string request = takeThrough("\r\n\r\n");
    size_t at = request.find("Content-Length: ");
    if (at != std::string::npos)
      request += take(std::stoul(request.substr(at + 16)));
    return request;
  }
  void write(std::string_view bytes) {
    if (ssl_ != nullptr) {
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      return;
    }
    while (!bytes.empty()) {
      ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count <= 0)
        return;
      bytes.remove_prefix(static_cast<size_t>(count));
    }
  }
  // Waits until the client closes its side.
  void awaitEnd() {
    while (readSome()) {
    }
  }
  // Ends our side first and reads on until the client has closed too, as
  // servers do: closing a socket that holds unread bytes resets the
  // connection, and the reset can overtake what was written last.
  void closeGracefully() {
    if (ssl_ != nullptr)
      SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
    awaitEnd();
  }

  std::string received; // read and not yet taken

private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool handshakeDone_ = false;
};

// A TCP socket bound to a free port of 127.0.0.1, neither listening nor
// connected yet.
struct BoundSocket {
  int fd = -1;
  sockaddr_in address{};

  BoundSocket() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  uint16_t port() const { return ntohs(address.sin_port); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
};

// A listening socket on a free loopback port whose thread accepts one
// connection for each handler, in turn, and runs the handler on it.
class Server {
public:
  using Handler = std::function<void(Peer&)>;

  explicit Server(std::vector<Handler> handlers, SSL_CTX* tls = nullptr) {
    BoundSocket bound;
    listener_ = bound.fd;
    port_ = bound.port();
    listen(listener_, 16);
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &serverPatience, sizeof serverPatience);
    thread_ = std::thread([this, handlers = std::move(handlers), tls] {
      // A write to a client that has gone (one that rejected the handshake,
      // or closed once it had its answer) must fail, not kill the tests.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      for (const Handler& handler : handlers) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          return;
        Peer peer(fd, tls);
        handler(peer);
      }
    });
  }
  ~Server() {
    shutdown(listener_, SHUT_RDWR); // ends an accept still waiting
    join();
    ::close(listener_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path = "/hook") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits for the handlers to finish; what they recorded may be read then.
  void join() {
    if (thread_.joinable())
      thread_.join();
  }

private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

inline int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// An HTTP/2 server over one accepted TLS connection, run on the server
// thread: it answers (or resets, as `answer` says) the first requests only
// once `batch` of them are complete, so a test sees that they travelled at
// once, and the later ones as they come.
class Http2Server {
public:
  // What to do with a complete request: a status to answer with, a reset
  // code when negative, or a GOAWAY whose last stream id is the one before
  // it when 0.
  using Answer = std::function<int(int32_t streamId, const std::string& path)>;

  // With `goawayAtOnce` the server sends GOAWAY naming no stream right
  // after its SETTINGS, and so turns the connection away unused.
  Http2Server(size_t batch, uint32_t maxStreams, Answer answer, bool goawayAtOnce = false)
      : batch_(batch), answer_(std::move(answer)) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frameReceived);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry limit{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &limit, 1);
    if (goawayAtOnce)
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  ~Http2Server() { nghttp2_session_del(session_); }
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  // Serves until the client closes or ends the session.
  void serve(Peer& peer) {
    for (;;) {
      const uint8_t* data;
      while (ssize_t length = nghttp2_session_mem_send(session_, &data))
        peer.write({reinterpret_cast<const char*>(data), static_cast<size_t>(length)});
      if (!nghttp2_session_want_read(session_)) {
        peer.closeGracefully();
        return;
      }
      if (!peer.readSome())
        return;
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(peer.received.data()),
                               peer.received.size());
      peer.received.clear();
      if (complete_.size() < batch_)
        continue;
      for (int32_t id : complete_) {
        int what = answer_(id, paths[id]);
        if (what == 0) {
          nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, id - 2, NGHTTP2_NO_ERROR, nullptr, 0);
          continue;
        }
        if (what < 0) {
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, static_cast<uint32_t>(-what));
          continue;
        }
        std::string name = ":status", value = std::to_string(what);
        nghttp2_nv status{reinterpret_cast<uint8_t*>(name.data()),
                          reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_response(session_, id, &status, 1, nullptr);
      }
      complete_.clear();
      batch_ = 1; // later requests are answered as they come
    }
  }

  // The paths of the requests that came, by stream id.
  std::map<int32_t, std::string> paths;
  bool goawayReceived = false;

private:
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* self) {
    if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":path")
      static_cast<Http2Server*>(self)->paths[frame->hd.stream_id] =
          std::string(reinterpret_cast<const char*>(value), valueLength);
    return 0;
  }
  static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto* server = static_cast<Http2Server*>(self);
    if (frame->hd.type == NGHTTP2_GOAWAY)
      server->goawayReceived = true;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      server->complete_.push_back(frame->hd.stream_id);
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  size_t batch_;
  Answer answer_;
  std::vector<int32_t> complete_;
};

// A test root, a leaf it issued for 127.0.0.1 and localhost, and a client
// context that trusts the root alone: what a suite's TLS servers and its
// client use, made once for the suite.
struct TestPki {
  Identity root = issue("Test Root", "", true, nullptr);
  Identity leaf = issue("pipehook test", "DNS:localhost,IP:127.0.0.1", false, &root);
  SSL_CTX* clientContext = nullptr;

  TestPki() {
    X509_STORE* store = trustStoreOf({&root});
    clientContext = newTlsClientContext(store).release();
    X509_STORE_free(store);
  }
  ~TestPki() { SSL_CTX_free(clientContext); }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
};

// A server context with `leaf`'s certificate that chooses the first of
// `alpn` the client offers (none: no ALPN answer); it lives as long as the
// process.
inline SSL_CTX* testServerContext(const Identity& leaf, std::vector<std::string> alpn) {
  struct Choose {
    static int protocol(SSL*, const unsigned char** chosen, unsigned char* chosenLength,
                        const unsigned char* offer, unsigned offerLength, void* list) {
      for (const std::string& wanted : *static_cast<std::vector<std::string>*>(list)) {
        for (unsigned at = 0; at < offerLength; at += 1 + offer[at]) {
          if (std::string_view(reinterpret_cast<const char*>(offer + at + 1), offer[at]) ==
              wanted) {
            *chosen = offer + at + 1;
            *chosenLength = offer[at];
            return SSL_TLSEXT_ERR_OK;
          }
        }
      }
      return SSL_TLSEXT_ERR_NOACK;
    }
  };
  static std::vector<std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>> contexts;
  static std::vector<std::unique_ptr<std::vector<std::string>>> alpnLists;
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(context, leaf.certificate.get());
  SSL_CTX_use_PrivateKey(context, leaf.key.get());
  if (!alpn.empty()) {
    alpnLists.push_back(std::make_unique<std::vector<std::string>>(std::move(alpn)));
    SSL_CTX_set_alpn_select_cb(context, Choose::protocol, alpnLists.back().get());
  }
  contexts.emplace_back(context, SSL_CTX_free);
  return context;
}

} // namespace pipehook
