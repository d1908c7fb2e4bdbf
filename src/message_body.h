// The JSON message posted to the webhook: {"content":"..."} with no whitespace.
//
// The text is escaped so the body is always valid UTF-8 and valid JSON whatever
// bytes it held: '"' and '\\' get a backslash, LF/CR/TAB become \n \r \t, other
// control characters and "<", ">", "&" become \u00XX (lower-case hex),
// U+2028/U+2029 become \u2028/\u2029, and every byte that begins no valid
// UTF-8 sequence (RFC 3629) becomes \ufffd. Everything else is copied as is.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pipehook {

// The message record; its one field is posted as the member "content".
struct data {
  std::string Content;
};

// Length of `text` once escaped for a JSON string (without the quotes).
size_t escapedLength(std::string_view text);

// The complete body for `message`: escapedLength(Content) + 14 bytes.
std::string messageBody(const data& message);

// The body for a text held as consecutive pieces, which must each end at a
// line end or a UTF-8 character boundary. Each piece is released once it has
// been written, so a large text and its body are never both held in full.
std::string messageBodyReleasing(std::span<std::string> contentPieces);

} // namespace pipehook
