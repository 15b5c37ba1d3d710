/*
 * Drives RequestDeadlines with made-up clock times, so nothing here sleeps. Each scenario gets a
 * fresh object and replays its reads in order: ask for the deadline, compare it, report the bytes,
 * then end the request if that read completed it. Bytes are reported after the comparison, so a
 * read can move only the deadlines of later reads. A second test uses extreme limits to check that
 * the time arithmetic stays in range.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelkd/service/request_deadlines.hpp"

namespace pelkd {
namespace {

using Wait = RequestDeadlines::Wait;
using SteadyClock = RequestDeadlines::SteadyClock;

// One read: what it waits for, when it is issued, the deadline it must get
// (seconds from the scenario's start), then the bytes it brings and whether they
// complete the request.
struct Read {
  Wait wait;
  double at_sec;
  double deadline_sec;
  std::size_t bytes = 0;
  bool completes_request = false;
};

struct Scenario {
  const char* name;
  std::vector<Read> reads;
};

SteadyClock::time_point at(double seconds) {
  auto start = SteadyClock::time_point{} + std::chrono::hours(1);
  return start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

TEST(RequestDeadlines, EachWaitRunsAgainstItsRequestsDeadline) {
  ServerLimits limits;
  limits.idle_timeout_sec = 30;
  limits.head_timeout_sec = 10;
  limits.body_timeout_sec = 8;
  limits.body_min_bytes_per_sec = 100;
  // The body row with these limits: 150 bytes make the allowance 1 + 150/100 = 2.5 s, 50 more make
  // it 3 s, and 1000 more would make it 13 s, which body_timeout_sec caps at 8 s.
  const std::vector<Scenario> scenarios = {
      {"an idle wait counts from each wait", {{Wait::request, 0, 30}, {Wait::request, 5, 35}}},
      {"a head counts from its first byte, however often bytes come",
       {{Wait::request, 0, 30, 1}, {Wait::head, 20, 30, 1}, {Wait::head, 25, 30, 1}, {Wait::head, 29.9, 30}}},
      {"a body gets a second, then one more second for each 100 bytes, up to its deadline",
       {{Wait::body, 0, 1, 150}, {Wait::body, 0.5, 2.5, 50}, {Wait::body, 2, 3, 1000}, {Wait::body, 3, 8}}},
      {"a body that sends nothing is cut after its first second", {{Wait::body, 0, 1}}},
      {"a head, then its body: the body's clock starts with the body",
       {{Wait::head, 0, 10, 100}, {Wait::body, 4, 5, 100}, {Wait::body, 4.5, 6}}},
      {"the next request starts its clocks afresh",
       {{Wait::head, 0, 10, 10, true}, {Wait::head, 50, 60, 10}, {Wait::body, 55, 56, 500, true},
        {Wait::body, 70, 71}}},
  };
  for (const Scenario& scenario : scenarios) {
    RequestDeadlines deadlines(limits);
    for (std::size_t i = 0; i < scenario.reads.size(); ++i) {
      const Read& read = scenario.reads[i];
      double deadline_sec =
          std::chrono::duration<double>(deadlines.read_deadline(read.wait, at(read.at_sec)) - at(0)).count();
      // The tolerance absorbs the fraction of a clock tick that duration_cast drops in at().
      EXPECT_NEAR(deadline_sec, read.deadline_sec, 1e-6) << scenario.name << ", read " << i;
      deadlines.received(read.bytes);
      if (read.completes_request) deadlines.request_done();
    }
  }
}

TEST(RequestDeadlines, AbsurdSettingsNeitherOverflowNorWaitForever) {
  ServerLimits limits;
  limits.idle_timeout_sec = 1e300;
  limits.body_timeout_sec = 1e300;
  limits.body_min_bytes_per_sec = 1e-300;
  RequestDeadlines deadlines(limits);
  SteadyClock::time_point idle = deadlines.read_deadline(Wait::request, at(0));
  deadlines.read_deadline(Wait::body, at(0));
  deadlines.received(1);
  SteadyClock::time_point body = deadlines.read_deadline(Wait::body, at(0));
  // One byte at 1e-300 bytes per second asks for 1e300 s, far beyond a 64-bit tick count. The
  // deadline must land between one day and 400 days ahead: a wrapped value would fall outside.
  for (SteadyClock::time_point deadline : {idle, body}) {
    EXPECT_GT(deadline, at(86400));
    EXPECT_LT(deadline, at(400.0 * 86400));
  }
}

}  // namespace
}  // namespace pelkd
