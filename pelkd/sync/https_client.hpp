// The upstream exchange, run inside the fetch helper only: one HTTPS GET with the
// key header, verified, https only (redirects included), the key never sent to
// another origin, a body cap, and a time limit on connecting and on each wait for
// reply data. The serving process never links this file's library.
#pragma once

#include <optional>
#include <string>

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
HttpsReply https_get(const std::string& url, const std::string& api_key, double timeout_sec, const TrustStore& trust);

}  // namespace pelkd
