/*
 * Works out how many io threads to run from the processors this process may really use. The
 * affinity mask gives the starting number, and the CPU quotas of the process's cgroup and its
 * ancestors can only lower it. Quotas of both cgroup versions are brought into the cpu.max form
 * "quota period", so one parser serves both. The functions that read the system gather texts and
 * numbers, and the parsing and the final choice work on what they are handed.
 */
#include "pelkd/core/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include "pelkd/core/number_text.hpp"

namespace pelkd {
namespace {

// Falls back to one processor when the mask cannot be read, the lowest count io_thread_count would
// settle on anyway.
int affinity_processors_here() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
  return CPU_COUNT(&mask);
}

std::string file_text(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The first line of a file, without its newline; empty when it cannot be read.
std::string first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// Counts from 0; a text with too few separators gives an empty view, which then matches no
// controller or file system type.
std::string_view field(std::string_view text, char separator, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos) return {};
    text.remove_prefix(at + 1);
  }
  return text.substr(0, text.find(separator));
}

// The parts of text between separators, empty ones left out.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    std::string_view part = text.substr(0, text.find(separator));
    if (!part.empty()) parts.push_back(part);
    // The last part has no separator after it, so the step is held to what is left of the text.
    text.remove_prefix(std::min(text.size(), part.size() + 1));
  }
  return parts;
}

bool lists(std::string_view comma_list, std::string_view item) {
  for (std::string_view listed : split(comma_list, ',')) {
    if (listed == item) return true;
  }
  return false;
}

// The folders from a cgroup's own up to its hierarchy's top (mount + path).
std::vector<std::string> cgroup_folders(const std::string& mount, std::string path) {
  std::vector<std::string> folders;
  while (true) {
    folders.push_back(mount + (path == "/" ? std::string() : path));
    if (path.empty() || path == "/") return folders;
    // Keeps the leading slash as the last step: "/a/b" becomes "/a", then "/", which adds the bare
    // mount folder and ends the loop.
    path = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  }
}

// The quota texts, as cpu.max texts, of this process's cgroup and of every
// cgroup above it: cpu.max on a unified (v2) hierarchy, the cfs quota and period
// of a v1 cpu controller where one is mounted.
std::vector<std::string> cpu_max_texts_here() {
  std::vector<std::string> texts;
  std::string memberships = file_text("/proc/self/cgroup");
  if (std::optional<std::string> path = unified_cgroup(memberships)) {
    for (const std::string& folder : cgroup_folders("/sys/fs/cgroup", *path)) {
      std::string text = first_line(folder + "/cpu.max");
      // A folder without a readable cpu.max sets no limit of its own, but those above it still
      // count.
      if (!text.empty()) texts.push_back(text);
    }
  }
  std::optional<std::string> v1_path = v1_cpu_cgroup(memberships);
  std::optional<CgroupMount> mount = v1_cpu_mount(file_text("/proc/self/mountinfo"));
  if (v1_path && mount && v1_path->rfind(mount->root, 0) == 0) {
    // The mount may show only a part of the hierarchy, so its root is taken off the path: root
    // "/a" and path "/a/b" leave "/b" below the mount point.
    std::string below_root = mount->root == "/" ? *v1_path : v1_path->substr(mount->root.size());
    for (const std::string& folder : cgroup_folders(mount->mount_point, below_root.empty() ? "/" : below_root)) {
      texts.push_back(v1_cpu_max_text(first_line(folder + "/cpu.cfs_quota_us"), first_line(folder + "/cpu.cfs_period_us")));
    }
  }
  return texts;
}

}  // namespace

std::optional<std::string> unified_cgroup(std::string_view memberships) {
  for (std::string_view line : split(memberships, '\n')) {
    if (line.rfind("0::", 0) == 0) return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<std::string> v1_cpu_cgroup(std::string_view memberships) {
  for (std::string_view line : split(memberships, '\n')) {
    // Whole names are compared, so "cpuacct" alone does not pass for "cpu". The path is everything
    // after the second colon, including any colons of its own.
    if (lists(field(line, ':', 1), "cpu")) return std::string(line.substr(line.find(':', line.find(':') + 1) + 1));
  }
  return std::nullopt;
}

std::optional<CgroupMount> v1_cpu_mount(std::string_view mountinfo) {
  for (std::string_view line : split(mountinfo, '\n')) {
    // The number of optional fields before the dash varies, so the type and options are counted
    // from the dash, while the root and mount point are counted from the line's start.
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view after = line.substr(dash + 3);
    if (field(after, ' ', 0) == "cgroup" && lists(field(after, ' ', 2), "cpu")) {
      return CgroupMount{std::string(field(line, ' ', 3)), std::string(field(line, ' ', 4))};
    }
  }
  return std::nullopt;
}

// A v1 quota of -1 means no limit, which cpu.max writes as "max". Two unreadable files give a lone
// space, which quota_processors turns into no quota.
std::string v1_cpu_max_text(std::string_view cfs_quota_us, std::string_view cfs_period_us) {
  return std::string(cfs_quota_us == "-1" ? "max" : cfs_quota_us) + " " + std::string(cfs_period_us);
}

// Rounds up, so a part of a processor counts as one: "150000 100000" gives 2 and "50000 100000"
// gives 1. "max" is not a number and so yields no quota.
std::optional<int> quota_processors(std::string_view cpu_max_text) {
  std::size_t space = cpu_max_text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<long long> quota_us = number_of_text<long long>(cpu_max_text.substr(0, space));
  std::optional<long long> period_us = number_of_text<long long>(cpu_max_text.substr(space + 1));
  if (!quota_us || !period_us || *quota_us <= 0 || *period_us <= 0) return std::nullopt;
  long long whole = *quota_us / *period_us + (*quota_us % *period_us != 0 ? 1 : 0);
  return static_cast<int>(std::min<long long>(whole, std::numeric_limits<int>::max()));
}

// A positive configured count wins outright, without the kMostIoThreads bound. Otherwise the
// tightest quota decides: 8 processors with "max 100000" and "250000 100000" come to 3, before the
// clamp.
int io_thread_count(int affinity_processors, const std::vector<std::string>& cpu_max_texts, long long configured) {
  if (configured > 0) return static_cast<int>(configured);
  int usable = affinity_processors;
  for (const std::string& text : cpu_max_texts) {
    if (std::optional<int> quota = quota_processors(text)) usable = std::min(usable, *quota);
  }
  return std::clamp(usable, 1, kMostIoThreads);
}

int io_thread_count_here(long long configured) {
  return io_thread_count(affinity_processors_here(), cpu_max_texts_here(), configured);
}

}  // namespace pelkd
