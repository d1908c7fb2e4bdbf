// The delivery engine: one thread with one event loop that drives every post
// of the process over the connection pool, so connections are reused, HTTP/2
// streams share a connection, and many posts are in flight at once without a
// thread each.
//
// The relay's thread hands posts over through a locked list and wakes the
// loop; the engine follows redirects itself (so every hop gets its own URL
// check, proxy choice and credentials) and ends each post with wg.done().
#pragma once

#include <memory>
#include <string>

#include "url.h"

namespace pipehook {

// Queues a POST of `body` (a JSON message) to `target`. When the post has
// ended, however it ended, the engine calls wg.done(pendingBytes).
void startPost(std::shared_ptr<const Url> target, std::string body, size_t pendingBytes);

// Stops the engine once every post has ended (after wg.wait()).
void stopDelivery();

} // namespace pipehook
