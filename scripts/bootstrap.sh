#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the examples and the
# benchmark need.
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
    libgtest-dev libgmock-dev
    libbenchmark-dev
    clang libclang-rt-14-dev
    libzmq3-dev gnuplot-nox
)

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
