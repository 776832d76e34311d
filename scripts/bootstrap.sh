#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs every Debian package that building, testing and the demo need, for the host
# and for the armhf cross build. Idempotent: when everything is present it only checks.
# With --demo, only what the demo needs: the compiler, CMake, the libraries of the backend,
# the player and the simulated card, alsa-utils' sounds, and gnuplot, sox and python3 for its
# picture.
set -euo pipefail

host_pkgs=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  libasound2-dev libspeexdsp-dev libsndfile1-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsimde-dev
  alsa-utils util-linux sound-theme-freedesktop
  g++-arm-linux-gnueabihf qemu-user
  qemu-system-x86 qemu-system-arm cpio kmod
  groff-base man-db lintian debootstrap file gnuplot-nox sox tmux python3
  debhelper autopkgtest crossbuild-essential-armhf
)
armhf_pkgs=(
  libc6:armhf libstdc++6:armhf libasound2-dev:armhf libspeexdsp-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libsndfile1-dev:armhf pkgconf:armhf
)

if [ "${1:-}" = --demo ]; then
  host_pkgs=(
    g++ cmake ninja-build pkg-config libasound2-dev libspeexdsp-dev libsndfile1-dev
    alsa-utils util-linux sound-theme-freedesktop gnuplot-nox sox python3
  )
  armhf_pkgs=()
fi

missing=()
have_armhf=0
dpkg --print-foreign-architectures | grep -qx armhf && have_armhf=1
for p in "${host_pkgs[@]}" "${armhf_pkgs[@]}"; do
  if [ "$have_armhf" = 0 ] && [[ "$p" == *:armhf ]]; then missing+=("$p"); continue; fi
  # A multiarch package may be installed for several architectures: ask for this one first,
  # then for an architecture-independent package of that name.
  q="$p"; [[ "$p" == *:* ]] || q="$p:$(dpkg --print-architecture)"
  status=$(dpkg-query -W -f='${db:Status-Status}' "$q" 2>/dev/null ||
           dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "bootstrap: all packages present"
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "bootstrap: missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi

echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
[ "$have_armhf" = 1 ] || [ "${#armhf_pkgs[@]}" -eq 0 ] || dpkg --add-architecture armhf
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
echo "bootstrap: done"
