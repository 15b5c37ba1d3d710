/* Test-only preload for the end-to-end tests: moves one process's wall clock
 * (CLOCK_REALTIME and CLOCK_REALTIME_COARSE read through clock_gettime, and time(),
 * which the TLS library checks certificates against) by the seconds written in the file
 * named by PELKD_TEST_WALL_SHIFT_FILE, read again at every call, so that a test can
 * step the daemon's wall clock either way without touching the host's clock. The
 * seconds in the file named by PELKD_TEST_SUSPEND_FILE move the wall clock and the
 * boot clock (CLOCK_BOOTTIME) alike, as a suspend that long does: the monotonic
 * clocks stand still while the host sleeps. Every other clock passes through
 * unchanged. It reads the clocks with the system call
 * and the file with plain system calls: no allocation, no symbol lookup. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long long shift_ns(const char* variable) {
  const char* path = getenv(variable);
  if (path == NULL) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64];
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  return (long long)(strtod(text, NULL) * 1e9);
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  if (syscall(SYS_clock_gettime, clock, ts) != 0) return -1;
  int wall = clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
  if (!wall && clock != CLOCK_BOOTTIME) return 0;
  long long ns = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + shift_ns("PELKD_TEST_SUSPEND_FILE");
  if (wall) ns += shift_ns("PELKD_TEST_WALL_SHIFT_FILE");
  ts->tv_sec = ns / 1000000000LL;
  ts->tv_nsec = ns % 1000000000LL;
  return 0;
}

time_t time(time_t* out) {
  struct timespec now;
  time_t seconds = clock_gettime(CLOCK_REALTIME, &now) == 0 ? now.tv_sec : (time_t)-1;
  if (out != NULL) *out = seconds;
  return seconds;
}
