/*
 * Checks the origin decision against a table of exact strings and verdicts. Literal rows cover the
 * empty origin and loopback hosts; further rows are built from the domain set at compile time, so
 * they follow the build's configuration. A single test then passes every row to the policy
 * function.
 */
#include "endpoint/origin_policy.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The domain this build compiled into the origin policy.
const std::string kDomain = RIGVANE_SITE_DOMAIN;

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

struct OriginCase {
  std::string origin;
  bool allowed;
};

std::vector<OriginCase> Cases() {
  // The loopback rows pin the port syntax: one or more digits and nothing else, with no range
  // check, so 0, 0000080 and a 20-digit number pass while an empty port, a sign or a trailing
  // space fails. Scheme and host must match in lower case.
  std::vector<OriginCase> cases = {
      {"", true},
      {"null", false},
      {"http://localhost", true},
      {"http://localhost:5999", true},
      {"http://localhost:0", true},
      {"http://localhost:0000080", true},
      {"http://localhost:99999999999999999999", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:3000", true},
      {"http://127.0.0.1:999999", true},
      {"http://localhost:", false},
      {"http://127.0.0.1:", false},
      {"http://localhost/", false},
      {"http://localhost:80/", false},
      {"http://localhost:8a", false},
      {"http://localhost:a8", false},
      {"http://localhost::80", false},
      {"http://localhost:-1", false},
      {"http://localhost:+80", false},
      {"http://localhost:80 ", false},
      {"http://localhost.", false},
      {"http://localhostx", false},
      {"http://localhost.evil.test", false},
      {"http://127.0.0.10", false},
      {"http://127.0.0.1.5", false},
      {"http://127.0.0.2", false},
      {"http://[::1]", false},
      {"http://[::1]:5999", false},
      {"HTTP://localhost", false},
      {"http://LOCALHOST", false},
      {"http://Localhost:5999", false},
      {"https://localhost", false},
      {"https://localhost:5999", false},
      {"https://127.0.0.1", false},
      {"ws://localhost", false},
      {"localhost", false},
      {" http://localhost", false},
      {"http://localhost ", false},
      {" ", false},
      {"\"http://localhost\"", false},
  };
  // Loopback text with an embedded NUL: the comparison must cover every byte.
  cases.push_back({std::string("http://localhost:80\0", 20), false});

  for (const std::string& host :
       {kDomain, "www." + kDomain, "staging." + kDomain, "www.staging." + kDomain}) {
    cases.push_back({"https://" + host, true});
    cases.push_back({"https://" + host + ":443", false});
    cases.push_back({"https://" + host + "/", false});
    cases.push_back({"http://" + host, false});
    cases.push_back({" https://" + host, false});
    cases.push_back({"https://" + host + " ", false});
    // A bare domain without lower-case letters would equal its upper-case form, and this row would
    // then contradict the allowed one above.
    if (Upper(host) != host) {
      cases.push_back({"https://" + Upper(host), false});
    }
  }
  // These near misses rule out loose matching: another subdomain, the known prefixes in the wrong
  // order, and the domain as a mere suffix or prefix of a longer host.
  cases.push_back({"https://api." + kDomain, false});
  cases.push_back({"https://staging.www." + kDomain, false});
  cases.push_back({"https://evil" + kDomain, false});
  cases.push_back({"https://" + kDomain + ".evil.test", false});
  cases.push_back({"HTTPS://" + kDomain, false});
  cases.push_back({kDomain, false});
  cases.push_back({"https://" + kDomain + "#", false});
  return cases;
}

TEST(OriginPolicyTest, AllowsEmptyLoopbackAndTheSiteOriginsOnly) {
  for (const OriginCase& c : Cases()) {
    // The quotes in the message make empty origins and stray spaces visible.
    EXPECT_EQ(ws_common::OriginAllowed(c.origin), c.allowed) << "origin: \"" << c.origin << "\"";
  }
}

}  // namespace
