#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws what a simulated card played: both channels' waveforms as envelopes over the whole
# recording (every playback configuration in turn, the changes of rate marked), and a
# spectrogram beneath, into one PNG (gnuplot, sox and python3 from Debian).
#
#   scripts/plot_card.sh [--title TEXT] [--mark SEC:LABEL]... [--span FROM:TO:LABEL]...
#                        CARD_DIR [OUT.png]
#
# CARD_DIR holds the card's recording.raw and events.log. SEC, FROM and TO are seconds of
# audio after playback began (the first frame that is not silence). OUT defaults to
# CARD_DIR/../played.png. Formats S16_LE, S24_LE and S24_3LE, two channels.
set -euo pipefail
marks=() spans=()
title=
while [ $# -gt 0 ]; do
  case "$1" in
    --title) title=$2; shift 2 ;;
    --mark) marks+=("$2"); shift 2 ;;
    --span) spans+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '2,12p' "$0" >&2; exit 2; }
card=$(cd "$1" && pwd)
out=${2:-$(dirname "$card")/played.png}
rec=$card/recording.raw
events=$card/events.log
[ -s "$rec" ] && [ -s "$events" ] || { echo "plot_card: no recording in $card" >&2; exit 1; }
for tool in gnuplot sox python3; do
  command -v "$tool" >/dev/null || { echo "plot_card: $tool is missing (scripts/bootstrap.sh)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/plot_card.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The recording's parts, one per playback configuration: rate, format and byte offset.
grep ' hw_params stream=playback ' "$events" |
  sed -n 's/.* rate=\([0-9]*\) format=\([A-Z0-9_]*\) .* channels=\([0-9]*\) .* offset=\([0-9]*\).*/\1 \2 \3 \4/p' \
  >"$work/parts"
[ -s "$work/parts" ] || { echo "plot_card: no playback configuration in $events" >&2; exit 1; }

# One pass over the samples (scripts/card_envelope.py): the envelope (minimum and maximum of
# each channel in each of 1600 columns of the time axis), each part as 16-bit stereo for sox,
# the seconds where each part begins and where the first sound is.
python3 "$(dirname "$0")/card_envelope.py" "$rec" "$work"
read -r total first <"$work/meta"

# The spectrogram: every part at 48 kHz, one after the other, as a plain image.
files=()
i=0
while read -r _ rate; do
  sox -t raw -e signed -b 16 -c 2 -r "$rate" "$work/part$i.raw" -r 48000 "$work/part$i.wav"
  files+=("$work/part$i.wav")
  i=$((i + 1))
done <"$work/bounds"
if [ "${#files[@]}" -gt 1 ]; then sox "${files[@]}" "$work/all.wav"; else cp "${files[0]}" "$work/all.wav"; fi
sox "$work/all.wav" -n remix 1-2 spectrogram -r -x 1400 -y 257 -z 100 -o "$work/spectrogram.png"

# Marks: the changes of rate from the card, the others from the command line.
{
  tail -n +2 "$work/bounds" | while read -r t rate; do
    echo "set arrow from $t, graph 0 to $t, graph 1 nohead lw 2 lc rgb '#c03020' front"
    echo "set label 'reopened at $rate Hz' at $t, graph 0.93 offset 0.5,0 tc rgb '#c03020' front"
  done
  for m in ${marks[@]+"${marks[@]}"}; do
    t=$(awk -v a="${m%%:*}" -v f="$first" 'BEGIN { print a + f }')
    echo "set arrow from $t, graph 0 to $t, graph 1 nohead lw 1.5 dt 2 lc rgb '#2040a0' front"
    echo "set label '${m#*:}' at $t, graph 0.08 offset 0.5,0 tc rgb '#2040a0' front"
  done
  for s in ${spans[@]+"${spans[@]}"}; do
    from=$(awk -v a="${s%%:*}" -v f="$first" 'BEGIN { print a + f }')
    rest=${s#*:}
    to=$(awk -v a="${rest%%:*}" -v f="$first" 'BEGIN { print a + f }')
    echo "set object rect from $from, graph 0 to $to, graph 1 fc rgb '#f0c040' fs transparent solid 0.35 noborder behind"
    echo "set label '${rest#*:}' at $from, graph 0.08 offset 0.5,0 tc rgb '#806000' front"
  done
} >"$work/marks.gp"

gnuplot <<GP
set terminal pngcairo size 1400,900 font "Sans,10"
set output "$out"
set multiplot layout 3,1 title "${title:-What the card in $card played}" noenhanced margins 0.06,0.98,0.07,0.93 spacing 0,0.06
set xrange [0:$total]
set yrange [-1:1]
set ytics 0.5
set grid xtics ytics lc rgb '#dddddd'
unset key
load "$work/marks.gp"
set ylabel "left"
plot "$work/envelope" using 1:2:3 with filledcurves lc rgb '#3070b0'
set ylabel "right"
plot "$work/envelope" using 1:4:5 with filledcurves lc rgb '#30a060'
unset object
unset label
set xlabel "seconds of audio"
set ylabel "kHz"
set yrange [0:24]
set ytics 4
unset grid
plot "$work/spectrogram.png" binary filetype=png dx=$total/1400.0 dy=24.0/257 with rgbimage
unset multiplot
GP
echo "$out"
