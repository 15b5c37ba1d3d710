#!/bin/sh
# Reads the time from pelkd the way an application should (curl and jq).
#
#   sh pelk_time.sh [BASE_URL]      default http://127.0.0.1:9095
#
# The verdict is in the /contract document, never in the HTTP status: the time
# may be used only while safe_to_consume is true and the local clock has not
# passed valid_until. Exit status: 0 time printed, 1 not safe to consume, 3 no answer
# (pelkd's table).
set -u
base_url=${1:-http://127.0.0.1:9095}

if ! contract=$(curl -sf --max-time 5 "${base_url%/}/contract"); then
    echo "no answer from pelkd at $base_url; is it running? (pelkd --status tells)" >&2
    exit 3
fi

# safe_to_consume must be exactly true; valid_until must still lie ahead.
if [ "$(printf '%s' "$contract" | jq -r '.safe_to_consume == true')" != true ]; then
    printf '%s' "$contract" | jq -r '"not safe to consume: \(.mode) (\(.reason))"' >&2
    exit 1
fi
valid_until=$(printf '%s' "$contract" | jq -r '.valid_until')
if [ "$(date -u +%s%N)" -gt "$(date -u -d "$valid_until" +%s%N)" ]; then
    echo "not safe to consume: the verdict expired at $valid_until" >&2
    exit 1
fi
printf '%s' "$contract" | jq -r '"PELK time \(.pelk_time), uncertainty \(.uncertainty_ms) ms, safe until \(.valid_until)"'
