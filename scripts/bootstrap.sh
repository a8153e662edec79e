#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the examples
# need; with the group "bench" also those of the benchmark, which the test
# command does not build.
#   scripts/bootstrap.sh [bench]
# Quiet and quick when everything is present already.
set -euo pipefail

packages=(
    cmake g++ make pkg-config dpkg-dev
    lintian systemd
    libwxgtk3.2-dev
    libdaemon-dev libsystemd-dev
    libboost-filesystem-dev
    libgoogle-perftools-dev
    libtinyxml-dev
    nlohmann-json3-dev
    libgtest-dev libgmock-dev
    libbenchmark-dev
    clang libclang-rt-14-dev
)
# The benchmark's peers (ZeroMQ, and GStreamer with the plugins that hold
# appsrc, appsink, tee and queue) and its plot.
bench_packages=(
    libzmq3-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
    gnuplot-nox
)

for group in "$@"; do
    case "$group" in
        bench) packages+=("${bench_packages[@]}") ;;
        *) echo "usage: $0 [bench]" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
else
    sudo=
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
