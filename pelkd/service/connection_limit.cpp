#include "pelkd/service/connection_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace pelkd {

namespace {

// An unlimited soft limit still cannot be reached: the kernel caps descriptors
// per process at about a million by default.
constexpr std::size_t kLargestUsefulLimit = std::size_t{1} << 20;

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  // An unlimited hard limit may be above what the kernel allows a process.
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, kLargestUsefulLimit);
  setrlimit(RLIMIT_NOFILE, &raised);
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kLargestUsefulLimit;
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, kLargestUsefulLimit));
}

std::size_t connection_cap(std::size_t requested, std::size_t descriptor_limit) {
  // A tiny limit keeps half for the daemon rather than nothing for clients.
  std::size_t reserved = std::min(kReservedDescriptors, descriptor_limit / 2);
  std::size_t fits = std::max<std::size_t>(1, descriptor_limit - reserved);
  return requested > 0 ? std::min(requested, fits) : fits;
}

}  // namespace pelkd
