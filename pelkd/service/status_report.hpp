// The operator's summary of a running daemon (pelkd --status): reads its /contract
// and /health replies over plain HTTP on the loopback interface and turns them
// into a few lines of text. A client like any other: the /contract read counts
// as a client request.
#pragma once

#include <optional>
#include <string>

#include "pelkd/core/json.hpp"

namespace pelkd {

struct LoopbackUrl {
  std::string host;  // as written, brackets of an IPv6 literal removed
  unsigned short port = 80;
};

// Accepts http://HOST[:PORT][/] where HOST is localhost, an address in 127.0.0.0/8
// or [::1]; anything else gives absent and sets why.
std::optional<LoopbackUrl> parse_loopback_url(const std::string& url, std::string& why);

// GET path over one connection; the reply body, or std::runtime_error saying
// what went wrong (refused, timed out, not HTTP, status other than 200).
std::string http_get_body(const LoopbackUrl& url, const std::string& path, double timeout_sec);

// The summary lines, from a /contract and a /health document.
std::string status_summary(const std::string& url, const Json& contract, const Json& health);

}  // namespace pelkd
