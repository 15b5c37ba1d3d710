// A stop reaches a poll in flight at once: every wait on the fetch helper watches
// the stop event together with the helper's descriptor.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/sync/fetch_frame.hpp"
#include "pelkd/sync/fetch_helper.hpp"

namespace pelkd {
namespace {

using SteadyClock = std::chrono::steady_clock;

class FetchHelperTest : public testing::FileTest {};

TEST_F(FetchHelperTest, AStopEndsEveryWaitOnAHelperThatHangs) {
  std::string ready = (dir_ / "ready").string();
  write_text(ready, encode_ready(LockdownReport{}));
  const struct {
    const char* name;
    std::string script;
  } rows[] = {
      {"before the helper is ready", "#!/bin/sh\nexec sleep 60\n"},
      {"during the exchange", "#!/bin/sh\ncat '" + ready + "'\nexec sleep 60\n"},
  };
  settings().HTTP_TIMEOUT = 60.0;
  settings().POLL_DEADLINE_SEC = 60.0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string helper = (dir_ / "helper").string();
    write_text(helper, row.script);
    ASSERT_EQ(::chmod(helper.c_str(), 0700), 0);
    settings().FETCH_HELPER = helper;
    WakeEvent stopping;
    bool abandoned = false;
    SteadyClock::time_point ended;
    std::thread poll([&] {
      try {
        FetchHelper running(settings(), stopping);
        running.exchange("https://127.0.0.1:9/", "key", std::nullopt);
      } catch (const PollAbandoned&) {
        ended = SteadyClock::now();
        abandoned = true;
      } catch (...) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // into the wait
    SteadyClock::time_point stopped = SteadyClock::now();
    stopping.set();
    poll.join();
    ASSERT_TRUE(abandoned);
    // A generous bound: the wait ends at the set itself, well under a millisecond here.
    EXPECT_LT(ended - stopped, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace pelkd
