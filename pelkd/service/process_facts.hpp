// The process's own figures for the metrics (CPU time, memory, descriptors, start
// time), read from the kernel's files for this process, at most once a second:
// counting the descriptors walks the whole descriptor table, so a scrape that
// read them every time slowed with every open connection.
#pragma once

namespace pelkd {

struct ProcessFacts {
  double cpu_sec = 0.0;                  // user and system CPU time
  long long open_fds = 0;
  long long max_fds = 0;                 // the soft open-file limit
  long long virtual_memory_bytes = 0;
  long long resident_memory_bytes = 0;
  double start_time_epoch = 0.0;         // wall-clock seconds since the epoch, from the kernel's boot time
};

// How old (boot-clock seconds) the figures a scrape shows may be.
inline constexpr double kProcessFactsMaxAgeSec = 1.0;

// The figures read last when that was at most kProcessFactsMaxAgeSec before
// now_boot_sec (boot clock), else read anew from /proc/self (a figure that
// cannot be read stays 0); no file is read under the lock.
ProcessFacts recent_process_facts(double now_boot_sec);
// The next call reads anew, whatever the boot clock says: for tests, which set it.
void forget_process_facts();

}  // namespace pelkd
