#include "proxy_handshake.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace pipehook {

namespace {

constexpr uint8_t socksVersion = 5;
constexpr uint8_t methodNoAuthentication = 0x00;
constexpr uint8_t methodUsernamePassword = 0x02;
constexpr uint8_t methodNoneAcceptable = 0xFF;
constexpr uint8_t userPasswordVersion = 1;
constexpr uint8_t commandConnect = 1;
constexpr size_t maxSocksField = 255; // one length byte

void appendByte(std::string& out, uint8_t byte) { out += static_cast<char>(byte); }

} // namespace

// ---- Common ------------------------------------------------------------------

void ProxyHandshake::sent(size_t count) {
  sent_ += std::min(count, output_.size() - sent_);
  if (sent_ == output_.size()) {
    output_.clear();
    sent_ = 0;
  }
}

void ProxyHandshake::finishAtEof() {
  if (status_ == ProxyHandshakeStatus::NeedMore)
    fail("the proxy closed the connection during the handshake");
}

void ProxyHandshake::fail(std::string reason) {
  status_ = ProxyHandshakeStatus::Failed;
  failure_ = std::move(reason);
  output_.clear();
  sent_ = 0;
}

// ---- HTTP CONNECT ------------------------------------------------------------

HttpConnectHandshake::HttpConnectHandshake(const Url& target,
                                           const std::optional<Credentials>& proxyCredentials) {
  appendConnectRequest(output_, target, proxyCredentials);
}

HandshakeProgress HttpConnectHandshake::feed(std::string_view bytes) {
  if (status_ != ProxyHandshakeStatus::NeedMore)
    return {status_, 0};
  anyByte_ = anyByte_ || !bytes.empty();
  // The parser stops right after the final head, which is where the tunnel
  // begins.
  const size_t used = parser_.feed(bytes);
  if (parser_.failed()) {
    fail(std::string("the proxy's reply to CONNECT is unreadable: ") +
         describeHttp1Error(parser_.error()));
  } else if (parser_.headComplete()) {
    if (parser_.status() >= 200 && parser_.status() < 300)
      status_ = ProxyHandshakeStatus::Done;
    else
      fail("the proxy answered CONNECT with status " + std::to_string(parser_.status()));
  }
  return {status_, used};
}

// ---- SOCKS5 ------------------------------------------------------------------

Socks5Target Socks5Target::ipv4(const std::array<uint8_t, 4>& address, uint16_t port) {
  return {Kind::IPv4, std::string(address.begin(), address.end()), port};
}

Socks5Target Socks5Target::ipv6(const std::array<uint8_t, 16>& address, uint16_t port) {
  return {Kind::IPv6, std::string(address.begin(), address.end()), port};
}

Socks5Target Socks5Target::domainName(std::string_view name, uint16_t port) {
  return {Kind::DomainName, std::string(name), port};
}

Socks5Target Socks5Target::forHost(std::string_view host, uint16_t port) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    std::array<uint8_t, 16> address{};
    if (inet_pton(AF_INET6, inner.c_str(), address.data()) == 1)
      return ipv6(address, port);
  }
  const std::string text(host);
  std::array<uint8_t, 4> address{};
  if (inet_pton(AF_INET, text.c_str(), address.data()) == 1)
    return ipv4(address, port);
  return domainName(host, port);
}

const char* describeSocks5Reply(uint8_t code) {
  switch (code) {
    case 0: return "succeeded";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

Socks5Handshake::Socks5Handshake(Socks5Target target, std::optional<Credentials> credentials)
    : target_(std::move(target)), credentials_(std::move(credentials)) {
  if (credentials_ && (credentials_->user.size() > maxSocksField ||
                       credentials_->password.size() > maxSocksField)) {
    fail("the SOCKS5 proxy's user name or password is longer than 255 bytes");
    return;
  }
  if (target_.kind == Socks5Target::Kind::DomainName &&
      (target_.address.empty() || target_.address.size() > maxSocksField)) {
    fail("the host name is too long for a SOCKS5 proxy");
    return;
  }
  appendByte(output_, socksVersion);
  if (credentials_) {
    appendByte(output_, 2);
    appendByte(output_, methodNoAuthentication);
    appendByte(output_, methodUsernamePassword);
  } else {
    appendByte(output_, 1);
    appendByte(output_, methodNoAuthentication);
  }
}

HandshakeProgress Socks5Handshake::feed(std::string_view bytes) {
  if (status_ != ProxyHandshakeStatus::NeedMore)
    return {status_, 0};
  anyByte_ = anyByte_ || !bytes.empty();
  size_t used = 0;
  while (status_ == ProxyHandshakeStatus::NeedMore && used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    switch (stage_) {
      case Stage::MethodChoice:
        used += fill(rest, 2);
        if (have_ == 2)
          takeMethodChoice();
        break;
      case Stage::AuthStatus:
        used += fill(rest, 2);
        if (have_ == 2)
          takeAuthStatus();
        break;
      case Stage::Reply: used += takeReply(rest); break;
      case Stage::Over: return {status_, used};
    }
  }
  return {status_, used};
}

size_t Socks5Handshake::fill(std::string_view bytes, size_t wanted) {
  const size_t take = std::min(wanted - have_, bytes.size());
  std::memcpy(message_.data() + have_, bytes.data(), take);
  have_ += take;
  return take;
}

void Socks5Handshake::takeMethodChoice() {
  have_ = 0;
  if (message_[0] != socksVersion) {
    fail("the proxy does not speak SOCKS5");
  } else if (message_[1] == methodNoAuthentication) {
    queueConnect();
  } else if (message_[1] == methodUsernamePassword && credentials_) {
    // RFC 1929: VER, ULEN, UNAME, PLEN, PASSWD.
    appendByte(output_, userPasswordVersion);
    appendByte(output_, static_cast<uint8_t>(credentials_->user.size()));
    output_.append(credentials_->user);
    appendByte(output_, static_cast<uint8_t>(credentials_->password.size()));
    output_.append(credentials_->password);
    stage_ = Stage::AuthStatus;
  } else if (message_[1] == methodNoneAcceptable) {
    fail(credentials_ ? "the SOCKS5 proxy accepts neither no authentication nor a password"
                      : "the SOCKS5 proxy requires authentication");
  } else {
    fail("the SOCKS5 proxy chose an authentication method that was not offered");
  }
}

// The version byte is not checked: RFC 1929 says 1, some proxies answer 5,
// and libcurl took either.
void Socks5Handshake::takeAuthStatus() {
  have_ = 0;
  if (message_[1] != 0)
    fail("the SOCKS5 proxy refused the user name and password");
  else
    queueConnect();
}

// VER, CMD, RSV, ATYP, DST.ADDR, DST.PORT.
void Socks5Handshake::queueConnect() {
  appendByte(output_, socksVersion);
  appendByte(output_, commandConnect);
  appendByte(output_, 0);
  appendByte(output_, static_cast<uint8_t>(target_.kind));
  if (target_.kind == Socks5Target::Kind::DomainName)
    appendByte(output_, static_cast<uint8_t>(target_.address.size()));
  output_.append(target_.address);
  appendByte(output_, static_cast<uint8_t>(target_.port >> 8));
  appendByte(output_, static_cast<uint8_t>(target_.port & 0xFF));
  stage_ = Stage::Reply;
}

// VER, REP, RSV, ATYP, BND.ADDR, BND.PORT. A refusal is known from the second
// byte on, so the handshake fails then without waiting for the rest, which a
// proxy that closes the connection may never send.
size_t Socks5Handshake::takeReply(std::string_view bytes) {
  size_t used = 0;
  while (status_ == ProxyHandshakeStatus::NeedMore && used < bytes.size()) {
    used += fill(bytes.substr(used), replyBytesWanted());
    if (have_ == 2) {
      if (message_[0] != socksVersion) {
        fail("the proxy's reply is not SOCKS5");
        break;
      }
      replyCode_ = message_[1];
      if (*replyCode_ != 0)
        fail(std::string("the SOCKS5 proxy refused: ") + describeSocks5Reply(*replyCode_));
    } else if (have_ == 4 && message_[3] != 1 && message_[3] != 3 && message_[3] != 4) {
      fail("the SOCKS5 proxy's reply has an unknown address type");
    } else if (have_ == replyBytesWanted() && have_ > 5) {
      status_ = ProxyHandshakeStatus::Done;
      stage_ = Stage::Over;
    }
  }
  return used;
}

// How far the reply is to be read: its first two bytes, then its first four,
// and from the address type (and a name's length byte) on, all of it.
size_t Socks5Handshake::replyBytesWanted() const {
  if (have_ < 2)
    return 2;
  if (have_ < 4)
    return 4;
  switch (message_[3]) {
    case 1: return 4 + 4 + 2;
    case 4: return 4 + 16 + 2;
    default: return have_ < 5 ? 5 : 4 + 1 + message_[4] + 2; // a name
  }
}

} // namespace pipehook
