#include "proxy_handshake.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>

using namespace pipehook;

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out += static_cast<char>(v);
  return out;
}

// What a handshake did with the proxy's bytes, fed in pieces of `piece`
// bytes, everything it asked to send being sent at once.
struct Exchange {
  std::string sent;
  ProxyHandshakeStatus status = ProxyHandshakeStatus::NeedMore;
  size_t consumed = 0;
  bool operator==(const Exchange&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Exchange& e) {
  out << "{sent";
  for (unsigned char c : e.sent)
    out << ' ' << static_cast<int>(c);
  return out << ", status " << static_cast<int>(e.status) << ", consumed " << e.consumed << "}";
}

Exchange drive(ProxyHandshake& handshake, std::string_view fromProxy, size_t piece, bool eof) {
  Exchange e;
  auto send = [&] {
    const std::string_view out = handshake.bytesToSend();
    e.sent.append(out);
    handshake.sent(out.size());
  };
  send();
  for (size_t at = 0; at < fromProxy.size() && e.status == ProxyHandshakeStatus::NeedMore;
       at += piece) {
    const std::string_view part = fromProxy.substr(at, piece);
    const HandshakeProgress progress = handshake.feed(part);
    e.status = progress.status;
    e.consumed += progress.consumed;
    EXPECT_TRUE(progress.status != ProxyHandshakeStatus::NeedMore ||
                progress.consumed == part.size());
    send();
  }
  if (eof)
    handshake.finishAtEof();
  e.status = handshake.done()     ? ProxyHandshakeStatus::Done
             : handshake.failed() ? ProxyHandshakeStatus::Failed
                                  : ProxyHandshakeStatus::NeedMore;
  EXPECT_EQ(handshake.failed(), !handshake.failure().empty());
  if (e.status == ProxyHandshakeStatus::Failed)
    e.consumed = 0; // where a failure stopped reading is nobody's business
  return e;
}

constexpr size_t whole = std::numeric_limits<size_t>::max();

} // namespace

// ---- HTTP CONNECT ------------------------------------------------------------

TEST(HttpConnectHandshake, SendsTheConnectRequestInParts) {
  const Url target = *parseUrl("https://h:8443/x");
  HttpConnectHandshake handshake(target, Credentials{"px", "s"});
  std::string want;
  appendConnectRequest(want, target, Credentials{"px", "s"});
  EXPECT_EQ(handshake.bytesToSend(), want);
  handshake.sent(5);
  EXPECT_EQ(handshake.bytesToSend(), want.substr(5));
  handshake.sent(want.size());
  EXPECT_EQ(handshake.bytesToSend(), "");
}

TEST(HttpConnectHandshake, OnlyA2xxOpensTheTunnel) {
  struct Case {
    const char* name;
    std::string fromProxy;
    bool eof;
    ProxyHandshakeStatus status;
    size_t consumed;
    int proxyStatus;
  };
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const Case cases[] = {
      {"200-then-tls-bytes", established + "\x16\x03\x01", false, ProxyHandshakeStatus::Done,
       established.size(), 200},
      {"interim-then-204", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 204 OK\r\n\r\n\x16", false,
       ProxyHandshakeStatus::Done, 44, 204},
      {"200-then-close", established, true, ProxyHandshakeStatus::Done, established.size(), 200},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", false,
       ProxyHandshakeStatus::Failed, 0, 407},
      {"403-body-never-waited-for", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n", false,
       ProxyHandshakeStatus::Failed, 0, 403},
      {"302", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", false, ProxyHandshakeStatus::Failed, 0,
       302},
      {"not-http", "SSH-2.0-OpenSSH\r\n", false, ProxyHandshakeStatus::Failed, 0, 0},
      {"close-in-head", "HTTP/1.1 200 OK\r\n", true, ProxyHandshakeStatus::Failed, 0, 0},
      {"close-before-reply", "", true, ProxyHandshakeStatus::Failed, 0, 0},
      {"head-incomplete", "HTTP/1.1 200 OK\r\n", false, ProxyHandshakeStatus::NeedMore, 17, 0},
  };
  const Url target = *parseUrl("https://h/");
  for (const Case& c : cases) {
    for (size_t piece : {whole, size_t{1}}) {
      HttpConnectHandshake handshake(target, std::nullopt);
      std::string request;
      appendConnectRequest(request, target, std::nullopt);
      const Exchange got = drive(handshake, c.fromProxy, piece, c.eof);
      EXPECT_EQ(got, (Exchange{request, c.status, c.consumed})) << c.name << ", piece " << piece;
      EXPECT_EQ(handshake.status(), c.proxyStatus) << c.name;
      EXPECT_EQ(handshake.anyByteReceived(), !c.fromProxy.empty()) << c.name;
    }
  }
}

// ---- SOCKS5 ------------------------------------------------------------------

namespace {

const std::string greeting = bytes({5, 1, 0});
const std::string greetingWithPassword = bytes({5, 2, 0, 2});
const std::string connectTo127001Port8080 = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
const std::string userPassword = bytes({1, 1, 'u', 2, 'p', 'w'});
const std::string succeededIpv4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38});

const Socks5Target loopback8080 = Socks5Target::ipv4({127, 0, 0, 1}, 8080);

struct SocksCase {
  const char* name;
  Socks5Target target;
  std::optional<Credentials> credentials;
  std::string fromProxy;
  Exchange want;
  std::optional<uint8_t> replyCode;
  bool eof = false;
};

} // namespace

TEST(Socks5Handshake, Exchanges) {
  const Credentials user{"u", "pw"};
  const std::array<uint8_t, 16> ipv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const SocksCase cases[] = {
      {"no-auth",
       loopback8080,
       std::nullopt,
       bytes({5, 0}) + succeededIpv4 + "TLS",
       {greeting + connectTo127001Port8080, ProxyHandshakeStatus::Done, 12},
       0},
      {"password",
       loopback8080,
       user,
       bytes({5, 2, 1, 0}) + succeededIpv4,
       {greetingWithPassword + userPassword + connectTo127001Port8080, ProxyHandshakeStatus::Done,
        14},
       0},
      {"password-status-with-version-5",
       loopback8080,
       user,
       bytes({5, 2, 5, 0}) + succeededIpv4,
       {greetingWithPassword + userPassword + connectTo127001Port8080, ProxyHandshakeStatus::Done,
        14},
       0},
      {"password-offered-not-asked",
       loopback8080,
       user,
       bytes({5, 0}) + succeededIpv4,
       {greetingWithPassword + connectTo127001Port8080, ProxyHandshakeStatus::Done, 12},
       0},
      {"password-refused",
       loopback8080,
       user,
       bytes({5, 2, 1, 1}),
       {greetingWithPassword + userPassword, ProxyHandshakeStatus::Failed, 0},
       std::nullopt},
      {"no-method-acceptable",
       loopback8080,
       user,
       bytes({5, 0xFF}),
       {greetingWithPassword, ProxyHandshakeStatus::Failed, 0},
       std::nullopt},
      {"method-not-offered",
       loopback8080,
       std::nullopt,
       bytes({5, 2}),
       {greeting, ProxyHandshakeStatus::Failed, 0},
       std::nullopt},
      {"not-socks5",
       loopback8080,
       std::nullopt,
       bytes({4, 0}),
       {greeting, ProxyHandshakeStatus::Failed, 0},
       std::nullopt},
      {"connection-refused-known-at-second-byte",
       loopback8080,
       std::nullopt,
       bytes({5, 0, 5, 5}),
       {greeting + connectTo127001Port8080, ProxyHandshakeStatus::Failed, 0},
       5},
      {"reply-not-socks5",
       loopback8080,
       std::nullopt,
       bytes({5, 0, 0, 0}),
       {greeting + connectTo127001Port8080, ProxyHandshakeStatus::Failed, 0},
       std::nullopt},
      {"unknown-address-type",
       loopback8080,
       std::nullopt,
       bytes({5, 0, 5, 0, 0, 2}),
       {greeting + connectTo127001Port8080, ProxyHandshakeStatus::Failed, 0},
       0},
      {"name-for-the-proxy-name-in-reply",
       Socks5Target::domainName("example.com", 443),
       std::nullopt,
       bytes({5, 0, 5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80, 0x16}),
       {greeting + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB}),
        ProxyHandshakeStatus::Done, 13},
       0},
      {"empty-name-in-reply",
       loopback8080,
       std::nullopt,
       bytes({5, 0, 5, 0, 0, 3, 0, 0, 80}),
       {greeting + connectTo127001Port8080, ProxyHandshakeStatus::Done, 9},
       0},
      {"ipv6",
       Socks5Target::ipv6(ipv6Loopback, 443),
       std::nullopt,
       bytes({5, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}),
       {greeting + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}),
        ProxyHandshakeStatus::Done, 24},
       0},
      {"close-in-reply",
       loopback8080,
       std::nullopt,
       bytes({5, 0, 5, 0, 0, 1, 10}),
       {greeting + connectTo127001Port8080, ProxyHandshakeStatus::Failed, 0},
       0,
       true},
      {"waiting-for-reply",
       loopback8080,
       std::nullopt,
       bytes({5, 0, 5, 0, 0, 1, 10}),
       {greeting + connectTo127001Port8080, ProxyHandshakeStatus::NeedMore, 7},
       0},
  };
  for (const SocksCase& c : cases) {
    for (size_t piece : {whole, size_t{1}, size_t{3}}) {
      Socks5Handshake handshake(c.target, c.credentials);
      Exchange got = drive(handshake, c.fromProxy, piece, c.eof);
      // A failure drops whatever was still to be sent: fed more than one
      // message at a time, the handshake fails before the caller sends what
      // the first message called for.
      if (got.status == ProxyHandshakeStatus::Failed && c.want.sent.starts_with(got.sent))
        got.sent = c.want.sent;
      EXPECT_EQ(got, c.want) << c.name << ", piece " << piece;
      EXPECT_EQ(handshake.replyCode(), c.replyCode) << c.name;
    }
  }
}

TEST(Socks5Handshake, WhatCannotBeSentFailsBeforeSending) {
  const std::string longest(255, 'x');
  const std::string tooLong(256, 'x');
  struct Case {
    const char* name;
    Socks5Target target;
    std::optional<Credentials> credentials;
    bool sendable;
  };
  const Case cases[] = {
      {"longest-user-and-password", loopback8080, Credentials{longest, longest}, true},
      {"empty-user-and-password", loopback8080, Credentials{"", ""}, true},
      {"user-too-long", loopback8080, Credentials{tooLong, ""}, false},
      {"password-too-long", loopback8080, Credentials{"u", tooLong}, false},
      {"longest-name", Socks5Target::domainName(longest, 1), std::nullopt, true},
      {"name-too-long", Socks5Target::domainName(tooLong, 1), std::nullopt, false},
      {"empty-name", Socks5Target::domainName("", 1), std::nullopt, false},
  };
  for (const Case& c : cases) {
    Socks5Handshake handshake(c.target, c.credentials);
    EXPECT_EQ(handshake.failed(), !c.sendable) << c.name;
    EXPECT_EQ(handshake.bytesToSend().empty(), !c.sendable) << c.name;
    EXPECT_EQ(handshake.feed(bytes({5, 0})).status,
              c.sendable ? ProxyHandshakeStatus::NeedMore : ProxyHandshakeStatus::Failed)
        << c.name;
  }
  // The user name and password go out whole at their longest.
  Socks5Handshake handshake(loopback8080, Credentials{longest, longest});
  handshake.sent(handshake.bytesToSend().size());
  handshake.feed(bytes({5, 2}));
  EXPECT_EQ(handshake.bytesToSend(), bytes({1, 255}) + longest + bytes({255}) + longest);
}

TEST(Socks5Handshake, TargetForHost) {
  const Socks5Target v4 = Socks5Target::forHost("127.0.0.1", 80);
  EXPECT_EQ(v4.kind, Socks5Target::Kind::IPv4);
  EXPECT_EQ(v4.address, bytes({127, 0, 0, 1}));
  EXPECT_EQ(v4.port, 80);
  const Socks5Target v6 = Socks5Target::forHost("[::1]", 443);
  EXPECT_EQ(v6.kind, Socks5Target::Kind::IPv6);
  EXPECT_EQ(v6.address, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  const Socks5Target name = Socks5Target::forHost("example.com", 443);
  EXPECT_EQ(name.kind, Socks5Target::Kind::DomainName);
  EXPECT_EQ(name.address, "example.com");
  // Only the dotted form is an address: other forms were made dotted by
  // requestHost, and what is left is a name.
  EXPECT_EQ(Socks5Target::forHost("127.1", 80).kind, Socks5Target::Kind::DomainName);
}
