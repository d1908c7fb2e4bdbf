// The handshakes that turn a connection to a proxy into a tunnel to the
// webhook's host: HTTP CONNECT (for http:// and https:// proxies, after the
// TLS handshake with an https:// proxy) and SOCKS5 (RFC 1928, with the
// username/password method of RFC 1929 when the proxy URL names a user).
//
// Each is a small state machine over bytes, with no socket of its own: the
// caller writes what bytesToSend() holds, tells how much went out, and feeds
// every byte the proxy sends. Bytes may arrive in any split. When the tunnel
// is up, feed says how many of the bytes it was given belong to the
// handshake; the rest is the start of the tunnel (for an https:// webhook,
// the server's first TLS bytes) and is the caller's to pass on.
//
// A proxy that refuses (any HTTP status but 2xx, 407 and 403 included; any
// SOCKS reply code but "succeeded") fails the handshake, and the post fails
// as if the connection could not be made.
#pragma once

#include "http1_codec.h"
#include "url.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pipehook {

enum class ProxyHandshakeStatus { NeedMore, Done, Failed };

struct HandshakeProgress {
  ProxyHandshakeStatus status;
  // Bytes of the fed ones that the handshake took; with Done, everything
  // after them belongs to the tunnel.
  size_t consumed;
};

class ProxyHandshake {
public:
  virtual ~ProxyHandshake() = default;

  // What must be written to the proxy now; empty while the handshake waits
  // for the proxy. Look again after every feed: an answer can call for the
  // next request.
  std::string_view bytesToSend() const { return std::string_view(output_).substr(sent_); }
  // `count` bytes of bytesToSend() went out.
  void sent(size_t count);

  // Takes the proxy's bytes. After Done or Failed it takes nothing more and
  // answers the same again.
  virtual HandshakeProgress feed(std::string_view bytes) = 0;
  // The proxy closed the connection: fails the handshake unless it is done.
  void finishAtEof();

  bool done() const { return status_ == ProxyHandshakeStatus::Done; }
  bool failed() const { return status_ == ProxyHandshakeStatus::Failed; }
  // True once the proxy sent any byte.
  bool anyByteReceived() const { return anyByte_; }
  // Why the handshake failed, for the user: "" unless failed().
  const std::string& failure() const { return failure_; }

protected:
  std::string output_;
  size_t sent_ = 0;
  ProxyHandshakeStatus status_ = ProxyHandshakeStatus::NeedMore;
  bool anyByte_ = false;
  std::string failure_;

  void queue(std::string_view bytes) { output_.append(bytes); }
  void fail(std::string reason);
};

// CONNECT host:port through an HTTP proxy; the reply is read by
// Http1ResponseParser. The tunnel is up once a 2xx head is complete.
class HttpConnectHandshake : public ProxyHandshake {
public:
  // `target` gives the host and port of the tunnel; the credentials are the
  // proxy URL's.
  HttpConnectHandshake(const Url& target, const std::optional<Credentials>& proxyCredentials);

  HandshakeProgress feed(std::string_view bytes) override;
  // The proxy's status; 0 before its final status line.
  int status() const { return parser_.headComplete() ? parser_.status() : 0; }

private:
  Http1ResponseParser parser_{Http1Request::Connect};
};

// Where a SOCKS5 proxy is asked to connect: an address the client resolved
// itself, or a name that the proxy resolves.
struct Socks5Target {
  enum class Kind : uint8_t { IPv4 = 1, DomainName = 3, IPv6 = 4 }; // the ATYP values
  Kind kind = Kind::DomainName;
  std::string address; // 4 or 16 bytes in network order, or the name
  uint16_t port = 0;

  static Socks5Target ipv4(const std::array<uint8_t, 4>& address, uint16_t port);
  static Socks5Target ipv6(const std::array<uint8_t, 16>& address, uint16_t port);
  static Socks5Target domainName(std::string_view name, uint16_t port);
  // An IPv4 or bracketed IPv6 literal (as requestHost writes them) as an
  // address, any other host as a name for the proxy to resolve.
  static Socks5Target forHost(std::string_view host, uint16_t port);
};

// The SOCKS5 reply codes of RFC 1928, section 6.
const char* describeSocks5Reply(uint8_t code);

class Socks5Handshake : public ProxyHandshake {
public:
  // Offers no authentication, and username/password as well when
  // credentials are given. A user or password longer than 255 bytes, or a
  // name that is empty or longer than 255 bytes, cannot be sent: the
  // handshake is then failed from the start and has nothing to send.
  Socks5Handshake(Socks5Target target, std::optional<Credentials> credentials);

  HandshakeProgress feed(std::string_view bytes) override;
  // The REP field of the proxy's reply to CONNECT; nothing before it came.
  std::optional<uint8_t> replyCode() const { return replyCode_; }

private:
  enum class Stage { MethodChoice, AuthStatus, Reply, Over };

  size_t fill(std::string_view bytes, size_t wanted);
  void takeMethodChoice();
  void takeAuthStatus();
  void queueConnect();
  size_t takeReply(std::string_view bytes);
  size_t replyBytesWanted() const;

  Socks5Target target_;
  std::optional<Credentials> credentials_;
  Stage stage_ = Stage::MethodChoice;
  // The message being read; the longest is a reply with a 255-byte name.
  std::array<uint8_t, 4 + 1 + 255 + 2> message_{};
  size_t have_ = 0;
  std::optional<uint8_t> replyCode_;
};

} // namespace pipehook
