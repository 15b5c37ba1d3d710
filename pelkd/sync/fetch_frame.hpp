// The messages between the daemon and its fetch helper, and the daemon's reading
// of them. A message is a four-byte tag, a four-byte payload length and the
// payload: fields, each a four-byte length and its bytes (lengths in the host's
// byte order: both ends run on the same machine). The daemon treats everything
// the helper sends as hostile: every size is bounded before it is trusted, and a
// message that breaks any rule is a failed poll, never a reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelkd/core/sync_failure.hpp"
#include "pelkd/sync/https_reply.hpp"

namespace pelkd {

// Helper to daemon once it has locked itself down: what took effect.
inline constexpr std::string_view kTagReady = "PFR1";
// Daemon to helper: the URL, the key, the time limit in seconds (decimal text), the
// name of the fine-age header (may be empty) and, when the daemon has a trusted time
// to check the certificates at, that time (UTC epoch seconds, decimal text).
inline constexpr std::string_view kTagRequest = "PFQ1";
// Helper to daemon: the final status (decimal text), the decoded body, the sample's
// age on arrival (age_field_text, empty without one), when the reply had one its
// Retry-After field, and, when the certificates were checked without a time, their
// window's two ends (UTC epoch seconds, whole, decimal text). The field count tells
// which optional fields are there: 3, 4, 5 or 6.
inline constexpr std::string_view kTagReply = "PFA1";
// Helper to daemon: the failure's kind and message, as the poll's log and last_error show them.
inline constexpr std::string_view kTagFailure = "PFE1";

// Largest payload of any message: a whole reply body and room for its status.
inline constexpr std::size_t kMaxMessagePayloadBytes = kMaxReplyBytes + 4096;
inline constexpr std::size_t kMessageHeadBytes = 8;
// Largest fine-age header name passed on, in bytes.
inline constexpr std::size_t kMaxFieldNameBytes = 256;
// Largest Retry-After field passed on, in bytes.
inline constexpr std::size_t kMaxRetryAfterBytes = 256;
// Certificate dates and check times passed on lie in years 1 to 9999 (UTC epoch seconds).
inline constexpr long kEarliestCertificateEpoch = -62135596800L;
inline constexpr long kLatestCertificateEpoch = 253402300799L;
// Largest failure message accepted from the helper, in bytes.
inline constexpr std::size_t kMaxFailureMessageBytes = 2048;

struct FetchMessage {
  std::string tag;
  std::vector<std::string> fields;
};

std::string encode_message(std::string_view tag, const std::vector<std::string_view>& fields);

// One message read from the front of the bytes received so far.
struct MessageParse {
  enum Status { kIncomplete, kComplete, kMalformed } status = kIncomplete;
  FetchMessage message;  // when complete
  std::size_t size = 0;  // bytes the message took, when complete
  std::string problem;   // when malformed
};
MessageParse parse_message(std::string_view bytes);

// The exchange the daemon asks for.
struct FetchRequest {
  std::string url;
  std::string api_key;
  double timeout_sec = 0;  // PELK_HTTP_TIMEOUT
  std::optional<double> certificate_epoch = std::nullopt;  // UTC; absent: checked without a time
  std::string fine_age_header = {};  // PELK_FINE_AGE_HEADER; empty: Age alone
};
std::string encode_request(const FetchRequest& request);
// Throws std::invalid_argument for a message that is not a request.
FetchRequest read_request(const FetchMessage& message);

// What the helper reports of its lockdown.
struct LockdownReport {
  bool no_new_privs = false;
  bool seccomp = false;
  int landlock_abi = 0;  // 0: Landlock not in effect
};
std::string encode_ready(const LockdownReport& report);
// Throws SyncFailure for a ready message that breaks the rules.
LockdownReport read_ready(const FetchMessage& message);

std::string encode_reply(const HttpsReply& reply);
std::string encode_failure(FailureKind kind, std::string_view message);

// The whole output after the ready message: exactly one reply or failure message.
// A reply comes back; the helper's failure and every broken rule throw SyncFailure.
HttpsReply read_outcome(std::string_view bytes);

// Kind of the failures the daemon finds with the helper itself: the log's error_type
// keeps its vocabulary, and the message says what the helper did.
inline constexpr FailureKind kHelperFailureKind = FailureKind::kRequestError;

// Throws the SyncFailure of a message that breaks the rules.
[[noreturn]] void throw_malformed(const std::string& problem);

}  // namespace pelkd
