#!/usr/bin/env bash
# The stages of ./test, timed: `stage NAME COMMAND...` runs one and keeps its wall time; a ctest
# stage's lines are kept too, for the slowest tests. At the end, whether the run passed or not,
# the times are printed with the total, and a warning when the total passes the limit that CI
# allows ./test, naming the three slowest stages and tests.
# Sourced by ./test.

stages_limit=${POP3DESK_TEST_LIMIT_SECONDS:-2700}
stages_log=$(mktemp -d)
stages_start=$(date +%s)
stage_names=()
stage_seconds=()

stage() {
    local name=$1
    shift
    echo "== $name =="
    local start status
    start=$(date +%s)
    set +e
    "$@" 2>&1 | tee "$stages_log/${#stage_names[@]}"
    status=${PIPESTATUS[0]}
    set -e
    [ "$status" = 0 ] || name="$name (failed)"
    stage_names+=("$name")
    stage_seconds+=($(($(date +%s) - start)))
    return "$status"
}

stages_report() {
    local status=$?
    local total=$(($(date +%s) - stages_start))
    echo
    echo "== stage times =="
    local i
    for i in "${!stage_names[@]}"; do
        printf '%6d s  %s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"
    done
    printf '%6d s  total (%d min %02d s)\n' "$total" $((total / 60)) $((total % 60))
    if [ "$total" -gt "$stages_limit" ]; then
        echo "WARNING: ./test took ${total} s, past its limit of ${stages_limit} s."
        echo "WARNING: slowest stages:"
        for i in "${!stage_names[@]}"; do
            printf '%d\t%s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"
        done | sort -rn | head -n 3 | awk -F '\t' '{ printf "WARNING:   %6d s  %s\n", $1, $2 }'
        echo "WARNING: slowest tests:"
        # ctest's lines: " 12/60 Test #53: tst_e2e_start ......   Passed   44.55 sec"
        for i in "${!stage_names[@]}"; do
            sed -n "s/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec\$/\2\t\1 (${stage_names[$i]})/p" \
                "$stages_log/$i"
        done | sort -rn | head -n 3 | awk -F '\t' '{ printf "WARNING:   %8.1f s  %s\n", $1, $2 }'
    fi
    rm -rf "$stages_log"
    exit "$status"
}
trap stages_report EXIT
