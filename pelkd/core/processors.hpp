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

// The io thread count: configured when positive, else the affinity mask's
// processors bounded by each cpu.max text's quota (one per cgroup level), from 1
// to kMostIoThreads. affinity_processors below 1 counts as 1.
int io_thread_count(int affinity_processors, const std::vector<std::string>& cpu_max_texts, long long configured);

// The same from this process's affinity mask and the cpu.max files of its cgroup
// and the cgroups above it.
int io_thread_count_here(long long configured);

}  // namespace pelkd
