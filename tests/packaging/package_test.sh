#!/usr/bin/env bash
# The Debian packages as an operator meets them: built from the build tree,
# checked by lintian, installed on this machine, the installed service run
# the way its unit starts it with a plugin dropped into the state directory,
# upgraded and run again, then removed and purged. Needs root (skips without
# it) and cleans up whatever happens, a previous installation included.
#   package_test.sh <cpack> <build dir> <operations guide>
set -euo pipefail
cpack=$1
build=$2
guide=$3

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing packages takes root"
    exit 77
fi

state=/var/lib/varidaroza
program=/usr/lib/varidaroza/varidaroza
unit=/lib/systemd/system/varidaroza.service
pid_file=/run/varidaroza.pid
packages=(varidaroza-examples varidaroza)
scratch=$(mktemp -d /tmp/varidaroza-package-XXXXXX)
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
check() {
    local what=$1
    shift
    "$@" || fail "$what"
}

# The service's daemon when it runs from the installed program (or from one
# that was installed and removed since).
installed_daemon() {
    local pid exe
    pid=$(cat "$pid_file" 2>/dev/null) || return 1
    [ -n "$pid" ] || return 1
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
    [ "${exe% (deleted)}" = "$program" ] && echo "$pid"
}

stop_daemon() {
    local pid
    pid=$(installed_daemon) || return 0
    kill -TERM "$pid"
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "the daemon did not stop on SIGTERM"
    kill -KILL "$pid" 2>/dev/null || true
}

purge_packages() {
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
}

cleanup() {
    stop_daemon
    purge_packages
    rm -rf "$scratch"
}
trap cleanup EXIT

# An installation from before (an earlier run that was killed, or an
# administrator's) goes, with its daemon; a service started from elsewhere
# is left alone.
stop_daemon
if dpkg-query -W varidaroza >/dev/null 2>&1; then
    echo "note: purging the varidaroza installed before this test"
    purge_packages
fi
if other=$(cat "$pid_file" 2>/dev/null) && [ -n "$other" ] && kill -0 "$other" 2>/dev/null; then
    echo "skipped: a service runs on this machine, pid $other"
    trap - EXIT
    rm -rf "$scratch"
    exit 77
fi

echo "== build"
"$cpack" -G DEB -B "$scratch" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; exit 1; }
service_deb=$(ls "$scratch"/varidaroza_*.deb)
examples_deb=$(ls "$scratch"/varidaroza-examples_*.deb)

echo "== lintian"
# No error; every warning left is listed, with its reason, in the guide.
lintian "$scratch"/*.deb "$scratch"/*.ddeb 2>/dev/null | tee "$scratch/lintian.txt" || true
check "lintian reports errors" test -z "$(grep '^E: ' "$scratch/lintian.txt")"
sed -n 's/^W: [^ ]* \([^ ]*\).*/\1/p' "$scratch/lintian.txt" | sort -u >"$scratch/warnings.txt"
while read -r tag; do
    check "lintian warning $tag is not explained in $guide" grep -q "\`$tag\`" "$guide"
done <"$scratch/warnings.txt"

echo "== install"
dpkg -i "$service_deb" "$examples_deb" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }
check "program missing" test -x "$program"
check "program not stripped" test -z "$(readelf --section-headers "$program" | grep -E '\.symtab|\.debug_info')"
check "no examples" test -f /usr/lib/varidaroza/examples/frame_counter.so
check "the state directory is not laid out" test -d "$state/plugins" -a -d "$state/protected-plugins"
check "the link in the state directory does not lead to the program" test "$(readlink "$state/varidaroza")" = "$program"
check "a plugin is live at installation" test -z "$(find "$state/plugins" "$state/protected-plugins" -mindepth 1)"
check "the unit is not enabled" test -L /etc/systemd/system/multi-user.target.wants/varidaroza.service
check "systemd-analyze verify complains" test -z "$(systemd-analyze verify "$unit" 2>&1)"

# Runs the unit's command line with the unit's environment, as systemd does,
# and checks that the dropped plugin was loaded from the state directory.
run_as_the_unit_does() {
    local command environment
    command=$(sed -n 's/^ExecStart=//p' "$unit")
    environment=$(sed -n 's/^Environment=//p' "$unit")
    rm -f "$state/plugins.xml"
    # shellcheck disable=SC2086 # the unit's words, split as systemd does
    check "the service did not start" env -i $environment PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        timeout 30 $command </dev/null
    check "no daemon from the installed program" installed_daemon >/dev/null
    check "the daemon does not work in the state directory" \
        test "$(readlink "/proc/$(installed_daemon)/cwd")" = "$state"
    check "no status report in the state directory" grep -q 'Filename="frame_counter.so"[^>]*LoadTime=' \
        "$state/plugins.xml"
    check "no configuration in the state directory" test -f "$state/core.xml"
    check "the service wrote beside its program" test -z "$(find /usr/lib/varidaroza -name '*.xml')"
    stop_daemon
    check "the daemon left its PID file" test ! -e "$pid_file"
}

echo "== run with a plugin dropped into the state directory"
install -m 644 /usr/lib/varidaroza/examples/frame_counter.so "$state/plugins/"
run_as_the_unit_does

echo "== upgrade"
# The same tree packaged as a later version: dpkg replaces every file and
# runs the scripts of an upgrade from the installed version.
installed=$(dpkg-query -W -f '${Version}' varidaroza)
next="$installed+upgrade1"
"$cpack" -G DEB -B "$scratch/next" --config "$build/CPackConfig.cmake" -D CPACK_PACKAGE_VERSION="$next" \
    -D "CPACK_DEBIAN_EXAMPLES_PACKAGE_DEPENDS=varidaroza (= $next)" >"$scratch/cpack-next.log" 2>&1 ||
    { cat "$scratch/cpack-next.log"; exit 1; }
dpkg -i "$scratch"/next/*.deb >"$scratch/upgrade.log" 2>&1 || { cat "$scratch/upgrade.log"; exit 1; }
check "the upgrade did not take" test "$(dpkg-query -W -f '${Version}' varidaroza)" = "$next"
check "the upgrade broke the link" test "$(readlink -e "$state/varidaroza")" = "$program"
check "the upgrade lost the administrator's plugin" test -f "$state/plugins/frame_counter.so"
run_as_the_unit_does

echo "== remove"
dpkg --remove "${packages[@]}" >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; exit 1; }
check "the program outlived removal" test ! -e /usr/lib/varidaroza
check "the unit outlived removal" test ! -e "$unit"
check "the state did not outlive removal" test -f "$state/plugins/frame_counter.so" -a -f "$state/core.xml"

echo "== purge"
dpkg --purge "${packages[@]}" >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; exit 1; }
check "the state directory outlived purge" test ! -e "$state"
check "the unit's links outlived purge" test -z "$(find /etc/systemd/system -name 'varidaroza*')"
check "dpkg still knows the packages" test -z "$(dpkg-query -W "${packages[@]}" 2>/dev/null)"

[ "$failures" -eq 0 ] && echo "== all good"
exit $((failures > 0))
