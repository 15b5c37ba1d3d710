/* pelkd-time: prints the PELK time and its verdict from pelkd's shared segment.
 *   pelkd-time [--json] [--max-uncertainty-ms N] [PATH]
 *                                  (PATH: $PELK_SEGMENT_PATH, else /run/pelkd/contract)
 * With --max-uncertainty-ms the time is safe only while its bound is at most N ms.
 * Before the daemon has a time, the time fields read "no time yet" (null with
 * --json) and the verdict is not safe.
 * Exit status, as pelkd's: 0 safe to consume, 1 not safe, 2 wrong arguments, 3 no
 * daemon (no segment, an unreadable one, or a heartbeat older than the limit). */
/* First: it asks the C library for the POSIX and Linux names it needs. */
#include "pelk_time.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { EXIT_SAFE = 0, EXIT_UNSAFE = 1, EXIT_USAGE = 2, EXIT_NO_DAEMON = 3 };

static const char usage_text[] =
    "Usage: pelkd-time [--json] [--max-uncertainty-ms N] [PATH]\n"
    "Prints the PELK time and whether it is safe to consume, read from pelkd's shared segment\n"
    "(PATH: $PELK_SEGMENT_PATH, else /run/pelkd/contract); no request reaches the daemon.\n"
    "\n"
    "  --json    print one JSON document instead of the text\n"
    "  --max-uncertainty-ms N\n"
    "            safe only while the uncertainty bound is also at most N milliseconds\n"
    "  --help    print this text\n"
    "\n"
    "Exit status (as for pelkd):\n"
    "  0  safe to consume\n"
    "  1  not safe to consume\n"
    "  2  a wrong argument\n"
    "  3  no daemon: no segment at PATH, an unreadable one, or one no daemon writes any more\n";

/* ns since 1970 as "YYYY-MM-DDThh:mm:ss.uuuuuuZ" (microseconds, rounded down). */
static void format_utc(char* out, size_t size, int64_t ns) {
  int64_t seconds = ns / 1000000000, rest = ns % 1000000000;
  struct tm parts;
  time_t whole;
  char date[32];
  /* Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns,
     seconds 0 and rest -1 become -1 and 999999999, which prints as 1969-12-31T23:59:59.999999Z. */
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  whole = (time_t)seconds;
  if (!gmtime_r(&whole, &parts) || !strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts)) {
    snprintf(out, size, "out-of-range");
    return;
  }
  /* rest is now within 0 to 999999999, so the fraction always fits six digits. */
  snprintf(out, size, "%s.%06ldZ", date, (long)(rest / 1000));
}

static void print_unsafe_list(unsigned why, const char* separator, int quoted) {
  static const char* const names[] = {"verdict", "stale_heartbeat", "expired", "other_boot", "superseded",
                                      "holdover_limit", "no_time", "over_limit", "disrupted"};
  unsigned bit;
  int first = 1;
  for (bit = 0; bit < sizeof names / sizeof names[0]; ++bit) {
    if (!(why & (1u << bit))) continue;
    printf(quoted ? "%s\"%s\"" : "%s%s", first ? "" : separator, names[bit]);
    first = 0;
  }
}

static void print_text(const pelk_time_reading* t, const char* pelk, const char* utc, const char* until) {
  printf("PELK time   : %s\nUTC time    : %s\n", pelk, utc);
  if (t->safe_to_consume) {
    printf("Verdict     : safe to consume until %s\n", until);
  } else {
    printf("Verdict     : not safe to consume (");
    print_unsafe_list(t->unsafe_because, ", ", 0);
    printf(")\n");
  }
  printf("Mode        : %s (%s)\n", pelk_time_mode_name(t->mode), pelk_time_reason_name(t->reason));
  if (!(t->unsafe_because & PELK_TIME_UNSAFE_NO_TIME)) printf("Uncertainty : %.6f ms\n", (double)t->uncertainty_ns / 1e6);
  printf("Heartbeat   : %.3f s ago (pid %llu, update %llu)\n",
         (double)t->heartbeat_age_ns / 1e9, (unsigned long long)t->pid, (unsigned long long)t->update);
}

/* A number or, for a reading without a time, null. */
static void json_ns(char* out, size_t size, int64_t ns, int has_time) {
  if (has_time) {
    snprintf(out, size, "%lld", (long long)ns);
  } else {
    snprintf(out, size, "null");
  }
}

static void print_json(const pelk_time_reading* t, const char* pelk, const char* utc, const char* until) {
  int has_time = !(t->unsafe_because & PELK_TIME_UNSAFE_NO_TIME);
  char pelk_ns[24], utc_ns[24], slew_ns[24], uncertainty_ns[24], uncertainty_ms[32];
  json_ns(pelk_ns, sizeof pelk_ns, t->pelk_ns, has_time);
  json_ns(utc_ns, sizeof utc_ns, t->utc_ns, has_time);
  json_ns(slew_ns, sizeof slew_ns, t->slew_remaining_ns, has_time);
  json_ns(uncertainty_ns, sizeof uncertainty_ns, t->uncertainty_ns, has_time);
  if (has_time) {
    snprintf(uncertainty_ms, sizeof uncertainty_ms, "%.6f", (double)t->uncertainty_ns / 1e6);
  } else {
    snprintf(uncertainty_ms, sizeof uncertainty_ms, "null");
  }
  printf("{\"heartbeat_age_sec\":%.9f,\"mode\":\"%s\",\"pelk_time\":%s,\"pelk_time_ns\":%s,"
         "\"pid\":%llu,\"reason\":\"%s\",\"safe_to_consume\":%s,\"slew_remaining_ns\":%s,"
         "\"uncertainty_ms\":%s,\"uncertainty_ns\":%s,\"unsafe_because\":[",
         (double)t->heartbeat_age_ns / 1e9, pelk_time_mode_name(t->mode), pelk, pelk_ns, (unsigned long long)t->pid,
         pelk_time_reason_name(t->reason), t->safe_to_consume ? "true" : "false", slew_ns, uncertainty_ms,
         uncertainty_ns);
  print_unsafe_list(t->unsafe_because, ",", 1);
  printf("],\"update\":%llu,\"utc_time\":%s,\"utc_time_ns\":%s,\"valid_until\":%s}\n",
         (unsigned long long)t->update, utc, utc_ns, until);
}

/* The instant for print_text or, quoted, for print_json; "no time yet" or null
   for a reading without a time. */
static void format_instant(char* out, size_t size, int64_t ns, const pelk_time_reading* t, int json) {
  char text[40];
  if (t->unsafe_because & PELK_TIME_UNSAFE_NO_TIME) {
    snprintf(out, size, json ? "null" : "no time yet");
    return;
  }
  format_utc(text, sizeof text, ns);
  snprintf(out, size, json ? "\"%s\"" : "%s", text);
}

/* N milliseconds (finite, 0 to a year) as nanoseconds; -1 when the text is no such number. */
static int64_t limit_ns_of(const char* text) {
  char* end;
  double ms = strtod(text, &end);
  if (end == text || *end || !isfinite(ms) || ms < 0 || ms > 31536000000.0) return -1;
  return (int64_t)(ms * 1e6); /* rounded down */
}

int main(int argc, char** argv) {
  const char* path = NULL;
  int64_t max_uncertainty_ns = -1;
  int json = 0, i, status;
  pelk_time_reader reader;
  pelk_time_reading t;
  char pelk[48], utc[48], until[48];
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(usage_text, stdout);
      return EXIT_SAFE;
    }
    if (strcmp(argv[i], "--json") == 0) {
      json = 1;
    } else if (strcmp(argv[i], "--max-uncertainty-ms") == 0 && i + 1 < argc && max_uncertainty_ns < 0 &&
               (max_uncertainty_ns = limit_ns_of(argv[i + 1])) >= 0) {
      ++i;
    } else if (argv[i][0] != '-' && !path) {
      path = argv[i];
    } else {
      fprintf(stderr, "pelkd-time: unexpected argument: %s\n\n%s", argv[i], usage_text);
      return EXIT_USAGE;
    }
  }
  status = pelk_time_open(&reader, path);
  if (status == PELK_TIME_OK) status = pelk_time_read_bounded(&reader, max_uncertainty_ns, &t);
  if (status != PELK_TIME_OK) {
    fprintf(stderr,
            "pelkd-time: %s: %s\n"
            "pelkd-time: start pelkd (systemctl start pelkd), or name the segment it publishes as PATH or in\n"
            "PELK_SEGMENT_PATH (./scripts/run: demo-run/contract)\n",
            reader.path, pelk_time_strerror(status));
    pelk_time_close(&reader);
    return EXIT_NO_DAEMON;
  }
  pelk_time_close(&reader);
  format_instant(pelk, sizeof pelk, t.pelk_ns, &t, json);
  format_instant(utc, sizeof utc, t.utc_ns, &t, json);
  format_instant(until, sizeof until, t.valid_until_utc_ns, &t, json);
  if (json) {
    print_json(&t, pelk, utc, until);
  } else {
    print_text(&t, pelk, utc, until);
  }
  if (t.unsafe_because & PELK_TIME_UNSAFE_STALE_HEARTBEAT) {
    fprintf(stderr, "pelkd-time: %s: no daemon writes the segment (heartbeat %.1f s old); start pelkd or check\n"
            "its log (journalctl -u pelkd)\n", reader.path, (double)t.heartbeat_age_ns / 1e9);
    return EXIT_NO_DAEMON;
  }
  return t.safe_to_consume ? EXIT_SAFE : EXIT_UNSAFE;
}
