"""Reads the PELK time and its verdict from pelkd's shared segment.

Pure Python (mmap and struct, no compiled part); the layout and the protocol are
those of pelk_time.h, which documents them.

    import pelkd_time
    with pelkd_time.Reader() as reader:          # $PELK_SEGMENT_PATH, else /run/pelkd/contract
        t = reader.read()
        if t.safe_to_consume:
            use(t.pelk_ns, t.uncertainty_ns)

Every failure raises SegmentError, whose .code names it ("no_segment", "foreign",
"version", "size", "busy", "value").
"""

import mmap
import os
import struct
import time

DEFAULT_PATH = "/run/pelkd/contract"
PATH_VARIABLE = "PELK_SEGMENT_PATH"
MAGIC = 0x454D49544B4C4550
MAJOR = 1
HEADER_BYTES = 64
MAX_SEGMENT_BYTES = 65536
MAX_SLOT_BYTES = 4096
SLOT_WORDS = 25
CHECKSUM_SEED = 0x9E3779B97F4A7C15
HEARTBEAT_LIMIT_NS = 3_000_000_000
READ_ATTEMPTS = 64

MODES = ("UNKNOWN", "LIVE", "HOLDOVER", "REJOIN", "WARMING", "DEGRADED", "FAIL_CLOSED")
REASONS = ("unknown", "warming_no_cache", "quota_exhausted", "api_unreachable_holdover_expired",
           "latency_exceeded_policy", "fresh_api_sync", "holdover_soft_limit_exceeded_within_hard_policy",
           "api_unreachable_holdover_within_soft_policy", "guarded_recovery_after_stale_holdover",
           "controlled_rejoin_slew_active", "controlled_rejoin_stable", "state_degraded")
UNSAFE_NAMES = ("verdict", "stale_heartbeat", "expired", "other_boot", "superseded", "holdover_limit")
UNSAFE_VERDICT, UNSAFE_STALE_HEARTBEAT, UNSAFE_EXPIRED, UNSAFE_OTHER_BOOT, UNSAFE_SUPERSEDED, \
    UNSAFE_HOLDOVER_LIMIT = 1, 2, 4, 8, 16, 32
FLAG_HAS_TIME, FLAG_HAS_SYNC = 1, 2

_MASK = (1 << 64) - 1
_SPAN = 1 << 60
_EPOCH = 1 << 62
_WORD = struct.Struct("<Q")
_SLOT_HEAD = struct.Struct("<QQ")
_HEADER = struct.Struct("<QIIQIIQQ")


class SegmentError(Exception):
    def __init__(self, code, message):
        super().__init__("%s: %s" % (code, message))
        self.code = code


class Reading:
    """One reading; integer nanoseconds throughout (epochs since 1970, boot-clock readings)."""
    __slots__ = ("pelk_ns", "utc_ns", "uncertainty_ns", "boot_ns", "valid_until_boot_ns", "valid_until_utc_ns",
                 "heartbeat_age_ns", "slew_remaining_ns", "update", "pid", "mode", "reason", "safe_to_consume",
                 "unsafe_because")

    def unsafe_names(self):
        return [name for bit, name in enumerate(UNSAFE_NAMES) if self.unsafe_because & (1 << bit)]


def _trunc_div(a, d):
    return a // d if a >= 0 else -(-a // d)


def _values_in_range(w):
    boot = (w[11], w[16], w[17], w[21], w[10], w[22])
    return (all(-_SPAN <= v <= _SPAN for v in boot) and -_EPOCH <= w[12] <= _EPOCH and -_EPOCH <= w[13] <= _EPOCH
            and -1_000_000_000 <= w[14] <= 1_000_000_000 and -_SPAN <= w[15] <= _SPAN
            and (w[15] == 0 or w[17] > w[16]) and -_SPAN <= w[18] <= _SPAN and 0 <= w[19] <= _SPAN
            and 0 <= w[20] <= 1_000_000_000_000 and w[23] >= 0)


def _boot_id_words():
    try:
        with open("/proc/sys/kernel/random/boot_id", "rb") as f:
            text = f.read(36)
    except OSError:
        text = b""
    return struct.unpack("<5q", text.ljust(40, b"\0") if len(text) == 36 else bytes(40))


class Reader:
    def __init__(self, path=None):
        self.path = path if path is not None else (os.environ.get(PATH_VARIABLE) or DEFAULT_PATH)
        self._boot_id = _boot_id_words()
        self._map = None
        self._cached_sequence = None
        self._open()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._map is not None:
            self._map.close()
            self._map = None

    def _open(self):
        self.close()
        self._cached_sequence = self._cached_offset = self._cached_words = None
        try:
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

    def _check_header(self, mapped, size):
        magic, major, _minor, declared, offset, slot_bytes, _sequence, _superseded = _HEADER.unpack_from(mapped, 0)
        if magic != MAGIC:
            raise SegmentError("foreign", "%s: not a pelkd segment" % self.path)
        if major != MAJOR:
            raise SegmentError("version", "%s: major version %d" % (self.path, major))
        if (declared != size or offset < HEADER_BYTES or offset % 8 or slot_bytes % 8 or slot_bytes < SLOT_WORDS * 8
                or slot_bytes > MAX_SLOT_BYTES or offset + 2 * slot_bytes > size):
            raise SegmentError("size", "%s: sizes do not fit the file" % self.path)
        self._offset = offset
        self._slot_bytes = slot_bytes
        self._slot = struct.Struct("<2Q%dq" % (slot_bytes // 8 - 2))

    def _whole_slot(self, offset):
        """The slot's words when it holds a whole record, else None."""
        mapped = self._map
        sequence, checksum = _SLOT_HEAD.unpack_from(mapped, offset)
        if sequence & 1:
            return None
        if sequence == self._cached_sequence and offset == self._cached_offset:
            words = self._cached_words  # a slot sequence never repeats: same number, same record
        else:
            words = self._slot.unpack_from(mapped, offset)
            if words[0] != sequence or (sum(words[2:]) + CHECKSUM_SEED) & _MASK != checksum:
                return None
        if _WORD.unpack_from(mapped, offset)[0] != sequence:
            return None
        if sequence != self._cached_sequence or offset != self._cached_offset:
            if not _values_in_range(words):
                raise SegmentError("value", "%s: record values out of range" % self.path)
            self._cached_sequence, self._cached_offset, self._cached_words = sequence, offset, words
        return words

    def read(self, boot_ns=None):
        """The reading at boot_ns (default: now on CLOCK_BOOTTIME)."""
        if boot_ns is None:
            boot_ns = time.clock_gettime_ns(time.CLOCK_BOOTTIME)
        if self._map is None:
            self._open()
        reading = self._read_mapped(boot_ns)
        if reading.unsafe_because & UNSAFE_SUPERSEDED:
            self._open()
            reading = self._read_mapped(boot_ns)
        return reading

    def _read_mapped(self, boot_ns):
        mapped = self._map
        for _ in range(READ_ATTEMPTS):
            sequence = _WORD.unpack_from(mapped, 32)[0]
            for tried in (0, 1):
                words = self._whole_slot(self._offset + ((sequence + tried) & 1) * self._slot_bytes)
                if words is not None:
                    return self._compute(words, boot_ns, _WORD.unpack_from(mapped, 40)[0])
        raise SegmentError("busy", "%s: no whole record after %d attempts" % (self.path, READ_ATTEMPTS))

    def _compute(self, w, boot_ns, superseded):
        codes = w[24]
        flags = (codes >> 24) & 0xFF
        elapsed = boot_ns - w[11]
        run = elapsed + _trunc_div(elapsed * w[14], 1_000_000_000) if w[14] else elapsed
        total = w[15]
        if total == 0 or boot_ns <= w[16]:
            applied = 0
        elif boot_ns >= w[17]:
            applied = total
        else:
            applied = _trunc_div(total * (boot_ns - w[16]), w[17] - w[16])
        unapplied = abs(w[18] + total - applied)
        age = boot_ns - w[21] if flags & FLAG_HAS_SYNC else 0
        if age < 0:
            age = 0
        r = Reading()
        r.boot_ns = boot_ns
        r.pelk_ns = w[12] + run + applied
        r.utc_ns = w[13] + run + applied
        r.uncertainty_ns = w[19] + -(-(age * w[20]) // 1_000_000_000_000) + unapplied
        r.slew_remaining_ns = total - applied
        r.valid_until_boot_ns = w[22]
        r.valid_until_utc_ns = r.utc_ns + w[22] - boot_ns
        r.heartbeat_age_ns = boot_ns - w[10]
        r.update = w[2]
        r.pid = w[8]
        r.mode = MODES[codes & 0xFF] if (codes & 0xFF) < len(MODES) else MODES[0]
        reason = (codes >> 8) & 0xFF
        r.reason = REASONS[reason] if reason < len(REASONS) else REASONS[0]
        why = 0
        if not (codes >> 16) & 0xFF or not flags & FLAG_HAS_TIME:
            why |= UNSAFE_VERDICT
        if abs(r.heartbeat_age_ns) > HEARTBEAT_LIMIT_NS:
            why |= UNSAFE_STALE_HEARTBEAT
        if boot_ns >= w[22]:
            why |= UNSAFE_EXPIRED
        if flags & FLAG_HAS_SYNC and age > w[23]:
            why |= UNSAFE_HOLDOVER_LIMIT
        if w[3:8] != self._boot_id:
            why |= UNSAFE_OTHER_BOOT
        if superseded:
            why |= UNSAFE_SUPERSEDED
        r.unsafe_because = why
        r.safe_to_consume = why == 0
        return r
