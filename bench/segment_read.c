/* Median cost of one read of the shared segment with pelk_time.h, fine and coarse,
 * beside bare reads of the clocks they read: batches of reads timed on CLOCK_MONOTONIC.
 *   segment_read PATH                prints "read_ns=<median> clock_ns=<median>" (the boot
 *                                    clock), then the coarse read's, the bare coarse monotonic
 *                                    clock's and its resolution
 *   segment_read PATH --for SECONDS  reads without pause for that long, prints the reads
 *   segment_read PATH --clock-for SECONDS  the same with bare boot-clock reads */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelk_time.h"

enum { kBatches = 31, kReadsPerBatch = 200000 };

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static volatile int64_t sink;

enum Timed { kRead, kClock, kCoarseRead, kCoarseClock, kTimedCount };

/* One batch's cost of one call in ns, each kind timed by a loop of its own (in a
   function of its own, so that the compiler lays each out as a caller would). */
#define PELK_BATCH(name, call)                                          \
  static __attribute__((noinline)) double name(pelk_time_reader* reader) { \
    pelk_time_reading t;                                                \
    struct timespec clock;                                              \
    int i;                                                              \
    int64_t start = now_ns();                                           \
    (void)reader, (void)t, (void)clock;                                 \
    for (i = 0; i < kReadsPerBatch; ++i) {                              \
      call;                                                             \
    }                                                                   \
    return (double)(now_ns() - start) / kReadsPerBatch;                 \
  }
PELK_BATCH(read_batch, if (pelk_time_read(reader, &t) != PELK_TIME_OK) exit(2); sink = t.pelk_ns)
PELK_BATCH(coarse_read_batch, if (pelk_time_read_coarse(reader, &t) != PELK_TIME_OK) exit(2); sink = t.pelk_ns)
PELK_BATCH(clock_batch, clock_gettime(CLOCK_BOOTTIME, &clock); sink = clock.tv_nsec)
PELK_BATCH(coarse_clock_batch, clock_gettime(CLOCK_MONOTONIC_COARSE, &clock); sink = clock.tv_nsec)

static double batch_cost(pelk_time_reader* reader, enum Timed which) {
  static double (*const batches[kTimedCount])(pelk_time_reader*) = {read_batch, clock_batch, coarse_read_batch,
                                                                    coarse_clock_batch};
  return batches[which](reader);
}

/* The medians over the batches of every cost. The batches alternate, so a change
   in the machine's speed during the run weighs on all figures alike. */
static void median_costs(pelk_time_reader* reader, double median[kTimedCount]) {
  static double costs[kTimedCount][kBatches];
  int batch, which;
  for (batch = 0; batch < kBatches; ++batch) {
    for (which = 0; which < kTimedCount; ++which) costs[which][batch] = batch_cost(reader, (enum Timed)which);
  }
  for (which = 0; which < kTimedCount; ++which) {
    qsort(costs[which], kBatches, sizeof costs[which][0], by_value);
    median[which] = costs[which][kBatches / 2];
  }
}

/* Reads for `seconds` without pause, the segment (kRead) or only the boot clock
   (kClock, a process as busy that leaves the segment alone); gives the number of reads. */
static long long read_for(pelk_time_reader* reader, enum Timed which, double seconds) {
  long long reads = 0;
  int64_t end = now_ns() + (int64_t)(seconds * 1e9);
  while (now_ns() < end) {
    batch_cost(reader, which);
    reads += kReadsPerBatch;
  }
  return reads;
}

int main(int argc, char** argv) {
  pelk_time_reader reader;
  int status = pelk_time_open(&reader, argc > 1 ? argv[1] : NULL);
  if (status != PELK_TIME_OK) {
    fprintf(stderr, "segment_read: %s\n", pelk_time_strerror(status));
    return 2;
  }
  if (argc > 3 && (strcmp(argv[2], "--for") == 0 || strcmp(argv[2], "--clock-for") == 0)) {
    printf("%lld\n", read_for(&reader, strcmp(argv[2], "--clock-for") == 0 ? kClock : kRead, atof(argv[3])));
  } else {
    double median[kTimedCount];
    struct timespec res;
    clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    median_costs(&reader, median);
    printf("read_ns=%.1f clock_ns=%.1f coarse_read_ns=%.1f coarse_clock_ns=%.1f coarse_res_ns=%lld\n", median[kRead],
           median[kClock], median[kCoarseRead], median[kCoarseClock], (long long)res.tv_sec * 1000000000 + res.tv_nsec);
  }
  pelk_time_close(&reader);
  return 0;
}
