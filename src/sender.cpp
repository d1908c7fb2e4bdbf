#include "sender.h"

#include <memory>
#include <optional>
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

} // namespace

void hookTee(std::string url, std::string line) {
  const size_t pendingBytes = line.size();
  std::shared_ptr<const Url> target = parsedUrl(url);
  if (target == nullptr) {
    // An empty or unusable URL ends the post before anything is sent.
    wg.done(pendingBytes);
    return;
  }
  data message{std::move(line)};
  stripEscapesInPlace(message.Content);
  std::string body = messageBody(message);
  message.Content = std::string(); // the body is all that is needed from here on
  startPost(std::move(target), std::move(body), pendingBytes);
}

} // namespace pipehook
