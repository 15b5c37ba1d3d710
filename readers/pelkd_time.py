"""Reads the PELK time and its verdict from pelkd's shared segment.

Pure Python (mmap and struct, no compiled part); the layout and the protocol are
those of pelk_time.h, which documents them.

    import pelkd_time
    with pelkd_time.Reader() as reader:          # $PELK_SEGMENT_PATH, else /run/pelkd/contract
        t = reader.read()
        if t.safe_to_consume:
            use(t.pelk_ns, t.uncertainty_ns)

An application that needs the time within a bound of its own asks for it:
reader.read(max_uncertainty_ns=100_000_000) is safe only while the bound is at most 100 ms.
One that needs the verdict more than the last microsecond may read the coarse
clocks instead: reader.read_coarse() widens the bound by how far they lag.

A reader first asks the daemon for its memory copy of the segment (a socket at
the path with ".sock" appended hands over a memory file sealed against
shrinking); without it, it maps the file at the path, which its owner could
truncate under the mapping (SIGBUS).

Every failure raises SegmentError, whose .code names it ("no_segment", "foreign",
"version", "size", "busy", "value").
"""

import array
import collections
import fcntl
import math
import mmap
import os
import socket
import struct
import time

DEFAULT_PATH = "/run/pelkd/contract"
PATH_VARIABLE = "PELK_SEGMENT_PATH"
HANDOFF_SUFFIX = ".sock"
HANDOFF_TIMEOUT_SEC = 1.0
MAGIC = 0x454D49544B4C4550
MAJOR = 1
HEADER_BYTES = 64
MAX_SEGMENT_BYTES = 65536
MAX_SLOT_BYTES = 4096
MIN_SLOT_WORDS = 25  # minor version 0
SLOT_WORDS = 27  # minor 1 appends the heartbeat's wall-clock word, minor 2 the coarse clocks' allowance
CHECKSUM_SEED = 0x9E3779B97F4A7C15
HEARTBEAT_LIMIT_NS = 3_000_000_000
# The wall clock and the boot clock may move apart by this much plus DISRUPTION_PPM of
# the record's age before a reading takes it as a pause or a resume of the host.
DISRUPTION_LIMIT_NS = 20_000_000
DISRUPTION_PPM = 1000
READ_ATTEMPTS = 64
COARSE_MAP_SPREAD_LIMIT_NS = 1_000_000  # the coarse read's map is measured again past this

MODES = ("UNKNOWN", "LIVE", "HOLDOVER", "REJOIN", "WARMING", "DEGRADED", "FAIL_CLOSED")
REASONS = ("unknown", "warming_no_cache", "quota_exhausted", "api_unreachable_holdover_expired",
           "latency_exceeded_policy", "fresh_api_sync", "holdover_soft_limit_exceeded_within_hard_policy",
           "api_unreachable_holdover_within_soft_policy", "guarded_recovery_after_stale_holdover",
           "controlled_rejoin_slew_active", "controlled_rejoin_stable", "state_degraded",
           "reboot_bridged_by_unsynchronised_wall_clock")
UNSAFE_NAMES = ("verdict", "stale_heartbeat", "expired", "other_boot", "superseded", "holdover_limit", "no_time",
                "over_limit", "disrupted")
UNSAFE_VERDICT, UNSAFE_STALE_HEARTBEAT, UNSAFE_EXPIRED, UNSAFE_OTHER_BOOT, UNSAFE_SUPERSEDED, \
    UNSAFE_HOLDOVER_LIMIT, UNSAFE_NO_TIME, UNSAFE_OVER_LIMIT, UNSAFE_DISRUPTED = 1, 2, 4, 8, 16, 32, 64, 128, 256
FLAG_HAS_TIME, FLAG_HAS_SYNC, FLAG_HAS_WALL, FLAG_HAS_COARSE_LAG = 1, 2, 4, 8

_MASK = (1 << 64) - 1
_SPAN = 1 << 60
_EPOCH = 1 << 62
_HEADER = struct.Struct("<QIIQIIQQ")
_clock_gettime_ns = time.clock_gettime_ns
_BOOTTIME = time.CLOCK_BOOTTIME
_MONOTONIC = time.CLOCK_MONOTONIC
# The coarse clocks (Linux numbers them 5 and 6; the time module may not name them).
_REALTIME_COARSE = getattr(time, "CLOCK_REALTIME_COARSE", 5)
_MONOTONIC_COARSE = getattr(time, "CLOCK_MONOTONIC_COARSE", 6)
_NO_INSTANT = 1 << 64  # beyond every boot-clock reading: a check that never fires
# What Reader.read gives its readings from without a plan's call: the header as it
# reads while the record is the latest, then a plan's window (see _computer). This
# one holds for no instant.
_UNSETTLED = (None, 0, 0) + (None,) * 14
# A plan keeps its bound and verdict for at most this long on the boot clock either
# side of the instant it worked them out for, so that the wall-clock readings no
# reading in that span takes as a pause (see window) stay a wide span.
_KEPT_REACH_NS = 1_000_000
_NO_COARSE_READING = (None,) * 4  # (see Reader.read_coarse)


class SegmentError(Exception):
    def __init__(self, code, message):
        super().__init__("%s: %s" % (code, message))
        self.code = code


class Reading(tuple):
    """One reading; integer nanoseconds throughout (epochs since 1970, boot-clock readings).
    Before the daemon has a time (unsafe because "no_time"), pelk_ns, utc_ns,
    uncertainty_ns, valid_until_utc_ns and slew_remaining_ns are None. A tuple with
    its fields by name; Reading(values) makes one from the values in their order."""
    __slots__ = ()

    def unsafe_names(self):
        return [name for bit, name in enumerate(UNSAFE_NAMES) if self.unsafe_because & (1 << bit)]


# A named tuple's fields by name and its methods (_replace, _asdict, _fields, its repr)
# without its constructor: tuple's own makes a reading in less than half the time.
for _name, _member in vars(collections.namedtuple("Reading", (
        "pelk_ns", "utc_ns", "uncertainty_ns", "boot_ns", "valid_until_boot_ns", "valid_until_utc_ns",
        "heartbeat_age_ns", "slew_remaining_ns", "update", "pid", "mode", "reason", "safe_to_consume",
        "unsafe_because"))).items():
    if _name not in ("__new__", "__getnewargs__", "__doc__", "__slots__", "__module__"):
        setattr(Reading, _name, _member)
del _name, _member


def _trunc_div(a, d):
    return a // d if a >= 0 else -(-a // d)


def _values_in_range(w):
    boot = (w[11], w[16], w[17], w[21], w[10], w[22])
    return (all(-_SPAN <= v <= _SPAN for v in boot) and -_EPOCH <= w[12] <= _EPOCH and -_EPOCH <= w[13] <= _EPOCH
            and -1_000_000_000 <= w[14] <= 1_000_000_000 and -_SPAN <= w[15] <= _SPAN
            and (w[15] == 0 or w[17] > w[16]) and -_SPAN <= w[18] <= _SPAN and 0 <= w[19] <= _SPAN
            and 0 <= w[20] <= 1_000_000_000_000 and w[23] >= 0 and -_EPOCH <= w[25] <= _EPOCH
            and 0 <= w[26] <= _SPAN)


def _limited(reading, max_uncertainty_ns):
    """The reading, unsafe ("over_limit") when its bound exceeds max_uncertainty_ns (None: no limit)."""
    if max_uncertainty_ns is None or reading[2] is None or reading[2] <= max_uncertainty_ns:
        return reading
    why = reading[13] | UNSAFE_OVER_LIMIT
    return reading._replace(safe_to_consume=False, unsafe_because=why)


def _coarse_floor_ns():
    """Twice the coarse monotonic clock's resolution: the least lag a coarse read allows for."""
    return 2 * round(time.clock_getres(_MONOTONIC_COARSE) * 1e9)


def _map_coarse():
    """The coarse read's map of the coarse monotonic clock onto the boot clock, measured
    with the fine clocks: (offset, spread, wall distance, floor). boot = coarse
    monotonic + offset, early by at most spread, for as long as the coarse wall clock
    stays `wall distance` ahead of the coarse monotonic clock (a suspend or a step of
    the wall clock moves it). None when a tick or a suspend kept falling between the
    readings."""
    clock = _clock_gettime_ns
    for _ in range(8):
        before, boot, after = clock(_MONOTONIC), clock(_BOOTTIME), clock(_MONOTONIC)
        coarse, wall, coarse_after = clock(_MONOTONIC_COARSE), clock(_REALTIME_COARSE), clock(_MONOTONIC_COARSE)
        if coarse == coarse_after and after - before <= COARSE_MAP_SPREAD_LIMIT_NS:
            return boot - after, after - before, wall - coarse, _coarse_floor_ns()
    return None


def _ceil_div(a, d):
    return -(-a // d)


def _hold_over(w, half, t):
    """The reading t, at the middle of the span of instants t.boot_ns ± half, made into
    one that holds anywhere in it (as pelk_time.h's pelk_time__hold_over)."""
    why, end, widen = t.unsafe_because, t.boot_ns + half, half + 4
    if w[14]:
        widen += _ceil_div(half * abs(w[14]), 1_000_000_000)
    if w[15]:
        widen += 2 * _ceil_div(abs(w[15]) * half, w[17] - w[16])
    if (w[24] >> 24) & FLAG_HAS_SYNC:
        widen += _ceil_div(half * w[20], 1_000_000_000_000)
        if end - w[21] > w[23]:
            why |= UNSAFE_HOLDOVER_LIMIT
    if not -HEARTBEAT_LIMIT_NS <= t.heartbeat_age_ns - half <= t.heartbeat_age_ns + half <= HEARTBEAT_LIMIT_NS:
        why |= UNSAFE_STALE_HEARTBEAT
    if end >= t.valid_until_boot_ns:
        why |= UNSAFE_EXPIRED
    uncertainty_ns = t.uncertainty_ns if why & UNSAFE_NO_TIME else t.uncertainty_ns + widen
    return t._replace(uncertainty_ns=uncertainty_ns, safe_to_consume=why == 0, unsafe_because=why)


def _boot_id_words():
    try:
        with open("/proc/sys/kernel/random/boot_id", "rb") as f:
            text = f.read(36)
    except OSError:
        text = b""
    return struct.unpack("<5q", text.ljust(40, b"\0") if len(text) == 36 else bytes(40))


def _receive(handoff_path):
    """The descriptor of the daemon's memory file, handed over at handoff_path, or
    None. Only one sealed against shrinking is taken: a mapping of it cannot fault."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC) as sock:
            sock.settimeout(HANDOFF_TIMEOUT_SEC)
            sock.connect(handoff_path)
            _, fds, _, _ = socket.recv_fds(sock, 1, 1)
    except OSError:
        return None
    for fd in fds[1:]:
        os.close(fd)
    if fds and fcntl.fcntl(fds[0], fcntl.F_GET_SEALS) & fcntl.F_SEAL_SHRINK:
        return fds[0]
    if fds:
        os.close(fds[0])
    return None


class Reader:
    def __init__(self, path=None):
        self.path = path if path is not None else (os.environ.get(PATH_VARIABLE) or DEFAULT_PATH)
        self._boot_id = _boot_id_words()
        self._map = self._words = None
        self._follow = 0  # unsafe causes besides "superseded" that make a read look for a newer segment
        self._coarse_map = None  # the coarse read's map (see _map_coarse)
        self._open()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._settled, self._coarse_kept = _UNSETTLED, _NO_COARSE_READING
        if self._words is not None:
            # The mapping cannot close while a view of it is held.
            self._header.release()
            self._words.release()
            self._words = None
        if self._map is not None:
            self._map.close()
            self._map = None

    def _open(self):
        self.close()
        # The latest record's plan and window (see _computer), kept while its slot's
        # sequence is unchanged: a copy and its checks cost microseconds.
        self._cached_slot = self._cached_sequence = self._cached_plan = self._cached_window = None
        self._settled_header = None  # (see _read_mapped)
        self._cached_words = None
        fd = _receive(self.path + HANDOFF_SUFFIX)
        # A memory file handed over outlives its daemon: a stale one is looked past.
        self._follow = UNSAFE_STALE_HEARTBEAT if fd is not None else 0
        try:
            if fd is None:
                fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
        except (FileNotFoundError, PermissionError, NotADirectoryError) as e:
            raise SegmentError("no_segment", "%s: %s (is pelkd running?)" % (self.path, e.strerror)) from None
        except OSError as e:
            raise SegmentError("foreign", "%s: %s" % (self.path, e.strerror)) from None
        try:
            st = os.fstat(fd)
            if not (st.st_mode & 0o170000 == 0o100000):
                raise SegmentError("foreign", "%s: not a regular file" % self.path)
            if st.st_size < HEADER_BYTES or st.st_size > MAX_SEGMENT_BYTES:
                code = "foreign" if 0 < st.st_size < 8 else "size"
                raise SegmentError(code, "%s: %d bytes" % (self.path, st.st_size))
            mapped = mmap.mmap(fd, st.st_size, mmap.MAP_SHARED, mmap.PROT_READ)
        finally:
            os.close(fd)
        try:
            self._check_header(mapped, st.st_size)
        except SegmentError:
            mapped.close()
            raise
        self._map = mapped
        # Whole words by index: one aligned 8-byte load each, cheaper than an unpack.
        self._words = memoryview(mapped)[:st.st_size // 8 * 8].cast("Q")
        # The sequence and the superseded flag, compared with a copy at once.
        self._header = self._words[4:6]

    def _check_header(self, mapped, size):
        magic, major, _minor, declared, offset, slot_bytes, _sequence, _superseded = _HEADER.unpack_from(mapped, 0)
        if magic != MAGIC:
            raise SegmentError("foreign", "%s: not a pelkd segment" % self.path)
        if major != MAJOR:
            raise SegmentError("version", "%s: major version %d" % (self.path, major))
        if (declared != size or offset < HEADER_BYTES or offset % 8 or slot_bytes % 8
                or slot_bytes < MIN_SLOT_WORDS * 8
                or slot_bytes > MAX_SLOT_BYTES or offset + 2 * slot_bytes > size):
            raise SegmentError("size", "%s: sizes do not fit the file" % self.path)
        self._slot_starts = (offset // 8, (offset + slot_bytes) // 8)  # word indexes of the two slots
        self._slot = struct.Struct("<2Q%dq" % (slot_bytes // 8 - 2))
        self._missing = (0,) * max(0, SLOT_WORDS - slot_bytes // 8)  # words an earlier minor version lacks

    def _whole_slot(self, slot):
        """The plan of the record in the slot starting at word `slot` when the slot
        holds a whole one, else None."""
        sequence = self._words[slot]
        if sequence & 1:
            return None
        if sequence == self._cached_sequence and slot == self._cached_slot:
            return self._cached_plan  # a slot sequence never repeats: same number, same record
        words = self._slot.unpack_from(self._map, slot * 8)
        if (words[0] != sequence or (sum(words[2:]) + CHECKSUM_SEED) & _MASK != words[1]
                or self._words[slot] != sequence):
            return None
        words += self._missing
        if not _values_in_range(words):
            raise SegmentError("value", "%s: record values out of range" % self.path)
        self._cached_sequence, self._cached_slot = sequence, slot
        self._cached_plan, self._cached_window = self._plan(words)
        self._cached_words = words
        return self._cached_plan

    def read(self, boot_ns=None, max_uncertainty_ns=None, wall_ns=None):
        """The reading at boot_ns and wall_ns, readings of CLOCK_BOOTTIME and the wall
        clock taken together (default: the boot clock and the coarse wall clock now; a
        boot_ns given alone skips the pause check); with a limit, safe only while the
        bound is also at most max_uncertainty_ns."""
        if boot_ns is None:
            boot_ns, wall_ns = _clock_gettime_ns(_BOOTTIME), _clock_gettime_ns(_REALTIME_COARSE)
        # An instant in the span a reading settled last, no update since (the header's
        # sequence never repeats), no newer daemon, the clocks as far apart as at the
        # record's write: the reading is sums, the bound and the verdict those kept
        # (the record's own causes alone, none of which sends a reader to a newer segment).
        (header, since, until, pelk_at_zero, utc_at_zero, uncertainty_ns, valid_until, valid_until_utc, heartbeat,
         update, pid, mode, reason, safe, why, wall_lowest, wall_highest) = self._settled
        if since <= boot_ns < until and self._header == header and (
                wall_ns is None or wall_lowest <= wall_ns <= wall_highest):
            reading = Reading((pelk_at_zero + boot_ns, utc_at_zero + boot_ns, uncertainty_ns, boot_ns, valid_until,
                               valid_until_utc, boot_ns - heartbeat, 0, update, pid, mode, reason, safe, why))
        else:
            reading = self._read_settling(boot_ns, wall_ns)
        return reading if max_uncertainty_ns is None else _limited(reading, max_uncertainty_ns)

    def _read_settling(self, boot_ns, wall_ns):
        """The reading from the plan of the latest record; read keeps the plan's
        window (see _computer) for the readings that follow."""
        # No update since the record read last came from the latest slot and no newer
        # daemon: no copy, no checks.
        reading = None
        if self._words is not None and self._header == self._settled_header:
            reading = self._cached_plan(boot_ns, wall_ns, 0)
            if not reading[12] and reading[13] & self._follow:
                reading = None
        if reading is None:
            reading = self._read_fresh(boot_ns, wall_ns)
        # One tuple, so that a read in another thread takes all of it or none.
        self._settled = _UNSETTLED if self._cached_window is None else (self._settled_header,
                                                                         *self._cached_window())
        return reading

    def _read_at(self, boot_ns, wall_ns=None):
        return self.read(boot_ns, None, wall_ns)

    def _read_fresh(self, boot_ns, wall_ns):
        """The reading from the latest record, copied anew, from a newer segment when
        this one was superseded (or its daemon stopped, for a memory copy)."""
        if self._words is None:
            self._open()
        reading = self._read_mapped(boot_ns, wall_ns)
        if reading[13] & (UNSAFE_SUPERSEDED | self._follow):
            self._open()
            reading = self._read_mapped(boot_ns, wall_ns)
        return reading

    def read_coarse(self, boot_ns=None, max_uncertainty_ns=None, wall_ns=None):
        """The reading from the coarse clocks (see pelk_time_read_coarse in pelk_time.h):
        the time for the middle of the span the instant may lie in, a bound and a
        verdict that hold anywhere in it. Given boot_ns is the coarse monotonic clock
        mapped onto the boot clock (never late), wall_ns the coarse wall clock read with
        it; by default both are read now, and when the coarse clocks will not settle
        the reading is the fine one."""
        if boot_ns is not None:
            return _limited(self._read_coarse_at(boot_ns, 0, wall_ns, _coarse_floor_ns()), max_uncertainty_ns)
        mono, wall_ns = _clock_gettime_ns(_MONOTONIC_COARSE), _clock_gettime_ns(_REALTIME_COARSE)
        # A coarse reading depends only on the clocks' tick and the record: the one kept
        # holds while both clocks read as they did for it (so the map still holds, see
        # _read_coarse_tick), with no update since and no newer daemon.
        tick, tick_wall, header, reading = self._coarse_kept
        if mono == tick and wall_ns == tick_wall and self._header == header:
            return reading if max_uncertainty_ns is None else _limited(reading, max_uncertainty_ns)
        return _limited(self._read_coarse_tick(mono, wall_ns), max_uncertainty_ns)

    def _read_coarse_tick(self, mono, wall_ns):
        """The reading from the coarse clocks read as mono and wall_ns, kept for their
        tick; the fine one when the coarse clocks will not settle."""
        for _ in range(3):
            mapped = self._coarse_map
            # Unmoved (or a tick fell between the two reads, which the next attempt settles).
            if mapped is not None and wall_ns - mono == mapped[2]:
                # The header's copy taken before: an update the read sees (or another
                # thread's) turns the kept reading over.
                header = self._settled_header
                reading = self._read_coarse_at(mono + mapped[0], mapped[1], wall_ns, mapped[3])
                self._coarse_kept = (mono, wall_ns, header, reading)
                return reading
            self._coarse_map, self._coarse_kept = _map_coarse(), _NO_COARSE_READING
            if self._coarse_map is None:
                break
            mono, wall_ns = _clock_gettime_ns(_MONOTONIC_COARSE), _clock_gettime_ns(_REALTIME_COARSE)
        return self.read()

    def _read_coarse_at(self, boot_ns, spread_ns, wall_ns, floor_ns):
        self._read_at(boot_ns)  # keeps the latest record, its words and its plan
        w = self._cached_words
        lag = w[26] if (w[24] >> 24) & FLAG_HAS_COARSE_LAG else 0
        half = (spread_ns + max(lag, floor_ns) + 1) // 2
        mid = self._cached_plan(boot_ns + half, None if wall_ns is None else wall_ns + half, self._words[5])
        return _hold_over(w, half, mid)

    def read_within(self, boot_ns, spread_ns):
        """The reading for an instant known only to lie from boot_ns to boot_ns +
        spread_ns: the time at boot_ns, a bound and a verdict that hold anywhere in
        the span, the heartbeat's age at its end."""
        lo = self._read_at(boot_ns)
        # The end from the record of the start (its plan is the one cached): two reads
        # with a write between them would mix two records.
        return _span(lo, self._cached_plan(boot_ns + spread_ns, None, self._words[5]))

    def _read_mapped(self, boot_ns, wall_ns):
        words = self._words
        for _ in range(READ_ATTEMPTS):
            sequence = words[4]
            for tried in (0, 1):
                plan = self._whole_slot(self._slot_starts[(sequence + tried) & 1])
                if plan is not None:
                    # The header as it reads while this update is the latest and no newer
                    # daemon came (none for a record of the update before), for read to
                    # compare the header with.
                    self._settled_header = memoryview(array.array("Q", (sequence, 0))) if tried == 0 else None
                    return plan(boot_ns, wall_ns, words[5])
        raise SegmentError("busy", "%s: no whole record after %d attempts" % (self.path, READ_ATTEMPTS))

    def _plan(self, w):
        """The reading of the record as a function of the instant and the superseded
        flag, with what does not depend on the instant (names, the verdict, the boot
        id, the epochs at boot-clock zero) worked out once; and its window (see
        _computer)."""
        codes = w[24]
        flags = (codes >> 24) & 0xFF
        mode, reason = codes & 0xFF, (codes >> 8) & 0xFF
        fixed_why = 0
        if not (codes >> 16) & 0xFF:
            fixed_why |= UNSAFE_VERDICT
        if not flags & FLAG_HAS_TIME:
            fixed_why |= UNSAFE_NO_TIME
        if w[3:8] != self._boot_id:
            fixed_why |= UNSAFE_OTHER_BOOT
        return _computer(w, flags & FLAG_HAS_SYNC, MODES[mode] if mode < len(MODES) else MODES[0],
                         REASONS[reason] if reason < len(REASONS) else REASONS[0], fixed_why)


def _span(lo, hi):
    """The reading lo at the start of a span of instants merged with hi at its end
    (see read_within)."""
    why = lo.unsafe_because | hi.unsafe_because
    if why & UNSAFE_NO_TIME:
        return lo._replace(heartbeat_age_ns=hi.heartbeat_age_ns, safe_to_consume=False, unsafe_because=why)
    return lo._replace(uncertainty_ns=max(lo.uncertainty_ns, hi.uncertainty_ns) + hi.pelk_ns - lo.pelk_ns,
                       heartbeat_age_ns=hi.heartbeat_age_ns, safe_to_consume=why == 0, unsafe_because=why)


def _computer(w, has_sync, mode, reason, fixed_why):
    """The function that gives the reading at boot_ns (and wall_ns, the wall clock read
    with it, or None) from a record's words, exact integers rounded as the C reader
    rounds; and for a steady record the function that gives the span of instants
    whose bound and verdict it worked out last (see window), else None."""
    anchor_boot, rate_ppb, total, slew_start, slew_end, offset, base = w[11], w[14], w[15], w[16], w[17], w[18], w[19]
    pelk_at_zero, utc_at_zero = w[12] - anchor_boot, w[13] - anchor_boot
    growth, valid_until, hard_limit, heartbeat, update, pid = w[20], w[22], w[23], w[10], w[2], w[8]
    steady_uncertainty = base + abs(offset)
    valid_until_utc = utc_at_zero + valid_until
    # The limits of the instant's checks as instants, so that a read compares only
    # (without a sync, instants no reading reaches).
    heartbeat_lowest, heartbeat_highest = heartbeat - HEARTBEAT_LIMIT_NS, heartbeat + HEARTBEAT_LIMIT_NS
    sync_boot = w[21] if has_sync else _NO_INSTANT
    holdover_end = w[21] + hard_limit if has_sync else _NO_INSTANT
    # (wall - boot) at the record's write, for the pause check, and the span around it
    # a reading's (wall - boot) may lie in without a division (any, without the word).
    gap = w[25] - w[10]
    gap_lowest, gap_highest = gap - DISRUPTION_LIMIT_NS, gap + DISRUPTION_LIMIT_NS
    if not (w[24] >> 24) & FLAG_HAS_WALL:
        gap_lowest, gap_highest = -_NO_INSTANT, _NO_INSTANT
    # The growth per ns as a reduced fraction: a divisor that fits one machine word
    # divides much faster, and the quotient is the same.
    common = math.gcd(growth, 1_000_000_000_000)
    growth_over, growth_under = growth // common, 1_000_000_000_000 // common
    # The bound and the instant's causes change only at a few instants: when the growth
    # in whole ns rises by one (every growth_under / growth_over ns) and at the limits of
    # the checks. Those worked out last hold for the instants from kept_from to before
    # kept_until, where a read only compares.
    quiet_from, quiet_until = heartbeat_lowest, min(heartbeat_highest + 1, valid_until, holdover_end + 1)
    kept_from = kept_until = kept_uncertainty = 0

    def settle(boot_ns):
        """The bound and the instant's causes at boot_ns, kept with the instants they
        hold for when no cause is among them."""
        nonlocal kept_from, kept_until, kept_uncertainty
        why, uncertainty_ns, since, until = fixed_why, steady_uncertainty, -_NO_INSTANT, sync_boot + 1
        if boot_ns > sync_boot:
            grown = -((sync_boot - boot_ns) * growth_over // growth_under)  # rounded up
            uncertainty_ns += grown
            since = sync_boot + (grown - 1) * growth_under // growth_over + 1 if growth_over else sync_boot + 1
            until = sync_boot + grown * growth_under // growth_over + 1 if growth_over else _NO_INSTANT
            if boot_ns > holdover_end:
                why |= UNSAFE_HOLDOVER_LIMIT
        if not heartbeat_lowest <= boot_ns <= heartbeat_highest:
            why |= UNSAFE_STALE_HEARTBEAT
        if boot_ns >= valid_until:
            why |= UNSAFE_EXPIRED
        if why == fixed_why:  # (no min and max: builtin calls cost more than the rest)
            since = since if since > quiet_from else quiet_from
            until = until if until < quiet_until else quiet_until
            lowest, highest = boot_ns - _KEPT_REACH_NS, boot_ns + _KEPT_REACH_NS
            kept_from = since if since > lowest else lowest
            kept_until = until if until < highest else highest
            kept_uncertainty = uncertainty_ns
        return uncertainty_ns, why

    def steady(boot_ns, wall_ns, superseded):
        """The reading without rate or slew (nearly every record's): the epochs at
        boot-clock zero plus the boot clock, a bound that moves only by its growth."""
        if kept_from <= boot_ns < kept_until:
            uncertainty_ns, why = kept_uncertainty, fixed_why
        else:
            uncertainty_ns, why = settle(boot_ns)
        if superseded:
            why |= UNSAFE_SUPERSEDED
        # (wall - boot) now against (wall - boot) at the write: a pause or a resume moves it.
        if wall_ns is not None and not gap_lowest <= wall_ns - boot_ns <= gap_highest and abs(
                wall_ns - boot_ns - gap) > DISRUPTION_LIMIT_NS + abs(boot_ns - heartbeat) // 1_000_000 * DISRUPTION_PPM:
            why |= UNSAFE_DISRUPTED
        return Reading((pelk_at_zero + boot_ns, utc_at_zero + boot_ns, uncertainty_ns, boot_ns, valid_until,
                        valid_until_utc, boot_ns - heartbeat, 0, update, pid, mode, reason, why == 0, why))

    def moving(boot_ns, wall_ns, superseded):
        """The steady reading moved by the slew applied so far and by the model's
        rate over the boot-clock time elapsed since the anchor."""
        if total == 0 or boot_ns <= slew_start:
            applied = 0
        elif boot_ns >= slew_end:
            applied = total
        else:
            applied = _trunc_div(total * (boot_ns - slew_start), slew_end - slew_start)
        moved = applied + (_trunc_div((boot_ns - anchor_boot) * rate_ppb, 1_000_000_000) if rate_ppb else 0)
        remaining = total - applied
        t = steady(boot_ns, wall_ns, superseded)
        return Reading((t[0] + moved, t[1] + moved, t[2] - steady_uncertainty + base + abs(offset + remaining),
                        t[3], t[4], t[5] + moved, t[6], remaining, *t[8:]))

    def window():
        """The span of instants settle kept last, what a steady reading in it is made
        from, and the wall-clock readings that no reading in it takes as a pause (see
        Reader.read)."""
        return (kept_from, kept_until, pelk_at_zero, utc_at_zero, kept_uncertainty, valid_until, valid_until_utc,
                heartbeat, update, pid, mode, reason, fixed_why == 0, fixed_why, gap_lowest + kept_until - 1,
                gap_highest + kept_from)

    def no_time(boot_ns, wall_ns, superseded):
        """A reading of a record without an anchor: the sums would be the boot clock,
        never a time."""
        return steady(boot_ns, wall_ns, superseded)._replace(pelk_ns=None, utc_ns=None, uncertainty_ns=None,
                                                             valid_until_utc_ns=None, slew_remaining_ns=None)

    if fixed_why & UNSAFE_NO_TIME:
        return no_time, None
    return (moving, None) if rate_ppb != 0 or total != 0 else (steady, window)
