#include "pelkd/clock/serve_floor_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

// Layout: a 64-byte header (magic, the boot id zero padded to 40 bytes), then one
// 64-byte line per word, each word a PELK epoch in seconds (a double; NaN: none).
constexpr std::uint64_t kMagic = 0x524f4c464b4c4550ULL;  // "PELKFLOR" read as a little-endian word
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kBootIdOffset = 8;
constexpr std::size_t kBootIdBytes = 40;
constexpr std::size_t kLineBytes = 64;
constexpr int kWords = 16;
constexpr std::size_t kFileBytes = kHeaderBytes + kWords * kLineBytes;
constexpr const char* kFloorSuffix = ".floor";
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Set once at start (under _lock, before any serving thread runs) and at close.
std::atomic<unsigned char*> mapped_base{nullptr};
std::optional<double> kept_before_start GUARDED_BY(_lock);
std::atomic<int> next_word{0};

std::atomic_ref<double> word(unsigned char* base, int index) {
  return std::atomic_ref<double>(*reinterpret_cast<double*>(base + kHeaderBytes + index * kLineBytes));
}

// This thread's word: a word of its own while there are enough, else the last, shared.
int own_word() {
  thread_local int index = std::min(next_word.fetch_add(1, std::memory_order_relaxed), kWords - 1);
  return index;
}

std::string padded_boot_id() {
  std::string id = boot_id();
  id.resize(kBootIdBytes, '\0');
  return id;
}

// The largest word of a file this boot wrote; absent for another boot's or a foreign file.
std::optional<double> floor_left_in(unsigned char* base, const std::string& this_boot) {
  std::uint64_t magic;
  std::memcpy(&magic, base, sizeof magic);
  if (magic != kMagic || this_boot.find_first_not_of('\0') == std::string::npos ||
      std::memcmp(base + kBootIdOffset, this_boot.data(), kBootIdBytes) != 0) {
    return std::nullopt;
  }
  std::optional<double> largest;
  for (int i = 0; i < kWords; ++i) {
    double value = word(base, i).load(std::memory_order_relaxed);
    if (epoch_in_text_range(value) && (!largest || value > *largest)) largest = value;
  }
  return largest;
}

// The file mapped at its full size (space reserved, so a full tmpfs fails here and
// never in a store); nullptr with errno set.
unsigned char* map_floor_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  int failed = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (!failed && static_cast<std::size_t>(st.st_size) != kFileBytes) {
    failed = ::ftruncate(fd, 0) != 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(kFileBytes));
    if (failed) ::unlink(path.c_str());  // nothing of use is left in it (a full file system)
  }
  void* mapped = failed ? MAP_FAILED : ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED && !failed) failed = errno;
  ::close(fd);
  errno = failed;
  return mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
}

void fill_words(unsigned char* base, double value) {
  for (int i = 0; i < kWords; ++i) word(base, i).store(value, std::memory_order_relaxed);
}

}  // namespace

std::string serve_floor_path() {
  const std::string& segment = settings().SEGMENT_PATH;
  return segment.empty() ? std::string() : segment + kFloorSuffix;
}

void open_serve_floor_file(const std::string& path) {
  unsigned char* base = map_floor_file(path);
  if (!base) {
    json_log(Event::kServeFloorUnavailable, "WARN", {{"path", path}, {"error", std::strerror(errno)}});
    return;
  }
  std::string this_boot = padded_boot_id();
  std::optional<double> left = floor_left_in(base, this_boot);
  std::memcpy(base, &kMagic, sizeof kMagic);
  std::memcpy(base + kBootIdOffset, this_boot.data(), kBootIdBytes);
  fill_words(base, left.value_or(kNone));
  StateLock hold;
  mapped_base.store(base, std::memory_order_release);
  kept_before_start = left;
  raise_to_floor_kept_before_start(_state.clock);
}

void keep_served(double pelk_epoch) {
  unsigned char* base = mapped_base.load(std::memory_order_acquire);
  if (!base) return;
  int index = own_word();
  if (index < kWords - 1) {
    word(base, index).store(pelk_epoch, std::memory_order_relaxed);
    return;
  }
  // The shared word: threads beyond the own words raise it, never lower it. A strong
  // exchange fails only when another of them raised the word in between, and the
  // loop ends once the word holds pelk_epoch or more: a thread retries once per
  // raise the others make while it is here, and never when it is alone.
  auto shared = word(base, index);
  double current = shared.load(std::memory_order_relaxed);
  while ((current != current || current < pelk_epoch) && !shared.compare_exchange_strong(current, pelk_epoch)) {
  }
}

ModelEpochs serve_at_floor(const ClockModel& clock, const ModelEpochs& model) {
  ModelEpochs served = apply_serve_floor(clock, model);
  if (served.has_time()) keep_served(*served.pelk);
  return served;
}

void restart_kept_floor(double pelk_epoch) {
  if (unsigned char* base = mapped_base.load(std::memory_order_acquire)) fill_words(base, pelk_epoch);
}

void raise_to_floor_kept_before_start(const ClockModel& model) {
  if (!kept_before_start || !model.has_anchor()) return;
  keep_served(model.last_served_epoch.raise_to(*kept_before_start));
}

void close_serve_floor_file() {
  if (unsigned char* base = mapped_base.exchange(nullptr)) ::munmap(base, kFileBytes);
  StateLock hold(StateLock::kNoPublish);
  kept_before_start.reset();
}

}  // namespace pelkd
