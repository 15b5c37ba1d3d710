/* Test-only: what pelk_time.h reads from a segment file, for the end-to-end tests
 * that hold the Python reader to it.
 *   segment_reading PATH INSTANT...   at given boot-clock instants: BOOT_NS, or
 *                                     BOOT_NS+SPREAD_NS for an instant known only
 *                                     to lie in that span (pelk_time_parse_within),
 *                                     or BOOT_NS,MAX_UNCERTAINTY_NS[,WALL_NS] for a
 *                                     reading with a limit of its own (-1: none) and
 *                                     the wall clock read with the boot clock, or
 *                                     BOOT_NS~WALL_NS for one from the coarse clocks
 *                                     (pelk_time_parse_coarse)
 * One line a reading: the result code, then (when it is 0) every field of the
 * reading in the struct's order, as integers ("-" for the time fields of a reading
 * without a time, and only for them). Exit status 2 when the file cannot be
 * read or an argument is no integer. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "pelk_time.h"

/* A word more than a segment may hold, so that an oversized file reads as one. */
static uint64_t segment[PELK_TIME_MAX_SEGMENT_BYTES / 8 + 1];

/* "-" stands for a time field of a reading without a time. */
static void print_time(int64_t value, const pelk_time_reading* t) {
  if (t->unsafe_because & PELK_TIME_UNSAFE_NO_TIME) {
    printf(" -");
  } else {
    printf(" %lld", (long long)value);
  }
}

static void print_reading(int status, const pelk_time_reading* t) {
  printf("%d", status);
  if (status == PELK_TIME_OK) {
    print_time(t->pelk_ns, t);
    print_time(t->utc_ns, t);
    print_time(t->uncertainty_ns, t);
    printf(" %lld %lld", (long long)t->boot_ns, (long long)t->valid_until_boot_ns);
    print_time(t->valid_until_utc_ns, t);
    printf(" %lld", (long long)t->heartbeat_age_ns);
    print_time(t->slew_remaining_ns, t);
    printf(" %llu %llu %d %d %d %u", (unsigned long long)t->update, (unsigned long long)t->pid, t->mode, t->reason,
           t->safe_to_consume, t->unsafe_because);
  }
  putchar('\n');
}

/* An instant argument: BOOT_NS, BOOT_NS+SPREAD_NS, BOOT_NS,LIMIT_NS[,WALL_NS] or
   BOOT_NS~WALL_NS (*coarse set); 0 when it is none of them. */
static int parse_instant(const char* text, long long* boot_ns, long long* spread_ns, long long* limit_ns,
                         long long* wall_ns, int* coarse) {
  char* end;
  errno = 0;
  *boot_ns = strtoll(text, &end, 10);
  *spread_ns = 0;
  *coarse = end != text && *end == '~';
  if (*coarse) {
    const char* wall = end + 1;
    *wall_ns = strtoll(wall, &end, 10);
    if (end == wall) return 0;
  } else if (end != text && *end == '+') {
    const char* spread = end + 1;
    *spread_ns = strtoll(spread, &end, 10);
    if (end == spread) return 0;
  } else if (end != text && *end == ',') {
    const char* limit = end + 1;
    *limit_ns = strtoll(limit, &end, 10);
    if (end == limit) return 0;
    if (*end == ',') {
      const char* wall = end + 1;
      *wall_ns = strtoll(wall, &end, 10);
      if (end == wall) return 0;
    }
  }
  return end != text && !*end && !errno;
}

int main(int argc, char** argv) {
  char boot_id[40];
  FILE* file;
  size_t size;
  int i, failed;
  if (argc < 3) {
    fprintf(stderr, "usage: segment_reading PATH INSTANT...\n");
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
    long long boot_ns, spread_ns, limit_ns = -1, wall_ns = PELK_TIME_NO_WALL;
    int status, coarse;
    if (!parse_instant(argv[i], &boot_ns, &spread_ns, &limit_ns, &wall_ns, &coarse)) {
      fprintf(stderr, "segment_reading: %s: not a boot-clock reading in ns\n", argv[i]);
      return 2;
    }
    if (coarse) {
      status = pelk_time_parse_coarse(segment, size, (int64_t)boot_ns, (int64_t)wall_ns, boot_id, &t);
    } else if (spread_ns) {
      status = pelk_time_parse_within(segment, size, (int64_t)boot_ns, (int64_t)spread_ns, boot_id, &t);
    } else {
      status = pelk_time_parse_clocks(segment, size, (int64_t)boot_ns, (int64_t)wall_ns, boot_id, &t);
      if (status == PELK_TIME_OK) pelk_time_limit_uncertainty(&t, (int64_t)limit_ns);
    }
    print_reading(status, &t);
  }
  return 0;
}
