// Helpers shared by the fuzz targets: reporting a failed check with the bytes
// involved, and writing a code point as UTF-8 for the reference oracles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz_support {

// Prints what failed, with the input and the two results as hex (the first
// 4 KiB of each), then aborts so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* target, const char* what, std::string_view input,
                              std::string_view got, std::string_view want) {
  auto dump = [](const char* label, std::string_view s) {
    std::fprintf(stderr, "%s (%zu bytes):", label, s.size());
    const size_t shown = s.size() < 4096 ? s.size() : 4096;
    for (size_t i = 0; i < shown; ++i)
      std::fprintf(stderr, " %02x", static_cast<unsigned char>(s[i]));
    std::fprintf(stderr, shown < s.size() ? " ...\n" : "\n");
  };
  std::fprintf(stderr, "%s: %s\n", target, what);
  dump("input", input);
  dump("got  ", got);
  dump("want ", want);
  std::abort();
}

inline void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

} // namespace fuzz_support
