// The escape-sequence pattern as a regular expression, run by RE2: the
// reference that the hand-written filter is checked against in tests and
// fuzzing. It lives in its own library so the program itself does not load
// the regular-expression engine at start-up.
#pragma once

#include <string>
#include <string_view>

namespace pipehook {

// `text` with every leftmost-first match of the pattern removed.
std::string stripEscapesByPattern(std::string_view text);

} // namespace pipehook
