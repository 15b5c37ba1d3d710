// The process's own figures for the metrics (CPU time, memory, descriptors, start
// time), read from the kernel's files for this process at each scrape.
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

// Reads /proc/self; a figure that cannot be read stays 0. Takes no lock.
ProcessFacts read_process_facts();

}  // namespace pelkd
