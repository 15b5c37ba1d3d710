// A failed poll as data: its kind, which the log's error_type names, and a
// readable message for last_error. The kinds' texts come from one table
// (sync_failure.cpp); the helper sends a kind as its text and the daemon reads it back.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelkd {

enum class FailureKind {
  kRequestError,        // anything else, the helper's own failures among them
  kTimeout,             // no answer within the poll's deadline or the idle limit
  kConnectionError,     // no connection: refused, unresolved, reset, nothing received
  kSSLError,            // the TLS handshake or the certificate check failed
  kInvalidURL,          // the URL cannot be read or names another protocol
  kInsecureURL,         // the URL or a redirect is not https
  kTooManyRedirects,    // more redirects than followed
  kResponseTooLarge,    // the body passed its cap
  kUnsupportedCharset,  // the body's charset is not one the daemon reads
  kJSONDecodeError,     // the body is not a JSON document within the limits
  kNotAnObject,         // the document is not an object
  kMissingTime,         // the sample has no pelk_time (or a time member is no text)
  kInvalidTimestamp,    // a time cannot be read or lies outside the accepted range
  kBelowTrustedBound,   // the sample's UTC time lies below the trusted lower bound
  kSlowReply,           // slower than the latency limit while the model is better
  kInvalidAge,          // the reply's age fields cannot be read or disagree
  kStaleSample,         // the sample was older on arrival than the live validity
  kSiteNotLive,         // a site daemon's verdict is not LIVE and safe
  kSiteVerdictInvalid,  // a site daemon's verdict member cannot be read
};
inline constexpr int kFailureKindCount = 19;

// "RequestError", "Timeout", ...: the log's error_type.
const char* failure_kind_text(FailureKind kind);

// The kind a text names; absent for a text that names none.
std::optional<FailureKind> failure_kind_of_text(std::string_view text);

struct SyncFailure : std::runtime_error {
  SyncFailure(FailureKind failure_kind, const std::string& message) : std::runtime_error(message), kind(failure_kind) {}
  FailureKind kind;
};

}  // namespace pelkd
