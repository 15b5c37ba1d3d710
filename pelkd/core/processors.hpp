// How many io threads fit the processors the daemon may use: the affinity mask
// (taskset, a cpuset, CPUAffinity=) and the CPU quota of its cgroup (a container
// limit, CPUQuota=) both bound it, where the machine's core count alone would
// start more busy threads than may run at once and lengthen every tail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkd {

// Most io threads the daemon starts however many processors it may use.
inline constexpr int kMostIoThreads = 4;

// Whole processors a cgroup's cpu.max text ("QUOTA PERIOD" in µs, or "max PERIOD")
// allows, rounded up; absent for "max" or a text that is not of that form.
std::optional<int> quota_processors(std::string_view cpu_max_text);

// The cgroup path of this process on the unified (v2) hierarchy, from the text
// of /proc/self/cgroup ("0::PATH").
std::optional<std::string> unified_cgroup(std::string_view memberships);
// Its cgroup path on a v1 hierarchy that holds the cpu controller
// ("N:cpu,cpuacct:PATH"), from the same text.
std::optional<std::string> v1_cpu_cgroup(std::string_view memberships);

// Where a v1 hierarchy is mounted: the cgroup path its mount shows as its top
// (not "/" inside a container) and the folder it is mounted on.
struct CgroupMount {
  std::string root;
  std::string mount_point;
};
// The mount of the v1 hierarchy holding the cpu controller, from the text of
// /proc/self/mountinfo.
std::optional<CgroupMount> v1_cpu_mount(std::string_view mountinfo);
// A v1 cgroup's cpu.cfs_quota_us and cpu.cfs_period_us ("-1" for no quota) as
// the cpu.max text quota_processors reads.
std::string v1_cpu_max_text(std::string_view cfs_quota_us, std::string_view cfs_period_us);

// The io thread count: configured when positive, else the affinity mask's
// processors bounded by each cpu.max text's quota (one per cgroup level), from 1
// to kMostIoThreads. affinity_processors below 1 counts as 1.
int io_thread_count(int affinity_processors, const std::vector<std::string>& cpu_max_texts, long long configured);

// The same from this process's affinity mask and the quotas of its cgroup and
// the cgroups above it, v2 or v1.
int io_thread_count_here(long long configured);

}  // namespace pelkd
