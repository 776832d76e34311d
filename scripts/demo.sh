#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One-command demonstration: installs what the demo needs when it is missing, builds the
# three programs it runs (the demo preset: backend, player, simulated card), then plays a
# short playlist through vexo_player and vexo_alsa into the simulated sound card (four times
# faster than real time) and writes what the card played as one WAV per sample rate.
#
#   scripts/demo.sh                  everything
#   scripts/demo.sh --no-build [DIR] skip bootstrap and build, use DIR (default build/demo;
#                                    build/release and build/dev have the programs too)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/demo"

if [ "${1:-}" = "--no-build" ]; then
  [ -n "${2:-}" ] && build=$(cd "$2" && pwd)
else
  bash scripts/bootstrap.sh --demo
  cmake --preset demo >/dev/null
  cmake --build --preset demo
fi

player="$build/tools/player/vexo_player"
backend="$build/src/vexo_alsa"
conf="$build/tools/simcard/simcard.conf"
for f in "$player" "$backend" "$conf"; do
  [ -e "$f" ] || { echo "demo: $f is missing; build the demo preset first" >&2; exit 1; }
done

out="$build/demo"
card="$out/card"
rm -rf "$out"
mkdir -p "$card"
# The card: 16-bit stereo, memory-mapped or read/write access, 44.1 and 48 kHz, 4x speed.
cat > "$card/card.conf" <<CONF
formats=S16_LE
access=mmap,rw
rates=44100,48000
speed=4
CONF

# The playlist: a 44.1 kHz tone that fades out over its last second, then a 48 kHz track
# (a speech recording from alsa-utils when installed), with an event sound over the music.
speech=/usr/share/sounds/alsa/Front_Center.wav
bell=/usr/share/sounds/freedesktop/stereo/bell.oga
second=(--tone 660:2:48000:0.3)
[ -r "$speech" ] && second=("$speech")
effect=beep:1320:300:0.4
[ -r "$bell" ] && effect="$bell"

run=()
[ "$(id -u)" = 0 ] && command -v unshare >/dev/null && run=(unshare --ipc)

echo "demo: playing into the simulated card in $card"
ALSA_CONFIG_PATH="$conf" "${run[@]}" "$player" --speed 4 --progress \
  --backend "$backend" --backend-log "$out/backend.log" --write-wav "$out/sent-" \
  --effect "1500:$effect:0.8" \
  --tone 440:3:44100:0.3 --fade 1000 \
  "${second[@]}" \
  -- -v -d "simcard:DIR=$card" -b 200000 -p 4 -f 3

# Split the recording where the card was configured anew and wrap each part in a WAV header.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
wav_header() {  # rate bytes-of-data; 16-bit stereo PCM
  printf 'RIFF'; le32 $((36 + $2)); printf 'WAVEfmt '; le32 16; le16 1; le16 2
  le32 "$1"; le32 $(($1 * 4)); le16 4; le16 16; printf 'data'; le32 "$2"
}

rec="$card/recording.raw"
total=$(stat -c %s "$rec")
mapfile -t opens < <(grep ' hw_params stream=playback ' "$card/events.log")
echo
echo "demo: the card recorded $total bytes in ${#opens[@]} configuration(s):"
for i in "${!opens[@]}"; do
  line=${opens[$i]}
  rate=$(sed -n 's/.* rate=\([0-9]*\).*/\1/p' <<<"$line")
  format=$(sed -n 's/.* format=\([A-Z0-9_]*\).*/\1/p' <<<"$line")
  offset=$(sed -n 's/.* offset=\([0-9]*\).*/\1/p' <<<"$line")
  next=$total
  if [ $((i + 1)) -lt ${#opens[@]} ]; then
    next=$(sed -n 's/.* offset=\([0-9]*\).*/\1/p' <<<"${opens[$((i + 1))]}")
  fi
  len=$((next - offset))
  wav="$out/played-$i-${rate}Hz.wav"
  if [ "$format" != S16_LE ]; then
    echo "  part $i: $format is not written as WAV here" >&2
    continue
  fi
  { wav_header "$rate" "$len"
    dd if="$rec" bs=65536 iflag=skip_bytes,count_bytes skip="$offset" count="$len" status=none
  } >"$wav"
  seconds=$(awk -v n="$len" -v r="$rate" 'BEGIN { printf "%.2f", n / 4 / r }')
  echo "  $wav  ($rate Hz, $format, $seconds s)"
done
echo
# The picture: the card's recording with the playlist's events marked (seconds after playback
# began: the effect at 1.5 s, the fade-out asked for over the tone's last second).
picture="$out/played.png"
if bash "$root/scripts/plot_card.sh" \
     --title "Track 1: 440 Hz tone at 44.1 kHz faded out over its last second; an event sound at 1.5 s; track 2: speech at 48 kHz after the change of rate" \
     --mark "0:track 1" --mark "1.5:effect" --span "2:3:fade-out asked" \
     "$card" "$picture" >/dev/null; then
  echo "demo: the picture of what was played:     $picture"
else
  echo "demo: no picture drawn (gnuplot and sox: scripts/bootstrap.sh)" >&2
fi
echo "demo: the tracks as sent by the player:   $out/sent-0.wav $out/sent-1.wav (32-bit)"
echo "demo: the backend's log:                  $out/backend.log"
echo "demo: the card's event log:               $card/events.log"
