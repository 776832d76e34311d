#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The built amd64 packages (build/debs/amd64, from packaging/build-debs.sh) in a fresh Debian
# 12 root (debootstrap --variant=minbase, from the mirror this machine's apt uses), in a
# mount and IPC namespace of its own: autopkgtest (the chroot testbed) installs them with
# their test's dependencies and runs the packages' own test, debian/tests/play-installed
# (manual pages, aplay -L, the limits, vexo_player playing through the installed backend and
# card, a backend failure reported). Then the example players, compiled on this machine
# against the root's installed header through its pkg-config file (the root has no
# compiler), play through the installed backend into the installed card there. The minbase
# root and every package downloaded into it are kept in build/pkgtest-cache, so a second run
# is offline.
# Usage: packaging/install-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
debs="$top/build/debs/amd64"
cache="$top/build/pkgtest-cache"
root="$top/build/pkgtest/root-amd64"
base="$cache/bookworm-amd64-minbase.tar"
fail() { echo "install-test: $*" >&2; exit 1; }
ls "$debs"/*.deb >/dev/null 2>&1 || fail "no packages in $debs (packaging/build-debs.sh amd64)"
[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, chroot)"

mkdir -p "$cache/archives"
if [ ! -s "$base" ]; then
  mirror=$(packaging/debian_mirror.sh bookworm)
  echo "install-test: debootstrap minbase bookworm from $mirror (once; kept in $base)"
  fresh="$cache/root.tmp"
  rm -rf "$fresh"
  timeout 900 debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log"; fail "debootstrap failed (log: $cache/debootstrap.log)"; }
  timeout 300 chroot "$fresh" apt-get update -q >>"$cache/debootstrap.log" 2>&1 ||
    fail "apt-get update in the new root failed"
  tar -C "$fresh" -cf "$base.tmp" . && mv "$base.tmp" "$base"
  rm -rf "$fresh"
fi

rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp "$cache"/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
printf 'formats=S16_LE\nrates=44100,48000\n' >"$root/tmp/card.conf"
source_tree=$(ls -d "$top"/build/debs/source/vexo-alsa-*/ | head -n 1)
[ -d "$source_tree/debian/tests" ] || fail "no source tree with debian/tests (packaging/build-debs.sh)"

cat >"$root/tmp/play.sh" <<'PLAY'
set -eu
card=/tmp/card-$(basename "$1")
mkdir -p "$card"
cp /tmp/card.conf "$card/"
unset ALSA_CONFIG_PATH
timeout 60 unshare --ipc "$1" /usr/bin/vexo_alsa "simcard:DIR=$card" 0.5
bytes=$(stat -c %s "$card/recording.raw")
[ "$bytes" -ge $((22050 * 4)) ] || { echo "install-test: the card recorded $bytes bytes" >&2; exit 1; }
echo "install-test: $(basename "$1") played through the installed backend and card ($bytes bytes)"
PLAY

in_root() {
  unshare --mount --ipc --fork sh -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' \
    sh "$root" "$root" "$@"
}
echo "install-test: autopkgtest in the fresh root"
status=0
unshare --mount --ipc --fork sh -c 'mount -t proc proc "$1/proc" && shift && exec "$@"' sh "$root" \
  timeout 900 autopkgtest "$debs"/*.deb "$source_tree" -- chroot "$root" >"$top/build/pkgtest/autopkgtest.log" 2>&1 ||
  status=$?
cp "$root"/var/cache/apt/archives/*.deb "$cache/archives/" 2>/dev/null || true
grep -E '^(play-installed:|[a-z-]+ +(PASS|FAIL|SKIP))' "$top/build/pkgtest/autopkgtest.log" | sed 's/^/install-test: /'
[ "$status" = 0 ] || { tail -n 40 "$top/build/pkgtest/autopkgtest.log"; fail "autopkgtest failed ($status)"; }

pc=$root/usr/share/pkgconfig
flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$pc" pkg-config --cflags --libs vexo-alsa)
examples=$root/usr/share/doc/vexo-alsa-dev/examples
g++ -std=c++17 -Wall -Wextra -Werror "$examples/example_player.cpp" $flags -lm -o "$root/tmp/example_player"
gcc -std=c11 -pedantic -Wall -Wextra -Werror "$examples/example_player.c" $flags -lm \
  -o "$root/tmp/example_player_c"
in_root /bin/sh /tmp/play.sh /tmp/example_player
in_root /bin/sh /tmp/play.sh /tmp/example_player_c
echo "install-test: passed"
