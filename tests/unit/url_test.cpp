#include "url.h"

#include <gtest/gtest.h>

using namespace pipehook;

namespace {

// What the HTTP client would be given, or "-" when the URL is refused.
std::string forClient(std::string_view text) {
  std::optional<Url> url = parseUrl(text);
  return url ? clientUrl(*url) : "-";
}

std::string resolved(std::string_view base, std::string_view reference) {
  std::optional<Url> baseUrl = parseUrl(base);
  if (!baseUrl)
    return "bad base";
  std::optional<Url> url = resolveReference(*baseUrl, reference);
  return url ? clientUrl(*url) : "-";
}

} // namespace

TEST(Url, AcceptedAndRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com/api/webhooks/1/tok", "http://example.com/api/webhooks/1/tok"},
      {"HTTPS://Example.com/x?wait=true", "https://Example.com/x?wait=true"},
      {"http://h:8080", "http://h:8080"},
      {"http://h:/p", "http://h/p"},
      {"http://user:p%40ss@h/p#frag", "http://user:p%40ss@h/p"},
      {"http://[::1]:99/p", "http://[::1]:99/p"},
      {"http://h/a b?c d\xc3\xa9", "http://h/a%20b?c%20d%C3%A9"},
      {"http://h/%41%2f", "http://h/%41%2f"},
      {"", "-"},
      {"example.com/hook", "-"},
      {"://h/x", "-"},
      {":http://h", "-"},
      {"ftp://h/x", "-"},
      {"file:///etc/passwd", "-"},
      {"gopher://h/x", "-"},
      {"http://h/x\r", "-"},
      {"http://h/x\n", "-"},
      {"http://h/\x7f", "-"},
      {"http://h/%4", "-"},
      {"http://h/%zz", "-"},
      {"http://h%2/", "-"},
      {"http://u%4x@h/", "-"},
      {"http://h:port/", "-"},
      {"http://h:70000/", "-"},
      {"http:///path", "-"},
      {"http:/h/path", "-"},
      {"http:h", "-"},
      {"http://", "-"},
      {"http://user@/x", "-"},
      {"http://h o/x", "-"},
      {"http://[::1/x", "-"},
      // The authority: user information up to the last "@", an "@" in it
      // escaped for the client; bracketed addresses; the port's range.
      {"http://u@x:p@ss@h/", "http://u%40x:p%40ss@h/"},
      {"http://[fe80::1%25eth0]:8/", "http://[fe80::1%25eth0]:8/"},
      {"http://[fe80::1%eth0]/", "-"},
      {"http://[]/", "-"},
      {"http://[::1]x/", "-"},
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:65536/", "-"},
      {"http://h:-1/", "-"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(forClient(text), expected) << "URL: " << text;
}

TEST(Url, ResolvesRedirectTargets) {
  const char* base = "http://u:p@h:81/a/b/c?q=1";
  const std::pair<const char*, const char*> cases[] = {
      {"http://other/x", "http://other/x"},
      {"HTTPS://other", "https://other"},
      {"//other/x", "http://other/x"},
      {"/x?y", "http://u:p@h:81/x?y"},
      {"d", "http://u:p@h:81/a/b/d"},
      {"../d", "http://u:p@h:81/a/d"},
      {"../../../../d", "http://u:p@h:81/d"},
      {"./d/./e/..", "http://u:p@h:81/a/b/d/"},
      {"?z", "http://u:p@h:81/a/b/c?z"},
      {"#frag", "http://u:p@h:81/a/b/c?q=1"},
      {"", "http://u:p@h:81/a/b/c?q=1"},
      {"  /spaced  ", "http://u:p@h:81/spaced"},
      {"file:///etc/passwd", "-"},
      {"ftp://h/x", "-"},
      {"http:relative", "-"},
      {"/bad%zz", "-"},
      {"http://h:x/", "-"},
  };
  for (const auto& [reference, expected] : cases)
    EXPECT_EQ(resolved(base, reference), expected) << "Location: " << reference;
  EXPECT_EQ(resolved("http://h", "x"), "http://h/x");
}
