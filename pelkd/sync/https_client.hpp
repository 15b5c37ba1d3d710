// The upstream exchange: one HTTPS GET with the key header, verified, https only
// (redirects included), the key never sent to another origin, a body cap, and a
// time limit on connecting and on each wait for reply data.
#pragma once

#include <optional>
#include <string>

#include "pelkd/clock/trusted_time.hpp"
#include "pelkd/sync/curl_library.hpp"

namespace pelkd {

struct HttpsReply {
  long status = 0;
  std::string body;  // decoded to UTF-8
  // The validity of the certificates the upstream sent, when they were checked
  // without a time; absent when they were checked at a given time.
  std::optional<CertificateWindow> certificate_window = std::nullopt;
};

// Throws SyncFailure (kind and message) for every failure to get a final reply.
// The upstream's certificates are checked at certificate_epoch (UTC, the daemon's
// trusted time), not at the wall clock; without it they are checked without a time
// and their window is returned for the caller to judge. Chain, name and signature
// are checked the same either way.
HttpsReply https_get(const CurlLibrary& curl, const std::string& url, const std::string& api_key, double timeout_sec,
                     std::optional<double> certificate_epoch);

// Sets the time at which the certificates are checked: certificate_epoch, or none.
void apply_certificate_time(const CurlLibrary& curl, X509_VERIFY_PARAM* param,
                            std::optional<double> certificate_epoch);

// The window of one certificate's "Start date" and "Expire date" texts as the client
// library reports them ("Dec 15 19:45:05 2026 GMT"); absent when either does not read.
std::optional<CertificateWindow> certificate_window_of(const char* start_text, const char* expire_text);

// Converts a body in the character set that content_type names (none: UTF-8) to
// UTF-8; throws SyncFailure for a character set it does not know.
std::string decode_body(std::string body, const char* content_type);

// Largest reply body accepted, in bytes.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
inline constexpr int kMaxRedirects = 5;

}  // namespace pelkd
