// The upstream exchange, run inside the fetch helper only: one HTTPS GET with the
// key header, verified, https only (redirects included), the key never sent to
// another origin, a body cap, and a time limit on connecting and on each wait for
// reply data. The serving process never links this file's library.
#pragma once

#include <optional>
#include <string>

#include <openssl/x509_vfy.h>

#include "pelkd/sync/https_reply.hpp"

namespace pelkd {

// The CA bundle the upstream's certificate is verified against, read before the
// helper locks itself down, so that verifying needs no access to the bundle's file.
struct TrustStore {
  std::string bundle_path;                // SSL_CERT_FILE, else the HTTPS library's own bundle
  std::optional<std::string> bundle_pem;  // its bytes; absent when it could not be read
  std::string directory;                  // the HTTPS library's folder of hashed CA files, or empty
};

// Initialises the HTTPS library (once, before any thread starts) and reads the bundle.
TrustStore load_trust_store();

// Throws SyncFailure (kind and message) for every failure to get a final reply.
// The upstream's certificates are checked at certificate_epoch (UTC, the daemon's
// trusted time), not at the wall clock; without it they are checked without a time
// and their window is returned for the caller to judge. Chain, name and signature
// are checked the same either way. The final reply's Age fields, and those of the
// fine_age_header when one is named, give its age (reply_age.hpp).
HttpsReply https_get(const std::string& url, const std::string& api_key, double timeout_sec, const TrustStore& trust,
                     std::optional<double> certificate_epoch = std::nullopt, const std::string& fine_age_header = {});

// Sets the time at which the certificates are checked: certificate_epoch, or none.
void apply_certificate_time(X509_VERIFY_PARAM* param, std::optional<double> certificate_epoch);

// The window of one certificate's "Start date" and "Expire date" texts as the client
// library reports them ("Dec 15 19:45:05 2026 GMT"); absent when either does not read.
std::optional<CertificateWindow> certificate_window_of(const char* start_text, const char* expire_text);

}  // namespace pelkd
