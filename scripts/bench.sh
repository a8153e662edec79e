#!/usr/bin/env bash
# Builds the benchmark in build-bench (Release, with tcmalloc like the
# service) and runs it: the table goes to standard output, results.csv and
# throughput.png to build-bench/bench-results unless --out says otherwise.
#   scripts/bench.sh [--quick] [--scale FACTOR] [--only SCENARIO] [--pipeline NAME] [--out DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh bench
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DDVR_BENCH=ON --target dvr_bench
build-bench/bench/dvr_bench --out build-bench/bench-results "$@"
