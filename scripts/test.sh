#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite, then the
# core suites again under AddressSanitizer with UndefinedBehaviorSanitizer and
# under ThreadSanitizer, then fuzzes each libFuzzer target for a short while.
# DVR_SANITIZERS=0 skips the sanitizer runs, DVR_FUZZ=0 the fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
jobs=$(nproc)

scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

if [ "${DVR_SANITIZERS:-1}" != 0 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    for sanitizer in address thread; do
        echo "== core suites under the $sanitizer sanitizer"
        scripts/build.sh "build-$sanitizer" -DDVR_SANITIZE="$sanitizer" --target core_suites
        (cd "build-$sanitizer" && ctest --output-on-failure -j"$jobs" --timeout 600 -L core)
    done
fi

if [ "${DVR_FUZZ:-1}" != 0 ]; then
    scripts/fuzz.sh 20
fi
