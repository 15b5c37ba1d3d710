/* Reads the time from pelkd's shared segment the way an application should (C,
 * the one header pelk_time.h, nothing else; C++ includes it the same way).
 *
 *     pelk_time_segment_example [PATH]     default $PELK_SEGMENT_PATH, else /run/pelkd/contract
 *
 * A read costs a clock read and some arithmetic: read again for every use instead
 * of keeping a reading. Use the time only while safe_to_consume is 1. Exit
 * status: 0 time printed, 1 not safe to consume, 3 no daemon (pelkd's table). */
/* First: it asks the C library for the POSIX and Linux names it needs. */
#include "pelk_time.h"

#include <stdio.h>

int main(int argc, char** argv) {
  pelk_time_reader reader;
  pelk_time_reading t;
  int status = pelk_time_open(&reader, argc > 1 ? argv[1] : NULL);
  if (status == PELK_TIME_OK) status = pelk_time_read(&reader, &t);
  pelk_time_close(&reader);
  if (status != PELK_TIME_OK) {
    fprintf(stderr, "no time: %s\n", pelk_time_strerror(status));
    return 3;
  }
  if (!t.safe_to_consume) {
    fprintf(stderr, "not safe to consume: %s (%s)\n", pelk_time_mode_name(t.mode), pelk_time_reason_name(t.reason));
    return (t.unsafe_because & PELK_TIME_UNSAFE_STALE_HEARTBEAT) ? 3 : 1;
  }
  printf("%lld.%09lld +/- %lld ns\n", (long long)(t.pelk_ns / 1000000000), (long long)(t.pelk_ns % 1000000000),
         (long long)t.uncertainty_ns);
  return 0;
}
