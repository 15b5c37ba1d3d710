#include "pelkd/core/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>

namespace pelkd {
namespace {

std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int affinity_processors_here() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
  return CPU_COUNT(&mask);
}

// The cgroup (v2) path of this process, from its "0::PATH" line.
std::string cgroup_path_here() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return "/";
}

// The cpu.max texts of the process's cgroup and of every cgroup above it.
std::vector<std::string> cpu_max_texts_here() {
  std::vector<std::string> texts;
  std::string path = cgroup_path_here();
  while (true) {
    std::ifstream file("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::string text;
    if (std::getline(file, text)) texts.push_back(text);
    if (path.empty() || path == "/") break;
    path = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  }
  return texts;
}

}  // namespace

std::optional<int> quota_processors(std::string_view cpu_max_text) {
  std::size_t space = cpu_max_text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<long long> quota_us = whole_number(cpu_max_text.substr(0, space));
  std::optional<long long> period_us = whole_number(cpu_max_text.substr(space + 1));
  if (!quota_us || !period_us || *quota_us <= 0 || *period_us <= 0) return std::nullopt;
  long long whole = *quota_us / *period_us + (*quota_us % *period_us != 0 ? 1 : 0);
  return static_cast<int>(std::min<long long>(whole, std::numeric_limits<int>::max()));
}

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
