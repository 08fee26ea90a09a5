#!/usr/bin/env bash
# Builds the soak run in Release and runs it inside a private network namespace, where it starts
# its own Dovecot server on 127.0.0.1:110 and :995 and prints a table every 100 cycles.
# Needs root (namespace, port 110). Usage: scripts/soak.sh [--cycles 1000] [--every 100]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)" --target pop3soak >/dev/null
export QT_QPA_PLATFORM=offscreen
exec scripts/netns-run build-release/bench/pop3soak "$@"
