#!/usr/bin/env bash
# Installs what is missing, builds, stages the service with its plugin
# directories and runs it in the foreground. Press Enter to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh build
stage=build/stage
mkdir -p "$stage/plugins" "$stage/protected-plugins"
# install writes a new file in place of the old one, so a service still
# running from the stage keeps the code it loaded; cp would overwrite it.
install -m 755 build/varidaroza "$stage/"
for plugin in build/examples/*.so; do
    [ -e "$plugin" ] && install -m 644 "$plugin" "$stage/plugins/"
done
cd "$stage"
exec ./varidaroza -d
