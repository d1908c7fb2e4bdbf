#include "proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace pipehook {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lowerAscii(c);
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// ---- IP addresses -------------------------------------------------------

struct IpAddress {
  int family = AF_INET; // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{}; // the first 4 for AF_INET
  unsigned bitCount() const { return family == AF_INET ? 32 : 128; }
};

// Only the strict textual forms: dotted decimal for IPv4 and the colon forms
// for IPv6. Names are never resolved, so anything else is a name.
std::optional<IpAddress> parseIp(std::string_view text, int family) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
    return std::nullopt;
  std::string terminated(text);
  IpAddress address;
  address.family = family;
  if (inet_pton(family, terminated.c_str(), address.bytes.data()) != 1)
    return std::nullopt;
  return address;
}

// The address that a URL host is written as, if it is one: dotted IPv4 or
// bracketed IPv6. A zone ("%25eth0") names an interface, not part of the
// address, and is left out of the comparison.
std::optional<IpAddress> hostAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    inner = inner.substr(0, inner.find('%'));
    return parseIp(inner, AF_INET6);
  }
  return parseIp(host, AF_INET);
}

bool isLoopback(const IpAddress& address) {
  if (address.family == AF_INET)
    return address.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> ipv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
  if (address.bytes == ipv6Loopback)
    return true;
  // ::ffff:127.x.y.z is an IPv4 loopback address in IPv6 clothing; it reaches
  // this machine just the same.
  for (int i = 0; i < 10; ++i)
    if (address.bytes[i] != 0)
      return false;
  return address.bytes[10] == 0xff && address.bytes[11] == 0xff && address.bytes[12] == 127;
}

struct AddressRange {
  IpAddress base;
  unsigned prefixBits = 0;
};

bool inRange(const IpAddress& address, const AddressRange& range) {
  if (address.family != range.base.family)
    return false;
  unsigned bits = range.prefixBits;
  for (size_t i = 0; bits > 0; ++i) {
    unsigned take = bits < 8 ? bits : 8;
    auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((address.bytes[i] & mask) != (range.base.bytes[i] & mask))
      return false;
    bits -= take;
  }
  return true;
}

// An address or CIDR range as a NO_PROXY entry writes it: "10.1.2.3",
// "10.0.0.0/8", "::1", "fe80::/10", or an IPv6 form in brackets ("[::1]",
// "[fe80::]/10", "[fe80::/10]"). Host bits set in a range's address are
// ignored, as the prefix says they do not count.
std::optional<AddressRange> parseAddressRange(std::string_view text) {
  bool bracketed = false;
  std::string_view address = text;
  std::optional<std::string_view> prefix;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    bracketed = true;
    address = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != '/' || address.find('/') != std::string_view::npos)
        return std::nullopt;
      prefix = after.substr(1);
    }
  }
  if (size_t slash = address.find('/'); slash != std::string_view::npos) {
    prefix = address.substr(slash + 1);
    address = address.substr(0, slash);
  }

  std::optional<IpAddress> base = parseIp(address, AF_INET6);
  if (!base && !bracketed)
    base = parseIp(address, AF_INET);
  if (!base)
    return std::nullopt;

  AddressRange range{*base, base->bitCount()};
  if (prefix) {
    if (prefix->empty() || prefix->size() > 3)
      return std::nullopt;
    unsigned bits = 0;
    for (char c : *prefix) {
      if (!isDigit(c))
        return std::nullopt;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits > base->bitCount())
      return std::nullopt;
    range.prefixBits = bits;
  }
  return range;
}

// ---- NO_PROXY -----------------------------------------------------------

struct TargetHost {
  std::string name; // lower case, as written (IPv6 keeps its brackets)
  std::optional<IpAddress> address; // when the host is written as an address
  unsigned port = 0; // the URL's port, or its scheme's default
};

// A name entry matches the host itself and every host below it; with a
// leading "." or "*." only the hosts below it.
bool nameMatches(std::string_view entry, std::string_view host) {
  bool belowOnly = false;
  if (entry.starts_with("*.")) {
    entry.remove_prefix(2);
    belowOnly = true;
  } else if (entry.starts_with('.')) {
    entry.remove_prefix(1);
    belowOnly = true;
  }
  if (entry.empty())
    return false;
  if (!belowOnly && host == entry)
    return true;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

// `entry` is already trimmed, lowered and not empty.
bool entryMatches(std::string_view entry, const TargetHost& target) {
  if (entry == "*")
    return true;
  // An unbracketed IPv6 entry is full of colons, so it is tried whole before
  // a ":port" is split off; a port on an IPv6 entry needs the brackets.
  if (std::optional<AddressRange> range = parseAddressRange(entry))
    return target.address && inRange(*target.address, *range);

  std::string_view rest = entry;
  if (size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
    if (std::optional<unsigned> port = parsePort(entry.substr(colon + 1))) {
      if (*port != target.port)
        return false;
      rest = entry.substr(0, colon);
    }
  }
  if (std::optional<AddressRange> range = parseAddressRange(rest))
    return target.address && inRange(*target.address, *range);
  // An address is not "below" any name, so name entries pass addresses by.
  if (target.address)
    return false;
  return nameMatches(rest, target.name);
}

bool noProxyMatches(std::string_view list, const TargetHost& target) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view raw = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::string entry = lowered(trimmed(raw));
    if (!entry.empty() && entryMatches(entry, target))
      return true;
  }
  return false;
}

// ---- Proxy values -------------------------------------------------------

// A proxy value read as a URL of one of the proxy schemes. A path after the
// authority is tolerated ("http://proxy:3128/" is common) but means nothing
// for a proxy. An empty port ("http://proxy:") is refused so that a value
// such as "ftp://p", once read as "http://ftp://p", does not become a proxy
// named "ftp".
std::optional<Url> parseProxyValue(std::string_view text) {
  std::optional<Url> proxy = parseAbsoluteUrl(text);
  if (!proxy || (proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5"))
    return std::nullopt;
  if (proxy->authority.hasPort && proxy->authority.port.empty())
    return std::nullopt;
  return proxy;
}

std::string proxyUrlText(const Url& proxy) {
  // socks5h: the proxy resolves the host name, so no lookup leaves this
  // machine and names only the proxy's network knows still work.
  std::string scheme = proxy.scheme == "socks5" ? "socks5h" : proxy.scheme;
  // "http://@proxy" names no user; passed on, it would send empty credentials.
  Authority authority = proxy.authority;
  authority.hasUserinfo = !authority.userinfo.empty();
  return scheme + "://" + clientAuthority(authority);
}

ProxySetting firstSet(const std::function<const char*(const char*)>& getenvFn,
                      std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenvFn(name);
    if (value != nullptr && *value != '\0') {
      std::string_view variable = name;
      return {value, name, variable == "HTTP_PROXY" || variable == "http_proxy"};
    }
  }
  return {};
}

} // namespace

ProxyEnvironment readProxyEnvironment(const std::function<const char*(const char*)>& getenvFn) {
  ProxyEnvironment env;
  env.forHttp = firstSet(getenvFn, {"HTTP_PROXY", "http_proxy"});
  env.forHttps = firstSet(getenvFn, {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  env.noProxy = firstSet(getenvFn, {"NO_PROXY", "no_proxy"}).value;
  const char* requestMethod = getenvFn("REQUEST_METHOD");
  env.requestMethodSet = requestMethod != nullptr && *requestMethod != '\0';
  return env;
}

const ProxyEnvironment& processProxyEnvironment() {
  static const ProxyEnvironment snapshot =
      readProxyEnvironment([](const char* name) -> const char* { return std::getenv(name); });
  return snapshot;
}

std::optional<std::string> chooseProxy(const Url& url, const ProxyEnvironment& env) {
  std::string scheme = lowered(url.scheme);
  const ProxySetting* setting = nullptr;
  if (scheme == "http")
    setting = &env.forHttp;
  else if (scheme == "https")
    setting = &env.forHttps;
  if (setting == nullptr || setting->value.empty())
    return std::string();

  // Under CGI a client's "Proxy:" request header arrives as HTTP_PROXY, so a
  // proxy from that variable may be the client's choice. Refused before any
  // exemption, and whether or not the value parses: it is where the proxy
  // would have come from either way.
  if (env.requestMethodSet && setting->fromHttpVariable)
    return std::nullopt;

  TargetHost target;
  target.name = lowered(url.authority.host);
  target.address = hostAddress(target.name);
  std::optional<unsigned> port = parsePort(url.authority.port);
  target.port = port ? *port : (scheme == "https" ? 443 : 80);
  if (target.name == "localhost" || (target.address && isLoopback(*target.address)))
    return std::string();
  if (noProxyMatches(env.noProxy, target))
    return std::string();

  std::optional<Url> proxy = parseProxyValue(setting->value);
  if (!proxy)
    proxy = parseProxyValue("http://" + setting->value);
  if (!proxy)
    return std::string();
  return proxyUrlText(*proxy);
}

} // namespace pipehook
