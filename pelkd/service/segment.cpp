#include "pelkd/service/segment.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "pelkd/core/clock_seam.hpp"
#include "readers/pelk_time.h"

namespace pelkd {
namespace {

constexpr std::size_t kSlotBytes = PELK_TIME_SLOT_WORDS * 8;
constexpr std::size_t kSegmentBytes = PELK_TIME_HEADER_BYTES + 2 * kSlotBytes;

// Atomic: a test sets it while the publisher thread may be writing.
std::atomic<void (*)()> test_pause{nullptr};

std::atomic_ref<std::uint64_t> word_at(unsigned char* base, std::size_t index) {
  return std::atomic_ref<std::uint64_t>(reinterpret_cast<std::uint64_t*>(base)[index]);
}

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A file descriptor closed on every path.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

void write_header(unsigned char* base) {
  word_at(base, PELK_TIME_H_MAGIC).store(PELK_TIME_MAGIC, std::memory_order_relaxed);
  word_at(base, PELK_TIME_H_VERSION).store(PELK_TIME_MAJOR | std::uint64_t{PELK_TIME_MINOR} << 32);
  word_at(base, PELK_TIME_H_SIZE).store(kSegmentBytes, std::memory_order_relaxed);
  word_at(base, PELK_TIME_H_SLOTS).store(PELK_TIME_HEADER_BYTES | std::uint64_t{kSlotBytes} << 32);
}

// Marks the segment open at fd superseded; anything that is not one is left alone.
// Read and written with pread and pwrite: a file someone else may shrink is never mapped.
void mark_superseded(int fd) {
  struct stat st {};
  std::uint64_t magic = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::pread(fd, &magic, sizeof magic, PELK_TIME_H_MAGIC * 8) != sizeof magic || magic != PELK_TIME_MAGIC) return;
  const std::uint64_t superseded = 1;
  [[maybe_unused]] ssize_t wrote = ::pwrite(fd, &superseded, sizeof superseded, PELK_TIME_H_SUPERSEDED * 8);
}

// The daemon's own copy: a memory file of the segment's size, mapped for writing
// here and then sealed, so that nobody can shrink or grow it and nobody else can
// write it (the mapping made before the seal still can). Readers handed its
// descriptor map the same pages. Throws std::system_error.
unsigned char* create_shared_copy(int& memfd) {
  memfd = ::memfd_create("pelkd-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd < 0) fail("cannot create the segment's memory file");
  int error = ::posix_fallocate(memfd, 0, static_cast<off_t>(kSegmentBytes));
  void* mapped = error != 0 ? MAP_FAILED
                            : ::mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (mapped == MAP_FAILED) error = error != 0 ? error : errno;
  if (error == 0 && ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    error = errno;
    ::munmap(mapped, kSegmentBytes);
  }
  if (error != 0) {
    ::close(memfd);
    errno = error;
    fail("cannot set up the segment's memory file");
  }
  return static_cast<unsigned char*>(mapped);
}

// Creates a new segment file of its full size at a temporary name beside path,
// its pages reserved: a file of holes on a full file system would raise SIGBUS
// at the first store into its mapping.
int create_segment_file(const std::string& temporary) {
  ::unlink(temporary.c_str());  // a leftover of an earlier process with the same pid
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) fail("cannot create " + temporary);
  // Readable by every user whatever the umask; written by the daemon alone.
  int error = ::fchmod(fd, 0644) != 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(kSegmentBytes));
  if (error != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = error;
    fail("cannot reserve the space of " + temporary);
  }
  return fd;
}

}  // namespace

std::int64_t seconds_to_ns(double seconds) {
  constexpr double kLimit = 9.2e9;  // seconds that still fit in int64 nanoseconds
  // The negated test also catches NaN, which fails every such comparison and ends at the minimum,
  // like large negative values; large positive ones give the maximum.
  if (!(std::fabs(seconds) < kLimit)) return seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
  // Scaling whole seconds as integers avoids the rounding of one large product in double. The
  // fraction is never negative: -1.25 splits into -2 and 0.75, giving -2000000000 + 750000000 =
  // -1250000000.
  double whole = std::floor(seconds);
  return static_cast<std::int64_t>(whole) * 1000000000 + std::llround((seconds - whole) * 1e9);
}

void set_segment_test_pause(void (*pause)()) { test_pause.store(pause); }

SegmentWriter::SegmentWriter(const std::string& path, const SegmentInputs& first)
    : pid_(static_cast<std::uint64_t>(::getpid())), start_boot_ns_(seconds_to_ns(mono_now())) {
  pelk_time_boot_id(boot_id_);
  std::string temporary = path + ".new-" + std::to_string(pid_);
  base_ = create_shared_copy(memfd_);
  struct stat created_file {};
  try {
    fd_ = create_segment_file(temporary);
  } catch (const std::system_error&) {
    release();
    throw;
  }
  if (::fstat(fd_, &created_file) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    release();
    errno = saved;
    fail("cannot set up " + temporary);
  }
  device_ = created_file.st_dev;
  inode_ = created_file.st_ino;
  write_header(base_);
  copy_to_file(0, PELK_TIME_HEADER_BYTES);
  publish(first);
  // The segment it replaces is marked after the rename, so that a reader that
  // follows the mark finds the new one at the path.
  Descriptor replaced{::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    release();
    errno = saved;
    fail("cannot rename " + temporary + " to " + path);
  }
  if (replaced.fd >= 0) mark_superseded(replaced.fd);
}

bool SegmentWriter::still_at(const std::string& path) const {
  struct stat at_path {};
  struct stat own {};
  std::uint64_t magic = 0;
  if (::lstat(path.c_str(), &at_path) != 0 || at_path.st_dev != device_ || at_path.st_ino != inode_) return false;
  // Shrunk, or shrunk and grown again by a copy below: the header is gone.
  return ::fstat(fd_, &own) == 0 && own.st_size == static_cast<off_t>(kSegmentBytes) &&
         ::pread(fd_, &magic, sizeof magic, PELK_TIME_H_MAGIC * 8) == sizeof magic && magic == PELK_TIME_MAGIC;
}

SegmentWriter::~SegmentWriter() { release(); }

void SegmentWriter::release() {
  ::munmap(base_, kSegmentBytes);
  ::close(memfd_);
  if (fd_ >= 0) ::close(fd_);
}

void SegmentWriter::supersede() {
  word_at(base_, PELK_TIME_H_SUPERSEDED).store(1, std::memory_order_release);
  copy_to_file(PELK_TIME_H_SUPERSEDED * 8, 8);
}

void SegmentWriter::copy_to_file(std::size_t offset, std::size_t bytes) {
  // A failed or short copy (the file shrunk under it) shows in still_at.
  [[maybe_unused]] ssize_t wrote = ::pwrite(fd_, base_ + offset, bytes, static_cast<off_t>(offset));
}

void SegmentWriter::publish(const SegmentInputs& in) {
  std::uint64_t words[PELK_TIME_SLOT_WORDS] = {};
  auto put = [&words](int index, std::int64_t value) { words[index] = static_cast<std::uint64_t>(value); };
  std::uint64_t update = sequence_ + 1;
  words[PELK_TIME_W_UPDATE] = update;
  std::memcpy(words + PELK_TIME_W_BOOT_ID, boot_id_, sizeof boot_id_);
  words[PELK_TIME_W_PID] = pid_;
  put(PELK_TIME_W_START_BOOT_NS, start_boot_ns_);
  put(PELK_TIME_W_HEARTBEAT_BOOT_NS, in.heartbeat_boot_ns);
  put(PELK_TIME_W_ANCHOR_BOOT_NS, in.anchor_boot_ns);
  put(PELK_TIME_W_ANCHOR_PELK_NS, in.anchor_pelk_ns);
  put(PELK_TIME_W_ANCHOR_UTC_NS, in.anchor_utc_ns);
  put(PELK_TIME_W_RATE_PPB, in.rate_ppb);
  put(PELK_TIME_W_SLEW_TOTAL_NS, in.slew_total_ns);
  put(PELK_TIME_W_SLEW_START_BOOT_NS, in.slew_start_boot_ns);
  put(PELK_TIME_W_SLEW_END_BOOT_NS, in.slew_end_boot_ns);
  put(PELK_TIME_W_OFFSET_NS, in.offset_ns);
  put(PELK_TIME_W_BASE_UNCERTAINTY_NS, in.base_uncertainty_ns);
  put(PELK_TIME_W_GROWTH_PS_PER_S, in.growth_ps_per_s);
  put(PELK_TIME_W_SYNC_BOOT_NS, in.sync_boot_ns.value_or(0));
  put(PELK_TIME_W_VALID_UNTIL_BOOT_NS, in.valid_until_boot_ns);
  put(PELK_TIME_W_HARD_LIMIT_NS, in.hard_limit_ns);
  put(PELK_TIME_W_HEARTBEAT_WALL_NS, in.heartbeat_wall_ns);
  put(PELK_TIME_W_COARSE_LAG_NS, in.coarse_lag_ns);
  unsigned flags = (in.has_time ? PELK_TIME_FLAG_HAS_TIME : 0u) | (in.sync_boot_ns ? PELK_TIME_FLAG_HAS_SYNC : 0u) |
                   PELK_TIME_FLAG_HAS_WALL | (in.coarse_lag_ns > 0 ? PELK_TIME_FLAG_HAS_COARSE_LAG : 0u);
  words[PELK_TIME_W_CODES] = static_cast<std::uint64_t>(in.mode & 0xff) | static_cast<std::uint64_t>(in.reason & 0xff) << 8 |
                             std::uint64_t{in.safe_to_consume} << 16 | std::uint64_t{flags} << 24;
  words[PELK_TIME_W_CHECKSUM] = pelk_time_checksum(words, PELK_TIME_SLOT_WORDS);

  // The seqlock's write side, in the daemon's own copy (readers handed the memory
  // file read it as it is written): odd sequence, release fence, the words, even
  // sequence (release); then the header points readers at the slot. Each step is
  // then copied into the file with a system call of its own, so that readers of
  // the file see the steps in the same order.
  const std::size_t slot_offset = PELK_TIME_HEADER_BYTES + (update & 1u) * kSlotBytes;
  unsigned char* slot = base_ + slot_offset;
  auto slot_sequence = word_at(slot, PELK_TIME_W_SLOT_SEQUENCE);
  std::uint64_t odd = slot_sequence.load(std::memory_order_relaxed) + 1;
  slot_sequence.store(odd, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  copy_to_file(slot_offset, 8);
  constexpr std::size_t kHalf = PELK_TIME_SLOT_WORDS / 2;
  for (std::size_t i = 1; i < PELK_TIME_SLOT_WORDS; ++i) {
    if (i == kHalf) {
      copy_to_file(slot_offset + 8, (kHalf - 1) * 8);
      if (auto pause = test_pause.load()) pause();
    }
    word_at(slot, i).store(words[i], std::memory_order_relaxed);
  }
  copy_to_file(slot_offset + kHalf * 8, (PELK_TIME_SLOT_WORDS - kHalf) * 8);
  slot_sequence.store(odd + 1, std::memory_order_release);
  copy_to_file(slot_offset, 8);
  sequence_ = update;
  word_at(base_, PELK_TIME_H_SEQUENCE).store(update, std::memory_order_release);
  copy_to_file(PELK_TIME_H_SEQUENCE * 8, 8);
}

}  // namespace pelkd
