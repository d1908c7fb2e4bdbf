// The sender task: one message from raw text to a finished post.
#pragma once

#include <string>

namespace pipehook {

// Removes escape sequences from `line`, encodes it as the JSON message and
// posts it to `url`. The caller has added one to `wg` (with line.size()
// bytes); the task subtracts it when the post has ended, whatever its outcome.
// The post runs on the delivery thread, so this returns at once. Nothing is
// ever printed and nothing is posted twice.
void hookTee(std::string url, std::string line);

} // namespace pipehook
