// The sender task: one message from raw text to a finished post.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pipehook {

// Removes escape sequences from `line`, encodes it as the JSON message and
// posts it to `url`. The caller has added the task to `wg` with
// `pendingBytes`; the task is done there once the post has ended, whatever its
// outcome. The post runs on the delivery thread, so this returns at once.
// Nothing is ever printed and nothing is posted twice. Called from one thread.
void hookTee(std::string url, std::string line, size_t pendingBytes);

// The same for a large text gathered as consecutive pieces, each ending at a
// line end, so that it never has to be held in one piece next to its body.
void hookTee(std::string url, std::vector<std::string> lines, size_t pendingBytes);

} // namespace pipehook
