/* Test-only: what pelk_time.h reads from a segment file at given boot-clock
 * instants, for the end-to-end tests that hold the Python reader to it.
 *   segment_reading PATH BOOT_NS[,MAX_UNCERTAINTY_NS[,WALL_NS]]...
 * (a reading with a limit of the caller's own, -1 for none, and the wall clock read
 * with the boot clock)
 * One line an instant: the result code, then (when it is 0) every field of the
 * reading in the struct's order, as integers. Exit status 2 when the file cannot be
 * read or an argument is no integer. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "pelk_time.h"

/* A word more than a segment may hold, so that an oversized file reads as one. */
static uint64_t segment[PELK_TIME_MAX_SEGMENT_BYTES / 8 + 1];

int main(int argc, char** argv) {
  char boot_id[40];
  FILE* file;
  size_t size;
  int i, failed;
  if (argc < 3) {
    fprintf(stderr, "usage: segment_reading PATH BOOT_NS...\n");
    return 2;
  }
  file = fopen(argv[1], "rb");
  if (!file) {
    perror(argv[1]);
    return 2;
  }
  size = fread(segment, 1, sizeof segment, file);
  failed = ferror(file);
  fclose(file);
  if (failed) {
    fprintf(stderr, "segment_reading: %s: read error\n", argv[1]);
    return 2;
  }
  /* Zeros when there is none, as the Python reader takes it. */
  pelk_time_boot_id(boot_id);
  for (i = 2; i < argc; ++i) {
    pelk_time_reading t;
    char* end;
    long long boot_ns, limit_ns = -1, wall_ns = PELK_TIME_NO_WALL;
    int status;
    errno = 0;
    boot_ns = strtoll(argv[i], &end, 10);
    if (*end == ',' && end[1]) limit_ns = strtoll(end + 1, &end, 10);
    if (*end == ',' && end[1]) wall_ns = strtoll(end + 1, &end, 10);
    if (end == argv[i] || *end || errno) {
      fprintf(stderr, "segment_reading: %s: not a boot-clock reading in ns\n", argv[i]);
      return 2;
    }
    status = pelk_time_parse_clocks(segment, size, (int64_t)boot_ns, (int64_t)wall_ns, boot_id, &t);
    if (status == PELK_TIME_OK) pelk_time_limit_uncertainty(&t, (int64_t)limit_ns);
    printf("%d", status);
    if (status == PELK_TIME_OK)
      printf(" %lld %lld %lld %lld %lld %lld %lld %lld %llu %llu %d %d %d %u", (long long)t.pelk_ns,
             (long long)t.utc_ns, (long long)t.uncertainty_ns, (long long)t.boot_ns, (long long)t.valid_until_boot_ns,
             (long long)t.valid_until_utc_ns, (long long)t.heartbeat_age_ns, (long long)t.slew_remaining_ns,
             (unsigned long long)t.update, (unsigned long long)t.pid, t.mode, t.reason, t.safe_to_consume,
             t.unsafe_because);
    putchar('\n');
  }
  return 0;
}
