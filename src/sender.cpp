#include "sender.h"

#include <utility>

#include "delivery.h"
#include "escape_filter.h"
#include "message_body.h"
#include "settings.h"
#include "url.h"

namespace pipehook {

void hookTee(std::string url, std::string line) {
  const size_t pendingBytes = line.size();
  std::optional<Url> target = parseUrl(url);
  if (!target) {
    // An empty or unusable URL ends the post before anything is sent.
    wg.done(pendingBytes);
    return;
  }
  data message{std::move(line)};
  stripEscapesInPlace(message.Content);
  std::string body = messageBody(message);
  message.Content = std::string(); // the body is all that is needed from here on
  startPost(std::move(*target), std::move(body), pendingBytes);
}

} // namespace pipehook
