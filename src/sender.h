// The sender task: one message from raw text to a finished post.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "text_gatherer.h"

namespace pipehook {

// Removes escape sequences from `line`, encodes it as the JSON message and
// posts it to `url`. The caller has added the task to `wg` with
// `pendingBytes`; the task is done there once the post has ended, whatever its
// outcome. The post runs on the delivery thread, so this returns at once.
// Nothing is ever printed and nothing is posted twice. Called from one thread.
void hookTee(std::string url, std::string line, size_t pendingBytes);

// The same for whole-input mode's text, whose escape sequences were removed
// as it was gathered. Each piece is released once it is encoded, so the text
// is never held in full next to its body.
void hookTee(std::string url, FilteredText text, size_t pendingBytes);

} // namespace pipehook
