/* Test-only: reads the segment at PATH through pelk_time.h as often as it can for
 * SECONDS, with one reader kept open throughout, so that a test can change the
 * file under it.
 *   segment_hammer PATH SECONDS
 * Prints "reads N failures F safe S handed H": the reads made, those that failed,
 * and whether the last one was safe and came from the memory copy the daemon
 * handed over. Exit status 2 on a wrong argument. */
#include "pelk_time.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  pelk_time_reader reader;
  pelk_time_reading t;
  struct timespec now;
  long long reads = 0, failures = 0;
  int safe = 0;
  double seconds, end;
  if (argc != 3 || (seconds = atof(argv[2])) <= 0) {
    fprintf(stderr, "usage: segment_hammer PATH SECONDS\n");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &now);
  end = (double)now.tv_sec + (double)now.tv_nsec / 1e9 + seconds;
  pelk_time_open(&reader, argv[1]);
  do {
    int status = pelk_time_read(&reader, &t);
    ++reads;
    if (status != PELK_TIME_OK) ++failures;
    safe = status == PELK_TIME_OK && t.safe_to_consume;
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((double)now.tv_sec + (double)now.tv_nsec / 1e9 < end);
  printf("reads %lld failures %lld safe %d handed %d\n", reads, failures, safe, reader.handed);
  pelk_time_close(&reader);
  return 0;
}
