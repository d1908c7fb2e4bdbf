// Reads a text from standard input and writes the JSON message body that a
// post of that text carries: escape sequences removed, then encoded.
// bench/run uses it to give curl and the load generators the very bytes the
// program would send.
//
// With -1 every line of the input is a text of its own, as `pipehook -1`
// posts it (without its LF, and without a CR before that), and the bodies are
// written one a line: a body holds no raw LF, since the encoding escapes it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "escape_filter.h"
#include "message_body.h"

namespace {

std::string bodyOf(std::string text) {
  pipehook::data message{std::move(text)};
  pipehook::stripEscapesInPlace(message.Content);
  return pipehook::messageBody(message);
}

} // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const bool eachLine = argc > 1 && std::strcmp(argv[1], "-1") == 0;
  if (argc > 2 || (argc == 2 && !eachLine)) {
    std::cerr << "usage: bench_make_body [-1] < text > body\n";
    return 2;
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  if (!eachLine) {
    const std::string body = bodyOf(input);
    std::cout.write(body.data(), static_cast<std::streamsize>(body.size()));
    return std::cout.good() ? 0 : 1;
  }
  std::string_view rest = input;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const std::string body = bodyOf(std::string(line));
    std::cout.write(body.data(), static_cast<std::streamsize>(body.size()));
    std::cout.put('\n');
  }
  return std::cout.good() ? 0 : 1;
}
