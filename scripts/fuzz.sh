#!/usr/bin/env bash
# Builds the fuzz configuration (clang with libFuzzer, ASan, UBSan, LSan) into build-fuzz/ and
# fuzzes the transcript and its pane for the given time. New inputs are kept in the build tree's
# corpus, so each run starts where the last one stopped; a crashing input is written to
# build-fuzz/tests/fuzz/crash-<sha1> and fails the run.
# Usage: scripts/fuzz.sh [seconds]   (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
scripts/deps.sh
scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DPOP3DESK_FUZZ=ON
out=build-fuzz/tests/fuzz
export QT_QPA_PLATFORM=offscreen
# -rss_limit_mb: libFuzzer empties AddressSanitizer's quarantine of freed blocks between inputs
# once the peak passes half the limit (a gigabyte with the default of 2048); with 512 that starts
# early, and a run that really piles up fails with an out-of-memory report instead of growing on.
exec scripts/netns-run "$out/fuzz_transcript" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=512 -print_final_stats=1 -create_missing_dirs=1 -artifact_prefix="$out/" \
    "$out/corpus" tests/fuzz/corpus
