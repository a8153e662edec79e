#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh <dir> [cmake options...] [--target <target>]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
options=()
target=()
while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then
        target=(--target "$2")
        shift 2
    else
        options+=("$1")
        shift
    fi
done
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${target[@]}" -- --no-print-directory >/dev/null
