// The upstream exchange: one HTTPS GET with the key header, verified, https only
// (redirects included), the key never sent to another origin, a body cap, and a
// time limit on connecting and on each wait for reply data.
#pragma once

#include <optional>
#include <string>

#include "pelkd/sync/curl_library.hpp"

namespace pelkd {

struct HttpsReply {
  long status = 0;
  std::string body;  // decoded to UTF-8
  // The final reply's Retry-After field as the upstream sent it (trimmed), absent
  // without one; outside text, to be cleaned before it is shown anywhere.
  std::optional<std::string> retry_after;
};

// Throws SyncFailure (kind and message) for every failure to get a final reply.
HttpsReply https_get(const CurlLibrary& curl, const std::string& url, const std::string& api_key, double timeout_sec);

// Converts a body in the character set that content_type names (none: UTF-8) to
// UTF-8; throws SyncFailure for a character set it does not know.
std::string decode_body(std::string body, const char* content_type);

// Largest reply body accepted, in bytes.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
inline constexpr int kMaxRedirects = 5;

}  // namespace pelkd
