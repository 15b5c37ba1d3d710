/*
 * Checks, from literal inputs, how cgroup CPU quotas and the affinity mask become a number of io
 * threads. A quota text holds a quota and a period; quota_processors divides them and rounds up,
 * or gives nullopt when the text sets no usable limit. io_thread_count then takes the smaller of
 * the mask and the tightest quota, up to kMostIoThreads, unless a setting replaces the result. The
 * cgroup v1 helpers find the cpu controller's path and mount and turn v1's two values into the
 * same kind of text, so one parser serves both hierarchies.
 */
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
  // A configured value of 0 means no setting. The rows with 8 processors and with 3 also bound the
  // cap: they pass only while kMostIoThreads lies between 3 and 8.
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

TEST(CgroupQuotas, FindsTheCpuControllerOnEitherHierarchy) {
  const char* v1_memberships =
      "12:pids:/system.slice/pelkd.service\n"
      "4:cpu,cpuacct:/docker/abc\n"
      "1:name=systemd:/docker/abc\n";
  EXPECT_EQ(v1_cpu_cgroup(v1_memberships), "/docker/abc");
  EXPECT_EQ(unified_cgroup(v1_memberships), std::nullopt);
  EXPECT_EQ(unified_cgroup("0::/system.slice/pelkd.service\n"), "/system.slice/pelkd.service");
  EXPECT_EQ(v1_cpu_cgroup("0::/system.slice/pelkd.service\n"), std::nullopt);
  // cpuset names a different controller that only starts with "cpu".
  EXPECT_EQ(v1_cpu_cgroup("3:cpuset:/a\n"), std::nullopt);

  // The cpuset mount comes first, so a search that matches on the prefix "cpu" would return the
  // wrong mount.
  const char* mountinfo =
      "30 25 0:26 / /sys/fs/cgroup/cpuset rw,nosuid shared:10 - cgroup cgroup rw,cpuset\n"
      "31 25 0:27 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:11 - cgroup cgroup rw,cpu,cpuacct\n";
  std::optional<CgroupMount> mount = v1_cpu_mount(mountinfo);
  ASSERT_TRUE(mount.has_value());
  EXPECT_EQ(mount->root, "/docker/abc");
  EXPECT_EQ(mount->mount_point, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(v1_cpu_mount("29 25 0:25 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"), std::nullopt);
}

TEST(CgroupQuotas, AV1QuotaReadsAsACpuMaxText) {
  // In v1 a quota of -1 means no limit, which has to read like "max".
  EXPECT_EQ(quota_processors(v1_cpu_max_text("-1", "100000")), std::nullopt);
  EXPECT_EQ(quota_processors(v1_cpu_max_text("150000", "100000")), 2);
  EXPECT_EQ(quota_processors(v1_cpu_max_text("", "")), std::nullopt);
}

}  // namespace
}  // namespace pelkd
