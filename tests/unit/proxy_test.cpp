#include "proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pipehook {
namespace {

using Env = std::map<std::string, std::string>;
using Choice = std::optional<std::string>;

const Choice REFUSED = std::nullopt;
const Choice DIRECT = std::string();
const Choice VIA_PROXY = std::string("http://proxy:3128");

struct ProxyCase {
  const char* name;
  Env env;
  std::string url;
  Choice expected;
};

ProxyEnvironment snapshotOf(const Env& env) {
  return readProxyEnvironment([&env](const char* name) -> const char* {
    auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  });
}

std::string describe(const Choice& choice) {
  if (!choice)
    return "refused";
  return choice->empty() ? "direct" : *choice;
}

void checkTable(const std::vector<ProxyCase>& cases) {
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (" + c.url + ")");
    std::optional<Url> url = parseUrl(c.url);
    ASSERT_TRUE(url.has_value());
    Choice actual = chooseProxy(*url, snapshotOf(c.env));
    EXPECT_EQ(describe(actual), describe(c.expected));
  }
}

// Both schemes' variables point at one proxy, plus whatever `extra` adds.
Env proxiedWith(Env extra) {
  extra.emplace("HTTP_PROXY", "proxy:3128");
  extra.emplace("HTTPS_PROXY", "proxy:3128");
  return extra;
}

TEST(ChooseProxy, VariablePrecedence) {
  checkTable({
      {"no_variables_http", {}, "http://example.com/", DIRECT},
      {"no_variables_https", {}, "https://example.com/", DIRECT},
      {"http_upper", {{"HTTP_PROXY", "a:1"}}, "http://example.com/", "http://a:1"},
      {"http_lower", {{"http_proxy", "b:2"}}, "http://example.com/", "http://b:2"},
      {"http_upper_before_lower",
       {{"HTTP_PROXY", "a:1"}, {"http_proxy", "b:2"}},
       "http://example.com/",
       "http://a:1"},
      {"http_empty_upper_counts_as_unset",
       {{"HTTP_PROXY", ""}, {"http_proxy", "b:2"}},
       "http://example.com/",
       "http://b:2"},
      {"http_all_empty", {{"HTTP_PROXY", ""}, {"http_proxy", ""}}, "http://example.com/", DIRECT},
      {"https_variables_ignored_for_http",
       {{"HTTPS_PROXY", "s:1"}, {"https_proxy", "t:2"}},
       "http://example.com/",
       DIRECT},
      {"https_upper", {{"HTTPS_PROXY", "s:1"}}, "https://example.com/", "http://s:1"},
      {"https_lower", {{"https_proxy", "t:2"}}, "https://example.com/", "http://t:2"},
      {"https_upper_before_lower",
       {{"HTTPS_PROXY", "s:1"}, {"https_proxy", "t:2"}},
       "https://example.com/",
       "http://s:1"},
      {"https_empty_upper_counts_as_unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "t:2"}},
       "https://example.com/",
       "http://t:2"},
      {"https_falls_back_to_HTTP_PROXY",
       {{"HTTP_PROXY", "a:1"}},
       "https://example.com/",
       "http://a:1"},
      {"https_falls_back_to_http_proxy",
       {{"http_proxy", "b:2"}},
       "https://example.com/",
       "http://b:2"},
      {"https_empty_https_variables_fall_back",
       {{"HTTPS_PROXY", ""}, {"https_proxy", ""}, {"HTTP_PROXY", "a:1"}},
       "https://example.com/",
       "http://a:1"},
      {"https_lower_https_before_upper_http",
       {{"https_proxy", "t:2"}, {"HTTP_PROXY", "a:1"}},
       "https://example.com/",
       "http://t:2"},
      {"https_https_before_http",
       {{"HTTPS_PROXY", "s:1"}, {"HTTP_PROXY", "a:1"}},
       "https://example.com/",
       "http://s:1"},
      // The first non-empty variable is the choice even when it is unusable;
      // a later variable does not stand in for it.
      {"https_unusable_first_value_no_fallback",
       {{"HTTPS_PROXY", "ftp://s:21"}, {"HTTP_PROXY", "a:1"}},
       "https://example.com/",
       DIRECT},
      {"url_scheme_in_capitals", {{"HTTPS_PROXY", "s:1"}}, "HTTPS://example.com/", "http://s:1"},
  });
}

TEST(ChooseProxy, NoProxyVariable) {
  checkTable({
      {"upper_used", proxiedWith({{"NO_PROXY", "a.com"}}), "http://a.com/", DIRECT},
      {"upper_hides_lower", proxiedWith({{"NO_PROXY", "a.com"}, {"no_proxy", "b.com"}}),
       "http://b.com/", VIA_PROXY},
      {"lower_used_when_upper_empty", proxiedWith({{"NO_PROXY", ""}, {"no_proxy", "b.com"}}),
       "http://b.com/", DIRECT},
      {"lower_used_when_upper_unset", proxiedWith({{"no_proxy", "b.com"}}), "http://b.com/",
       DIRECT},
      {"unlisted_host", proxiedWith({{"NO_PROXY", "a.com"}}), "http://b.com/", VIA_PROXY},
  });
}

TEST(ChooseProxy, NoProxyNames) {
  checkTable({
      {"star", proxiedWith({{"NO_PROXY", "*"}}), "https://anything.example/", DIRECT},
      {"star_among_others", proxiedWith({{"NO_PROXY", "a.com, *"}}), "http://b.org/", DIRECT},
      {"star_with_blanks", proxiedWith({{"NO_PROXY", "  *  "}}), "http://b.org/", DIRECT},
      {"star_also_for_addresses", proxiedWith({{"NO_PROXY", "*"}}), "http://10.1.1.1/", DIRECT},
      // A bare name: the host itself and every host below it.
      {"name_exact", proxiedWith({{"NO_PROXY", "example.com"}}), "http://example.com/", DIRECT},
      {"name_exact_https", proxiedWith({{"NO_PROXY", "example.com"}}), "https://example.com/",
       DIRECT},
      {"name_subdomain", proxiedWith({{"NO_PROXY", "example.com"}}), "http://a.example.com/",
       DIRECT},
      {"name_deep_subdomain", proxiedWith({{"NO_PROXY", "example.com"}}), "http://a.b.example.com/",
       DIRECT},
      {"name_needs_dot_boundary", proxiedWith({{"NO_PROXY", "example.com"}}),
       "http://notexample.com/", VIA_PROXY},
      {"name_is_not_a_prefix", proxiedWith({{"NO_PROXY", "example.com"}}),
       "http://example.com.evil.net/", VIA_PROXY},
      {"name_above_not_matched", proxiedWith({{"NO_PROXY", "a.example.com"}}),
       "http://example.com/", VIA_PROXY},
      {"top_level_name", proxiedWith({{"NO_PROXY", "internal"}}), "http://svc.internal/", DIRECT},
      // A leading "." or "*.": only the hosts below.
      {"dot_name_not_itself", proxiedWith({{"NO_PROXY", ".example.com"}}), "http://example.com/",
       VIA_PROXY},
      {"dot_name_below", proxiedWith({{"NO_PROXY", ".example.com"}}), "http://a.example.com/",
       DIRECT},
      {"star_dot_name_not_itself", proxiedWith({{"NO_PROXY", "*.example.com"}}),
       "http://example.com/", VIA_PROXY},
      {"star_dot_name_below", proxiedWith({{"NO_PROXY", "*.example.com"}}),
       "http://a.b.example.com/", DIRECT},
      {"lone_dot_matches_nothing", proxiedWith({{"NO_PROXY", "."}}), "http://example.com/",
       VIA_PROXY},
      // Blanks and letter case, in the entries and in the host.
      {"entry_trimmed_and_lowered", proxiedWith({{"NO_PROXY", "  Example.COM \t, other.org"}}),
       "http://example.com/", DIRECT},
      {"second_entry_trimmed", proxiedWith({{"NO_PROXY", "example.com,\tOTHER.org  "}}),
       "http://other.org/", DIRECT},
      {"host_case_ignored", proxiedWith({{"NO_PROXY", "example.com"}}), "http://A.Example.COM/",
       DIRECT},
      {"blank_inside_entry_is_not_trimmed", proxiedWith({{"NO_PROXY", "exa mple.com"}}),
       "http://example.com/", VIA_PROXY},
      // Empty entries are skipped, not taken as "match everything".
      {"empty_entries_skipped", proxiedWith({{"NO_PROXY", ",, ,example.com,,"}}),
       "http://example.com/", DIRECT},
      {"only_empty_entries", proxiedWith({{"NO_PROXY", ", ,\t,"}}), "http://example.com/",
       VIA_PROXY},
  });
}

TEST(ChooseProxy, NoProxyPorts) {
  checkTable({
      {"port_matches", proxiedWith({{"NO_PROXY", "example.com:8080"}}), "http://example.com:8080/",
       DIRECT},
      {"port_differs_from_default", proxiedWith({{"NO_PROXY", "example.com:8080"}}),
       "http://example.com/", VIA_PROXY},
      {"port_differs", proxiedWith({{"NO_PROXY", "example.com:8080"}}), "http://example.com:8081/",
       VIA_PROXY},
      {"port_with_subdomain", proxiedWith({{"NO_PROXY", "example.com:8080"}}),
       "http://a.example.com:8080/", DIRECT},
      {"http_default_is_80", proxiedWith({{"NO_PROXY", "example.com:80"}}), "http://example.com/",
       DIRECT},
      {"https_default_is_443", proxiedWith({{"NO_PROXY", "example.com:443"}}),
       "https://example.com/", DIRECT},
      {"https_default_is_not_80", proxiedWith({{"NO_PROXY", "example.com:80"}}),
       "https://example.com/", VIA_PROXY},
      {"explicit_443_over_http", proxiedWith({{"NO_PROXY", "example.com:443"}}),
       "http://example.com:443/", DIRECT},
      {"port_compared_as_number", proxiedWith({{"NO_PROXY", "example.com:80"}}),
       "http://example.com:0080/", DIRECT},
      {"dot_name_with_port", proxiedWith({{"NO_PROXY", ".example.com:8080"}}),
       "http://a.example.com:8080/", DIRECT},
      {"dot_name_with_port_wrong_port", proxiedWith({{"NO_PROXY", ".example.com:8080"}}),
       "http://a.example.com/", VIA_PROXY},
      {"ipv4_with_port", proxiedWith({{"NO_PROXY", "10.1.2.3:8080"}}), "http://10.1.2.3:8080/",
       DIRECT},
      {"ipv4_with_port_wrong_port", proxiedWith({{"NO_PROXY", "10.1.2.3:8080"}}),
       "http://10.1.2.3/", VIA_PROXY},
      {"ipv6_bracketed_with_port", proxiedWith({{"NO_PROXY", "[2001:db8::1]:8080"}}),
       "http://[2001:db8::1]:8080/", DIRECT},
      {"ipv6_bracketed_with_port_wrong_port", proxiedWith({{"NO_PROXY", "[2001:db8::1]:8080"}}),
       "http://[2001:db8::1]/", VIA_PROXY},
  });
}

TEST(ChooseProxy, NoProxyAddresses) {
  checkTable({
      {"ipv4_exact", proxiedWith({{"NO_PROXY", "10.1.2.3"}}), "http://10.1.2.3/", DIRECT},
      {"ipv4_other", proxiedWith({{"NO_PROXY", "10.1.2.3"}}), "http://10.1.2.4/", VIA_PROXY},
      {"ipv4_any_port", proxiedWith({{"NO_PROXY", "10.1.2.3"}}), "https://10.1.2.3:9443/", DIRECT},
      {"ipv4_cidr_inside", proxiedWith({{"NO_PROXY", "10.0.0.0/8"}}), "http://10.200.1.1/", DIRECT},
      {"ipv4_cidr_outside", proxiedWith({{"NO_PROXY", "10.0.0.0/8"}}), "http://11.0.0.1/",
       VIA_PROXY},
      {"ipv4_cidr_odd_prefix_last_inside", proxiedWith({{"NO_PROXY", "172.16.0.0/12"}}),
       "http://172.31.255.255/", DIRECT},
      {"ipv4_cidr_odd_prefix_first_outside", proxiedWith({{"NO_PROXY", "172.16.0.0/12"}}),
       "http://172.32.0.0/", VIA_PROXY},
      {"ipv4_cidr_host_bits_ignored", proxiedWith({{"NO_PROXY", "192.168.1.77/24"}}),
       "http://192.168.1.5/", DIRECT},
      {"ipv4_cidr_32", proxiedWith({{"NO_PROXY", "192.168.1.77/32"}}), "http://192.168.1.78/",
       VIA_PROXY},
      {"ipv4_cidr_zero_covers_all_ipv4", proxiedWith({{"NO_PROXY", "0.0.0.0/0"}}),
       "http://203.0.113.9/", DIRECT},
      {"ipv4_cidr_prefix_too_long_is_no_range", proxiedWith({{"NO_PROXY", "10.0.0.0/33"}}),
       "http://10.0.0.1/", VIA_PROXY},
      {"ipv6_exact", proxiedWith({{"NO_PROXY", "2001:db8::1"}}), "http://[2001:db8::1]/", DIRECT},
      {"ipv6_other", proxiedWith({{"NO_PROXY", "2001:db8::1"}}), "http://[2001:db8::2]/",
       VIA_PROXY},
      {"ipv6_written_differently", proxiedWith({{"NO_PROXY", "2001:DB8::1"}}),
       "http://[2001:0db8:0:0:0:0:0:1]/", DIRECT},
      {"ipv6_entry_in_brackets", proxiedWith({{"NO_PROXY", "[2001:db8::1]"}}),
       "http://[2001:db8::1]/", DIRECT},
      {"ipv6_cidr_inside", proxiedWith({{"NO_PROXY", "2001:db8::/32"}}),
       "http://[2001:db8:ffff::1]/", DIRECT},
      {"ipv6_cidr_outside", proxiedWith({{"NO_PROXY", "2001:db8::/32"}}), "http://[2001:db9::1]/",
       VIA_PROXY},
      {"ipv6_cidr_odd_prefix", proxiedWith({{"NO_PROXY", "fe80::/10"}}), "http://[febf::1]/",
       DIRECT},
      {"ipv6_cidr_odd_prefix_outside", proxiedWith({{"NO_PROXY", "fe80::/10"}}),
       "http://[fec0::1]/", VIA_PROXY},
      {"ipv6_cidr_in_brackets", proxiedWith({{"NO_PROXY", "[2001:db8::]/32"}}),
       "http://[2001:db8::5]/", DIRECT},
      // Families do not mix.
      {"ipv6_range_ignores_ipv4_host", proxiedWith({{"NO_PROXY", "::/0"}}), "http://10.0.0.1/",
       VIA_PROXY},
      {"ipv4_range_ignores_ipv6_host", proxiedWith({{"NO_PROXY", "0.0.0.0/0"}}),
       "http://[2001:db8::1]/", VIA_PROXY},
      // Names are never resolved, and an address is never "below" a name.
      {"ipv4_entry_against_name", proxiedWith({{"NO_PROXY", "10.0.0.0/8"}}), "http://intranet/",
       VIA_PROXY},
      {"ipv4_entry_against_name_ending_in_it", proxiedWith({{"NO_PROXY", "10.1.2.3"}}),
       "http://x.10.1.2.3/", VIA_PROXY},
      {"ipv6_entry_against_name", proxiedWith({{"NO_PROXY", "::/0"}}), "http://example.com/",
       VIA_PROXY},
      {"name_entry_against_ipv4_host", proxiedWith({{"NO_PROXY", "2.3"}}), "http://10.1.2.3/",
       VIA_PROXY},
  });
}

TEST(ChooseProxy, LoopbackAlwaysDirect) {
  checkTable({
      {"localhost", proxiedWith({}), "http://localhost/", DIRECT},
      {"localhost_https_with_port", proxiedWith({}), "https://localhost:8443/", DIRECT},
      {"localhost_capitals", proxiedWith({}), "http://LocalHost/", DIRECT},
      {"ipv4_127_0_0_1", proxiedWith({}), "http://127.0.0.1:8080/", DIRECT},
      {"ipv4_whole_127_block", proxiedWith({}), "https://127.254.3.9/", DIRECT},
      {"ipv6_loopback", proxiedWith({}), "http://[::1]/", DIRECT},
      {"ipv6_loopback_long_form", proxiedWith({}), "http://[0:0:0:0:0:0:0:1]:81/", DIRECT},
      {"ipv4_mapped_loopback", proxiedWith({}), "http://[::ffff:127.0.0.1]/", DIRECT},
      // Near misses that are not loopback hosts.
      {"ipv4_128", proxiedWith({}), "http://128.0.0.1/", VIA_PROXY},
      {"ipv6_2", proxiedWith({}), "http://[::2]/", VIA_PROXY},
      {"name_below_localhost", proxiedWith({}), "http://a.localhost.example/", VIA_PROXY},
      {"name_ending_in_localhost", proxiedWith({}), "http://mylocalhost/", VIA_PROXY},
      {"name_starting_with_127", proxiedWith({}), "http://127.0.0.1.example.com/", VIA_PROXY},
      // A NO_PROXY list that names other hosts does not take the exemption away.
      {"with_unrelated_no_proxy", proxiedWith({{"NO_PROXY", "example.com"}}), "http://localhost/",
       DIRECT},
  });
}

TEST(ChooseProxy, RequestMethodRefusesHttpProxyVariables) {
  const Env cgiHttpProxy = {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "proxy:3128"}};
  Env cgiHttpProxyNoProxy = cgiHttpProxy;
  cgiHttpProxyNoProxy.emplace("NO_PROXY", "example.com");
  Env cgiEverythingExempt = cgiHttpProxy;
  cgiEverythingExempt.emplace("NO_PROXY", "*");
  checkTable({
      {"http_upper", cgiHttpProxy, "http://example.com/", REFUSED},
      {"http_lower",
       {{"REQUEST_METHOD", "POST"}, {"http_proxy", "proxy:3128"}},
       "http://example.com/",
       REFUSED},
      {"https_falling_back_to_HTTP_PROXY", cgiHttpProxy, "https://example.com/", REFUSED},
      {"https_falling_back_to_http_proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", ""}, {"http_proxy", "proxy:3128"}},
       "https://example.com/",
       REFUSED},
      // The refusal comes before every exemption.
      {"localhost", cgiHttpProxy, "http://localhost/", REFUSED},
      {"loopback_ipv4", cgiHttpProxy, "http://127.0.0.1/", REFUSED},
      {"loopback_ipv6", cgiHttpProxy, "http://[::1]/", REFUSED},
      {"no_proxy_host", cgiHttpProxyNoProxy, "http://example.com/", REFUSED},
      {"no_proxy_star", cgiEverythingExempt, "http://example.com/", REFUSED},
      // The proxy would still come from HTTP_PROXY, usable or not.
      {"unusable_value",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "ftp://p:21"}},
       "http://example.com/",
       REFUSED},
      // A proxy from the https variables is no CGI client's doing.
      {"https_upper_allowed",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "s:1"}, {"HTTP_PROXY", "proxy:3128"}},
       "https://example.com/",
       "http://s:1"},
      {"https_lower_allowed",
       {{"REQUEST_METHOD", "GET"}, {"https_proxy", "t:2"}, {"HTTP_PROXY", "proxy:3128"}},
       "https://example.com/",
       "http://t:2"},
      {"https_proxy_localhost_direct",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "s:1"}},
       "https://localhost/",
       DIRECT},
      // Nothing to refuse when no proxy would be used.
      {"no_proxy_variables", {{"REQUEST_METHOD", "GET"}}, "http://example.com/", DIRECT},
      {"http_url_with_only_https_proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "s:1"}},
       "http://example.com/",
       DIRECT},
      {"empty_http_proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", ""}},
       "http://example.com/",
       DIRECT},
      // An empty REQUEST_METHOD counts as unset.
      {"empty_request_method",
       {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "proxy:3128"}},
       "http://example.com/",
       VIA_PROXY},
  });
}

struct ValueCase {
  const char* value; // of HTTP_PROXY, for a post to an http URL
  Choice expected;
};

void checkValues(const std::vector<ValueCase>& cases) {
  std::optional<Url> url = parseUrl("http://example.com/");
  ASSERT_TRUE(url.has_value());
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(describe(chooseProxy(*url, snapshotOf({{"HTTP_PROXY", c.value}}))),
              describe(c.expected));
  }
}

TEST(ChooseProxy, ProxyValueForms) {
  checkValues({
      {"proxy:3128", "http://proxy:3128"},
      {"proxy", "http://proxy"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://proxy:3128/", "http://proxy:3128"},
      {"http://proxy:3128/some/path?q=1", "http://proxy:3128"},
      {"HTTP://proxy:3128", "http://proxy:3128"},
      {"https://p", "https://p"},
      {"HTTPS://p", "https://p"},
      {"https://p:8443", "https://p:8443"},
      {"socks5://p:1080", "socks5h://p:1080"},
      {"SOCKS5://p", "socks5h://p"},
      {"user:pass@proxy:3128", "http://user:pass@proxy:3128"},
      {"http://user:pass@proxy:3128", "http://user:pass@proxy:3128"},
      {"socks5://user:pass@p:1080", "socks5h://user:pass@p:1080"},
      {"http://us%3Aer:p%40ss@proxy", "http://us%3Aer:p%40ss@proxy"},
      {"http://a@b@proxy:1", "http://a%40b@proxy:1"},
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"[2001:db8::1]:3128", "http://[2001:db8::1]:3128"},
      {"http://[2001:db8::1]", "http://[2001:db8::1]"},
      // Values that are no usable proxy URL, even with "http://" in front.
      {"ftp://p:21", DIRECT},
      {"socks4://p:1080", DIRECT},
      {"http://:3128", DIRECT},
      {"://p", DIRECT},
      {"proxy:port", DIRECT},
      {"proxy:99999", DIRECT},
      {"pro xy:3128", DIRECT},
      {"proxy:3128\r", DIRECT},
      {"http://[2001:db8::1", DIRECT},
      {"http://[2001:db8::1]x", DIRECT},
      {"socks5:p:1080", DIRECT},
  });
}

// A proxy value's authority follows the same rules as a webhook URL's; a
// value that breaks them, with or without "http://" in front, means no proxy.
TEST(ChooseProxy, ProxyValueAuthority) {
  checkValues({
      // Percent-escapes in the host.
      {"%zz", DIRECT},
      {"http://%zz", DIRECT},
      {"socks5://%zz:1080", DIRECT},
      {"http://pro%4:1", DIRECT},
      {"http://proxy%:1", DIRECT},
      {"http://pro%78y:1", "http://pro%78y:1"},
      // Percent-escapes in the user information, and in the tolerated path.
      {"http://us%zzer:pass@proxy:1", DIRECT},
      {"user:pa%4@proxy:1", DIRECT},
      {"http://user:pa%2Fss@proxy:1", "http://user:pa%2Fss@proxy:1"},
      {"http://proxy:1/%zz", DIRECT},
      // No host.
      {"http://", DIRECT},
      {"http://user@:1", DIRECT},
      {"user:pass@", DIRECT},
      {"http://[]:1", DIRECT},
      // Bracketed IPv6 addresses, with and without a port.
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"[2001:db8::1]", "http://[2001:db8::1]"},
      {"https://[fe80::1%25eth0]:1", "https://[fe80::1%25eth0]:1"},
      {"http://[fe80::1%eth0]:1", DIRECT},
      {"http://[2001:db8::1]:", DIRECT},
      {"http://[2001:db8::_]:1", DIRECT},
      // Ports.
      {"http://proxy:65535", "http://proxy:65535"},
      {"http://proxy:00080", "http://proxy:00080"},
      {"http://proxy:65536", DIRECT},
      {"proxy:99999", DIRECT},
      {"http://proxy:", DIRECT},
      {"proxy:", DIRECT},
      {"http://proxy:-1", DIRECT},
      // The user information ends at the last "@"; ":" and "@" may stand in the
      // password, and an "@" is passed on escaped.
      {"http://user:p@ss:w0rd@proxy:1", "http://user:p%40ss:w0rd@proxy:1"},
      {"user:p:a:ss@proxy:1", "http://user:p:a:ss@proxy:1"},
      {"socks5://u@x:p@ss@p:1080", "socks5h://u%40x:p%40ss@p:1080"},
  });
}

TEST(ReadProxyEnvironment, RecordsWhereEachValueCameFrom) {
  ProxyEnvironment env = snapshotOf({{"HTTPS_PROXY", ""},
                                     {"https_proxy", "t:2"},
                                     {"HTTP_PROXY", ""},
                                     {"http_proxy", "b:2"},
                                     {"NO_PROXY", ""},
                                     {"no_proxy", "example.com"},
                                     {"REQUEST_METHOD", "HEAD"}});
  EXPECT_EQ(env.forHttp.value, "b:2");
  EXPECT_EQ(env.forHttp.variable, "http_proxy");
  EXPECT_TRUE(env.forHttp.fromHttpVariable);
  EXPECT_EQ(env.forHttps.value, "t:2");
  EXPECT_EQ(env.forHttps.variable, "https_proxy");
  EXPECT_FALSE(env.forHttps.fromHttpVariable);
  EXPECT_EQ(env.noProxy, "example.com");
  EXPECT_TRUE(env.requestMethodSet);

  ProxyEnvironment empty = snapshotOf({{"REQUEST_METHOD", ""}});
  EXPECT_EQ(empty.forHttp.value, "");
  EXPECT_EQ(empty.forHttp.variable, "");
  EXPECT_FALSE(empty.forHttp.fromHttpVariable);
  EXPECT_EQ(empty.forHttps.variable, "");
  EXPECT_FALSE(empty.requestMethodSet);
}

// The process's snapshot is taken once: a change to the environment after
// the first use does not reach it.
TEST(ProcessProxyEnvironment, ReadOnceAndKept) {
  const ProxyEnvironment& first = processProxyEnvironment();
  const std::string httpBefore = first.forHttp.value;
  const bool requestMethodBefore = first.requestMethodSet;

  const char* saved = std::getenv("HTTP_PROXY");
  const std::string savedHttp = saved ? saved : "";
  const char* savedMethod = std::getenv("REQUEST_METHOD");
  const std::string savedMethodValue = savedMethod ? savedMethod : "";
  ASSERT_EQ(setenv("HTTP_PROXY", "changed-after-first-use:1", 1), 0);
  ASSERT_EQ(setenv("REQUEST_METHOD", requestMethodBefore ? "" : "GET", 1), 0);

  const ProxyEnvironment& second = processProxyEnvironment();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.forHttp.value, httpBefore);
  EXPECT_EQ(second.requestMethodSet, requestMethodBefore);

  if (saved)
    setenv("HTTP_PROXY", savedHttp.c_str(), 1);
  else
    unsetenv("HTTP_PROXY");
  if (savedMethod)
    setenv("REQUEST_METHOD", savedMethodValue.c_str(), 1);
  else
    unsetenv("REQUEST_METHOD");
}

} // namespace
} // namespace pipehook
