#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The long soak: for the given time, rounds of random scenarios (vexo_soak, each recording
# checked) alternating with rounds of the hostile player (vexo_hostile: random and extreme
# values in every word of the shared record and the FIFO control blocks, with and without the
# locks, held locks and a player process that dies holding one, the card's faults at the same
# time, the card unplugged, disconnected and refusing opens and starts among them), on a build
# of the sanitizer preset by default. Every round has its own seed, derived from --seed, so
# that a failed round can be run again alone (its command is printed).
# Prints a line per round and a summary (hours, scenarios, audio played, hostile rounds);
# exits 1 at the first failed round, whose files (the scenario round's output, the hostile
# round's card directory with its event log and the backend's log) are kept, their place
# printed.
#
# Usage: tests/soak/run.sh [--hours H | --minutes M] [--seed S] [--build DIR]
#                          [--scenario-minutes M] [--hostile-seconds N]
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$src/build/asan
seed=1
total_s=3600
round_s=600
hostile_s=120
while [ $# -gt 0 ]; do
  case "$1" in
    --hours) total_s=$(awk "BEGIN {print int($2 * 3600)}"); shift 2 ;;
    --minutes) total_s=$(awk "BEGIN {print int($2 * 60)}"); shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --scenario-minutes) round_s=$(awk "BEGIN {print int($2 * 60)}"); shift 2 ;;
    --hostile-seconds) hostile_s=$2; shift 2 ;;
    -h|--help) sed -n '3,16p' "$0"; exit 0 ;;
    *) sed -n '3,16p' "$0"; exit 2 ;;
  esac
done
soak=$build/tests/vexo_soak
hostile=$build/tests/vexo_hostile
guard=$build/tests/libvexo_region_guard.so
for f in "$soak" "$hostile" "$guard" "$build/src/vexo_alsa"; do
  [ -e "$f" ] || { echo "soak: no $f (build the preset first)"; exit 2; }
done
export ALSA_CONFIG_PATH=$build/tools/simcard/simcard.conf
work=$(mktemp -d "${TMPDIR:-/tmp}/vexo_soak.XXXXXX")
# Removed at the end unless a round failed: what the failed round left is what explains it.
failed=0
trap 'if [ "$failed" -eq 0 ]; then rm -rf "$work"; else echo "soak: kept $work"; fi' EXIT

attacks=(all "record,card" offsets locks "offsets,card" "locks,card" record card)
start=$(date +%s)
next=0            # the next scenario index
scenarios=0
audio=0
hostile_rounds=0
round=0
while [ $(( $(date +%s) - start )) -lt "$total_s" ] && [ "$failed" -eq 0 ]; do
  left=$(( total_s - ($(date +%s) - start) ))
  # Scenarios.
  s=$(( left < round_s ? left : round_s ))
  [ "$s" -gt 0 ] || s=1
  out=$work/soak.out
  "$soak" --seed "$seed" --first "$next" --seconds "$s" --keep >"$out" 2>"$work/soak.err"
  status=$?
  n=$(grep -c -E '^(ok|FAIL) ' "$out")
  a=$(sed -n 's/^soak: PASS .* scenarios.* \([0-9.]*\) s of audio.*/\1/p' "$out")
  if [ "$status" -ne 0 ]; then
    echo "round $round: scenarios from $next: FAIL"
    grep -E -A40 '^FAIL ' "$out" | head -n 80
    failed=1
    break
  fi
  echo "round $round: scenarios $next..$(( next + n - 1 )) ok, ${a:-0} s of audio"
  next=$(( next + n ))
  scenarios=$(( scenarios + n ))
  audio=$(awk "BEGIN {print $audio + ${a:-0}}")
  [ $(( $(date +%s) - start )) -lt "$total_s" ] || break

  # The hostile player.
  hs=$(( seed * 1000 + round ))
  kind=${attacks[$(( round % ${#attacks[@]} ))]}
  card=$work/card$round
  mkdir -p "$card"
  printf 'access=mmap,rw\nspeed=4\n' >"$card/card.conf"
  backend=(-v -d "simcard:DIR=$card" -b 100000 -p 4 -f 3)
  [ $(( round % 2 )) -eq 1 ] && backend+=(-c "simcard:DIR=$card")
  cmd=(unshare --ipc "$hostile" --backend "$build/src/vexo_alsa" --card "$card"
       --backend-log "$card/backend.log" --seed "$hs" --attacks "$kind"
       --duration-ms $(( hostile_s * 1000 )) --final-ms 1000 --exit-bound-ms 4000 --hang-ms 3000
       --max-cpu 0.5 --attack-max-cpu 0.6 --expect-guard
       --backend-env "LD_PRELOAD=$guard" --backend-env "UBSAN_OPTIONS=print_stacktrace=1"
       -- "${backend[@]}")
  timeout $(( hostile_s + 60 )) "${cmd[@]}" >"$card/hostile.out" 2>&1
  status=$?
  reports=$(grep -c -E 'ERROR: AddressSanitizer|runtime error:|Assertion `|ERROR: LeakSanitizer' \
            "$card/backend.log")
  if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || ! grep -q 'hostile: PASS' "$card/hostile.out"; then
    echo "round $round: hostile seed $hs attacks $kind: FAIL (status $status)"
    tail -n 30 "$card/hostile.out"
    grep -E -A30 'ERROR: AddressSanitizer|runtime error:|Assertion `|ERROR: LeakSanitizer' \
      "$card/backend.log" | head -n 60
    echo "again: ALSA_CONFIG_PATH=$ALSA_CONFIG_PATH ${cmd[*]}"
    failed=1
    break
  fi
  echo "round $round: hostile seed $hs attacks $kind$([ $(( round % 2 )) -eq 1 ] && echo ' +capture') ${hostile_s} s: $(grep -o 'hostile: PASS.*' "$card/hostile.out" | head -c 200)"
  rm -rf "$card"
  hostile_rounds=$(( hostile_rounds + 1 ))
  round=$(( round + 1 ))
done
elapsed=$(( $(date +%s) - start ))
echo "soak: $( [ "$failed" -eq 0 ] && echo PASS || echo FAIL ) seed $seed:" \
  "$(awk "BEGIN {printf \"%.2f\", $elapsed / 3600}") h, $scenarios scenarios," \
  "$(awk "BEGIN {printf \"%.0f\", $audio}") s of audio, $hostile_rounds hostile rounds of ${hostile_s} s"
exit $failed
