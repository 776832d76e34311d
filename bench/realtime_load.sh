#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Real time under load: vexo_alsa (through vexo_player) and aplay -M play the same audio at
# real speed into the simulated card while 2 x nproc busy processes run at normal priority,
# at small buffers of two periods. Prints, per run, the card's underrun events during
# playback, the run time, and how long each period took from the moment the card's timer was
# due (a period had been played) to the moment the program came back from its wait, and from
# there to its transfer (median, 99th percentile, maximum). Prints figures; asserts nothing.
#
# Beside every run, vexo_bench_wake_probe keeps a real-time thread on each processor (one
# priority below the programs', so that it never delays them) that wakes every 0.5 ms and notes
# each wake-up more than 1 ms late: a stall, a moment when that processor ran something a
# real-time thread could not preempt. "stalls" counts them during the run, and "in stall"
# counts the underruns that came while the processor the program had woken on was stalled
# (within a buffer before the card noticed the underrun): misses the machine made, whichever
# program plays. In brackets, the same count for the underruns' times moved 0.31 s and 0.67 s
# on, which only chance matches: a control.
#
#   bench/realtime_load.sh [-s SECONDS] [-r RUNS] [-b "MS ..."] [-p "PROGRAM ..."] [-k DIR] [BUILD_DIR]
#
#   -s SECONDS   audio played per run (default 60)
#   -r RUNS      runs of every setting (default 1)
#   -b BUFFERS   buffer times in ms (default "5 10 20"), each in 2 periods
#   -p PROGRAMS  what runs (default "vexo_alsa aplay-fifo aplay-normal")
#   -k DIR       keep every run's card directory (events.log, timing.log) under DIR
#   -t           run the programs of each setting at the same time, each on its own card, so
#                that they meet the same moments of the machine (one after the other otherwise)
#   BUILD_DIR    default build/release (build it first; a release build is what is meant)
#
# Run it as root: vexo_alsa then really runs at SCHED_FIFO 45 with its memory locked, and
# aplay is run under chrt -f 45 (the backend's priority) as well as at normal priority. Every
# run is bounded by a timeout, and every busy process is killed at the end however the script
# ends. "steal" is the processor time the hypervisor took from this machine during the run,
# "player lock" the longest hold of the decode FIFO lock by vexo_player (and its holds over
# 1 ms). The times come from the card (its `timing` setting): it notes them in memory while it
# plays and writes them out at close, so the programs measured do no extra work for them.
# vexo_bench_realtime_figures (bench/realtime_figures.cpp) makes the audio and the figures.
set -euo pipefail

seconds=60
runs=1
buffers="5 10 20"
programs="vexo_alsa aplay-fifo aplay-normal"
keep=""
together=0
while getopts "s:r:b:p:k:th" opt; do
  case $opt in
    s) seconds=$OPTARG ;;
    r) runs=$OPTARG ;;
    b) buffers=$OPTARG ;;
    p) programs=$OPTARG ;;
    k) keep=$OPTARG ;;
    t) together=1 ;;
    *) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
case "$seconds$runs" in
  *[!0-9]*) echo "realtime_load: -s and -r take whole numbers" >&2; exit 2 ;;
esac

if [ -n "${1:-}" ]; then
  build=$(cd "$1" && pwd)
  cd "$(dirname "$0")/.."
else
  cd "$(dirname "$0")/.."
  build=$(pwd)/build/release
fi
player="$build/tools/player/vexo_player"
backend="$build/src/vexo_alsa"
probe="$build/bench/vexo_bench_wake_probe"
figures="$build/bench/vexo_bench_realtime_figures"
conf="$build/tools/simcard/simcard.conf"
tools_conf="$build/tools/simcard/simcard-tools.conf"
for f in "$player" "$backend" "$probe" "$figures" "$conf" "$tools_conf"; do
  [ -e "$f" ] || { echo "realtime_load: $f is missing; build the release preset first" >&2; exit 1; }
done
for tool in aplay chrt unshare timeout; do
  command -v "$tool" >/dev/null || { echo "realtime_load: $tool is missing" >&2; exit 1; }
done
if [ "$(id -u)" != 0 ]; then
  echo "realtime_load: not root: nothing gets real-time priority, the figures mean little" >&2
fi

rate=44100
priority=45
busy_count=$((2 * $(nproc)))
work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-rtload.XXXXXX")
busy=()
probe_pid=""
cleanup() {
  [ -z "$probe_pid" ] || kill -TERM "$probe_pid" 2>/dev/null || true
  # Each busy process is killed by its own id, whatever ended the script.
  for pid in "${busy[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$keep" ]; then
    mkdir -p "$keep" && rm -f "$work/tone.raw" && cp -r "$work"/. "$keep"/
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The audio both programs play: the player's --tone (440 Hz at 0.3 of full scale), and the
# same tone as raw 16-bit stereo for aplay.
audio="$work/tone.raw"
"$figures" tone "$rate" $((seconds * rate)) >"$audio"

new_card() {
  local dir="$work/$1"
  mkdir -p "$dir"
  printf 'formats=S16_LE\naccess=mmap\nrates=%s\nspeed=1\ntiming=timing.log\n' "$rate" \
    > "$dir/card.conf"
  echo "$dir"
}

# Processor time the hypervisor took from this machine's processors (steal), in ms.
steal_ms() {
  "$figures" steal
}

# Each run notes what its row needs in its card directory ("meta"); the rows are printed when
# the runs of a round, and the wake probe beside them, have ended.
run_backend() {
  local ms=$1 n=$2 card out start end steal0 lock status=0
  card=$(new_card "backend-$ms-$n")
  steal0=$(steal_ms)
  start=$(date +%s.%N)
  out=$(ALSA_CONFIG_PATH="$conf" timeout -k 5 $((seconds + 40)) unshare --ipc "$player" --quiet \
    --lock-stats --backend "$backend" --prefill 1000 --tone "440:$seconds:$rate:0.3" -- \
    -d "simcard:DIR=$card" -b $((ms * 1000)) -p 2 -s 16 -f 1 2>&1) || status=$?
  end=$(date +%s.%N)
  if [ "$status" != 0 ] || ! grep -q "vexo_alsa exited with status 0" <<<"$out"; then
    echo "realtime_load: vexo_alsa run at $ms ms ended with status $status:" >&2
    echo "$out" | tail -5 >&2
  fi
  # The player's longest hold of the decode FIFO lock, and its holds over 1 ms.
  lock=$(sed -nE 's/^lock_stats: .*max_us=([0-9.]+) .*over_1ms=([0-9]+).*/\1 (\2)/p' <<<"$out")
  printf '%s\n' "$ms" vexo_alsa "fifo $priority" "$start" "$end" "$(($(steal_ms) - steal0))" \
    "${lock:--}" > "$card/meta"
}

run_aplay() {
  local ms=$1 n=$2 prio=$3 card start end steal0 status=0 chrt_cmd=()
  card=$(new_card "aplay-$ms-$n-${prio// /}")
  [ "$prio" = normal ] || chrt_cmd=(chrt -f "$priority")
  steal0=$(steal_ms)
  start=$(date +%s.%N)
  ALSA_CONFIG_PATH="$tools_conf" timeout -k 5 $((seconds + 40)) unshare --ipc "${chrt_cmd[@]}" \
    aplay -q -M -D "simcard:DIR=$card" -t raw -f S16_LE -c 2 -r "$rate" -B $((ms * 1000)) \
    -F $((ms * 500)) "$audio" 2>"$card/aplay.err" || status=$?
  end=$(date +%s.%N)
  [ "$status" = 0 ] || echo "realtime_load: aplay at $ms ms ($prio) ended with status $status" >&2
  printf '%s\n' "$ms" "aplay -M" "$prio" "$start" "$end" "$(($(steal_ms) - steal0))" "" \
    > "$card/meta"
}

# A run's row: underruns, stalls and the timing figures, from its card directory and the
# probe's log of its round.
report() {
  "$figures" row "$1" "$2"
}

echo "realtime_load: $seconds s of audio per run at real speed, $runs run(s) per setting," \
  "buffers of $buffers ms in 2 periods, $busy_count busy processes at normal priority"
for ((i = 0; i < busy_count; i++)); do
  sh -c 'while :; do :; done' &
  busy+=("$!")
done
sleep 1

# Waits for the runs started together (the busy processes run on).
wait_runs() {
  local pid
  for pid in $(jobs -pr); do
    case " ${busy[*]} $probe_pid " in
      *" $pid "*) ;;
      *) wait "$pid" || true ;;
    esac
  done
}

"$figures" header
# The probe beside a round of runs (one program, or all of them with -t); its stalls go to
# $stalls.
round=0
start_probe() {
  round=$((round + 1))
  stalls="$work/stalls-$round.log"
  "$probe" -p 500 -t 1000 -r $((priority - 1)) -s $((seconds + 60)) -l "$stalls" \
    > "$work/probe-$round.out" &
  probe_pid=$!
  sleep 0.2
}
stop_probe() {
  kill -TERM "$probe_pid" 2>/dev/null || true
  wait "$probe_pid" || true
}

for ms in $buffers; do
  for ((n = 1; n <= runs; n++)); do
    cards=()
    [ "$together" = 0 ] || start_probe
    for program in $programs; do
      case $program in
        vexo_alsa) run=(run_backend "$ms" "$n") cards+=("$work/backend-$ms-$n") ;;
        aplay-fifo) run=(run_aplay "$ms" "$n" "fifo $priority") cards+=("$work/aplay-$ms-$n-fifo$priority") ;;
        aplay-normal) run=(run_aplay "$ms" "$n" normal) cards+=("$work/aplay-$ms-$n-normal") ;;
        *) echo "realtime_load: unknown program $program" >&2; exit 2 ;;
      esac
      if [ "$together" = 1 ]; then
        "${run[@]}" &
      else
        start_probe
        "${run[@]}"
        stop_probe
        report "${cards[-1]}" "$stalls"
      fi
    done
    if [ "$together" = 1 ]; then
      wait_runs
      stop_probe
      for card in "${cards[@]}"; do
        report "$card" "$stalls"
      done
    fi
  done
done
