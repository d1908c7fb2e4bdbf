// Removal of terminal escape sequences (colours, cursor moves, window titles)
// from a message text before it is posted.
//
// A sequence starts with ESC (0x1B) or with CSI in its UTF-8 form (0xC2 0x9B),
// then an optional run of "[]()#;?", then either a BEL-terminated form
// ([A-Za-z0-9;]* BEL, tried first) or a final-character form (up to four
// digits, ";"-separated groups of up to four digits, one final character).
// Matches are chosen leftmost-first, as a backtracking engine would, and every
// match is removed. Bytes outside matches are kept exactly as they were.
#pragma once

#include <string>
#include <string_view>

namespace pipehook {

// Removes every escape sequence from `text`, in place. The text never grows.
void stripEscapesInPlace(std::string& text);

// Same as stripEscapesInPlace, returning a filtered copy.
std::string stripEscapes(std::string_view text);

} // namespace pipehook
