// Fuzz target: a 200 reply from the upstream, from the body's bytes through
// character-set decoding, parsing and installation of the sample to the replies
// served from it. Input: the Content-Type header's value, a line feed, the body.
// The first byte's lowest bit chooses whether a good sample was installed before
// (measure and slew) or not (re-anchor).
#include <string>

#include "fuzz_support.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/sync/fetch.hpp"
#include "pelkd/sync/https_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelkd;
  auto daemon = fuzz::reset_daemon();
  fuzz::send_saves_nowhere();
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t line_end = input.find('\n');
  if (line_end == std::string::npos) return 0;
  std::string content_type = input.substr(0, line_end);
  if (!content_type.empty() && (content_type[0] & 1)) {
    const std::string good = R"({"pelk_time": "2026-01-01T00:00:37.000000Z", "utc_time": "2026-01-01T00:00:00Z"})";
    if (!apply_reply(kTriggerScheduled, {200, good, {}, {}}, 10.0, read_instant())) abort();
    set_test_mono(fuzz::kMono + 30.0);
    set_test_wall_us(fuzz::kWallUs + 30LL * 1000000);
  }
  HttpsReply reply{200, "", {}, {}};
  try {
    reply.body = decode_body(input.substr(line_end + 1), content_type.c_str());
  } catch (const SyncFailure&) {
    return 0;  // fetch_once records this as a failed poll before any parsing
  }
  apply_reply(kTriggerScheduled, reply, 10.0, read_instant());
  fuzz::call_every_route();
  return 0;
}
