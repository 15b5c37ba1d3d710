// The operator's summary of a running daemon (pelkd --status, --wait-safe): reads
// its /health reply and the verdict gauges of /metrics over plain HTTP on the
// loopback interface, and turns them into a few lines of text or one JSON
// document. Neither read changes anything in the daemon (unlike /contract, which
// advances its sequence and writes the cache file).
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

// The daemon's verdict as a scrape of /metrics reads it back (texts as sent; the
// daemon's own is MetricsVerdict of pelkd/model/verdict.hpp).
struct ScrapedVerdict {
  bool safe_to_consume = false;
  std::string contract_mode;  // LIVE, HOLDOVER, ...
  std::string reason;
  std::optional<double> uncertainty_ms;  // the bound of the served time; absent without a time
};

// Reads pelk_contract_safe_to_consume, pelk_contract_mode_info and, when given,
// pelk_uncertainty_seconds from a /metrics text; std::runtime_error when either of
// the first two is missing.
ScrapedVerdict verdict_from_metrics(const std::string& metrics_text);

// The summary lines, from the verdict and a /health document.
std::string status_summary(const std::string& url, const ScrapedVerdict& verdict, const Json& health);

// The same as one JSON object: daemon (the URL), safe_to_consume, contract_mode,
// reason, and health (the /health document as it came).
Json status_document(const std::string& url, const ScrapedVerdict& verdict, const Json& health);

}  // namespace pelkd
