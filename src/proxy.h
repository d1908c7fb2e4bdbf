// Which proxy, if any, a post goes through, decided from the proxy variables
// of the environment. The variables are read into a snapshot once per process
// and the choice for each URL is a pure function of that snapshot, so the
// rules can be tested without touching the real environment.
#pragma once

#include "url.h"

#include <functional>
#include <optional>
#include <string>

namespace pipehook {

// The proxy value that applies to one URL scheme: the first non-empty variable
// in that scheme's order of precedence.
struct ProxySetting {
  std::string value; // as written; empty when none of the variables is set
  std::string variable; // the name of the variable it came from; empty when none
  // True when it came from HTTP_PROXY or http_proxy, which a CGI request can
  // set through its "Proxy:" header and which must then not be trusted.
  bool fromHttpVariable = false;
};

struct ProxyEnvironment {
  ProxySetting forHttp; // HTTP_PROXY, http_proxy
  ProxySetting forHttps; // HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy
  std::string noProxy; // NO_PROXY, or no_proxy when that is empty
  bool requestMethodSet = false; // REQUEST_METHOD is set and not empty, as under CGI
};

// Reads the variables through `getenvFn`, which returns nullptr for a variable
// that is not set.
ProxyEnvironment readProxyEnvironment(const std::function<const char*(const char*)>& getenvFn);

// The snapshot of this process's environment, read at the first call and kept
// unchanged from then on. Safe to call from several threads at once.
const ProxyEnvironment& processProxyEnvironment();

// The proxy for a post to `url`, as a URL that TransportConnection takes:
//   std::nullopt  the post must fail before any connection is made, because
//                 REQUEST_METHOD is set and the proxy would come from
//                 HTTP_PROXY or http_proxy (even for hosts that would otherwise
//                 be reached directly, and even when that value does not parse);
//   ""            connect directly;
//   otherwise     "http://", "https://" or "socks5h://" followed by the
//                 optional user information, the host and the port if one was
//                 given. A socks5 proxy becomes socks5h so that the proxy, not
//                 this machine, resolves the host name.
// Direct for the host "localhost", loopback addresses and hosts that the
// NO_PROXY list matches, and when the proxy value is not a usable URL even
// with "http://" put in front.
std::optional<std::string> chooseProxy(const Url& url, const ProxyEnvironment& env);

} // namespace pipehook
