#!/usr/bin/env bash
# Installs what is missing, builds, stages the service with its plugin
# directories and runs it in the foreground. Press Enter to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh build
stage=build/stage
mkdir -p "$stage/plugins" "$stage/protected-plugins"
cp build/varidaroza "$stage/"
for plugin in build/examples/*.so; do
    [ -e "$plugin" ] && cp "$plugin" "$stage/plugins/"
done
cd "$stage"
exec ./varidaroza -d
