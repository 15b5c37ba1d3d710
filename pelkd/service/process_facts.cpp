#include "pelkd/service/process_facts.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "pelkd/core/mutex.hpp"

namespace pelkd {
namespace {

// The fields of /proc/self/stat after the command name (which may hold spaces);
// fields()[0] is the state, field 3 of the file.
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field n (numbered as in proc(5)) of /proc/self/stat, 0 when missing.
long long stat_field(const std::vector<std::string>& fields, std::size_t n) {
  if (n < 3 || n - 3 >= fields.size()) return 0;
  return std::stoll(fields[n - 3]);
}

long long boot_time_epoch() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

long long open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  long long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

ProcessFacts read_process_facts() {
  ProcessFacts p;
  try {
    std::vector<std::string> fields = stat_fields();
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    p.cpu_sec = static_cast<double>(stat_field(fields, 14) + stat_field(fields, 15)) / ticks;
    // Read once: neither the boot time nor the process's start moves.
    static const long long boot_epoch = boot_time_epoch();
    p.start_time_epoch = static_cast<double>(boot_epoch) + static_cast<double>(stat_field(fields, 22)) / ticks;
    p.virtual_memory_bytes = stat_field(fields, 23);
    p.resident_memory_bytes = stat_field(fields, 24) * sysconf(_SC_PAGESIZE);
  } catch (const std::exception&) {
    // A figure that does not read stays 0.
  }
  p.open_fds = open_descriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) p.max_fds = static_cast<long long>(limit.rlim_cur);
  return p;
}

// The figures read last, shared by the io threads: one reading serves them all,
// and a scrape that follows another never shows older figures than it.
Mutex cache_lock;
constexpr double kNeverRead = -kProcessFactsMaxAgeSec - 1.0;  // boot clock, before any instant
double read_at_boot_sec GUARDED_BY(cache_lock) = kNeverRead;  // boot clock
ProcessFacts read_last GUARDED_BY(cache_lock);

}  // namespace

ProcessFacts recent_process_facts(double now_boot_sec) {
  {
    MutexHold hold(cache_lock);
    if (now_boot_sec - read_at_boot_sec <= kProcessFactsMaxAgeSec && now_boot_sec >= read_at_boot_sec) return read_last;
  }
  ProcessFacts fresh = read_process_facts();
  MutexHold hold(cache_lock);
  // Of two scrapes reading at once, the later reading is the one kept.
  if (now_boot_sec > read_at_boot_sec) {
    read_at_boot_sec = now_boot_sec;
    read_last = fresh;
  }
  return fresh;
}

void forget_process_facts() {
  MutexHold hold(cache_lock);
  read_at_boot_sec = kNeverRead;
}

}  // namespace pelkd
