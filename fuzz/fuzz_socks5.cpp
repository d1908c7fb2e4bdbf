// Fuzz target for the SOCKS5 handshake (proxy_handshake.h): the proxy's side
// of the exchange (method choice, password status, reply to CONNECT).
//
// Input layout:
//   byte 0     bit 0 = the proxy URL names a user (a password is offered);
//              bits 1-2 = the target: 0 an IPv4 address, 1 an IPv6 address,
//              2 and 3 a name; bit 3 = the proxy closes the connection after
//              the last byte
//   bytes 1-2  where to split the proxy's bytes in two (16 bits, modulo their
//              length + 1)
//   the rest   the proxy's bytes
//
// The bytes are fed whole, split in two, and one byte at a time, and the
// outcome is compared with a reference reader written from RFC 1928 and
// RFC 1929: method choice (VER 5; no authentication, or username/password
// when offered, then a status whose second byte is 0), then the reply (VER 5,
// REP 0, RSV, ATYP 1, 3 or 4 and an address of 4 bytes, a length byte and
// that many bytes, or 16 bytes, then a 2-byte port). A non-zero REP fails the
// handshake as soon as it arrives. All runs must agree with the reference on
// the outcome, the reply code and, once done, the bytes taken. What was sent
// must be exactly greeting, [password request,] CONNECT request, in that
// order, as far as the exchange got (a failure may drop what was still to be
// sent).
#include "fuzz_support.h"
#include "proxy_handshake.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using pipehook::Credentials;
using pipehook::ProxyHandshakeStatus;
using pipehook::Socks5Handshake;
using pipehook::Socks5Target;

constexpr const char* target = "fuzz_socks5";

struct Outcome {
  ProxyHandshakeStatus status = ProxyHandshakeStatus::NeedMore;
  size_t consumed = 0; // when done
  std::optional<uint8_t> replyCode;
  bool passwordSent = false; // besides the greeting, which always goes
  bool connectSent = false;

  std::string text() const {
    std::string s = status == ProxyHandshakeStatus::Done     ? "done"
                    : status == ProxyHandshakeStatus::Failed ? "failed"
                                                             : "waiting";
    if (status == ProxyHandshakeStatus::Done)
      s += " consumed " + std::to_string(consumed);
    s += " reply " + (replyCode ? std::to_string(*replyCode) : std::string("-"));
    return s;
  }
};

// The reference reader.
Outcome reference(std::string_view in, bool password, bool eof) {
  Outcome o;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  auto lacking = [&](size_t needed) {
    if (in.size() >= needed)
      return false;
    o.status = eof ? ProxyHandshakeStatus::Failed : ProxyHandshakeStatus::NeedMore;
    return true;
  };
  auto failed = [&] {
    o.status = ProxyHandshakeStatus::Failed;
    return o;
  };
  if (lacking(2))
    return o;
  if (byte(0) != 5)
    return failed();
  size_t at = 2;
  if (byte(1) == 2 && password) {
    o.passwordSent = true;
    if (lacking(4))
      return o;
    if (byte(3) != 0)
      return failed();
    at = 4;
  } else if (byte(1) != 0) {
    return failed();
  }
  o.connectSent = true;
  if (lacking(at + 2))
    return o;
  if (byte(at) != 5)
    return failed();
  o.replyCode = byte(at + 1);
  if (*o.replyCode != 0)
    return failed();
  if (lacking(at + 4))
    return o;
  size_t length = 0;
  switch (byte(at + 3)) {
    case 1: length = 4 + 4 + 2; break;
    case 4: length = 4 + 16 + 2; break;
    case 3:
      if (lacking(at + 5))
        return o;
      length = 4 + 1 + byte(at + 4) + 2;
      break;
    default: return failed();
  }
  if (lacking(at + length))
    return o;
  o.status = ProxyHandshakeStatus::Done;
  o.consumed = at + length;
  return o;
}

struct Run {
  explicit Run(Socks5Handshake start) : handshake(std::move(start)) {}
  Socks5Handshake handshake;
  std::string sent;
  size_t consumed = 0;
};

void send(Run& run) {
  const std::string_view out = run.handshake.bytesToSend();
  run.sent.append(out);
  run.handshake.sent(out.size());
}

void feedPart(Run& run, std::string_view part, std::string_view input) {
  send(run);
  const pipehook::HandshakeProgress progress = run.handshake.feed(part);
  if (progress.status == ProxyHandshakeStatus::NeedMore && progress.consumed != part.size())
    fuzz_support::fail(target, "left bytes while it needs more", input, "", "");
  if (progress.consumed > part.size())
    fuzz_support::fail(target, "took more than it was given", input, "", "");
  run.consumed += progress.consumed;
  send(run);
}

Outcome outcomeOf(const Run& run) {
  Outcome o;
  o.status = run.handshake.done()     ? ProxyHandshakeStatus::Done
             : run.handshake.failed() ? ProxyHandshakeStatus::Failed
                                      : ProxyHandshakeStatus::NeedMore;
  o.consumed = o.status == ProxyHandshakeStatus::Done ? run.consumed : 0;
  o.replyCode = run.handshake.replyCode();
  return o;
}

std::string byteString(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out += static_cast<char>(v);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3)
    return 0;
  const bool password = (data[0] & 1) != 0;
  const int kind = (data[0] >> 1) & 3;
  const bool eof = (data[0] & 8) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t split = static_cast<size_t>(data[1] | data[2] << 8) % (input.size() + 1);

  const Socks5Target tunnelTo = kind == 0   ? Socks5Target::ipv4({192, 0, 2, 1}, 443)
                                : kind == 1 ? Socks5Target::forHost("[2001:db8::1]", 443)
                                            : Socks5Target::domainName("example.com", 443);
  std::optional<Credentials> credentials;
  if (password)
    credentials = Credentials{"user", "secret"};

  Run whole(Socks5Handshake(tunnelTo, credentials));
  Run halves(Socks5Handshake(tunnelTo, credentials));
  Run bytes(Socks5Handshake(tunnelTo, credentials));
  feedPart(whole, input, input);
  feedPart(halves, input.substr(0, split), input);
  feedPart(halves, input.substr(split), input);
  for (size_t i = 0; i < input.size(); ++i)
    feedPart(bytes, input.substr(i, 1), input);
  send(bytes); // for an empty input
  for (Run* run : {&whole, &halves, &bytes}) {
    if (eof)
      run->handshake.finishAtEof();
  }

  const Outcome want = reference(input, password, eof);
  for (const Run* run : {&whole, &halves, &bytes}) {
    const Outcome got = outcomeOf(*run);
    if (got.text() != want.text())
      fuzz_support::fail(target, "outcome differs from the reference", input, got.text(),
                         want.text());
  }

  // What a proxy that answers message by message gets: each message once its
  // answer has come.
  std::string expected = password ? byteString({5, 2, 0, 2}) : byteString({5, 1, 0});
  if (want.passwordSent)
    expected += byteString({1, 4}) + "user" + byteString({6}) + "secret";
  if (want.connectSent) {
    expected += byteString({5, 1, 0, static_cast<int>(tunnelTo.kind)});
    if (tunnelTo.kind == Socks5Target::Kind::DomainName)
      expected += static_cast<char>(tunnelTo.address.size());
    expected += tunnelTo.address + byteString({1, 0xBB});
  }
  // One byte at a time, every message goes out before the byte that fails
  // the handshake can arrive.
  if (bytes.sent != expected)
    fuzz_support::fail(target, "sent other bytes than the exchange calls for", input, bytes.sent,
                       expected);
  for (const Run* run : {&whole, &halves}) {
    if (run->sent != expected && !(run->handshake.failed() && expected.starts_with(run->sent)))
      fuzz_support::fail(target, "sent other bytes than the exchange calls for", input, run->sent,
                         expected);
  }
  return 0;
}
