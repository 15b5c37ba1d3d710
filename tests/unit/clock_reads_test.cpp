// Each request, scrape and segment write reads the wall clock and the boot clock
// once, through the seam: its time, its bound and its verdict are of one instant.

#include <functional>

#include "fixture.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"
#include "pelkd/service/segment_publisher.hpp"

namespace pelkd {
namespace {

class ClockReadsTest : public testing::DaemonTest {
 protected:
  // Live, synced 10 s ago on both clocks, with a latency to bound.
  void live_state() {
    _state.sync.cache = Json::parse(R"({"pelk_time":"2026-01-01T00:00:37Z","utc_time":"2026-01-01T00:00:00Z"})");
    _state.clock.anchor_pelk_epoch = testing::kT + 27.0;
    _state.clock.anchor_utc_epoch = testing::kT - 10.0;
    _state.clock.anchor_mono = 990.0;
    _state.sync.last_ok = "2025-12-31T23:59:50.000000+00:00";
    _state.sync.last_ok_mono = 990.0;
    _state.sync.last_live_utc_epoch = testing::kT - 10.0;
    _state.sync.last_api_latency_ms = 20.0;
    testing::restore_sequence(10);
  }
};

TEST_F(ClockReadsTest, OneReadingOfEachClockPerRequestScrapeAndSegmentWrite) {
  struct Row {
    const char* name;
    std::function<void()> request;
  };
  const Row rows[] = {
      {"/contract", [] { testing::call_handler(contract); }},
      {"/now", [] { testing::call_handler(now); }},
      {"/metrics", [] { testing::call_handler(metrics); }},
      {"/health", [] { testing::call_handler(health); }},
      {"/status", [] { testing::call_handler(status); }},
      {"segment write", [] { current_segment_inputs(); }},
  };
  for (bool live : {false, true}) {
    if (live) live_state();
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (live ? ", live" : ", warming"));
      testing::publish_test_state();
      start_counting_clock_reads();
      row.request();
      ClockReads reads = counted_clock_reads();
      EXPECT_EQ(reads.wall, 1);
      EXPECT_EQ(reads.boot, 1);
    }
  }
}

}  // namespace
}  // namespace pelkd
