#!/usr/bin/env bash
# Builds the soak run in Release and runs it inside a private network namespace, where it starts
# its own Dovecot server on 127.0.0.1:110 and :995 and prints a table every 100 cycles.
# Needs root (namespace, port 110). Usage: scripts/soak.sh [--cycles 1000] [--every 100]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# A tree of its own: scripts/package.sh configures build-release for the program alone.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPOP3DESK_PACKAGE_ONLY=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target pop3soak >/dev/null
export QT_QPA_PLATFORM=offscreen
exec scripts/netns-run build-bench/bench/pop3soak "$@"
