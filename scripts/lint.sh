#!/usr/bin/env bash
# Checks the sources' format (clang-format) and runs clang-tidy over the program's own code.
# Usage: scripts/lint.sh BUILD_DIR   (a build configured with compile commands)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find session ui app tests bench -name '*.cpp' -o -name '*.h')
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t own < <(ls session/*.cpp session/signin/*.cpp oauth/*.cpp ui/*.cpp ui/pane/*.cpp app/*.cpp)
clang-tidy --quiet -p "$build" "${own[@]}"
echo "lint: format and clang-tidy clean"
