/* pelk_time.h: reads the PELK time and its verdict from pelkd's shared segment.
 *
 * One header, no dependencies beyond the C library; C99 or C++11 and later, with
 * GCC or clang on Linux. Every function is static inline.
 *
 *   pelk_time_reader r;
 *   pelk_time_reading t;
 *   if (pelk_time_open(&r, NULL) == PELK_TIME_OK && pelk_time_read(&r, &t) == PELK_TIME_OK && t.safe_to_consume)
 *     use(t.pelk_ns, t.uncertainty_ns);
 *
 * An application that needs the time within a bound of its own asks for it:
 * pelk_time_read_bounded(&r, 100000000, &t) is safe only while the bound is at most 100 ms.
 *   pelk_time_close(&r);
 *
 * A caller that needs the verdict more than the last microsecond reads the coarse
 * clocks instead (a few ns, where the boot clock costs about 20):
 * pelk_time_read_coarse(&r, &t) gives a reading whose bound also covers how far
 * those clocks lag.
 *
 * A caller that knows the instant only within a span (a clock of its own with a
 * known error) gets a reading that holds anywhere in it from pelk_time_parse_within.
 *
 * The segment is a file the daemon rewrites in place (never truncated, replaced by
 * rename when a new daemon starts). A reader first asks the daemon for its memory
 * copy of it (the socket at the path with ".sock" appended hands over a memory file
 * sealed against shrinking, which a mapping can trust); without one it maps the
 * file, which its owner could truncate under the mapping (SIGBUS). Layout,
 * little-endian, 8-byte words:
 *
 *   header (64 bytes)
 *     0  magic "PELKTIME"           8  u32 major, u32 minor   16 u64 segment size in bytes
 *     24 u32 slot offset, u32 slot size in bytes              32 u64 sequence (latest complete update)
 *     40 u64 superseded (1 once a newer daemon replaced this file)
 *   two slots; update n is written to slot n % 2. Slot words:
 *     0 slot sequence (odd while being written)   1 checksum
 *     2 update number   3..7 boot id (36 characters, zero padded)   8 daemon pid
 *     9.. the PELK_TIME_W_* words below (minor 1 appends the heartbeat's wall-clock word,
 *     minor 2 the coarse clock's allowance).
 * A new minor version only appends words to the header and the slots; a reader
 * takes the sizes from the header.
 */
#ifndef PELK_TIME_H
#define PELK_TIME_H

/* O_CLOEXEC, clock_gettime and CLOCK_BOOTTIME are POSIX and Linux, which a strict
   -std=c99/c11/c17 hides unless a feature macro asks for them. The C library reads
   these macros at its first header: include this header first, or build with
   -D_DEFAULT_SOURCE (the gnu dialects and C++ compilers ask for them already). */
#if !defined(_DEFAULT_SOURCE) && !defined(_GNU_SOURCE) && !defined(_POSIX_C_SOURCE) && !defined(_XOPEN_SOURCE)
#define _DEFAULT_SOURCE 1
#endif

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* The memory file's seals (Linux), which a strict C dialect's headers hide. */
#ifndef F_GET_SEALS
#define F_GET_SEALS 1034
#endif
#ifndef F_SEAL_SHRINK
#define F_SEAL_SHRINK 0x0002
#endif

#if !defined(O_CLOEXEC) || !defined(CLOCK_BOOTTIME) || !defined(CLOCK_REALTIME_COARSE) || !defined(CLOCK_MONOTONIC_COARSE)
#error "pelk_time.h: O_CLOEXEC, CLOCK_BOOTTIME or a coarse clock is hidden; include pelk_time.h first or define _DEFAULT_SOURCE"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 128-bit products for the rare overflowing multiplication; __extension__ keeps
   -pedantic quiet about a type both GCC and clang have on 64-bit targets. */
__extension__ typedef __int128 pelk_time__int128;

#define PELK_TIME_DEFAULT_PATH "/run/pelkd/contract"
#define PELK_TIME_PATH_VARIABLE "PELK_SEGMENT_PATH"
#define PELK_TIME_MAGIC 0x454d49544b4c4550ULL /* "PELKTIME" read as a little-endian word */
#define PELK_TIME_MAJOR 1u
#define PELK_TIME_MINOR 2u
#define PELK_TIME_HEADER_BYTES 64u
#define PELK_TIME_MAX_SEGMENT_BYTES 65536u
#define PELK_TIME_MAX_SLOT_BYTES 4096u
#define PELK_TIME_CHECKSUM_SEED 0x9e3779b97f4a7c15ULL
/* A heartbeat older than this makes a reading unsafe: the daemon writes one a second. */
#define PELK_TIME_HEARTBEAT_LIMIT_NS 3000000000LL
/* The wall clock and the boot clock may move apart by this much plus PELK_TIME_DISRUPTION_PPM
   of the record's age before a reading takes it as a pause or a resume of the host. */
#define PELK_TIME_DISRUPTION_LIMIT_NS 20000000LL
#define PELK_TIME_DISRUPTION_PPM 1000
/* A wall-clock reading a caller does not have: no pause check. */
#define PELK_TIME_NO_WALL INT64_MIN
#define PELK_TIME_READ_ATTEMPTS 64
/* The coarse read's map is measured again when its fine readings lie further apart. */
#define PELK_TIME_COARSE_MAP_SPREAD_LIMIT_NS 1000000

/* Header word indexes. */
enum { PELK_TIME_H_MAGIC = 0, PELK_TIME_H_VERSION = 1, PELK_TIME_H_SIZE = 2, PELK_TIME_H_SLOTS = 3,
       PELK_TIME_H_SEQUENCE = 4, PELK_TIME_H_SUPERSEDED = 5 };

/* Slot word indexes. Times named _boot_ns are CLOCK_BOOTTIME readings, _ns epochs
   are nanoseconds since 1970 on the PELK or UTC scale; all signed. */
enum {
  PELK_TIME_W_SLOT_SEQUENCE = 0,
  PELK_TIME_W_CHECKSUM = 1,      /* seed + sum of words 2.. of the slot, modulo 2^64 */
  PELK_TIME_W_UPDATE = 2,
  PELK_TIME_W_BOOT_ID = 3,       /* 5 words */
  PELK_TIME_W_PID = 8,
  PELK_TIME_W_START_BOOT_NS = 9,       /* when the daemon started */
  PELK_TIME_W_HEARTBEAT_BOOT_NS = 10,  /* when this update was written */
  PELK_TIME_W_ANCHOR_BOOT_NS = 11,
  PELK_TIME_W_ANCHOR_PELK_NS = 12,
  PELK_TIME_W_ANCHOR_UTC_NS = 13,
  PELK_TIME_W_RATE_PPB = 14,           /* model rate minus one, parts per billion */
  PELK_TIME_W_SLEW_TOTAL_NS = 15,      /* signed correction applied linearly from start to end */
  PELK_TIME_W_SLEW_START_BOOT_NS = 16,
  PELK_TIME_W_SLEW_END_BOOT_NS = 17,
  PELK_TIME_W_OFFSET_NS = 18,          /* known offset left uncorrected (signed) */
  PELK_TIME_W_BASE_UNCERTAINTY_NS = 19,
  PELK_TIME_W_GROWTH_PS_PER_S = 20,    /* uncertainty growth per second since the last good sync */
  PELK_TIME_W_SYNC_BOOT_NS = 21,       /* last good sync (valid with PELK_TIME_FLAG_HAS_SYNC) */
  PELK_TIME_W_VALID_UNTIL_BOOT_NS = 22, /* the first boot-clock reading at which the verdict no longer holds */
  PELK_TIME_W_HARD_LIMIT_NS = 23,      /* hard holdover limit: a sync older than this (ns) is unsafe */
  PELK_TIME_W_CODES = 24,              /* bytes: mode, reason, safe (0/1), flags */
  PELK_TIME_MIN_SLOT_WORDS = 25,       /* the words of minor version 0 */
  PELK_TIME_W_HEARTBEAT_WALL_NS = 25,  /* the wall clock (UTC) read with the heartbeat (minor 1) */
  PELK_TIME_W_COARSE_LAG_NS = 26,      /* how far the coarse clocks may lag the fine ones (minor 2) */
  PELK_TIME_SLOT_WORDS = 27
};

#define PELK_TIME_FLAG_HAS_TIME 1u
#define PELK_TIME_FLAG_HAS_SYNC 2u
#define PELK_TIME_FLAG_HAS_WALL 4u /* the heartbeat's wall-clock word is set */
#define PELK_TIME_FLAG_HAS_COARSE_LAG 8u /* the coarse clocks' allowance is set */

/* Results. */
enum {
  PELK_TIME_OK = 0,
  PELK_TIME_ENOENT = 1,    /* no segment at the path (no daemon) or it cannot be opened */
  PELK_TIME_EFOREIGN = 2,  /* not a segment: wrong magic, or not a regular file */
  PELK_TIME_EVERSION = 3,  /* a major version this reader does not know */
  PELK_TIME_ESIZE = 4,     /* truncated, oversized, or sizes that do not fit */
  PELK_TIME_EBUSY = 5,     /* no whole record within the bounded retries */
  PELK_TIME_ECLOCK = 6,    /* the boot clock cannot be read */
  PELK_TIME_EVALUE = 7     /* a whole record whose values are out of range */
};

/* Contract modes; 0 is unknown. */
enum { PELK_TIME_LIVE = 1, PELK_TIME_HOLDOVER, PELK_TIME_REJOIN, PELK_TIME_WARMING, PELK_TIME_DEGRADED,
       PELK_TIME_FAIL_CLOSED };

/* Why a reading is unsafe (bits of pelk_time_reading.unsafe_because). */
#define PELK_TIME_UNSAFE_VERDICT 1u         /* the daemon's verdict */
#define PELK_TIME_UNSAFE_STALE_HEARTBEAT 2u /* the daemon stopped writing */
#define PELK_TIME_UNSAFE_EXPIRED 4u         /* valid_until has passed */
#define PELK_TIME_UNSAFE_OTHER_BOOT 8u      /* written before the host restarted */
#define PELK_TIME_UNSAFE_SUPERSEDED 16u     /* a newer daemon replaced the segment */
#define PELK_TIME_UNSAFE_HOLDOVER_LIMIT 32u /* the last good sync is older than the hard limit */
#define PELK_TIME_UNSAFE_NO_TIME 64u        /* no time yet (warming): the time fields are 0, not a time */
#define PELK_TIME_UNSAFE_OVER_LIMIT 128u    /* the bound exceeds the caller's own limit */
#define PELK_TIME_UNSAFE_DISRUPTED 256u     /* the host paused or resumed since the record's write */

typedef struct {
  int64_t pelk_ns;               /* PELK time, ns since 1970 */
  int64_t utc_ns;                /* UTC time of the same instant */
  int64_t uncertainty_ns;        /* bound on the error, rounded up */
  int64_t boot_ns;               /* the boot-clock reading this is for */
  int64_t valid_until_boot_ns;   /* the verdict holds before this boot-clock reading, not at it */
  int64_t valid_until_utc_ns;    /* the same instant in UTC */
  int64_t heartbeat_age_ns;
  int64_t slew_remaining_ns;     /* signed correction still to apply */
  uint64_t update;
  uint64_t pid;
  int mode;                      /* PELK_TIME_LIVE ... */
  int reason;                    /* index into pelk_time_reason_name */
  int safe_to_consume;           /* 1 or 0 */
  unsigned unsafe_because;       /* PELK_TIME_UNSAFE_* bits, 0 when safe */
} pelk_time_reading;

/* A reader belongs to one thread at a time: a read may update it. */
typedef struct {
  const unsigned char* base;     /* the read-only mapping, NULL when closed */
  size_t size;
  size_t slot_offset, slot_words; /* the mapping's slots, checked when it was mapped */
  char path[4096];
  char boot_id[40];              /* this host's boot id, zero padded */
  /* The last whole record read, and the header's sequence when it came from the slot
     that sequence pointed at: while the sequence has not moved (it never repeats) the
     record is still the latest, and a read needs neither copy nor checks. */
  uint64_t record[PELK_TIME_SLOT_WORDS];
  uint64_t record_update;
  int record_latest;             /* 0 when none is kept, or the kept one was not the latest */
  int record_other_boot;         /* the record was written on another boot */
  /* The coarse read's map of the coarse monotonic clock onto the boot clock, measured
     with the fine clocks: boot = coarse monotonic + coarse_boot_offset_ns, early by at
     most coarse_offset_spread_ns, for as long as the coarse wall clock stays
     coarse_wall_offset_ns ahead of the coarse monotonic clock (a suspend, or a step of
     the wall clock, moves it: the map is measured again). */
  int64_t coarse_boot_offset_ns, coarse_offset_spread_ns, coarse_wall_offset_ns;
  int64_t coarse_floor_ns;       /* the least lag allowed for: twice the coarse clock's resolution */
  int coarse_mapped;
  /* The coarse clocks move a tick at a time: the last coarse reading, for the coarse
     monotonic reading it was taken at, holds until the tick or the record changes. */
  pelk_time_reading coarse_reading;
  int64_t coarse_reading_mono_ns;
  uint64_t coarse_reading_update;
  int coarse_reading_kept;
  int handed;                    /* mapped from the memory file the daemon handed over */
} pelk_time_reader;

static inline const char* pelk_time_mode_name(int mode) {
  static const char* const names[] = {"UNKNOWN", "LIVE", "HOLDOVER", "REJOIN", "WARMING", "DEGRADED", "FAIL_CLOSED"};
  return mode >= 0 && mode <= PELK_TIME_FAIL_CLOSED ? names[mode] : names[0];
}

#define PELK_TIME_REASON_COUNT 13
static inline const char* pelk_time_reason_name(int reason) {
  static const char* const names[PELK_TIME_REASON_COUNT] = {
      "unknown", "warming_no_cache", "quota_exhausted", "api_unreachable_holdover_expired",
      "latency_exceeded_policy", "fresh_api_sync", "holdover_soft_limit_exceeded_within_hard_policy",
      "api_unreachable_holdover_within_soft_policy", "guarded_recovery_after_stale_holdover",
      "controlled_rejoin_slew_active", "controlled_rejoin_stable", "state_degraded",
      "reboot_bridged_by_unsynchronised_wall_clock"};
  return reason >= 0 && reason < PELK_TIME_REASON_COUNT ? names[reason] : names[0];
}

static inline const char* pelk_time_strerror(int code) {
  switch (code) {
    case PELK_TIME_OK: return "ok";
    case PELK_TIME_ENOENT: return "no segment at the path (is pelkd running?)";
    case PELK_TIME_EFOREIGN: return "the file is not a pelkd segment";
    case PELK_TIME_EVERSION: return "segment of an unknown major version";
    case PELK_TIME_ESIZE: return "segment truncated, oversized or malformed";
    case PELK_TIME_EBUSY: return "no whole record after the retries";
    case PELK_TIME_ECLOCK: return "the boot clock cannot be read";
    case PELK_TIME_EVALUE: return "record values out of range";
    default: return "unknown error";
  }
}

/* The checksum of a slot of `words` words (words 2.. summed with the seed). */
static inline uint64_t pelk_time_checksum(const uint64_t* slot, size_t words) {
  uint64_t sum = PELK_TIME_CHECKSUM_SEED;
  size_t i;
  for (i = 2; i < words; ++i) sum += slot[i];
  return sum;
}

static inline uint64_t pelk_time__load(const unsigned char* base, size_t word, int order) {
  return __atomic_load_n((const uint64_t*)(const void*)base + word, order);
}

/* Checks the header of `size` mapped bytes; on success gives the slot geometry. */
static inline int pelk_time__check_header(const unsigned char* base, size_t size, size_t* slot_offset,
                                          size_t* slot_words) {
  uint64_t version, slots;
  size_t offset, bytes;
  if (size < PELK_TIME_HEADER_BYTES) return size >= 8 || size == 0 ? PELK_TIME_ESIZE : PELK_TIME_EFOREIGN;
  if (pelk_time__load(base, PELK_TIME_H_MAGIC, __ATOMIC_RELAXED) != PELK_TIME_MAGIC) return PELK_TIME_EFOREIGN;
  version = pelk_time__load(base, PELK_TIME_H_VERSION, __ATOMIC_RELAXED);
  if ((version & 0xffffffffu) != PELK_TIME_MAJOR) return PELK_TIME_EVERSION;
  if (pelk_time__load(base, PELK_TIME_H_SIZE, __ATOMIC_RELAXED) != size || size > PELK_TIME_MAX_SEGMENT_BYTES)
    return PELK_TIME_ESIZE;
  slots = pelk_time__load(base, PELK_TIME_H_SLOTS, __ATOMIC_RELAXED);
  offset = (size_t)(slots & 0xffffffffu);
  bytes = (size_t)(slots >> 32);
  if (offset < PELK_TIME_HEADER_BYTES || offset % 8 != 0 || bytes % 8 != 0 ||
      bytes < PELK_TIME_MIN_SLOT_WORDS * 8u || bytes > PELK_TIME_MAX_SLOT_BYTES || 2 * bytes > size ||
      offset > size - 2 * bytes)
    return PELK_TIME_ESIZE;
  *slot_offset = offset;
  *slot_words = bytes / 8;
  return PELK_TIME_OK;
}

/* Copies the words this reader knows of one slot (PELK_TIME_SLOT_WORDS; zeros for
   those an earlier minor version lacks) into `copy` when the slot holds a whole
   record; 0 when it does not. The checksum, over all `words` of the slot, is summed
   in the same pass as the copy. */
static inline int pelk_time__copy_slot(const unsigned char* slot, size_t words, uint64_t* copy) {
  uint64_t before = pelk_time__load(slot, 0, __ATOMIC_ACQUIRE), after, sum = PELK_TIME_CHECKSUM_SEED;
  size_t i;
  if (before & 1u) return 0;
  copy[0] = before;
  copy[1] = pelk_time__load(slot, 1, __ATOMIC_RELAXED);
  for (i = PELK_TIME_MIN_SLOT_WORDS; i < PELK_TIME_SLOT_WORDS; ++i) copy[i] = 0;
  for (i = 2; i < PELK_TIME_SLOT_WORDS && i < words; ++i) sum += copy[i] = pelk_time__load(slot, i, __ATOMIC_RELAXED);
  for (; i < words; ++i) sum += pelk_time__load(slot, i, __ATOMIC_RELAXED); /* words of a later minor version */
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  after = pelk_time__load(slot, 0, __ATOMIC_RELAXED);
  return after == before && copy[PELK_TIME_W_CHECKSUM] == sum;
}

/* a * b / d for d > 0, rounded toward zero (up when round_up), saturated to int64. */
static inline int64_t pelk_time__mul_div(int64_t a, int64_t b, int64_t d, int round_up) {
  int64_t small;
  pelk_time__int128 product, q;
  if (!__builtin_mul_overflow(a, b, &small)) { /* the common case, without a 128-bit division */
    int64_t quotient = small / d;
    return round_up && quotient * d < small ? quotient + 1 : quotient;
  }
  product = (pelk_time__int128)a * b;
  q = product / d;
  if (round_up && q * d < product) ++q;
  if (q > INT64_MAX) return INT64_MAX;
  if (q < INT64_MIN) return INT64_MIN;
  return (int64_t)q;
}

static inline int64_t pelk_time__add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

/* Slew applied by boot_ns: none before its start, all of it from its end on. */
static inline int64_t pelk_time__slew_applied(const int64_t* w, int64_t boot_ns) {
  int64_t start = w[PELK_TIME_W_SLEW_START_BOOT_NS], end = w[PELK_TIME_W_SLEW_END_BOOT_NS];
  int64_t total = w[PELK_TIME_W_SLEW_TOTAL_NS];
  if (total == 0 || boot_ns <= start) return 0;
  if (boot_ns >= end) return total;
  return pelk_time__mul_div(total, boot_ns - start, end - start, 0);
}

static inline int pelk_time__within(int64_t value, int64_t limit) { return value >= -limit && value <= limit; }

/* Every value a reading computes with lies in a range where the arithmetic cannot overflow. */
static inline int pelk_time__values_in_range(const int64_t* w) {
  const int64_t epoch_limit = (int64_t)1 << 62, span_limit = (int64_t)1 << 60;
  /* Written out rather than looped over a table: this runs on every read. */
  if (!pelk_time__within(w[PELK_TIME_W_ANCHOR_BOOT_NS], span_limit) ||
      !pelk_time__within(w[PELK_TIME_W_SLEW_START_BOOT_NS], span_limit) ||
      !pelk_time__within(w[PELK_TIME_W_SLEW_END_BOOT_NS], span_limit) ||
      !pelk_time__within(w[PELK_TIME_W_SYNC_BOOT_NS], span_limit) ||
      !pelk_time__within(w[PELK_TIME_W_HEARTBEAT_BOOT_NS], span_limit) ||
      !pelk_time__within(w[PELK_TIME_W_VALID_UNTIL_BOOT_NS], span_limit))
    return 0;
  if (!pelk_time__within(w[PELK_TIME_W_ANCHOR_PELK_NS], epoch_limit) ||
      !pelk_time__within(w[PELK_TIME_W_ANCHOR_UTC_NS], epoch_limit) ||
      !pelk_time__within(w[PELK_TIME_W_HEARTBEAT_WALL_NS], epoch_limit) ||
      !pelk_time__within(w[PELK_TIME_W_RATE_PPB], 1000000000) ||
      !pelk_time__within(w[PELK_TIME_W_SLEW_TOTAL_NS], span_limit) ||
      !pelk_time__within(w[PELK_TIME_W_OFFSET_NS], span_limit) || w[PELK_TIME_W_COARSE_LAG_NS] < 0 ||
      w[PELK_TIME_W_COARSE_LAG_NS] > span_limit)
    return 0;
  if (w[PELK_TIME_W_SLEW_TOTAL_NS] != 0 && w[PELK_TIME_W_SLEW_END_BOOT_NS] <= w[PELK_TIME_W_SLEW_START_BOOT_NS])
    return 0;
  if (w[PELK_TIME_W_BASE_UNCERTAINTY_NS] < 0 || w[PELK_TIME_W_BASE_UNCERTAINTY_NS] > span_limit) return 0;
  if (w[PELK_TIME_W_GROWTH_PS_PER_S] < 0 || w[PELK_TIME_W_GROWTH_PS_PER_S] > 1000000000000LL) return 0;
  return w[PELK_TIME_W_HARD_LIMIT_NS] >= 0;
}

/* The reading at boot_ns from what a whole record holds (w: the slot's words as signed
   values); pelk_time__finish adds the causes outside it and the verdict. Every field
   is assigned (no memset: a string store costs more than the rest of a read), and
   the terms most records lack (rate, slew) are skipped when zero. */
static inline void pelk_time__compute(const int64_t* w, int64_t boot_ns, pelk_time_reading* out) {
  uint64_t codes = (uint64_t)w[PELK_TIME_W_CODES];
  unsigned flags = (unsigned)(codes >> 24) & 0xffu, why = 0;
  int64_t elapsed = boot_ns - w[PELK_TIME_W_ANCHOR_BOOT_NS], run = elapsed, applied = 0, unapplied, age, time_of;
  if (w[PELK_TIME_W_RATE_PPB] != 0)
    run = pelk_time__add(elapsed, pelk_time__mul_div(elapsed, w[PELK_TIME_W_RATE_PPB], 1000000000, 0));
  if (w[PELK_TIME_W_SLEW_TOTAL_NS] != 0) applied = pelk_time__slew_applied(w, boot_ns);
  unapplied = w[PELK_TIME_W_OFFSET_NS] + (w[PELK_TIME_W_SLEW_TOTAL_NS] - applied);
  age = boot_ns - w[PELK_TIME_W_SYNC_BOOT_NS];
  if (age < 0 || !(flags & PELK_TIME_FLAG_HAS_SYNC)) age = 0;
  time_of = pelk_time__add(run, applied);
  out->boot_ns = boot_ns;
  out->pelk_ns = pelk_time__add(w[PELK_TIME_W_ANCHOR_PELK_NS], time_of);
  out->utc_ns = pelk_time__add(w[PELK_TIME_W_ANCHOR_UTC_NS], time_of);
  out->uncertainty_ns = pelk_time__add(
      pelk_time__add(w[PELK_TIME_W_BASE_UNCERTAINTY_NS],
                     age ? pelk_time__mul_div(age, w[PELK_TIME_W_GROWTH_PS_PER_S], 1000000000000LL, 1) : 0),
      unapplied < 0 ? -unapplied : unapplied);
  out->slew_remaining_ns = w[PELK_TIME_W_SLEW_TOTAL_NS] - applied;
  out->valid_until_boot_ns = w[PELK_TIME_W_VALID_UNTIL_BOOT_NS];
  out->valid_until_utc_ns = pelk_time__add(out->utc_ns, out->valid_until_boot_ns - boot_ns);
  out->heartbeat_age_ns = boot_ns - w[PELK_TIME_W_HEARTBEAT_BOOT_NS];
  out->update = (uint64_t)w[PELK_TIME_W_UPDATE];
  out->pid = (uint64_t)w[PELK_TIME_W_PID];
  out->mode = (int)(codes & 0xffu);
  out->reason = (int)((codes >> 8) & 0xffu);
  if (!((codes >> 16) & 0xffu)) why |= PELK_TIME_UNSAFE_VERDICT;
  if (!(flags & PELK_TIME_FLAG_HAS_TIME)) {
    /* Without an anchor the sums above are the boot clock, never a time. */
    why |= PELK_TIME_UNSAFE_NO_TIME;
    out->pelk_ns = out->utc_ns = out->uncertainty_ns = out->valid_until_utc_ns = out->slew_remaining_ns = 0;
  }
  if (!pelk_time__within(out->heartbeat_age_ns, PELK_TIME_HEARTBEAT_LIMIT_NS)) why |= PELK_TIME_UNSAFE_STALE_HEARTBEAT;
  if (boot_ns >= out->valid_until_boot_ns) why |= PELK_TIME_UNSAFE_EXPIRED;
  if ((flags & PELK_TIME_FLAG_HAS_SYNC) && age > w[PELK_TIME_W_HARD_LIMIT_NS]) why |= PELK_TIME_UNSAFE_HOLDOVER_LIMIT;
  out->unsafe_because = why;
  out->safe_to_consume = why == 0;
}

/* Copies the latest whole record of a segment whose header was checked into copy
   (PELK_TIME_SLOT_WORDS words); gives the slot it came from, or NULL with *status
   set, in *sequence the header's sequence it followed, and in *latest whether the
   slot was the one that sequence pointed at. Retries a slot that is being written, at most
   PELK_TIME_READ_ATTEMPTS times. */
static inline const unsigned char* pelk_time__take_record(const unsigned char* base, size_t offset, size_t words,
                                                          uint64_t* copy, uint64_t* sequence_read, int* latest,
                                                          int* status) {
  size_t bytes = words * 8, attempt, tried;
  for (attempt = 0; attempt < PELK_TIME_READ_ATTEMPTS; ++attempt) {
    uint64_t sequence = pelk_time__load(base, PELK_TIME_H_SEQUENCE, __ATOMIC_ACQUIRE);
    /* The latest slot first, then the other: it holds the update before (or after) it. */
    for (tried = 0; tried < 2; ++tried) {
      const unsigned char* slot = base + offset + ((sequence + tried) & 1u) * bytes;
      if (!pelk_time__copy_slot(slot, words, copy)) continue;
      if (!pelk_time__values_in_range((const int64_t*)copy)) {
        *status = PELK_TIME_EVALUE;
        return NULL;
      }
      *status = PELK_TIME_OK;
      *sequence_read = sequence;
      *latest = tried == 0;
      return slot;
    }
  }
  *status = PELK_TIME_EBUSY;
  return NULL;
}

/* Whether the wall clock and the boot clock moved apart, by wall_ns and boot_ns, since
   the record's write by more than the limit: the boot clock stopped while the host was
   paused, or time went on without it. The record's time is then not to be trusted
   until the daemon writes again. Without a wall-clock reading on either side, no. */
static inline int pelk_time__disrupted(const int64_t* w, int64_t boot_ns, int64_t wall_ns) {
  int64_t age = boot_ns - w[PELK_TIME_W_HEARTBEAT_BOOT_NS], moved;
  if (wall_ns == PELK_TIME_NO_WALL || !(((uint64_t)w[PELK_TIME_W_CODES] >> 24) & PELK_TIME_FLAG_HAS_WALL)) return 0;
  /* (wall - boot) now minus (wall - boot) at the write; every term within 2^62. */
  moved = (wall_ns - w[PELK_TIME_W_HEARTBEAT_WALL_NS]) - age;
  if (pelk_time__within(moved, PELK_TIME_DISRUPTION_LIMIT_NS)) return 0; /* nearly always: no division */
  if (age < 0) age = -age;
  return !pelk_time__within(moved, PELK_TIME_DISRUPTION_LIMIT_NS + age / 1000000 * PELK_TIME_DISRUPTION_PPM);
}

/* The reading at boot_ns (and wall_ns, or PELK_TIME_NO_WALL) from a whole record, with
   the causes that lie outside it. */
static inline void pelk_time__finish(const uint64_t* record, int other_boot, const unsigned char* base,
                                     int64_t boot_ns, int64_t wall_ns, pelk_time_reading* out) {
  unsigned why;
  pelk_time__compute((const int64_t*)record, boot_ns, out);
  why = out->unsafe_because;
  if (other_boot) why |= PELK_TIME_UNSAFE_OTHER_BOOT;
  if (pelk_time__disrupted((const int64_t*)record, boot_ns, wall_ns)) why |= PELK_TIME_UNSAFE_DISRUPTED;
  if (pelk_time__load(base, PELK_TIME_H_SUPERSEDED, __ATOMIC_RELAXED) != 0) why |= PELK_TIME_UNSAFE_SUPERSEDED;
  out->unsafe_because = why;
  out->safe_to_consume = why == 0;
}

/* A reading at the middle of the span of boot-clock instants boot_ns ± half made into
   one that holds anywhere in it: the verdict's checks at the span's ends, and the bound
   widened by what the time and its bound can move over half of it (the rate, the
   slew, which moves the time and the rest still to apply, the growth; 4 ns for the
   roundings of both). */
static inline void pelk_time__hold_over(const int64_t* w, int64_t half, pelk_time_reading* out) {
  unsigned flags = (unsigned)((uint64_t)w[PELK_TIME_W_CODES] >> 24) & 0xffu, why = out->unsafe_because;
  int64_t rate = w[PELK_TIME_W_RATE_PPB], total = w[PELK_TIME_W_SLEW_TOTAL_NS], widen = half + 4, slewed;
  int64_t end = pelk_time__add(out->boot_ns, half);
  if (rate != 0) widen = pelk_time__add(widen, pelk_time__mul_div(half, rate < 0 ? -rate : rate, 1000000000, 1));
  if (total != 0) {
    slewed = pelk_time__mul_div(total < 0 ? -total : total, half,
                                w[PELK_TIME_W_SLEW_END_BOOT_NS] - w[PELK_TIME_W_SLEW_START_BOOT_NS], 1);
    widen = pelk_time__add(widen, pelk_time__add(slewed, slewed));
  }
  if (flags & PELK_TIME_FLAG_HAS_SYNC) {
    widen = pelk_time__add(widen, pelk_time__mul_div(half, w[PELK_TIME_W_GROWTH_PS_PER_S], 1000000000000LL, 1));
    if (pelk_time__add(end, -w[PELK_TIME_W_SYNC_BOOT_NS]) > w[PELK_TIME_W_HARD_LIMIT_NS])
      why |= PELK_TIME_UNSAFE_HOLDOVER_LIMIT;
  }
  if (!pelk_time__within(pelk_time__add(out->heartbeat_age_ns, -half), PELK_TIME_HEARTBEAT_LIMIT_NS) ||
      !pelk_time__within(pelk_time__add(out->heartbeat_age_ns, half), PELK_TIME_HEARTBEAT_LIMIT_NS))
    why |= PELK_TIME_UNSAFE_STALE_HEARTBEAT;
  if (end >= out->valid_until_boot_ns) why |= PELK_TIME_UNSAFE_EXPIRED;
  if (!(why & PELK_TIME_UNSAFE_NO_TIME)) out->uncertainty_ns = pelk_time__add(out->uncertainty_ns, widen);
  out->unsafe_because = why;
  out->safe_to_consume = why == 0;
}

/* The reading for an instant known to lie from boot_ns (the coarse monotonic clock
   mapped onto the boot clock, never late) to boot_ns + spread_ns + the coarse clocks'
   lag: the record's allowance for it, never less than floor_ns. wall_ns is the coarse
   wall clock read with boot_ns (or PELK_TIME_NO_WALL); it lags as much. The time is
   the span's middle's, the bound and the verdict hold anywhere in it. */
static inline void pelk_time__finish_coarse(const uint64_t* record, int other_boot, const unsigned char* base,
                                            int64_t boot_ns, int64_t spread_ns, int64_t floor_ns, int64_t wall_ns,
                                            pelk_time_reading* out) {
  const int64_t* w = (const int64_t*)record;
  int64_t lag = ((uint64_t)w[PELK_TIME_W_CODES] >> 24) & PELK_TIME_FLAG_HAS_COARSE_LAG ? w[PELK_TIME_W_COARSE_LAG_NS] : 0;
  int64_t half = (spread_ns + (lag > floor_ns ? lag : floor_ns) + 1) / 2; /* each within 2^60 */
  pelk_time__finish(record, other_boot, base, pelk_time__add(boot_ns, half),
                    wall_ns == PELK_TIME_NO_WALL ? wall_ns : pelk_time__add(wall_ns, half), out);
  pelk_time__hold_over(w, half, out);
}

static inline int64_t pelk_time__ns(const struct timespec* t) { return (int64_t)t->tv_sec * 1000000000 + t->tv_nsec; }

/* Twice the coarse monotonic clock's resolution: the least lag a coarse read allows for. */
static inline int64_t pelk_time__coarse_floor_ns(void) {
  struct timespec resolution;
  return clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) == 0 ? 2 * pelk_time__ns(&resolution) : 0;
}

static inline int pelk_time__other_boot(const uint64_t* record, const char* boot_id) {
  return boot_id && memcmp(boot_id, record + PELK_TIME_W_BOOT_ID, 40) != 0;
}

/* Checks the header of `size` bytes of a segment and copies its latest whole record. */
static inline int pelk_time__parse_record(const void* segment, size_t size, uint64_t* record) {
  const unsigned char* base = (const unsigned char*)segment;
  size_t offset = 0, words = 0;
  uint64_t sequence;
  int latest, status = pelk_time__check_header(base, size, &offset, &words);
  if (status == PELK_TIME_OK) pelk_time__take_record(base, offset, words, record, &sequence, &latest, &status);
  return status;
}

/* The reading at boot_ns and wall_ns (the wall clock read with it, or
   PELK_TIME_NO_WALL: no pause check) from `size` bytes of a segment (a mapping or any
   buffer of 8-byte aligned memory), for this host's boot id (40 bytes, zero padded;
   NULL skips the check). */
static inline int pelk_time_parse_clocks(const void* segment, size_t size, int64_t boot_ns, int64_t wall_ns,
                                         const char* boot_id, pelk_time_reading* out) {
  uint64_t record[PELK_TIME_SLOT_WORDS];
  int status = pelk_time__parse_record(segment, size, record);
  if (status != PELK_TIME_OK) return status;
  pelk_time__finish(record, pelk_time__other_boot(record, boot_id), (const unsigned char*)segment, boot_ns, wall_ns,
                    out);
  return PELK_TIME_OK;
}

/* The same at boot_ns alone. */
static inline int pelk_time_parse(const void* segment, size_t size, int64_t boot_ns, const char* boot_id,
                                  pelk_time_reading* out) {
  return pelk_time_parse_clocks(segment, size, boot_ns, PELK_TIME_NO_WALL, boot_id, out);
}

/* pelk_time_parse_clocks for the coarse clocks: boot_ns is the coarse monotonic clock
   mapped onto the boot clock (never late), wall_ns the coarse wall clock read with it
   (or PELK_TIME_NO_WALL). The bound also covers the coarse clocks' lag. */
static inline int pelk_time_parse_coarse(const void* segment, size_t size, int64_t boot_ns, int64_t wall_ns,
                                         const char* boot_id, pelk_time_reading* out) {
  uint64_t record[PELK_TIME_SLOT_WORDS];
  int status = pelk_time__parse_record(segment, size, record);
  if (status != PELK_TIME_OK) return status;
  pelk_time__finish_coarse(record, pelk_time__other_boot(record, boot_id), (const unsigned char*)segment, boot_ns, 0,
                           pelk_time__coarse_floor_ns(), wall_ns, out);
  return PELK_TIME_OK;
}

/* Merges the readings at both ends of a span of boot-clock instants (lo at its
   start, hi at its end) into lo: the time of the start with a bound that covers
   the whole span, safe only when both ends are. */
static inline void pelk_time__span(pelk_time_reading* lo, const pelk_time_reading* hi) {
  int64_t uncertainty = lo->uncertainty_ns > hi->uncertainty_ns ? lo->uncertainty_ns : hi->uncertainty_ns;
  lo->uncertainty_ns = pelk_time__add(uncertainty, hi->pelk_ns - lo->pelk_ns);
  lo->heartbeat_age_ns = hi->heartbeat_age_ns;
  lo->unsafe_because |= hi->unsafe_because;
  lo->safe_to_consume = lo->unsafe_because == 0;
}

/* pelk_time_parse for an instant known only to lie from boot_ns to boot_ns +
   spread_ns (spread_ns >= 0): the time at boot_ns, a bound and a verdict that hold
   anywhere in the span, and the heartbeat's age at its end. */
static inline int pelk_time_parse_within(const void* segment, size_t size, int64_t boot_ns, int64_t spread_ns,
                                         const char* boot_id, pelk_time_reading* out) {
  const unsigned char* base = (const unsigned char*)segment;
  uint64_t record[PELK_TIME_SLOT_WORDS];
  pelk_time_reading hi;
  int other_boot, status = pelk_time__parse_record(segment, size, record);
  if (status != PELK_TIME_OK) return status;
  /* Both ends from the one copy: a write between two parses would mix two records. */
  other_boot = pelk_time__other_boot(record, boot_id);
  pelk_time__finish(record, other_boot, base, boot_ns, PELK_TIME_NO_WALL, out);
  pelk_time__finish(record, other_boot, base, pelk_time__add(boot_ns, spread_ns), PELK_TIME_NO_WALL, &hi);
  pelk_time__span(out, &hi);
  return PELK_TIME_OK;
}

/* This host's boot id, 36 characters and zero padding; 0 when it cannot be read. */
static inline int pelk_time_boot_id(char id[40]) {
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  ssize_t got;
  memset(id, 0, 40);
  if (fd < 0) return 0;
  got = read(fd, id, 36);
  close(fd);
  if (got != 36) memset(id, 0, 40);
  return got == 36;
}

static inline void pelk_time_close(pelk_time_reader* r) {
  if (r->base) munmap((void*)r->base, r->size);
  r->base = NULL;
  r->size = 0;
  r->record_latest = 0;
  r->coarse_reading_kept = 0;
}

/* Maps r->path read-only and checks its header. */
/* The descriptor of the daemon's memory copy of the segment, handed over at the
   socket beside path (path and ".sock"), or -1. Only one sealed against shrinking
   is taken: a mapping of it cannot fault. */
static inline int pelk_time__receive(const char* path) {
  struct sockaddr_un address;
  struct timeval limit = {1, 0};
  struct msghdr message;
  struct iovec part;
  struct cmsghdr* header;
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  char byte;
  int fd = -1, sock;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) + 6 > sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);
  strcat(address.sun_path, ".sock");
  sock = socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  memset(&message, 0, sizeof message);
  part.iov_base = &byte;
  part.iov_len = 1;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  if (fcntl(sock, F_SETFD, FD_CLOEXEC) == 0 && setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
      setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
      connect(sock, (const struct sockaddr*)&address, sizeof address) == 0 && recvmsg(sock, &message, 0) == 1) {
    header = CMSG_FIRSTHDR(&message);
    if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int)))
      memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  close(sock);
  if (fd >= 0 && (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !(fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK))) {
    close(fd);
    fd = -1;
  }
  return fd;
}

/* Maps the daemon's memory copy when it hands one over, else the file at the path. */
static inline int pelk_time__map(pelk_time_reader* r) {
  struct stat st;
  size_t offset, words;
  void* mapped;
  int status, fd = pelk_time__receive(r->path);
  r->handed = fd >= 0;
  if (fd < 0) fd = open(r->path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == EACCES || errno == ENOTDIR ? PELK_TIME_ENOENT : PELK_TIME_EFOREIGN;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return PELK_TIME_EFOREIGN;
  }
  if (st.st_size < (off_t)PELK_TIME_HEADER_BYTES || st.st_size > (off_t)PELK_TIME_MAX_SEGMENT_BYTES) {
    close(fd);
    return st.st_size == 0 || st.st_size >= 8 ? PELK_TIME_ESIZE : PELK_TIME_EFOREIGN;
  }
  mapped = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return PELK_TIME_EFOREIGN;
  status = pelk_time__check_header((const unsigned char*)mapped, (size_t)st.st_size, &offset, &words);
  if (status != PELK_TIME_OK) {
    munmap(mapped, (size_t)st.st_size);
    return status;
  }
  r->base = (const unsigned char*)mapped;
  r->size = (size_t)st.st_size;
  r->slot_offset = offset;
  r->slot_words = words;
  return PELK_TIME_OK;
}

/* Opens the segment at path; NULL means $PELK_SEGMENT_PATH, else the default path. */
static inline int pelk_time_open(pelk_time_reader* r, const char* path) {
  const char* chosen = path ? path : getenv(PELK_TIME_PATH_VARIABLE);
  memset(r, 0, sizeof *r);
  if (!chosen || !*chosen) chosen = PELK_TIME_DEFAULT_PATH;
  if (strlen(chosen) >= sizeof r->path) return PELK_TIME_ENOENT;
  strcpy(r->path, chosen);
  pelk_time_boot_id(r->boot_id);
  return pelk_time__map(r);
}

/* Brings the kept record up to the latest whole one: a new copy unless the header's
   sequence still names the kept one. A record that was not the latest (the latest
   slot was being written) is copied again at the next read. */
static inline int pelk_time__keep_latest(pelk_time_reader* r) {
  int status;
  if (pelk_time__load(r->base, PELK_TIME_H_SEQUENCE, __ATOMIC_ACQUIRE) == r->record_update && r->record_latest)
    return PELK_TIME_OK;
  if (!pelk_time__take_record(r->base, r->slot_offset, r->slot_words, r->record, &r->record_update,
                              &r->record_latest, &status)) {
    r->record_latest = 0;
    return status;
  }
  r->record_other_boot = pelk_time__other_boot(r->record, r->boot_id);
  return PELK_TIME_OK;
}

/* A coarse spread that asks for the fine read: the instant is boot_ns itself. */
#define PELK_TIME__FINE (-1)

/* The reading from the mapped segment's latest record: at boot_ns, or with a coarse
   spread for the coarse clocks' span from boot_ns on (pelk_time__finish_coarse). */
static inline int pelk_time__read_mapped(pelk_time_reader* r, int64_t boot_ns, int64_t coarse_spread_ns,
                                         int64_t wall_ns, pelk_time_reading* out) {
  int status = pelk_time__keep_latest(r);
  if (status != PELK_TIME_OK) return status;
  if (coarse_spread_ns == PELK_TIME__FINE) {
    pelk_time__finish(r->record, r->record_other_boot, r->base, boot_ns, wall_ns, out);
  } else {
    pelk_time__finish_coarse(r->record, r->record_other_boot, r->base, boot_ns, coarse_spread_ns, r->coarse_floor_ns,
                             wall_ns, out);
  }
  return PELK_TIME_OK;
}

/* pelk_time__read_mapped, after mapping the segment when none is. A segment that a
   newer daemon superseded is replaced by the one now at the path; so is a handed-over
   memory copy whose daemon stopped (it outlives it). */
static inline int pelk_time__read_span_at(pelk_time_reader* r, int64_t boot_ns, int64_t coarse_spread_ns,
                                          int64_t wall_ns, pelk_time_reading* out) {
  int status;
  unsigned follow = PELK_TIME_UNSAFE_SUPERSEDED;
  if (!r->base) {
    status = pelk_time__map(r);
    if (status != PELK_TIME_OK) return status;
  }
  if (r->handed) follow |= PELK_TIME_UNSAFE_STALE_HEARTBEAT;
  status = pelk_time__read_mapped(r, boot_ns, coarse_spread_ns, wall_ns, out);
  if (status == PELK_TIME_OK && (out->unsafe_because & follow)) {
    pelk_time_close(r);
    status = pelk_time__map(r);
    if (status == PELK_TIME_OK) status = pelk_time__read_mapped(r, boot_ns, coarse_spread_ns, wall_ns, out);
  }
  return status;
}

/* The reading at given readings of the boot clock and the wall clock, taken together
   (tests, or a caller that has them; PELK_TIME_NO_WALL: no pause check). */
static inline int pelk_time_read_clocks_at(pelk_time_reader* r, int64_t boot_ns, int64_t wall_ns,
                                           pelk_time_reading* out) {
  return pelk_time__read_span_at(r, boot_ns, PELK_TIME__FINE, wall_ns, out);
}

/* The reading at a given boot-clock reading alone. */
static inline int pelk_time_read_at(pelk_time_reader* r, int64_t boot_ns, pelk_time_reading* out) {
  return pelk_time_read_clocks_at(r, boot_ns, PELK_TIME_NO_WALL, out);
}

/* Makes a reading unsafe when its bound exceeds max_uncertainty_ns; a negative
   limit is none. For a reading taken by pelk_time_read_at or pelk_time_parse. */
static inline void pelk_time_limit_uncertainty(pelk_time_reading* t, int64_t max_uncertainty_ns) {
  if (max_uncertainty_ns < 0 || t->uncertainty_ns <= max_uncertainty_ns) return;
  t->unsafe_because |= PELK_TIME_UNSAFE_OVER_LIMIT;
  t->safe_to_consume = 0;
}

/* The reading now, safe only when its bound is also within max_uncertainty_ns
   (negative: no limit of the caller's own). The pause check reads the coarse wall clock
   (a few ns, where the fine one costs as much as the boot clock): it lags by about a
   tick, far inside PELK_TIME_DISRUPTION_LIMIT_NS, so it raises no false alarm and
   misses no pause longer than the limit and that lag. */
static inline int pelk_time_read_bounded(pelk_time_reader* r, int64_t max_uncertainty_ns, pelk_time_reading* out) {
  struct timespec boot, wall;
  int status;
  if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_REALTIME_COARSE, &wall) != 0)
    return PELK_TIME_ECLOCK;
  status = pelk_time_read_clocks_at(r, (int64_t)boot.tv_sec * 1000000000 + boot.tv_nsec,
                                    (int64_t)wall.tv_sec * 1000000000 + wall.tv_nsec, out);
  if (status == PELK_TIME_OK) pelk_time_limit_uncertainty(out, max_uncertainty_ns);
  return status;
}

/* The reading now. */
static inline int pelk_time_read(pelk_time_reader* r, pelk_time_reading* out) {
  return pelk_time_read_bounded(r, -1, out);
}

/* Measures the coarse read's map (see pelk_time_reader): the boot clock between two
   fine monotonic readings, the coarse wall clock between two coarse monotonic readings
   of one tick. 0 when the clocks cannot be read, or a tick or a suspend kept falling
   between the readings. */
static inline int pelk_time__map_coarse(pelk_time_reader* r) {
  struct timespec before, boot, after, coarse, wall, coarse_after;
  int attempt;
  for (attempt = 0; attempt < 8; ++attempt) {
    if (clock_gettime(CLOCK_MONOTONIC, &before) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
        clock_gettime(CLOCK_MONOTONIC, &after) != 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) != 0 ||
        clock_gettime(CLOCK_REALTIME_COARSE, &wall) != 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse_after) != 0)
      return 0;
    if (pelk_time__ns(&coarse) != pelk_time__ns(&coarse_after) ||
        pelk_time__ns(&after) - pelk_time__ns(&before) > PELK_TIME_COARSE_MAP_SPREAD_LIMIT_NS)
      continue;
    r->coarse_boot_offset_ns = pelk_time__ns(&boot) - pelk_time__ns(&after);
    r->coarse_offset_spread_ns = pelk_time__ns(&after) - pelk_time__ns(&before);
    r->coarse_wall_offset_ns = pelk_time__ns(&wall) - pelk_time__ns(&coarse);
    r->coarse_floor_ns = pelk_time__coarse_floor_ns();
    r->coarse_reading_kept = 0;
    return r->coarse_mapped = 1;
  }
  return 0;
}

/* The reading now from the coarse clocks, safe only when its bound is also within
   max_uncertainty_ns (negative: no limit of the caller's own). The coarse monotonic
   clock is mapped onto the boot clock, and the bound widened by how far the coarse
   clocks may lag: the daemon's allowance, measured at its heartbeats, never less than
   twice their resolution. A suspend or a step of the wall clock moves the coarse wall
   clock's distance from the coarse monotonic clock: the map is measured again (and a
   pause shows as in pelk_time_read). When the clocks will not settle, the fine read. */
static inline int pelk_time_read_coarse_bounded(pelk_time_reader* r, int64_t max_uncertainty_ns,
                                                pelk_time_reading* out) {
  struct timespec mono, wall;
  int attempt, status;
  for (attempt = 0; attempt < 3; ++attempt) {
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &mono) != 0 || clock_gettime(CLOCK_REALTIME_COARSE, &wall) != 0)
      return PELK_TIME_ECLOCK;
    int64_t mono_ns = pelk_time__ns(&mono), wall_ns = pelk_time__ns(&wall);
    /* Unmoved (or a tick fell between the two reads, which the next attempt settles). */
    if (r->coarse_mapped && wall_ns - mono_ns == r->coarse_wall_offset_ns) {
      if (r->coarse_reading_kept && mono_ns == r->coarse_reading_mono_ns && r->base &&
          pelk_time__load(r->base, PELK_TIME_H_SEQUENCE, __ATOMIC_ACQUIRE) == r->coarse_reading_update &&
          !pelk_time__load(r->base, PELK_TIME_H_SUPERSEDED, __ATOMIC_RELAXED)) {
        *out = r->coarse_reading;
      } else {
        status = pelk_time__read_span_at(r, mono_ns + r->coarse_boot_offset_ns, r->coarse_offset_spread_ns, wall_ns, out);
        if (status != PELK_TIME_OK) return status;
        r->coarse_reading = *out;
        r->coarse_reading_mono_ns = mono_ns;
        r->coarse_reading_update = r->record_update;
        r->coarse_reading_kept = r->record_latest;
      }
      pelk_time_limit_uncertainty(out, max_uncertainty_ns);
      return PELK_TIME_OK;
    }
    if (!pelk_time__map_coarse(r)) break;
  }
  return pelk_time_read_bounded(r, max_uncertainty_ns, out);
}

/* The reading now from the coarse clocks. */
static inline int pelk_time_read_coarse(pelk_time_reader* r, pelk_time_reading* out) {
  return pelk_time_read_coarse_bounded(r, -1, out);
}

#ifdef __cplusplus
}
#endif
#endif
