// Fuzz target: what a hostile fetch helper can send after its ready message, read
// as the daemon reads it. Any input gives a reply within the limits or a
// SyncFailure; anything else (a crash, another exception, a body over the reply
// limit, a status out of range) is a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pelkd/core/sync_failure.hpp"
#include "pelkd/sync/fetch_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelkd;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    HttpsReply reply = read_outcome(input);
    if (reply.body.size() > kMaxReplyBytes || reply.status < 100 || reply.status > 999) abort();
    if (reply.age && (reply.age->age_us < 0 || reply.age->resolution_us < 1)) abort();
  } catch (const SyncFailure& failure) {
    if (!failure_kind_of_text(failure_kind_text(failure.kind))) abort();
  }
  MessageParse ready = parse_message(input);
  if (ready.status == MessageParse::kComplete) {
    if (ready.size > input.size()) abort();
    try {
      read_ready(ready.message);
    } catch (const SyncFailure&) {
    }
  }
  return 0;
}
