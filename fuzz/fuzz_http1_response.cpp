// Fuzz target for the HTTP/1.1 reply reader (http1_codec.h).
//
// Input layout:
//   byte 0     bit 0 = the reply answers a CONNECT; bit 1 = the connection
//              closes after the last byte (finishAtEof)
//   bytes 1-2  where to split the reply in two (16 bits, modulo its length + 1)
//   the rest   the reply bytes
//
// The reply is read three times: whole, split in two, and one byte at a time.
// All three must agree on everything the reader reports (status, head and
// reply complete, error, Location, mustClose, framing, body bytes, bytes
// taken, and the offset at which the final head ended). Checked as well:
//   - feed takes nothing once the reply is complete or failed, and takes at
//     least one byte of a non-empty input otherwise;
//   - it stops right after the final head: the byte before that offset is
//     the LF of the head's empty line;
//   - a complete reply had its head complete with a final status (200 and
//     up, or any other than 1xx and 101), and took no more than the input;
//   - body bytes never exceed the bytes taken.
#include "fuzz_support.h"
#include "http1_codec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using pipehook::Http1Request;
using pipehook::Http1ResponseParser;

constexpr const char* target = "fuzz_http1_response";

struct Result {
  Http1ResponseParser parser;
  size_t taken = 0;
  size_t headEnd = 0; // bytes taken when the final head was complete; 0 if never
  explicit Result(Http1Request request) : parser(request) {}
};

void feedPart(Result& r, std::string_view part, std::string_view input) {
  while (!part.empty()) {
    const bool wasEnded = r.parser.complete() || r.parser.failed();
    const bool headWasComplete = r.parser.headComplete();
    const size_t used = r.parser.feed(part);
    if (used > part.size())
      fuzz_support::fail(target, "took more than it was given", input, "", "");
    if (wasEnded && used != 0)
      fuzz_support::fail(target, "took bytes after the end", input, "", "");
    if (!wasEnded && used == 0)
      fuzz_support::fail(target, "took nothing while reading", input, "", "");
    r.taken += used;
    part.remove_prefix(used);
    if (!headWasComplete && r.parser.headComplete()) {
      r.headEnd = r.taken;
      if (!r.parser.failed() && input[r.headEnd - 1] != '\n')
        fuzz_support::fail(target, "stopped elsewhere than after the head", input, "", "");
    }
    if (wasEnded)
      return;
  }
}

std::string summary(const Result& r) {
  const Http1ResponseParser& p = r.parser;
  std::string s = "status " + std::to_string(p.status());
  s += " head " + std::to_string(p.headComplete()) + " complete " + std::to_string(p.complete());
  s += " error " + std::string(pipehook::describeHttp1Error(p.error()));
  s += " location " + p.location().value_or("(none)");
  s += " close " + std::to_string(p.mustClose());
  s += " framing " + std::to_string(static_cast<int>(p.framing()));
  s += " body " + std::to_string(p.bodyBytes());
  s += " any " + std::to_string(p.anyByteReceived());
  // Where reading stopped after an error depends on the split; the error does not.
  if (!p.failed())
    s += " taken " + std::to_string(r.taken) + " head end " + std::to_string(r.headEnd);
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3)
    return 0;
  const Http1Request request = (data[0] & 1) != 0 ? Http1Request::Connect : Http1Request::Ordinary;
  const bool eof = (data[0] & 2) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t split = static_cast<size_t>(data[1] | data[2] << 8) % (input.size() + 1);

  Result whole(request), halves(request), bytes(request);
  feedPart(whole, input, input);
  feedPart(halves, input.substr(0, split), input);
  feedPart(halves, input.substr(split), input);
  for (size_t i = 0; i < input.size(); ++i)
    feedPart(bytes, input.substr(i, 1), input);
  for (Result* r : {&whole, &halves, &bytes}) {
    if (eof)
      r->parser.finishAtEof();
  }

  const std::string want = summary(whole);
  if (summary(halves) != want)
    fuzz_support::fail(target, "split in two differs from whole", input, summary(halves), want);
  if (summary(bytes) != want)
    fuzz_support::fail(target, "byte by byte differs from whole", input, summary(bytes), want);

  const Http1ResponseParser& p = whole.parser;
  if (p.complete() && p.failed())
    fuzz_support::fail(target, "both complete and failed", input, want, "");
  if (p.complete() && (!p.headComplete() || p.status() < 200))
    fuzz_support::fail(target, "complete without a final head", input, want, "");
  if (p.headComplete() && whole.headEnd == 0)
    fuzz_support::fail(target, "head end not seen", input, want, "");
  if (p.bodyBytes() > whole.taken)
    fuzz_support::fail(target, "more body than bytes taken", input, want, "");
  if (p.anyByteReceived() != !input.empty())
    fuzz_support::fail(target, "anyByteReceived is wrong", input, want, "");
  return 0;
}
