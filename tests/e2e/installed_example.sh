#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The example players built against the installed header only: installs the build's "dev"
# component into a scratch root, compiles the installed C++ example and the C one (strict
# C11) with the flags pkg-config gives for the installed vexo-alsa.pc (no source-tree
# include), builds the examples' own CMake project with the installed CMake package
# (find_package(vexo-alsa)), runs both pkg-config builds with the build's backend on the
# simulated card, and compares what the card recorded with the sine the examples write
# (recorded_sine.py beside this script).
# Usage: installed_example.sh BUILD_DIR CXX CC [EMULATOR] [LAUNCH_DIR]
set -euo pipefail
build=$1 cxx=$2 cc=$3 emulator=${4:-} launch=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "installed_example: $*" >&2; exit 1; }
checker=$(cd "$(dirname "$0")" && pwd)/recorded_sine.py

DESTDIR="$work/root" cmake --install "$build" --component dev >/dev/null
pc=$(find "$work/root" -name vexo-alsa.pc)
[ -n "$pc" ] || fail "no vexo-alsa.pc installed"
example=$(find "$work/root" -name example_player.cpp)
[ -n "$example" ] || fail "no example installed"
examples=$(dirname "$example")
flags=$(PKG_CONFIG_SYSROOT_DIR="$work/root" PKG_CONFIG_LIBDIR=$(dirname "$pc") \
        pkg-config --cflags --libs vexo-alsa)
echo "installed_example: $cxx $flags"
# Only the scratch root's include directory: the header must build on its own.
$cxx -std=c++17 -Wall -Wextra -Werror "$example" $flags -lm -o "$work/example_player"
echo "installed_example: $cc -std=c11 -pedantic $flags"
$cc -std=c11 -pedantic -Wall -Wextra -Werror "$examples/example_player.c" $flags -lm \
  -o "$work/example_player_c"

# The CMake package: the examples' project configured against the scratch root alone.
config=$(find "$work/root" -name vexo-alsaConfig.cmake)
[ -n "$config" ] || fail "no vexo-alsaConfig.cmake installed"
prefix=${config%/share/cmake/vexo-alsa/vexo-alsaConfig.cmake}
cmake -S "$examples" -B "$work/cmake-build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "the examples' CMake project did not build with find_package(vexo-alsa)"; }
echo "installed_example: the examples build with find_package(vexo-alsa) from $prefix"

backend="$build/src/vexo_alsa"
[ -n "$launch" ] && backend="$launch/vexo_alsa"
play() {  # example binary; its recording must be the sine
  local card="$work/card-$(basename "$1")"
  mkdir -p "$card"
  printf 'formats=S16_LE\nrates=44100,48000\n' >"$card/card.conf"
  ALSA_CONFIG_PATH="$build/tools/simcard/simcard.conf" timeout 60 \
    unshare --ipc $emulator "$1" "$backend" "simcard:DIR=$card" 0.5 \
    >"$work/out.txt" 2>&1 || { cat "$work/out.txt"; fail "$(basename "$1") failed"; }
  cat "$work/out.txt"
  grep -q 'played 22050 of 22050 frames\|played 2[0-9]* of 22050 frames at 44100 Hz$' "$work/out.txt" ||
    fail "no final progress report from $(basename "$1")"
  # The recording: silence until playback starts, then the sine's frames.
  python3 "$checker" "$card/recording.raw" "$(basename "$1")"
}
play "$work/example_player"
play "$work/example_player_c"
