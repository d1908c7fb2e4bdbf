// Our own reading of URLs. Only http and https URLs with a host are ever
// handed to the HTTP client as webhook URLs; anything else ends a post before
// a single byte goes out. Redirect targets are resolved against the URL of
// the request that got the redirect (RFC 3986, section 5.2) and checked the
// same way. Proxy values are read by the same rules, with their own schemes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pipehook {

// "[userinfo@]host[:port]"
struct Authority {
  std::string userinfo; // as written, without the "@"; empty when absent
  bool hasUserinfo = false;
  std::string host; // as written; an IPv6 literal keeps its brackets
  std::string port; // digits only, at most 65535; empty when none is written
  bool hasPort = false; // a ":" follows the host, even when no digit follows it
};

struct Url {
  std::string scheme; // lower case
  Authority authority;
  std::string path; // as written, possibly empty
  std::string query; // without its "?"
  bool hasQuery = false;
};

// A port number: decimal digits, leading zeros allowed, at most 65535.
// Nothing for an empty text or any other character.
std::optional<unsigned> parsePort(std::string_view digits);

// Parses `text` as an absolute URL with an authority ("scheme://host..."),
// whatever its scheme. Fails for an empty text, a control character (below
// 0x20, or DEL) anywhere, a missing scheme or authority, an empty host, a
// host that is neither a name nor a bracketed address, a port that is not a
// number up to 65535, and a "%" in the user information, host or path that is
// not followed by two hexadecimal digits.
std::optional<Url> parseAbsoluteUrl(std::string_view text);

// parseAbsoluteUrl for the URLs a post may go to: http and https, in any
// letter case.
std::optional<Url> parseUrl(std::string_view text);

// The authority as the HTTP client writes it. The client ends the user
// information at its first "@", this parser at its last, so any earlier "@"
// is escaped.
std::string clientAuthority(const Authority& authority);

// The URL as the HTTP client gets it: scheme in lower case, no fragment,
// bytes outside printable ASCII and blanks in the path and query
// percent-encoded.
std::string clientUrl(const Url& url);

// The absolute URL that `reference` (a Location header) names, resolved
// against `base`; nothing when the result is no usable http(s) URL.
std::optional<Url> resolveReference(const Url& base, std::string_view reference);

} // namespace pipehook
