// Fuzz target: the usage-file loader. Whatever the file holds, the start-up load
// either restores a count or records a load error; counting on from the restored
// value, saving and every route still work.
#include "fuzz_support.hpp"
#include "pelkd/sync/usage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelkd;
  auto daemon = fuzz::reset_daemon();
  fuzz::write_file(settings().USAGE_FILE, data, size);
  load_usage();
  fuzz::send_saves_nowhere();
  {
    StateLock hold;
    if (_state.quota.requests_used < 0) abort();  // a restored count is never negative
    mark_request_used();
  }
  save_usage();
  fuzz::call_every_route();
  return 0;
}
