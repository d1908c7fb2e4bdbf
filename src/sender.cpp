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

// The parsed URL to post to, or null when the URL is empty or unusable: then
// the task ends at once, before anything is encoded or sent.
std::shared_ptr<const Url> targetOrEnd(const std::string& url, size_t pendingBytes) {
  std::shared_ptr<const Url> target = parsedUrl(url);
  if (target == nullptr)
    wg.done(1, pendingBytes);
  return target;
}

} // namespace

void hookTee(std::string url, std::string line, size_t pendingBytes) {
  std::shared_ptr<const Url> target = targetOrEnd(url, pendingBytes);
  if (target == nullptr)
    return;
  data message{std::move(line)};
  stripEscapesInPlace(message.Content);
  startPost(std::move(target), messageBody(message), pendingBytes);
}

void hookTee(std::string url, FilteredText text, size_t pendingBytes) {
  std::shared_ptr<const Url> target = targetOrEnd(url, pendingBytes);
  if (target == nullptr)
    return;
  startPost(std::move(target), messageBodyReleasing(text.pieces), pendingBytes);
}

} // namespace pipehook
