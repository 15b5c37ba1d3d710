#include "pelkd/core/processors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pelkd {
namespace {

TEST(QuotaProcessors, ReadsTheCgroupTextRoundingUp) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<int> processors;
  };
  const Case cases[] = {
      {"no quota", "max 100000", std::nullopt},
      {"two whole processors", "200000 100000", 2},
      {"a part of a processor counts as one", "150000 100000", 2},
      {"less than one processor is one", "5000 100000", 1},
      {"another period", "50000 50000", 1},
      {"a huge quota stays an int", "9223372036854775807 1", std::numeric_limits<int>::max()},
      {"empty", "", std::nullopt},
      {"one number only", "100000", std::nullopt},
      {"a trailing newline", "100000 100000\n", std::nullopt},
      {"zero period", "100000 0", std::nullopt},
      {"negative quota", "-1 100000", std::nullopt},
      {"not a number", "lots 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quota_processors(c.text), c.processors) << c.name;
}

TEST(IoThreadCount, FollowsTheMaskAndTheTightestQuota) {
  struct Case {
    const char* name;
    int affinity_processors;
    std::vector<std::string> cpu_max_texts;
    long long configured;
    int threads;
  };
  const Case cases[] = {
      {"pinned to two of many", 2, {}, 0, 2},
      {"one processor, one thread", 1, {}, 0, 1},
      {"a machine's fifteen are capped", 15, {}, 0, kMostIoThreads},
      {"no quota anywhere", 8, {"max 100000", "max 100000"}, 0, kMostIoThreads},
      {"a quota below the mask", 15, {"max 100000", "200000 100000"}, 0, 2},
      {"the tightest level wins", 15, {"300000 100000", "100000 100000"}, 0, 1},
      {"the mask below the quota", 2, {"400000 100000"}, 0, 2},
      {"an unreadable mask counts as one", 0, {}, 0, 1},
      {"a malformed quota is ignored", 3, {"garbage"}, 0, 3},
      {"the setting overrides both", 2, {"100000 100000"}, 6, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(io_thread_count(c.affinity_processors, c.cpu_max_texts, c.configured), c.threads) << c.name;
  }
}

}  // namespace
}  // namespace pelkd
