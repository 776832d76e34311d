#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times scripts/demo.sh as a new user meets it: in a fresh Debian 12 root (debootstrap
# --variant=minbase bookworm from this machine's apt mirror, made once and kept in
# build/demo-time/minbase.tar) with the committed repository copied in (git archive HEAD),
# run on two processors (taskset -c 0,1) in a chroot of its own mount and IPC namespaces.
# Prints the demo's wall, user and system time; the demo's output is in build/demo-time/demo.log.
# Usage: scripts/time_demo.sh          (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
work="$top/build/demo-time"
base="$work/minbase.tar"
root="$work/root"
[ "$(id -u)" = 0 ] || { echo "time_demo: needs root (debootstrap, chroot)" >&2; exit 1; }
mkdir -p "$work"
if [ ! -s "$base" ]; then
  mirror=$(packaging/debian_mirror.sh bookworm)
  echo "time_demo: debootstrap minbase bookworm from $mirror (once; kept in $base)"
  rm -rf "$work/fresh"
  debootstrap --variant=minbase bookworm "$work/fresh" "$mirror" >"$work/debootstrap.log" 2>&1
  tar -C "$work/fresh" -cf "$base.tmp" . && mv "$base.tmp" "$base"
  rm -rf "$work/fresh"
fi
rm -rf "$root"
mkdir -p "$root/src"
tar -C "$root" -xf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf"
git archive HEAD | tar -C "$root/src" -xf -
status=0
unshare --mount --ipc --fork sh -c 'mount -t proc proc "$1/proc" && exec chroot "$1" /bin/bash -c "
  cd /src && TIMEFORMAT=\"time_demo: %R s wall, %U s user, %S s system on two processors\"
  time taskset -c 0,1 bash scripts/demo.sh >/demo.log 2>&1"' sh "$root" 2>"$work/time.txt" || status=$?
cp "$root/demo.log" "$work/demo.log"
cat "$work/time.txt"
rm -rf "$root"
[ "$status" = 0 ] || { tail -n 20 "$work/demo.log"; echo "time_demo: the demo failed" >&2; exit 1; }
