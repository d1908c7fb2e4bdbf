#include "sender.h"

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "delivery.h"
#include "escape_filter.h"
#include "message_body.h"
#include "settings.h"
#include "url.h"

namespace pipehook {

namespace {

// In line-by-line mode every post goes to the same URL: it is parsed once and
// the result shared, rather than held once per pending post. Only the relay's
// thread starts sender tasks, so this needs no lock.
std::shared_ptr<const Url> parsedUrl(const std::string& url) {
  static std::string lastText;
  static std::shared_ptr<const Url> lastParsed;
  if (lastParsed == nullptr || url != lastText) {
    std::optional<Url> parsed = parseUrl(url);
    lastText = url;
    lastParsed = parsed ? std::make_shared<const Url>(std::move(*parsed)) : nullptr;
  }
  return lastParsed;
}

// Filters and encodes the text, held as pieces that each end at a line end,
// and hands the post to the delivery thread.
void send(const std::string& url, std::span<std::string> pieces, size_t pendingBytes) {
  std::shared_ptr<const Url> target = parsedUrl(url);
  if (target == nullptr) {
    // An empty or unusable URL ends the post before anything is sent.
    wg.done(1, pendingBytes);
    return;
  }
  std::string body;
  if (pieces.size() == 1) {
    data message{std::move(pieces[0])};
    stripEscapesInPlace(message.Content);
    body = messageBody(message);
  } else {
    for (std::string& piece : pieces)
      stripEscapesInPlace(piece);
    body = messageBodyReleasing(pieces);
  }
  startPost(std::move(target), std::move(body), pendingBytes);
}

} // namespace

void hookTee(std::string url, std::string line, size_t pendingBytes) {
  send(url, std::span<std::string>(&line, 1), pendingBytes);
}

void hookTee(std::string url, std::vector<std::string> lines, size_t pendingBytes) {
  send(url, lines, pendingBytes);
}

} // namespace pipehook
