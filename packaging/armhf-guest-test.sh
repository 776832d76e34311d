#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The armhf packages (build/debs/armhf) installed in the kernel suite's ARM guest: Debian's
# armmp kernel under qemu-system-arm, whose dpkg (busybox's) installs them; there the installed
# vexo_alsa prints its usage and exits 255 and the example player (cross-compiled against the
# packaged header through its pkg-config file) plays through the installed backend into the
# installed simulated card, found through alsa-lib's own configuration. The guest is booted
# from the armhf-release build (built here when missing) and runs none of the suite's tests.
# Usage: packaging/armhf-guest-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
debs="$top/build/debs/armhf"
fail() { echo "armhf-guest-test: $*" >&2; exit 1; }
ls "$debs"/*.deb >/dev/null 2>&1 || fail "no packages in $debs (packaging/build-debs.sh armhf)"
build="$top/build/armhf-release"
if [ ! -x "$build/tests/kernel_guest_test" ]; then
  cmake --preset armhf-release >/dev/null && cmake --build --preset armhf-release >/dev/null ||
    fail "the armhf-release build failed"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-armhf-guest.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root"
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
flags=$(PKG_CONFIG_SYSROOT_DIR="$work/root" PKG_CONFIG_LIBDIR="$work/root/usr/share/pkgconfig" \
        pkg-config --cflags --libs vexo-alsa)
arm-linux-gnueabihf-g++ -std=c++17 -O2 -Wall -Wextra -Werror \
  "$work/root/usr/share/doc/vexo-alsa-dev/examples/example_player.cpp" $flags -lm \
  -o "$work/example_player"
VEXO_GUEST_DEBS="$debs" VEXO_GUEST_EXAMPLE="$work/example_player" \
  tests/kernel/run_guest.sh armhf "$build" '-*'
