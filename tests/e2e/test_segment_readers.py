"""The Python reader and the C header compute the same reading from the same
segment at the same instant, field for field, over crafted records: slews, rates,
uncertainty growth, every unsafe cause and its boundary, the slot walk, values at
the edges of their ranges; and both refuse a record whose values are out of range.
Each record is read at three instants by one Python reader, the later ones through its
cached record, for a span of instants ending at the first (a reading that must
hold anywhere in the span), and from the coarse clocks (a reading whose bound
holds the fine readings anywhere in the span the coarse clocks may lag over); then
at the instants where its bound or verdict changes, forth and back (a reading from
what the reader kept of an earlier one must be the one computed anew)."""

import collections
import os
import pickle
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from harness import REPO_ROOT, built

sys.path.insert(0, os.path.join(REPO_ROOT, "readers"))
import pelkd_time  # noqa: E402

SEGMENT_READING = built("PELK_SEGMENT_READING_BIN", os.path.join("tests", "segment_reading"))
RESULTS = ("ok", "no_segment", "foreign", "version", "size", "busy", "clock", "value")  # by the C result code
FIELDS = ("result",) + pelkd_time.Reading._fields

S = 10**9
NOW = 400 * 86_400 * S  # the instant each record is read at first: 400 days after boot
LATER = NOW + 1_250_000_001  # the second read, off the second so that every division rounds
TICK = 4_000_001  # a span of instants, about a coarse clock's resolution
COARSE_LAG = 9_000_001  # the coarse clocks' allowance of the records, above twice their resolution here
WALL = 1_700_000_000 * S  # the wall clock at the steady record's heartbeat
# A reading of the coarse clocks: the coarse monotonic clock mapped onto the boot clock,
# and the coarse wall clock read with it.
Coarse = collections.namedtuple("Coarse", "boot wall")
COARSE_BOOT = NOW - COARSE_LAG
# Each record is read at these instants (a nanosecond after the first through what the
# Python reader kept of it); a pair is a span: from its first, for its second ns.
INSTANTS = (NOW, NOW + 1, LATER, (NOW - TICK, TICK), Coarse(COARSE_BOOT, WALL + COARSE_BOOT - (NOW - S // 2)))
SPAN, EPOCH = 1 << 60, 1 << 62  # the readers' limits on boot-clock values and epochs
LIMIT = pelkd_time.HEARTBEAT_LIMIT_NS
HARD = 7200 * S

with open("/proc/sys/kernel/random/boot_id", "rb") as f:
    THIS_BOOT = f.read(36)

# Slot words 9 to 23, by name, in their order.
VALUE_WORDS = ("start", "heartbeat", "anchor_boot", "anchor_pelk", "anchor_utc", "rate_ppb", "slew_total",
               "slew_start", "slew_end", "offset", "base_uncertainty", "growth", "sync", "valid_until",
               "hard_limit")
# A steady live record, synced 20 s before NOW; the other keys are the segment's
# around it: the superseded flag, the latest slot caught mid-write, a later minor
# version's extra slot words after the heartbeat's wall-clock word.
LIVE = dict(boot_id=THIS_BOOT, pid=4321, start=NOW - 3600 * S, heartbeat=NOW - S // 2, anchor_boot=NOW - 20 * S,
            anchor_pelk=1_700_000_037 * S, anchor_utc=1_700_000_000 * S, rate_ppb=0, slew_total=0, slew_start=0,
            slew_end=0, offset=0, base_uncertainty=180_000, growth=50_000, sync=NOW - 20 * S,
            valid_until=NOW + 5 * S, hard_limit=HARD, mode="LIVE", reason="fresh_api_sync", safe=1,
            flags=pelkd_time.FLAG_HAS_TIME | pelkd_time.FLAG_HAS_SYNC | pelkd_time.FLAG_HAS_WALL
            | pelkd_time.FLAG_HAS_COARSE_LAG, superseded=0, torn=False, minor=2, extra=(WALL, COARSE_LAG))

CASES = [
    ("steady live", {}),
    ("slew not started", dict(slew_total=2 * S + 1, slew_start=NOW + S // 2, slew_end=NOW + 8 * S,
                              mode="REJOIN", reason="controlled_rejoin_slew_active")),
    ("slew part way", dict(slew_total=2 * S + 1, slew_start=NOW - 3 * S, slew_end=NOW + 4 * S)),
    ("slew ended", dict(slew_total=2 * S + 1, slew_start=NOW - 10 * S, slew_end=NOW - S)),
    # The offset and the slew's rest change sign against each other between the reads.
    ("negative slew part way", dict(slew_total=-2 * S - 1, slew_start=NOW - 3 * S, slew_end=NOW + 4 * S,
                                    offset=S + 7)),
    ("slew past a 64-bit product", dict(slew_total=10**12 + 7, slew_start=NOW - 10**4 * S,
                                        slew_end=NOW + 10**5 * S)),
    ("positive rate", dict(rate_ppb=12_345, anchor_boot=NOW - 100 * S - 123)),
    ("negative rate past a 64-bit product", dict(rate_ppb=-54_321, anchor_boot=NOW - 200 * 86_400 * S - 123)),
    ("positive rate, anchored after the instant", dict(rate_ppb=777_777, anchor_boot=NOW + 2 * S + 1)),
    ("negative rate, anchored after the instant", dict(rate_ppb=-777_777, anchor_boot=NOW + 2 * S + 1)),
    ("growth rounded up", dict(growth=12_345, sync=NOW - 123 * S - 456_789)),
    ("growth past a 64-bit product", dict(growth=10**9 + 1, sync=NOW - 30 * 86_400 * S - 1,
                                          hard_limit=60 * 86_400 * S)),
    ("no sync: no growth, no holdover limit", dict(flags=pelkd_time.FLAG_HAS_TIME, sync=NOW - 10 * HARD)),
    ("sync after the instant", dict(sync=NOW + S)),
    ("sync as old as the hard limit", dict(sync=NOW - HARD, mode="HOLDOVER",
                                           reason="api_unreachable_holdover_within_soft_policy")),
    ("sync past the hard limit", dict(sync=NOW - HARD - 1, mode="HOLDOVER",
                                      reason="holdover_soft_limit_exceeded_within_hard_policy")),
    ("valid until the instant", dict(valid_until=NOW)),
    ("heartbeat as old as the limit", dict(heartbeat=NOW - LIMIT)),
    ("heartbeat older than the limit", dict(heartbeat=NOW - LIMIT - 1)),
    ("heartbeat ahead by the limit", dict(heartbeat=NOW + LIMIT)),
    ("heartbeat ahead by more than the limit", dict(heartbeat=NOW + LIMIT + 1)),
    ("unsafe verdict", dict(safe=0, mode="FAIL_CLOSED", reason="api_unreachable_holdover_expired")),
    ("the last reason of the table",
     dict(safe=0, mode="DEGRADED", reason="reboot_bridged_by_unsynchronised_wall_clock")),
    ("no time flag", dict(flags=pelkd_time.FLAG_HAS_SYNC)),
    # A daemon warming without a cache file: no anchor, so the sums are the boot clock.
    ("warming: no time yet", dict(flags=0, safe=0, mode="WARMING", reason="warming_no_cache", anchor_boot=0,
                                  anchor_pelk=0, anchor_utc=0, sync=0, base_uncertainty=1_000_000)),
    ("other boot", dict(boot_id=b"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9")),
    ("superseded", dict(superseded=1)),
    ("latest slot mid-write: the update before it", dict(torn=True)),
    ("later minor version: longer slots", dict(minor=3, extra=(WALL, COARSE_LAG, -0x123456789abcdef))),
    # The coarse read falls back to twice the coarse clock's resolution.
    ("minor version 1: no coarse allowance", dict(minor=1, extra=(WALL,), flags=pelkd_time.FLAG_HAS_TIME
                                                  | pelkd_time.FLAG_HAS_SYNC | pelkd_time.FLAG_HAS_WALL)),
    ("a coarse allowance below the floor", dict(extra=(WALL, 1))),
    ("minor version 0: no wall-clock word", dict(minor=0, extra=(), flags=pelkd_time.FLAG_HAS_TIME)),
    # Accepted at each edge; nothing the readers compute from it overflows.
    ("every value at the edge of its range", dict(
        heartbeat=-SPAN, anchor_boot=-SPAN, anchor_pelk=EPOCH, anchor_utc=-EPOCH, rate_ppb=10**9, slew_total=SPAN,
        slew_start=-SPAN, slew_end=SPAN, offset=-SPAN, base_uncertainty=SPAN, growth=10**12, sync=-SPAN,
        valid_until=SPAN, hard_limit=0, extra=(WALL, SPAN))),
]

# One past each edge the readers accept, and a slew that ends before it starts.
OUT_OF_RANGE = [
    dict(anchor_boot=SPAN + 1), dict(slew_start=-SPAN - 1), dict(slew_end=SPAN + 1), dict(sync=-SPAN - 1),
    dict(heartbeat=SPAN + 1), dict(valid_until=-SPAN - 1), dict(anchor_pelk=EPOCH + 1),
    dict(anchor_utc=-EPOCH - 1), dict(rate_ppb=10**9 + 1), dict(rate_ppb=-10**9 - 1), dict(slew_total=-SPAN - 1),
    dict(slew_total=1, slew_start=NOW, slew_end=NOW), dict(offset=SPAN + 1), dict(base_uncertainty=-1),
    dict(base_uncertainty=SPAN + 1), dict(growth=-1), dict(growth=10**12 + 1), dict(hard_limit=-1),
    dict(extra=(EPOCH + 1, COARSE_LAG)), dict(extra=(WALL, -1)), dict(extra=(WALL, SPAN + 1)),
]


def edge_readings(record):
    """Readings of the boot clock and the wall clock at the instants within a day of
    NOW where the record's bound or verdict changes (the growth's steps around NOW,
    the heartbeat's limits, valid_until, the holdover limit; a C reading far from the
    record's instants may not fit its 64 bits) and a nanosecond either side: each alone,
    with the wall clock as far from the boot clock as at the write, and as far again
    as the pause check allows and a nanosecond more, either way."""
    heartbeat, sync, growth = record["heartbeat"], record["sync"], record["growth"]
    edges = [NOW, heartbeat - LIMIT, heartbeat + LIMIT + 1, record["valid_until"], sync + record["hard_limit"] + 1]
    if growth:
        steps = (NOW - sync) * growth // 10**12
        edges += [sync + step * 10**12 // growth + 1 for step in (steps - 1, steps, steps + 1)]
    readings = []
    for at in sorted({edge + d for edge in edges if abs(edge - NOW) <= 86_400 * S for d in (-1, 0, 1)}):
        allowed = pelkd_time.DISRUPTION_LIMIT_NS + abs(at - heartbeat) // 10**6 * pelkd_time.DISRUPTION_PPM
        wall = WALL + at - heartbeat
        readings += [at] + ["%d,-1,%d" % (at, wall + moved) for moved in (0, allowed, allowed + 1, -allowed,
                                                                              -allowed - 1)]
    return readings


def slot(record, update):
    """One slot holding `record` as `update`, whole (the slot's even sequence after
    the writes of every other update) and checksummed."""
    codes = (pelkd_time.MODES.index(record["mode"]) | pelkd_time.REASONS.index(record["reason"]) << 8
             | record["safe"] << 16 | record["flags"] << 24)
    words = [update, *struct.unpack("<5q", record["boot_id"].ljust(40, b"\0")), record["pid"],
             *(record[name] for name in VALUE_WORDS), codes, *record["extra"]]
    checksum = (pelkd_time.CHECKSUM_SEED + sum(words)) % (1 << 64)
    return struct.pack("<2Q%dq" % len(words), (update + 1) // 2 * 2, checksum, *words)


def segment(record, update=8):
    """The bytes of a segment whose latest update holds `record` in slot update % 2;
    the update before it, in the other slot, holds the same values."""
    latest, before = bytearray(slot(record, update)), slot(record, update - 1)
    if record["torn"]:
        latest[0] += 1
    size = pelkd_time.HEADER_BYTES + 2 * len(latest)
    header = struct.pack("<QIIQIIQQ", pelkd_time.MAGIC, pelkd_time.MAJOR, record["minor"], size,
                         pelkd_time.HEADER_BYTES, len(latest), update, record["superseded"])
    slots = (latest, before) if update % 2 == 0 else (before, latest)
    return header.ljust(pelkd_time.HEADER_BYTES, b"\0") + slots[0] + slots[1]


def instant_argument(at):
    if isinstance(at, Coarse):
        return "%d~%d" % at
    return "%d+%d" % at if isinstance(at, tuple) else str(at)


def c_lines(arguments):
    done = subprocess.run([SEGMENT_READING, *arguments], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0, done.stderr
    results = []
    for line in done.stdout.splitlines():
        code, *values = (None if word == "-" else int(word) for word in line.split())
        results.append(dict(zip(FIELDS, (RESULTS[code], *values))))
    return results


def c_results(path, instants):
    return c_lines([path, *map(instant_argument, instants)])


def as_result(t):
    """A Python reading with the C reader's numbers for the names."""
    return dict(zip(FIELDS, ("ok", *t[:10], pelkd_time.MODES.index(t.mode), pelkd_time.REASONS.index(t.reason),
                             int(t.safe_to_consume), t.unsafe_because)))


def python_results(path, instants):
    """The readings of one reader at each instant in turn."""
    results = []
    with pelkd_time.Reader(path) as reader:
        for at in instants:
            try:
                if isinstance(at, Coarse):
                    t = reader.read_coarse(at.boot, wall_ns=at.wall)
                elif isinstance(at, tuple):
                    t = reader.read_within(*at)
                elif isinstance(at, str):  # BOOT_NS,LIMIT_NS[,WALL_NS]
                    boot_ns, limit, *wall = map(int, at.split(","))
                    t = reader.read(boot_ns, max_uncertainty_ns=None if limit < 0 else limit,
                                    wall_ns=wall[0] if wall else None)
                else:
                    t = reader.read(at)
            except pelkd_time.SegmentError as e:
                results.append({"result": e.code})
                continue
            results.append(as_result(t))
    return results


@unittest.skipUnless(SEGMENT_READING, "segment_reading is not built")
class SegmentReadersTest(unittest.TestCase):
    def setUp(self):
        directory = tempfile.mkdtemp(prefix="pelkd-segment-readers-")
        self.addCleanup(shutil.rmtree, directory, True)
        self.path = os.path.join(directory, "contract")

    def write(self, changes):
        with open(self.path, "wb") as f:
            f.write(segment(dict(LIVE, **changes)))

    def test_both_readers_compute_the_same_reading(self):
        for name, changes in CASES:
            with self.subTest(name):
                self.write(changes)
                edges = edge_readings(dict(LIVE, **changes))
                instants = (*INSTANTS, *edges, *reversed(edges))
                c = c_results(self.path, instants)
                self.assertEqual([r["result"] for r in c], ["ok"] * len(instants), c)
                self.assertEqual(python_results(self.path, instants), c)

    def test_a_coarse_reading_holds_the_fine_readings_of_its_span(self):
        # The coarse clocks read COARSE_BOOT: the instant lies up to their lag later,
        # and what the fine readings there bound, and why they are unsafe, the coarse
        # reading must cover.
        floor = pelkd_time._coarse_floor_ns()
        for name, changes in CASES:
            record = dict(LIVE, **changes)
            if not record["flags"] & pelkd_time.FLAG_HAS_TIME:
                continue
            with self.subTest(name):
                self.write(changes)
                published = record["extra"][1] if record["flags"] & pelkd_time.FLAG_HAS_COARSE_LAG else 0
                lag = max(published, floor)
                with pelkd_time.Reader(self.path) as reader:
                    coarse = reader.read_coarse(COARSE_BOOT)
                    for at in (COARSE_BOOT, COARSE_BOOT + lag // 3, COARSE_BOOT + lag):
                        fine = reader.read(at)
                        self.assertLessEqual(coarse.pelk_ns - coarse.uncertainty_ns, fine.pelk_ns - fine.uncertainty_ns)
                        self.assertGreaterEqual(coarse.pelk_ns + coarse.uncertainty_ns,
                                                fine.pelk_ns + fine.uncertainty_ns)
                        self.assertEqual(fine.unsafe_because & ~coarse.unsafe_because, 0, fine.unsafe_names())

    def test_a_limit_of_the_readers_own_is_met_up_to_the_bound(self):
        # The steady record's bound at NOW: its base and 20 s of growth.
        bound = 180_000 + 1_000
        for name, changes, limit, unsafe in (
                ("limit at the bound", {}, bound, 0),
                ("limit a nanosecond below", {}, bound - 1, pelkd_time.UNSAFE_OVER_LIMIT),
                ("limit below, unsafe verdict too", dict(safe=0), 0,
                 pelkd_time.UNSAFE_OVER_LIMIT | pelkd_time.UNSAFE_VERDICT)):
            with self.subTest(name):
                self.write(changes)
                instants = ("%d,%d" % (NOW, limit), NOW)
                c = c_results(self.path, instants)
                self.assertEqual([r["unsafe_because"] for r in c], [unsafe, unsafe & ~pelkd_time.UNSAFE_OVER_LIMIT])
                self.assertEqual(c[0]["safe_to_consume"], int(unsafe == 0))
                self.assertEqual(python_results(self.path, instants), c)

    def test_both_readers_see_a_pause_or_a_resume_in_the_clocks_difference(self):
        def wall_at(boot_ns, moved=0):  # the wall clock at boot_ns, moved apart from the boot clock
            return WALL + boot_ns - LIVE["heartbeat"] + moved
        disrupted = pelkd_time.UNSAFE_DISRUPTED
        limit = pelkd_time.DISRUPTION_LIMIT_NS + 500 * pelkd_time.DISRUPTION_PPM  # the record is 0.5 s old
        for name, changes, moved, unsafe in (
                ("both clocks ran alike", {}, 0, 0),
                ("moved apart by the limit", {}, limit, 0),
                ("moved apart by more than the limit", {}, limit + 1, disrupted),
                ("the boot clock stopped an hour (a paused host)", {}, 3600 * S, disrupted),
                ("the boot clock counted an hour the wall clock did not", {}, -3600 * S, disrupted),
                ("a record without the wall-clock word", dict(minor=0, extra=(), flags=pelkd_time.FLAG_HAS_TIME
                                                              | pelkd_time.FLAG_HAS_SYNC), 3600 * S, 0)):
            with self.subTest(name):
                self.write(changes)
                instants = ("%d,-1,%d" % (NOW, wall_at(NOW, moved)),)
                if abs(moved) != limit:  # the coarse reading's instant, and so its limit, lie elsewhere
                    instants += (Coarse(COARSE_BOOT, wall_at(COARSE_BOOT, moved)),)
                c = c_results(self.path, instants)
                self.assertEqual([r["unsafe_because"] for r in c], [unsafe] * len(instants), c)
                self.assertEqual(python_results(self.path, instants), c)

    def test_a_kept_reader_follows_records_rewritten_in_place(self):
        # Update 10 rewrites the slot of update 8, the one read; 11 lands in the
        # other slot: the record a reader keeps must give way both times, and so must
        # the coarse reading it keeps for the coarse clocks' tick (the rewrite nearly
        # always lies within one).
        self.write({})
        with pelkd_time.Reader(self.path) as reader:
            reader.read(NOW)
            for update, changes in ((10, dict(base_uncertainty=1_000)), (11, dict(base_uncertainty=2_000, safe=0))):
                with self.subTest(update=update), open(self.path, "r+b") as f:
                    reader.read_coarse()
                    f.write(segment(dict(LIVE, **changes), update))
                    f.flush()
                    self.assertEqual(reader.read_coarse().update, update)
                    t = reader.read(NOW)
                    self.assertEqual(t.update, update)
                    c = c_results(self.path, (NOW,))[0]
                    self.assertEqual((t.uncertainty_ns, t.unsafe_because), (c["uncertainty_ns"], c["unsafe_because"]))

    def test_both_readers_refuse_values_out_of_range(self):
        for changes in OUT_OF_RANGE:
            with self.subTest(**changes):
                self.write(changes)
                refused = [{"result": "value"}] * len(INSTANTS)
                self.assertEqual(c_results(self.path, INSTANTS), refused)
                self.assertEqual(python_results(self.path, INSTANTS), refused)


class ReadingTest(unittest.TestCase):
    def test_a_reading_behaves_as_a_named_tuple(self):
        t = pelkd_time.Reading(range(14))
        self.assertEqual((t.pelk_ns, t.unsafe_because, t[:2], len(t)), (0, 13, (0, 1), 14))
        self.assertEqual(t._replace(mode="LIVE"), (*range(10), "LIVE", 11, 12, 13))
        self.assertEqual(list(t._asdict()), list(pelkd_time.Reading._fields))
        self.assertTrue(repr(t).startswith("Reading(pelk_ns=0, utc_ns=1,"), repr(t))
        for copied in (pickle.loads(pickle.dumps(t)), t._replace()):
            self.assertEqual((type(copied), copied), (pelkd_time.Reading, t))


if __name__ == "__main__":
    unittest.main()
