#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark: the processor time vexo_alsa uses per second of audio it plays into
# the simulated card, beside aplay (alsa-utils) playing as much audio into the same kind of
# card with the same buffer and period as a baseline. Prints figures; asserts nothing.
#
#   bench/process_bench.sh [BUILD_DIR]     (default build/release; build it first)
#
# The card runs SPEED times faster than real time; the processor time per second of audio is
# what a device would spend at real time, apart from the wake-ups, which happen as often per
# second of audio either way.
set -euo pipefail
if [ -n "${1:-}" ]; then
  build=$(cd "$1" && pwd)
  cd "$(dirname "$0")/.."
else
  cd "$(dirname "$0")/.."
  build=$(pwd)/build/release
fi
player="$build/tools/player/vexo_player"
backend="$build/src/vexo_alsa"
conf="$build/tools/simcard/simcard.conf"
for f in "$player" "$backend" "$conf"; do
  [ -e "$f" ] || { echo "process_bench: $f is missing; build the release preset first" >&2; exit 1; }
done
command -v aplay >/dev/null || { echo "process_bench: aplay (alsa-utils) is missing" >&2; exit 1; }

seconds=20
speed=4
buffer_us=100000
periods=4
work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export ALSA_CONFIG_PATH="$conf"

run=()
[ "$(id -u)" = 0 ] && command -v unshare >/dev/null && run=(unshare --ipc)

new_card() {
  local dir="$work/$1"
  mkdir -p "$dir"
  printf 'formats=S16_LE\naccess=%s\nrates=44100,48000\nspeed=%s\n' "$2" "$speed" > "$dir/card.conf"
  echo "$dir"
}

# Milliseconds of processor time per second of audio, from user and system seconds.
per_audio_second() {
  awk -v u="$1" -v s="$2" -v n="$seconds" 'BEGIN { printf "%.2f", (u + s) * 1000 / n }'
}

# vexo_alsa through the reference player: the player reports the backend's own usage.
backend_figure() {
  local name=$1 access=$2 rate=$3 flags=$4
  shift 4
  local card out
  card=$(new_card "$name" "$access")
  out=$("${run[@]}" "$player" --quiet --speed "$speed" --backend "$backend" "$@" \
    --tone "440:$seconds:$rate:0.3" -- -d "simcard:DIR=$card" -b "$buffer_us" -p "$periods" \
    -f "$flags")
  local line
  line=$(grep "vexo_alsa exited with status 0 (cpu" <<<"$out") ||
    { echo "process_bench: $name did not end cleanly:" >&2; echo "$out" >&2; exit 1; }
  local user sys
  user=$(sed -E 's/.*cpu ([0-9.]+) s user.*/\1/' <<<"$line")
  sys=$(sed -E 's/.*, ([0-9.]+) s system.*/\1/' <<<"$line")
  per_audio_second "$user" "$sys"
}

# aplay of as much silence, timed by the shell (aplay has no children).
aplay_figure() {
  local name=$1 access=$2 rate=$3
  shift 3
  local card times
  card=$(new_card "$name" "$access")
  TIMEFORMAT='%U %S'
  # The shell's time reports figures whatever aplay's status; a failure must not pass for one.
  times=$({ time aplay -q -D "simcard:DIR=$card" -t raw -f S16_LE -c 2 -r "$rate" \
    -B "$buffer_us" -F $((buffer_us / periods)) -d "$seconds" "$@" /dev/zero 2>/dev/null ||
    echo "aplay-failed"; } 2>&1)
  case "$times" in
    *aplay-failed*) echo "process_bench: aplay into $card failed" >&2; exit 1 ;;
  esac
  per_audio_second ${times}
}

echo "process_bench: $seconds s of audio each, card at ${speed}x, buffer $buffer_us us in $periods periods"
base_rw=$(aplay_figure aplay-rw rw 44100)
base_mmap=$(aplay_figure aplay-mmap mmap 44100 -M)
mmap=$(backend_figure backend-mmap mmap 44100 1)
rw=$(backend_figure backend-rw rw 44100 1)
# An effect over nearly all of it, resampled to the output rate.
fx=$(backend_figure backend-fx mmap 48000 3 --effect "200:beep:880:$(((seconds - 1) * 1000)):0.3")

printf '\n%-44s %10s %12s\n' "run" "cpu ms/s" "x aplay"
row() { printf '%-44s %10s %12s\n' "$1" "$2" "$(awk -v a="$2" -v b="$3" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }')"; }
row "aplay, read/write (baseline)" "$base_rw" "$base_rw"
row "aplay -M, mmap (baseline)" "$base_mmap" "$base_mmap"
row "vexo_alsa, mmap, 44,100 Hz" "$mmap" "$base_mmap"
row "vexo_alsa, read/write, 44,100 Hz" "$rw" "$base_rw"
row "vexo_alsa, mmap, 48,000 Hz, effect resampled" "$fx" "$base_mmap"
