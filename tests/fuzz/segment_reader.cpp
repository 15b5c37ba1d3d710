// Fuzz target: the shared segment's reader over arbitrary bytes. Whatever the
// bytes, a read ends with one of the reader's codes, never a crash, an overflow
// or a hang; a reading it gives is safe only with no reason against it. Each
// input is read as it is and again with both slots' checksums made to fit, so
// that mutated values reach the range checks and the arithmetic.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "readers/pelk_time.h"

namespace {

void read_and_check(const std::vector<std::uint64_t>& words, std::size_t size, std::int64_t boot_ns,
                    const char* boot_id) {
  pelk_time_reading reading;
  int status = pelk_time_parse(words.data(), size, boot_ns, boot_id, &reading);
  if (status < PELK_TIME_OK || status > PELK_TIME_EVALUE) abort();
  if (status != PELK_TIME_OK) return;
  if (reading.safe_to_consume != (reading.unsafe_because == 0)) abort();
  if (reading.uncertainty_ns < 0) abort();
  if (!pelk_time_mode_name(reading.mode) || !pelk_time_reason_name(reading.reason)) abort();
}

void fit_checksums(std::vector<std::uint64_t>& words, std::size_t size) {
  if (size < PELK_TIME_HEADER_BYTES) return;
  std::uint64_t slots = words[PELK_TIME_H_SLOTS];
  std::size_t offset = slots & 0xffffffffu, bytes = slots >> 32;
  if (offset % 8 || bytes % 8 || bytes < 16 || bytes > PELK_TIME_MAX_SLOT_BYTES || offset > size ||
      2 * bytes > size - offset) {
    return;
  }
  for (std::size_t slot = 0; slot < 2; ++slot) {
    std::uint64_t* first = words.data() + (offset + slot * bytes) / 8;
    first[PELK_TIME_W_CHECKSUM] = pelk_time_checksum(first, bytes / 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > PELK_TIME_MAX_SEGMENT_BYTES + 64) return 0;
  // The reader maps whole pages; an 8-byte aligned copy stands in for the mapping.
  std::vector<std::uint64_t> words((size + 7) / 8 + 1, 0);
  std::memcpy(words.data(), data, size);
  char boot_id[40] = {};
  std::memcpy(boot_id, data, size < 36 ? size : 36);
  const std::int64_t instants[] = {0, 5000000000LL, INT64_MAX / 2, -(INT64_MAX / 2)};
  for (std::int64_t boot_ns : instants) read_and_check(words, size, boot_ns, boot_id);
  fit_checksums(words, size);
  for (std::int64_t boot_ns : instants) read_and_check(words, size, boot_ns, nullptr);
  return 0;
}
