/* Median cost of one read of the shared segment with pelk_time.h, beside a bare
 * read of the boot clock: batches of reads timed on CLOCK_MONOTONIC.
 *   segment_read PATH                prints "read_ns=<median> clock_ns=<median>"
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

/* One batch's cost of one call in ns; which = 0 reads the segment, 1 the clock. */
static double batch_cost(pelk_time_reader* reader, int which) {
  pelk_time_reading t;
  struct timespec clock;
  int i;
  int64_t start = now_ns();
  for (i = 0; i < kReadsPerBatch; ++i) {
    if (which == 0) {
      if (pelk_time_read(reader, &t) != PELK_TIME_OK) exit(2);
      sink = t.pelk_ns;
    } else {
      clock_gettime(CLOCK_BOOTTIME, &clock);
      sink = clock.tv_nsec;
    }
  }
  return (double)(now_ns() - start) / kReadsPerBatch;
}

/* The medians over the batches of both costs. The batches alternate, so a change
   in the machine's speed during the run weighs on both figures alike. */
static void median_costs(pelk_time_reader* reader, double* read_ns, double* clock_ns) {
  double reads[kBatches], clocks[kBatches];
  int batch;
  for (batch = 0; batch < kBatches; ++batch) {
    reads[batch] = batch_cost(reader, 0);
    clocks[batch] = batch_cost(reader, 1);
  }
  qsort(reads, kBatches, sizeof reads[0], by_value);
  qsort(clocks, kBatches, sizeof clocks[0], by_value);
  *read_ns = reads[kBatches / 2];
  *clock_ns = clocks[kBatches / 2];
}

/* Reads for `seconds` without pause, the segment (which = 0) or only the boot clock
   (1, a process as busy that leaves the segment alone); gives the number of reads. */
static long long read_for(pelk_time_reader* reader, int which, double seconds) {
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
    printf("%lld\n", read_for(&reader, strcmp(argv[2], "--clock-for") == 0, atof(argv[3])));
  } else {
    double read_ns, clock_ns;
    median_costs(&reader, &read_ns, &clock_ns);
    printf("read_ns=%.1f clock_ns=%.1f\n", read_ns, clock_ns);
  }
  pelk_time_close(&reader);
  return 0;
}
