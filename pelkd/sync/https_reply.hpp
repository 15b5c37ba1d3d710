// The upstream's reply as the poll sees it, and the bounds every path that carries
// it keeps to: the fetch helper that receives it, the frame that brings it to the
// daemon and the daemon that parses it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "pelkd/model/trusted_time.hpp"
#include "pelkd/sync/reply_age.hpp"

namespace pelkd {

struct HttpsReply {
  long status = 0;
  std::string body;  // decoded to UTF-8
  // The final reply's Retry-After field as the upstream sent it (trimmed), absent
  // without one; outside text, to be cleaned before it is shown anywhere.
  std::optional<std::string> retry_after;
  // The validity of the certificates the upstream sent, when they were checked
  // without a time; absent when they were checked at a given time.
  std::optional<CertificateWindow> certificate_window = std::nullopt;
  // The sample's age on arrival that a shared cache on the way wrote; absent without one.
  std::optional<ReplyAge> age = std::nullopt;
};

// Converts a body in the character set that content_type names (none: UTF-8) to
// UTF-8; throws SyncFailure for a character set it does not know.
std::string decode_body(std::string body, const char* content_type);

// Largest reply body accepted, in bytes.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
inline constexpr int kMaxRedirects = 5;

}  // namespace pelkd
