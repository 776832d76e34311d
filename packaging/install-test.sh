#!/usr/bin/env bash
# Installs the built amd64 packages (build/debs/amd64, from packaging/build-debs.sh) with
# `apt-get install ./*.deb` into a fresh Debian 12 root (debootstrap --variant=minbase, from
# the mirror this machine's apt uses) and checks there, in a chroot of its own mount and IPC
# namespaces: `man vexo_alsa`, `vexo_alsa` without arguments (usage, exit 255), and the example
# player compiled against the root's installed header through its pkg-config file, playing
# through the installed backend into the installed simulated card with alsa-lib's own
# configuration. The minbase root and every package downloaded into it are kept in
# build/pkgtest-cache, so a second run is offline.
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
mkdir -p "$root/tmp/debs"
cp "$debs"/*.deb "$root/tmp/debs/"
printf 'formats=S16_LE\nrates=44100,48000\n' >"$root/tmp/card.conf"

# In the root, once the packages are installed: the example player, compiled on this machine
# against the root's header and pkg-config file only (the minbase root has no compiler).
cat >"$root/tmp/check.sh" <<'CHECK'
set -eu
export DEBIAN_FRONTEND=noninteractive
cd /tmp/debs
apt-get install -y -q --no-install-recommends ./*.deb man-db </dev/null >/tmp/apt.log 2>&1 ||
  { tail -n 20 /tmp/apt.log; echo "install-test: apt-get install ./*.deb failed" >&2; exit 1; }
dpkg-query -W vexo-alsa vexo-player vexo-simcard vexo-alsa-dev
MANWIDTH=80 man vexo_alsa 2>/tmp/man.err | grep -q 'real-time ALSA output backend' ||
  { cat /tmp/man.err; echo "install-test: man vexo_alsa shows no page" >&2; exit 1; }
[ ! -s /tmp/man.err ] || { cat /tmp/man.err; echo "install-test: man vexo_alsa warned" >&2; exit 1; }
echo "install-test: man vexo_alsa renders"
status=0
vexo_alsa >/tmp/usage.txt 2>&1 || status=$?
[ "$status" = 255 ] || { echo "install-test: vexo_alsa without arguments exited $status" >&2; exit 1; }
grep -q '^Usage: vexo_alsa \[-v\] -d <playback_device>' /tmp/usage.txt ||
  { cat /tmp/usage.txt; echo "install-test: no usage message" >&2; exit 1; }
echo "install-test: vexo_alsa prints its usage and exits 255"
CHECK
cat >"$root/tmp/play.sh" <<'PLAY'
set -eu
mkdir -p /tmp/card
cp /tmp/card.conf /tmp/card/
unset ALSA_CONFIG_PATH
timeout 60 unshare --ipc /tmp/example_player /usr/bin/vexo_alsa simcard:DIR=/tmp/card 0.5
bytes=$(stat -c %s /tmp/card/recording.raw)
[ "$bytes" -ge $((22050 * 4)) ] || { echo "install-test: the card recorded $bytes bytes" >&2; exit 1; }
echo "install-test: the example player played through the installed backend and card ($bytes bytes)"
PLAY

in_root() {
  unshare --mount --ipc --fork sh -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' \
    sh "$root" "$root" "$@"
}
in_root /bin/sh /tmp/check.sh
cp "$root"/var/cache/apt/archives/*.deb "$cache/archives/" 2>/dev/null || true

pc=$root/usr/share/pkgconfig
flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$pc" pkg-config --cflags --libs vexo-alsa)
g++ -std=c++17 -Wall -Wextra -Werror "$root/usr/share/doc/vexo-alsa-dev/examples/example_player.cpp" \
  $flags -lm -o "$root/tmp/example_player"
in_root /bin/sh /tmp/play.sh
echo "install-test: passed"
