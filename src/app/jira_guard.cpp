/*
 * Checks a typed site address as text, then guards the connections made with it. validatedEndpoint
 * judges only the written form and resolves nothing, so a host name that points to a private
 * address passes it and is stopped later, by the check newJiraHTTPClient puts in the connector.
 * That check calls isDisallowedJiraTargetIP, which runs the prefix tables through Within and hands
 * an IPv4 address carried in an IPv6 one to RefusedV4. Redirects go through jiraRedirectPolicy.
 */
#include "app/jira_guard.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <charconv>
#include <cstdint>

#include "common/text.hpp"

namespace vesk::app {

using common::Error;
using common::Result;
using common::Status;
using httpclient::IpAddress;

const Error ErrDisallowedJiraTarget = Error::New("connections to private or reserved addresses are not allowed");

namespace {

constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::chrono::seconds kConnectTimeout{10};

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The four-iterator form also compares lengths, so a prefix is no match; unsigned char keeps bytes
// above 127 from reaching tolower as negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

template <std::size_t N>
struct Prefix {
  // Most significant byte first; bytes left out of an initializer are zero.
  std::array<std::uint8_t, N> bytes;
  // Leading bits that count, at most 8 * N, or Within would read past the array.
  int bits;
};
using V4Prefix = Prefix<4>;
using V6Prefix = Prefix<16>;

template <std::size_t N>
bool Within(const std::uint8_t* address, const Prefix<N>& prefix) {
  int bits = prefix.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((address[i] & mask) != (prefix.bytes[i] & mask)) return false;
  }
  return true;
}

// Loopback, private, link-local, multicast (link-local multicast inside it),
// "this network" with the unspecified address, shared address space, IETF
// protocol assignments, benchmarking, and the reserved 240.0.0.0/4 with the
// broadcast address. The documentation ranges stay allowed.
constexpr V4Prefix kRefusedV4[] = {
    {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},    {{100, 64, 0, 0}, 10}, {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12}, {{192, 0, 0, 0}, 24},  {{192, 168, 0, 0}, 16},
    {{198, 18, 0, 0}, 15},  {{224, 0, 0, 0}, 4},   {{240, 0, 0, 0}, 4},
};

// Unique local, link-local, the old site-local, multicast, and the
// local-use NAT64 prefix. Loopback and unspecified are IPv4-compatible forms
// (below) of 0.0.0.1 and 0.0.0.0, refused as such, and named here as well.
constexpr V6Prefix kRefusedV6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{}, 128},
    {{0xfc}, 7},
    {{0xfe, 0x80}, 10},
    {{0xfe, 0xc0}, 10},
    {{0xff}, 8},
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},
};

// IPv6 forms that reach an IPv4 address, with where its 4 bytes stand.
struct Embedding {
  V6Prefix prefix;
  // Four bytes are read from here, so it may be at most 12.
  std::size_t offset;
};
constexpr Embedding kEmbeddedV4[] = {
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96}, 12},  // IPv4-mapped
    {{{}, 96}, 12},                                          // IPv4-compatible
    {{{0x00, 0x64, 0xff, 0x9b}, 96}, 12},                    // NAT64 well-known prefix
    {{{0x20, 0x02}, 16}, 2},                                 // 6to4
};

bool RefusedV4(const std::uint8_t* address) {
  for (const V4Prefix& prefix : kRefusedV4) {
    if (Within(address, prefix)) return true;
  }
  return false;
}

}  // namespace

bool isDisallowedJiraTargetIP(const IpAddress& ip) {
  std::vector<std::uint8_t> bytes = ip.Bytes();
  if (ip.IsV4()) return RefusedV4(bytes.data());
  for (const V6Prefix& prefix : kRefusedV6) {
    if (Within(bytes.data(), prefix)) return true;
  }
  for (const Embedding& form : kEmbeddedV4) {
    if (Within(bytes.data(), form.prefix)) return RefusedV4(bytes.data() + form.offset);
  }
  return false;
}

Result<std::string> validatedEndpoint(std::string_view text) {
  // A reference may lack a scheme, so a bare "example.com" parses and gets the clearer https error
  // below.
  auto parsed = boost::urls::parse_uri_reference(TrimSpace(text));
  if (!parsed) return Error::New("invalid endpoint");
  boost::urls::url url(*parsed);
  if (!EqualFold(url.scheme(), "https")) return Error::New("endpoint must use https");
  if (url.encoded_host().empty()) return Error::New("endpoint host is required");
  if (url.has_userinfo()) return Error::New("endpoint must not include user info");
  if (url.has_port()) {
    std::string_view port = url.port();
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // A colon with no digits, trailing characters, zero and numbers above 65535 all fail;
    // from_chars reports a number too large for unsigned through ec.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
      return Error::New("invalid endpoint");
    }
  }
  url.set_scheme("https");
  // A view into url, so the result is copied out before url goes away.
  std::string_view out = url.buffer();
  while (out.ends_with('/')) out.remove_suffix(1);
  return std::string(out);
}

Status jiraRedirectPolicy(const httpclient::RedirectStep& next, const std::vector<std::string>& via) {
  // parse_uri demands a scheme, so the next address must already be absolute; a relative one is
  // refused here.
  auto parsed = boost::urls::parse_uri(next.url);
  if (!parsed || !EqualFold(parsed->scheme(), "https")) {
    return Error::New(fmt::format("redirect to {} refused: not https", common::MaskPassword(next.url)));
  }
  return httpclient::DefaultRedirectPolicy(next, via);
}

std::shared_ptr<const httpclient::Client> newJiraHTTPClient(const JiraClientSeams& seams) {
  httpclient::Config config;
  config.timeout = seams.request_timeout.count() > 0 ? seams.request_timeout : kRequestTimeout;
  config.connect_timeout = kConnectTimeout;
  config.connector.resolve = seams.resolve ? seams.resolve : httpclient::SystemResolve;
  config.connector.dial = seams.dial ? seams.dial : httpclient::SystemDial;
  // Runs on resolved addresses, which is what catches a public name that resolves to a private
  // one.
  config.connector.check = [](const IpAddress& ip) -> Status {
    if (isDisallowedJiraTargetIP(ip)) return ErrDisallowedJiraTarget;
    return common::Ok();
  };
  config.redirect_policy = jiraRedirectPolicy;
  config.ca_pem = seams.ca_pem;
  return std::make_shared<const httpclient::Client>(std::move(config));
}

JiraHTTPClientFactory jiraHTTPClientFactory(JiraClientSeams seams) {
  return [seams = std::move(seams)] { return newJiraHTTPClient(seams); };
}

}  // namespace vesk::app
