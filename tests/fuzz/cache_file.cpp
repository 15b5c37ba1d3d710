// Fuzz target: the cache-file loader. Whatever the file holds, the start-up load
// either seeds the model or records a load error, and every route still answers
// an hour later (long enough for any mode to change).
#include "fuzz_support.hpp"
#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/contract_ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelkd;
  auto daemon = fuzz::reset_daemon();
  fuzz::write_file(settings().CACHE_FILE, data, size);
  load_cache();
  load_contract_ledger();  // as a start does: no number is handed out before the mark is read
  fuzz::send_saves_nowhere();
  set_test_mono(fuzz::kMono + 3600.0);
  set_test_wall_us(fuzz::kWallUs + 3600LL * 1000000);
  fuzz::call_every_route();
  return 0;
}
