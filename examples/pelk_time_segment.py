#!/usr/bin/env python3
"""Reads the time from pelkd's shared segment the way an application should
(the pelkd_time module installed with the package; no compiled part).

    python3 pelk_time_segment.py [PATH]   default $PELK_SEGMENT_PATH, else /run/pelkd/contract

Read again for every use instead of keeping a reading; use the time only while
safe_to_consume is true. Exit status: 0 time printed, 1 not safe to consume, 3 no daemon
(pelkd's table).
"""

import os
import sys

try:
    import pelkd_time
except ImportError:  # run from a source tree: the module lives in readers/
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "readers"))
    import pelkd_time


def main(argv):
    try:
        with pelkd_time.Reader(argv[1] if len(argv) > 1 else None) as reader:
            t = reader.read()
    except pelkd_time.SegmentError as e:
        print("no time: %s" % e, file=sys.stderr)
        return 3
    if not t.safe_to_consume:
        print("not safe to consume: %s (%s)" % (t.mode, ", ".join(t.unsafe_names())), file=sys.stderr)
        return 3 if t.unsafe_because & pelkd_time.UNSAFE_STALE_HEARTBEAT else 1
    print("%d.%09d +/- %d ns" % (t.pelk_ns // 10**9, t.pelk_ns % 10**9, t.uncertainty_ns))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
