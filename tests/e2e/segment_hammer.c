/* Test-only: reads the segment at PATH through pelk_time.h as often as it can for
 * SECONDS, with one reader kept open throughout, so that a test can change the
 * file under it.
 *   segment_hammer PATH SECONDS [--coarse]
 * Prints "reads N failures F safe S handed H outside O held K": the reads made, those that
 * failed, whether the last one was safe and came from the memory copy the daemon
 * handed over, and (with --coarse, where each read is a fine read, a coarse one and
 * a fine one again) the coarse readings whose time +- bound left out the time of
 * either fine one, when the three ran within a millisecond (a reader preempted or a
 * host asleep between them finds its fine readings apart by that long, which the
 * coarse bound is not for), and how many triples were held to that test at all.
 * Exit status 2 on a wrong argument. */
#include "pelk_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Whether the fine reading's time lies within the coarse reading's bound of its time. */
static int holds(const pelk_time_reading* coarse, const pelk_time_reading* fine) {
  int64_t apart = fine->pelk_ns - coarse->pelk_ns;
  return (apart < 0 ? -apart : apart) <= coarse->uncertainty_ns;
}

/* One read, or with coarse the three; 0 when one failed. */
static int read_once(pelk_time_reader* reader, int coarse, pelk_time_reading* t, long long* outside, long long* held) {
  pelk_time_reading before, after;
  if (!coarse) return pelk_time_read(reader, t) == PELK_TIME_OK;
  if (pelk_time_read(reader, &before) != PELK_TIME_OK || pelk_time_read_coarse(reader, t) != PELK_TIME_OK ||
      pelk_time_read(reader, &after) != PELK_TIME_OK)
    return 0;
  if (!((before.unsafe_because | t->unsafe_because | after.unsafe_because) & PELK_TIME_UNSAFE_NO_TIME) &&
      after.boot_ns - before.boot_ns <= 1000000) {
    ++*held;
    if (!holds(t, &before) || !holds(t, &after)) ++*outside;
  }
  return 1;
}

int main(int argc, char** argv) {
  pelk_time_reader reader;
  pelk_time_reading t;
  struct timespec now;
  long long reads = 0, failures = 0, outside = 0, held = 0;
  int safe = 0, coarse = argc == 4 && strcmp(argv[3], "--coarse") == 0;
  double seconds, end;
  if ((argc != 3 && !coarse) || (seconds = atof(argv[2])) <= 0) {
    fprintf(stderr, "usage: segment_hammer PATH SECONDS [--coarse]\n");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &now);
  end = (double)now.tv_sec + (double)now.tv_nsec / 1e9 + seconds;
  pelk_time_open(&reader, argv[1]);
  do {
    int ok = read_once(&reader, coarse, &t, &outside, &held);
    ++reads;
    if (!ok) ++failures;
    safe = ok && t.safe_to_consume;
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((double)now.tv_sec + (double)now.tv_nsec / 1e9 < end);
  printf("reads %lld failures %lld safe %d handed %d outside %lld held %lld\n", reads, failures, safe, reader.handed,
         outside, held);
  pelk_time_close(&reader);
  return 0;
}
