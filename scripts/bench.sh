#!/usr/bin/env bash
# Builds the benchmark in Release and runs it inside a private network namespace, where it starts
# its own Dovecot server on 127.0.0.1:110 and prints a table. Needs root (namespace, port 110).
# Usage: scripts/bench.sh [--sizes 20,40,80,160] [--list 1000000] [--repeat N]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# A tree of its own: scripts/package.sh configures build-release for the program alone.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPOP3DESK_PACKAGE_ONLY=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target pop3bench >/dev/null
export QT_QPA_PLATFORM=offscreen
exec scripts/netns-run build-bench/bench/pop3bench "$@"
