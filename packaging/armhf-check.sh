#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The armhf packages (build/debs/armhf) under qemu-user: apt resolves their dependencies
# against Debian's armhf archive (a simulated install; this machine is left as it is), then
# the packages are unpacked into a scratch root and their programs run under qemu-arm:
# vexo_alsa without arguments (usage, exit 255), and the example players (C++ and C),
# cross-compiled against the packaged header through the packaged pkg-config file, playing through the
# packaged backend into the packaged simulated card (its snippet pointed at the unpacked
# module, as alsa-lib's plugin directory is this machine's).
# Usage: packaging/armhf-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
debs="$top/build/debs/armhf"
fail() { echo "armhf-check: $*" >&2; exit 1; }
ls "$debs"/*.deb >/dev/null 2>&1 || fail "no packages in $debs (packaging/build-debs.sh armhf)"

sim=$(apt-get install -s -q "$debs"/*.deb 2>&1) || { echo "$sim"; fail "apt cannot install them"; }
for p in vexo-alsa vexo-player vexo-simcard; do
  grep -q "^Inst $p:armhf\|^Inst $p \|^Conf $p:armhf" <<<"$sim" ||
    { echo "$sim"; fail "apt would not install $p:armhf"; }
done
echo "armhf-check: apt resolves the armhf packages' dependencies"

# Multi-Arch: same: the card's packages of both architectures install side by side, so every
# file they share must be the same byte for byte (a link: the same target).
amd64_card=$(ls "$top"/build/debs/amd64/vexo-simcard_*_amd64.deb 2>/dev/null | head -n 1)
if [ -n "$amd64_card" ]; then
  both=$(apt-get install -s -q "$amd64_card" "$debs"/vexo-simcard_*_armhf.deb 2>&1) ||
    { echo "$both"; fail "apt cannot install vexo-simcard for amd64 and armhf together"; }
  grep -q '^Inst vexo-simcard:armhf' <<<"$both" && grep -q '^Inst vexo-simcard:amd64\|^Inst vexo-simcard ' <<<"$both" ||
    { echo "$both"; fail "apt would not install both architectures' vexo-simcard"; }
  ma=$(mktemp -d "${TMPDIR:-/tmp}/vexo-ma.XXXXXX")
  dpkg-deb -x "$amd64_card" "$ma/amd64"
  dpkg-deb -x "$debs"/vexo-simcard_*_armhf.deb "$ma/armhf"
  shared=0
  while read -r f; do
    if [ -L "$ma/amd64/$f" ]; then
      [ "$(readlink "$ma/amd64/$f")" = "$(readlink "$ma/armhf/$f" 2>/dev/null)" ]
    else
      cmp -s "$ma/amd64/$f" "$ma/armhf/$f"
    fi || { rm -rf "$ma"; fail "vexo-simcard's $f differs between amd64 and armhf"; }
    shared=$((shared + 1))
  done < <(cd "$ma/amd64" && find usr/share etc \( -type f -o -type l \) | sort)
  rm -rf "$ma"
  echo "armhf-check: vexo-simcard for amd64 and armhf installs side by side ($shared shared files alike)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-armhf.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done

status=0
timeout 60 qemu-arm "$root/usr/bin/vexo_alsa" >"$work/usage.txt" 2>&1 || status=$?
[ "$status" = 255 ] || fail "vexo_alsa without arguments exited $status"
grep -q 'Usage: .*vexo_alsa \[-v\] -d <playback_device>' "$work/usage.txt" || fail "no usage message"
echo "armhf-check: the packaged vexo_alsa prints its usage and exits 255"

flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/share/pkgconfig" \
        pkg-config --cflags --libs vexo-alsa)
arm-linux-gnueabihf-g++ -std=c++17 -Wall -Wextra -Werror \
  "$root/usr/share/doc/vexo-alsa-dev/examples/example_player.cpp" $flags -lm -o "$work/example_player"
arm-linux-gnueabihf-gcc -std=c11 -pedantic -Wall -Wextra -Werror \
  "$root/usr/share/doc/vexo-alsa-dev/examples/example_player.c" $flags -lm -o "$work/example_player_c"
module=$root/usr/lib/arm-linux-gnueabihf/alsa-lib/libasound_module_pcm_simcard.so
[ -f "$module" ] || fail "no module in the multiarch plugin directory"
{ cat /usr/share/alsa/alsa.conf
  sed "s|\"libasound_module_pcm_simcard.so\"|\"$module\"|" \
    "$root/usr/share/alsa/alsa.conf.d/50-vexo-simcard.conf"; } >"$work/alsa.conf"
printf '#!/bin/sh\nexec qemu-arm %s "$@"\n' "$root/usr/bin/vexo_alsa" >"$work/vexo_alsa"
chmod +x "$work/vexo_alsa"
for example in example_player example_player_c; do
  card=$work/card-$example
  mkdir -p "$card"
  printf 'formats=S16_LE\nrates=44100,48000\n' >"$card/card.conf"
  ALSA_CONFIG_PATH=$work/alsa.conf timeout 120 unshare --ipc \
    qemu-arm "$work/$example" "$work/vexo_alsa" "simcard:DIR=$card" 0.5
  bytes=$(stat -c %s "$card/recording.raw")
  [ "$bytes" -ge $((22050 * 4)) ] || fail "the card recorded $bytes bytes from $example"
  echo "armhf-check: the packaged $example (built with pkg-config), backend and card played under qemu-arm ($bytes bytes)"
done
