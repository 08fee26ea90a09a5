#!/usr/bin/env bash
# Builds the fuzz configuration (clang with libFuzzer, ASan, UBSan, LSan) into build-fuzz/ and
# fuzzes one target for the given time: the transcript and its pane (transcript, the default),
# what a server says around a sign-in (replies), or what is read from the user's folder and from
# links (files: accounts, certificate exceptions, the OAuth2 account, POP URLs). New inputs are
# kept in the build tree's corpus of that target, so each run starts where the last one stopped;
# a crashing input is written to build-fuzz/tests/fuzz/crash-<sha1> and fails the run.
# Usage: scripts/fuzz.sh [seconds] [transcript|replies|files]   (default 600 transcript)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
target=${2:-transcript}
case $target in
transcript) seeds=tests/fuzz/corpus corpus=corpus ;;
replies) seeds=tests/fuzz/corpus-replies corpus=corpus-replies ;;
files) seeds=tests/fuzz/corpus-files corpus=corpus-files target=saved_files ;;
*)
    echo "usage: scripts/fuzz.sh [seconds] [transcript|replies|files]" >&2
    exit 2
    ;;
esac
scripts/deps.sh
scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DPOP3DESK_FUZZ=ON -DPOP3DESK_PCH=ON
out=build-fuzz/tests/fuzz
export QT_QPA_PLATFORM=offscreen
# -rss_limit_mb: libFuzzer empties AddressSanitizer's quarantine of freed blocks between inputs
# once the peak passes half the limit (a gigabyte with the default of 2048); with 512 that starts
# early, and a run that really piles up fails with an out-of-memory report instead of growing on.
exec scripts/netns-run "$out/fuzz_$target" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=512 -print_final_stats=1 -create_missing_dirs=1 -artifact_prefix="$out/" \
    "$out/$corpus" "$seeds"
