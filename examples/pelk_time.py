#!/usr/bin/env python3
"""Reads the time from pelkd the way an application should (Python standard library only).

    python3 pelk_time.py [BASE_URL]      default http://127.0.0.1:9095

The verdict is in the /contract document, never in the HTTP status: the time may
be used only while safe_to_consume is true and the local clock has not passed
valid_until. Exit status: 0 time printed, 1 not safe to consume, 3 no answer
(pelkd's table).
"""

import datetime
import json
import sys
import urllib.request


def read_contract(base_url):
    with urllib.request.urlopen(base_url.rstrip("/") + "/contract", timeout=5) as reply:
        return json.load(reply)


def usable_time(contract, now=None):
    """The contract's PELK time when it may be used now, else None."""
    if contract.get("safe_to_consume") is not True:
        return None
    valid_until = datetime.datetime.fromisoformat(contract["valid_until"].replace("Z", "+00:00"))
    now = now or datetime.datetime.now(datetime.timezone.utc)
    if now > valid_until:
        return None  # a verdict read earlier has expired: ask again
    return contract["pelk_time"]


def main():
    base_url = sys.argv[1] if len(sys.argv) > 1 else "http://127.0.0.1:9095"
    try:
        contract = read_contract(base_url)
    except (OSError, ValueError) as e:
        print("no answer from pelkd at %s: %s; is it running? (pelkd --status tells)" % (base_url, e),
              file=sys.stderr)
        return 3
    pelk_time = usable_time(contract)
    if pelk_time is None:
        print("not safe to consume: %s (%s)" % (contract.get("mode"), contract.get("reason")), file=sys.stderr)
        return 1
    print("PELK time %s, uncertainty %s ms, safe until %s"
          % (pelk_time, contract["uncertainty_ms"], contract["valid_until"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
