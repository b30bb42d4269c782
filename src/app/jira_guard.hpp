// The guards of the Jira connector, which sends the user's credentials to a
// site address the user types in: the address must be an https one with a
// host and no user info, and every connection of the connector's HTTP client
// goes only to public addresses, checked on the very address that is
// connected.
//
//   auto base = validatedEndpoint(input.base_url);       // "https://acme.atlassian.net"
//   auto http = newJiraHTTPClient();                     // one per connector request
//   auto client = jira::NewClient(*base, email, token, http, 0);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "httpclient/httpclient.hpp"

namespace vesk::app {

// The address trimmed, checked and written back with its scheme in lower
// case and without trailing "/"; path, query and fragment stay as written.
// "invalid endpoint", "endpoint must use https", "endpoint host is required",
// "endpoint must not include user info".
common::Result<std::string> validatedEndpoint(std::string_view text);

// True for an address the connector may not connect: loopback, private,
// link-local, multicast, unspecified, shared (100.64.0.0/10) and the other
// reserved ranges; an IPv6 form that carries an IPv4 address is judged by it.
bool isDisallowedJiraTargetIP(const httpclient::IpAddress& ip);

// "connections to private or reserved addresses are not allowed"
extern const common::Error ErrDisallowedJiraTarget;

// Refuses a redirect to anything but https ("redirect to %s refused: not
// https", the address with its password masked) and the tenth redirect
// ("stopped after 10 redirects").
common::Status jiraRedirectPolicy(const httpclient::RedirectStep& next, const std::vector<std::string>& via);

// What a test may put in place of the system's in the connector's client.
// The address check is not among them.
struct JiraClientSeams {
  httpclient::Resolver resolve = nullptr;  // none: the system's resolver
  httpclient::Dialer dial = nullptr;       // none: a plain TCP connect
  std::string ca_pem;                      // empty: the system's certificates
  // Zero: 20 seconds. A test moving tens of megabytes through TLS on a loaded
  // machine under Wine needs longer than a user's Jira request may take.
  std::chrono::milliseconds request_timeout{0};
};

// A new client for one connector request: 20 seconds for a whole request
// (connections, redirects and the body), 10 seconds per connection, no
// proxy, connections of its own, each to an address that
// isDisallowedJiraTargetIP lets through, tried in the resolver's order.
std::shared_ptr<const httpclient::Client> newJiraHTTPClient(const JiraClientSeams& seams = {});

// How the Jira endpoints get their clients: a new one on every call.
using JiraHTTPClientFactory = std::function<std::shared_ptr<const httpclient::Client>()>;
JiraHTTPClientFactory jiraHTTPClientFactory(JiraClientSeams seams = {});

}  // namespace vesk::app
