#!/bin/sh
# Runs a fuzz target over its seed corpus, then fuzzes on for the given
# seconds. New inputs go into WORK_CORPUS when given (kept, so that a long run
# can go on in chunks), else into a scratch directory; never into the seeds.
# A crash, leak, time-out or failed check ends with a non-zero status and
# leaves its input in ./fuzz-artifacts/.
# Usage: run-fuzzer.sh TARGET SEEDS SECONDS [WORK_CORPUS]
set -eu
target=$1
seeds=$2
seconds=$3
work=${4:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work" fuzz-artifacts
"$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=262144 \
    -artifact_prefix=fuzz-artifacts/ -print_final_stats=1 "$work" "$seeds"
