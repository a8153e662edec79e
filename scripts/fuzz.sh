#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, every target instrumented, with the
# address and undefined-behaviour sanitizers) and runs each from its
# committed corpus for a fixed time:
#   scripts/fuzz.sh [seconds per target]        (default 20)
# New inputs go to a scratch corpus, build-fuzz/corpus/<target>, never into
# fuzz/corpus; an input that fails is left in build-fuzz/ and fails the run.
# The event target's resident memory creeps up on long runs (some 480 MiB
# after 30 000 inputs), hence a memory limit above libFuzzer's default.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
dir=build-fuzz
CC=clang CXX=clang++ scripts/build.sh "$dir" -DDVR_FUZZ=ON --target fuzzers

for target in event config cache; do
    scratch="$PWD/$dir/corpus/$target"
    log="$PWD/$dir/fuzz-$target.log"
    mkdir -p "$scratch"
    dictionary=()
    [ -f "fuzz/$target.dict" ] && dictionary=(-dict="$PWD/fuzz/$target.dict")
    echo "== fuzzing $target for ${seconds}s"
    # By absolute path: the targets change their working directory.
    if ! "$PWD/$dir/fuzz/${target}_fuzzer" "$scratch" "$PWD/fuzz/corpus/$target" "${dictionary[@]}" \
        -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -artifact_prefix="$PWD/$dir/" \
        -print_final_stats=1 >"$log" 2>&1; then
        cat "$log"
        exit 1
    fi
    grep -a -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log"
done
