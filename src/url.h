// Our own reading of webhook URLs. Only http and https URLs with a host are
// ever handed to the HTTP client; anything else ends a post before a single
// byte goes out. Redirect targets are resolved against the URL of the request
// that got the redirect (RFC 3986, section 5.2) and checked the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pipehook {

struct Url {
  std::string scheme; // "http" or "https", lower case
  std::string userinfo; // as written, without the "@"; empty when absent
  bool hasUserinfo = false;
  std::string host; // as written; an IPv6 literal keeps its brackets
  std::string port; // digits only; empty for the scheme's default
  std::string path; // as written, possibly empty
  std::string query; // without its "?"
  bool hasQuery = false;
};

// Parses `text` as an absolute http or https URL. Fails for an empty text, a
// control character (below 0x20, or DEL) anywhere, a missing or other scheme,
// a missing host, a port that is not a number, and a "%" in the user
// information, host or path that is not followed by two hexadecimal digits.
std::optional<Url> parseUrl(std::string_view text);

// The URL as the HTTP client gets it: scheme in lower case, no fragment,
// bytes outside printable ASCII and blanks in the path and query
// percent-encoded.
std::string clientUrl(const Url& url);

// The absolute URL that `reference` (a Location header) names, resolved
// against `base`; nothing when the result is no usable http(s) URL.
std::optional<Url> resolveReference(const Url& base, std::string_view reference);

} // namespace pipehook
