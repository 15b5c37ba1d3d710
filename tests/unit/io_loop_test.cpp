#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pelkd/service/io_loop.hpp"

namespace pelkd {
namespace {

using namespace std::chrono_literals;
using SteadyClock = IoLoop::SteadyClock;

// Longest a loop may take to do what a test asks of it; a loop that slept
// through a wake-up would hang the test, so it runs on a thread of its own.
constexpr auto kWithin = 5s;

// Runs loop on a thread of its own until it stops; true when it stopped in time.
bool runs_until_stopped(IoLoop& loop) {
  std::packaged_task<void()> task([&loop] { loop.run(); });
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  bool stopped = done.wait_for(kWithin) == std::future_status::ready;
  if (!stopped) loop.stop();  // so the thread can be joined
  runner.join();
  return stopped;
}

TEST(IoLoop, WorkPostedFromOtherThreadsWakesALoopAsleepWithNoTimerAndAllOfItRuns) {
  // Each post rings only when the queue was empty: one lost ring leaves work
  // waiting in a loop that sleeps without a timeout.
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 20000;
  IoLoop loop;
  int ran = 0;  // touched only by the loop's thread
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPostsEach; ++i) {
        loop.post([&] {
          if (++ran == kPosters * kPostsEach) loop.stop();
        });
        if (i % 1000 == 0) std::this_thread::sleep_for(100us);  // lets the loop fall asleep now and then
      }
    });
  }
  bool stopped = runs_until_stopped(loop);
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(stopped) << ran << " of " << kPosters * kPostsEach << " posted works ran";
  EXPECT_EQ(ran, kPosters * kPostsEach);
}

TEST(IoLoop, TimersFallDueInTheirOrderWithNoTrafficAndAReArmingReplacesTheEarlierOne) {
  IoLoop loop;
  std::string order;
  SteadyClock::time_point last_ran;  // steady clock: when the last timer ran
  LoopTimer later(loop, [&] {
    order += "later ";
    last_ran = SteadyClock::now();
    loop.stop();
  });
  LoopTimer sooner(loop, [&] { order += "sooner "; });
  LoopTimer moved(loop, [&] { order += "moved "; });
  SteadyClock::time_point start = SteadyClock::now();
  later.arm(start + 60ms);
  sooner.arm(start + 10ms);
  moved.arm(start + 5ms);
  moved.arm(start + 30ms);  // only this arming counts
  ASSERT_TRUE(runs_until_stopped(loop));
  EXPECT_EQ(order, "sooner moved later ");
  EXPECT_GE(last_ran - start, 60ms);
  EXPECT_FALSE(later.armed());
}

TEST(IoLoop, DeferredWorkRunsBeforeTheLoopSleepsAndStopBeforeRunIsKept) {
  IoLoop loop;
  // Deferred from posted work: the loop has nothing else to wake it.
  loop.post([&] { loop.defer([&] { loop.defer([&] { loop.stop(); }); }); });
  EXPECT_TRUE(runs_until_stopped(loop));

  IoLoop stopped_early;
  stopped_early.stop();
  EXPECT_TRUE(runs_until_stopped(stopped_early));
}

}  // namespace
}  // namespace pelkd
