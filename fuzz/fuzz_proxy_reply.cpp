// Fuzz target for the HTTP CONNECT handshake (proxy_handshake.h): the proxy's
// reply to CONNECT.
//
// Input layout:
//   byte 0     bit 0 = the proxy closes the connection after the last byte
//   bytes 1-2  where to split the reply in two (16 bits, modulo its length + 1)
//   the rest   the proxy's bytes
//
// The reply is fed whole, split in two, and one byte at a time; all three
// must agree on the outcome, the proxy's status, the reason of a failure and,
// once the tunnel is up, how many bytes belonged to the handshake. Checked as
// well: the tunnel is up only after a 2xx head, and the handshake's bytes end
// with the LF of that head's empty line; nothing is taken after the outcome;
// the request sent is the CONNECT request and nothing after it.
#include "fuzz_support.h"
#include "proxy_handshake.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using pipehook::HttpConnectHandshake;
using pipehook::ProxyHandshakeStatus;

constexpr const char* target = "fuzz_proxy_reply";

const pipehook::Url& tunnelTarget() {
  static const pipehook::Url url = *pipehook::parseUrl("https://127.1:8443/hook");
  return url;
}

struct Run {
  HttpConnectHandshake handshake{tunnelTarget(), pipehook::Credentials{"user", "secret"}};
  std::string sent;
  size_t consumed = 0;
};

void feedPart(Run& run, std::string_view part, std::string_view input) {
  const std::string_view out = run.handshake.bytesToSend();
  run.sent.append(out);
  run.handshake.sent(out.size());
  const bool ended = run.handshake.done() || run.handshake.failed();
  const pipehook::HandshakeProgress progress = run.handshake.feed(part);
  if (ended && progress.consumed != 0)
    fuzz_support::fail(target, "took bytes after the outcome", input, "", "");
  if (progress.status == ProxyHandshakeStatus::NeedMore && progress.consumed != part.size())
    fuzz_support::fail(target, "left bytes while it needs more", input, "", "");
  if (progress.consumed > part.size())
    fuzz_support::fail(target, "took more than it was given", input, "", "");
  run.consumed += progress.consumed;
}

std::string summary(const Run& run) {
  const HttpConnectHandshake& h = run.handshake;
  std::string s = h.done() ? "done" : h.failed() ? "failed: " + h.failure() : "waiting";
  s += " status " + std::to_string(h.status());
  if (h.done())
    s += " consumed " + std::to_string(run.consumed);
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3)
    return 0;
  const bool eof = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t split = static_cast<size_t>(data[1] | data[2] << 8) % (input.size() + 1);

  Run whole, halves, bytes;
  feedPart(whole, input, input);
  feedPart(halves, input.substr(0, split), input);
  feedPart(halves, input.substr(split), input);
  for (size_t i = 0; i < input.size(); ++i)
    feedPart(bytes, input.substr(i, 1), input);
  for (Run* run : {&whole, &halves, &bytes}) {
    if (eof)
      run->handshake.finishAtEof();
    run->sent.append(run->handshake.bytesToSend());
  }

  const std::string want = summary(whole);
  if (summary(halves) != want)
    fuzz_support::fail(target, "split in two differs from whole", input, summary(halves), want);
  if (summary(bytes) != want)
    fuzz_support::fail(target, "byte by byte differs from whole", input, summary(bytes), want);

  std::string request;
  pipehook::appendConnectRequest(request, tunnelTarget(), pipehook::Credentials{"user", "secret"});
  for (const Run* run : {&whole, &halves, &bytes}) {
    if (run->sent != request && !(run->handshake.failed() && request.starts_with(run->sent)))
      fuzz_support::fail(target, "sent something else than the CONNECT request", input, run->sent,
                         request);
  }
  const HttpConnectHandshake& h = whole.handshake;
  if (h.done()) {
    if (h.status() < 200 || h.status() > 299)
      fuzz_support::fail(target, "tunnel up without a 2xx", input, want, "");
    if (whole.consumed == 0 || whole.consumed > input.size() || input[whole.consumed - 1] != '\n')
      fuzz_support::fail(target, "tunnel does not start right after the head", input, want, "");
  }
  if (eof && !h.done() && !h.failed())
    fuzz_support::fail(target, "still waiting after the close", input, want, "");
  return 0;
}
