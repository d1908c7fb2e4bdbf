/*
 * Turns URL text into checked pieces and back into the text the HTTP client gets. splitReference
 * cuts the text into views without copying; buildUrl then checks the pieces, has parseAuthority
 * take the authority apart, and copies everything into a Url that owns its strings. Parsing an
 * absolute URL and resolving a reference both end in buildUrl, so redirects meet the same checks
 * as first URLs. Where webUrlOnly applies, it comes last. Text that fails a check gives an empty
 * optional.
 */
#include "url.h"

#include <cctype>
#include <utility>

namespace pipehook {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool hasControlCharacter(std::string_view text) {
  // Read as unsigned: a signed char would make the bytes of UTF-8 text negative, thus below 0x20,
  // and refuse them.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

// Every "%" must start a two-digit hexadecimal escape.
bool percentEscapesValid(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
      return false;
  return true;
}

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme[0]))
    return false;
  for (char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
      return false;
  return true;
}

// The five components of a URI reference (RFC 3986, appendix B).
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

std::optional<Reference> splitReference(std::string_view text) {
  Reference ref;
  // Only a ":" ahead of any "/", "?" or "#" ends a scheme, so "a/b:c" is a path, while "host:80"
  // reads as scheme "host" with path "80".
  size_t schemeEnd = text.find_first_of(":/?#");
  if (schemeEnd != std::string_view::npos && text[schemeEnd] == ':') {
    if (!validScheme(text.substr(0, schemeEnd)))
      return std::nullopt; // includes a text that begins with ":"
    ref.scheme = text.substr(0, schemeEnd);
    text.remove_prefix(schemeEnd + 1);
  }
  // The fragment goes before the searches below, so a "/" or "?" inside it cannot end the
  // authority or start a query.
  if (size_t hash = text.find('#'); hash != std::string_view::npos)
    text = text.substr(0, hash);
  if (text.starts_with("//")) {
    size_t end = text.find_first_of("/?", 2);
    if (end == std::string_view::npos)
      end = text.size();
    ref.authority = text.substr(2, end - 2);
    text.remove_prefix(end);
  }
  if (size_t question = text.find('?'); question != std::string_view::npos) {
    ref.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  ref.path = text;
  return ref;
}

bool validHostCharacter(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)))
    return true;
  static constexpr std::string_view allowed = "-._~%!$&'()*+,;=";
  return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHostName(std::string_view name) {
  if (name.empty())
    return false;
  for (unsigned char c : name)
    if (!validHostCharacter(c))
      return false;
  return true;
}

// What may stand between the brackets: an IPv6 address, possibly with a zone
// ("%25eth0"), or an IPvFuture form.
bool validAddressLiteral(std::string_view inner) {
  if (inner.empty())
    return false;
  for (char c : inner)
    if (!isHex(c) && c != ':' && c != '.' && c != '%' && !isAlpha(c))
      return false;
  return true;
}

std::optional<Authority> parseAuthority(std::string_view text) {
  if (hasControlCharacter(text))
    return std::nullopt;
  Authority authority;
  std::string_view hostPort = text;
  // The user information ends at the last "@": a password may hold one.
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    authority.userinfo = text.substr(0, at);
    authority.hasUserinfo = true;
    hostPort = text.substr(at + 1);
  }

  std::string_view host = hostPort;
  std::optional<std::string_view> port;
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    host = hostPort.substr(0, close + 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return std::nullopt;
      port = after.substr(1);
    }
    if (!validAddressLiteral(host.substr(1, host.size() - 2)))
      return std::nullopt;
  } else {
    // An IPv6 address without brackets fails here: "::1" splits at its last colon into host ":"
    // and port "1", and validHostName takes no colon.
    if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
    }
    if (!validHostName(host))
      return std::nullopt;
  }
  // A zone needs its "%" escaped: "[fe80::1%25eth0]" passes, "[fe80::1%eth0]" fails because "t" is
  // no hexadecimal digit.
  if (!percentEscapesValid(authority.userinfo) || !percentEscapesValid(host))
    return std::nullopt;
  // An empty port stands for the scheme's default.
  if (port && !port->empty() && !parsePort(*port))
    return std::nullopt;
  authority.host = host;
  authority.hasPort = port.has_value();
  authority.port = port.value_or("");
  return authority;
}

std::optional<Url> buildUrl(std::string_view scheme, std::string_view authority,
                            std::string_view path, std::optional<std::string_view> query) {
  // A query may hold a stray "%"; only the path's escapes are checked here, those of the user
  // information and host in parseAuthority.
  if (hasControlCharacter(path) || (query && hasControlCharacter(*query)) ||
      !percentEscapesValid(path))
    return std::nullopt;
  std::optional<Authority> parsedAuthority = parseAuthority(authority);
  if (!parsedAuthority)
    return std::nullopt;
  Url url;
  url.scheme = lowered(scheme);
  url.authority = std::move(*parsedAuthority);
  url.path = path;
  if (query) {
    url.query = *query;
    url.hasQuery = true;
  }
  return url;
}

// Compares with lower-case names, so it relies on buildUrl having lowered the scheme; an empty
// optional passes through unchanged.
std::optional<Url> webUrlOnly(std::optional<Url> url) {
  if (url && url->scheme != "http" && url->scheme != "https")
    return std::nullopt;
  return url;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  // Each round shortens the input, so the loop ends. "/a/b/../c" puts out "/a" and "/b"; then
  // "/../c" leaves "/c" and takes "/b" back, giving "/a/c".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      size_t slash = output.rfind('/');
      // With nothing left to take back, the output just stays empty: "/../a" becomes "/a".
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // A leading slash belongs to the segment behind it; searching from 0 would find that slash,
      // move nothing and loop forever.
      size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos)
        next = input.size();
      output.append(input.substr(0, next));
      input.remove_prefix(next);
    }
  }
  return output;
}

void appendEncoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // "%" is left alone, so escapes already written are not encoded twice. A blank becomes "%20"
    // and byte 0xe9 becomes "%E9": 0xe9 >> 4 is 14 ("E"), 0xe9 & 15 is 9.
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

} // namespace

std::optional<unsigned> parsePort(std::string_view digits) {
  if (digits.empty())
    return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (!isDigit(c))
      return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value is at most 65535 when it is multiplied by 10 and
    // cannot overflow, however long the text.
    if (port > 65535)
      return std::nullopt;
  }
  return port;
}

std::optional<Url> parseAbsoluteUrl(std::string_view text) {
  // The whole text is checked because the fragment is dropped before buildUrl could see it.
  if (hasControlCharacter(text))
    return std::nullopt;
  std::optional<Reference> ref = splitReference(text);
  if (!ref || !ref->scheme || !ref->authority)
    return std::nullopt;
  return buildUrl(*ref->scheme, *ref->authority, ref->path, ref->query);
}

std::optional<Url> parseUrl(std::string_view text) { return webUrlOnly(parseAbsoluteUrl(text)); }

std::string clientAuthority(const Authority& authority) {
  std::string text;
  if (authority.hasUserinfo) {
    for (char c : authority.userinfo)
      text += c == '@' ? std::string("%40") : std::string(1, c);
    text += '@';
  }
  text += authority.host;
  if (!authority.port.empty())
    text += ":" + authority.port;
  return text;
}

std::string clientUrl(const Url& url) {
  std::string out = url.scheme + "://" + clientAuthority(url.authority);
  appendEncoded(out, url.path);
  if (url.hasQuery) {
    out += '?';
    appendEncoded(out, url.query);
  }
  return out;
}

std::optional<Url> resolveReference(const Url& base, std::string_view reference) {
  // Trimming must precede the control character check, which would refuse a tab.
  while (!reference.empty() && (reference.front() == ' ' || reference.front() == '\t'))
    reference.remove_prefix(1);
  while (!reference.empty() && (reference.back() == ' ' || reference.back() == '\t'))
    reference.remove_suffix(1);
  if (hasControlCharacter(reference))
    return std::nullopt;
  std::optional<Reference> ref = splitReference(reference);
  if (!ref)
    return std::nullopt;

  std::string authority;
  std::string path;
  std::optional<std::string_view> query = ref->query;
  std::string_view scheme = base.scheme;
  if (ref->scheme) {
    scheme = *ref->scheme;
    if (!ref->authority)
      return std::nullopt; // "http:path" names no host
    authority = *ref->authority;
    path = removeDotSegments(ref->path);
  } else if (ref->authority) {
    authority = *ref->authority;
    path = removeDotSegments(ref->path);
  } else {
    // Only on this path does the base's user information carry over; a reference with its own
    // authority brings its own or none. clientAuthority puts the parts together because buildUrl
    // parses them again.
    authority = clientAuthority(base.authority);
    // An empty path keeps the base's path as it is, and its query too unless the reference has
    // one: on "/a?y", "?x" gives "/a?x" and a lone "#f" gives "/a?y".
    if (ref->path.empty()) {
      path = base.path;
      if (!query && base.hasQuery)
        query = base.query;
    } else if (ref->path.starts_with('/')) {
      path = removeDotSegments(ref->path);
    } else {
      std::string merged;
      if (base.path.empty()) {
        merged = "/";
      } else {
        // What follows the last slash gives way: "/a/b" with "../c" merges to "/a/../c", which
        // removeDotSegments turns into "/c".
        size_t slash = base.path.rfind('/');
        merged = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
      }
      merged.append(ref->path);
      path = removeDotSegments(merged);
    }
  }
  return webUrlOnly(buildUrl(scheme, authority, path, query));
}

} // namespace pipehook
