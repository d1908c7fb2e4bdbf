// Reads a whole text from standard input and writes the JSON message body
// that a post of that text carries: escape sequences removed, then encoded.
// bench/run uses it to give curl and the load generators the very bytes the
// program would send.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "escape_filter.h"
#include "message_body.h"

int main() {
  std::ios::sync_with_stdio(false);
  pipehook::data message{std::string(std::istreambuf_iterator<char>(std::cin), {})};
  pipehook::stripEscapesInPlace(message.Content);
  const std::string body = pipehook::messageBody(message);
  std::cout.write(body.data(), static_cast<std::streamsize>(body.size()));
  return std::cout.good() ? 0 : 1;
}
