#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the fuzz targets of a sanitizer build, all at once, each for SECONDS, from its seed
# corpus (written by the build), the committed reproducers (tests/fuzz/corpus/<target>) and
# what earlier runs found (kept in the work directory). Each input is bounded in time
# (-timeout) and memory (-rss_limit_mb), so that a hang or a leak is a finding too.
# Prints the executions of each target; exits 1 when any target found something (its
# reproducer is left in WORK/<target>/, named crash-*, timeout-*, oom-* or leak-*).
#
# Usage: tests/fuzz/run.sh [--build DIR] [--work DIR] [--workers N] [--runs N] SECONDS [target ...]
#   --build    the build tree (default build/asan)
#   --work     where corpora, logs and findings go (default BUILD/fuzz-work)
#   --workers  processes per target (default 1)
#   --runs     a target stops after this many executions (each worker), SECONDS at the latest
set -uo pipefail
src=$(cd "$(dirname "$0")" && pwd)
build=build/asan
work=
workers=1
runs=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '2,14p' "$0"; exit 2; }
seconds=$1; shift
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(command_line playback_fill transition effects_mix capture fifo)
build=$(cd "$build" && pwd) || exit 2
work=${work:-$build/fuzz-work}
mkdir -p "$work"
work=$(cd "$work" && pwd)

pids=()
for t in "${targets[@]}"; do
  bin=$build/tests/fuzz/fuzz_$t
  [ -x "$bin" ] || { echo "fuzz: no $bin (build the asan preset)"; exit 2; }
  dir=$work/$t
  rm -f "$dir"/fuzz-*.log "$dir"/run.log
  mkdir -p "$dir/corpus"
  corpora=("$dir/corpus" "$build/tests/fuzz/seeds/$t")
  [ -d "$src/corpus/$t" ] && corpora+=("$src/corpus/$t")
  # Inputs long enough to hold a pass of chosen audio as long as the longest period the card
  # grants (65,536 frames) after the target's header: 8 bytes a decode frame, 4 a captured
  # frame, 2 an effect sample.
  case $t in
    playback_fill) max_len=$((1024 + 65536 * 8)) ;;
    capture) max_len=$((1024 + 65536 * 4)) ;;
    effects_mix) max_len=$((1024 + 65536 * 2)) ;;
    # The control block and the 64 operations the target makes, 5 bytes each.
    fifo) max_len=512 ;;
    *) max_len=4096 ;;
  esac
  opts=(-max_total_time="$seconds" -max_len="$max_len" -timeout=2 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$dir/")
  [ -n "$runs" ] && opts+=(-runs="$runs")
  # Reports end the run (no recovery), with the stack that led to them.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  if [ "$workers" -gt 1 ]; then
    (cd "$dir" && "$bin" -jobs="$workers" -workers="$workers" "${opts[@]}" "${corpora[@]}" \
       >"$dir/run.log" 2>&1) &
  else
    (cd "$dir" && "$bin" "${opts[@]}" "${corpora[@]}" >"$dir/run.log" 2>&1) &
  fi
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

failed=0
printf '%-14s %14s %10s %9s  %s\n' target executions exec/s findings result
for t in "${targets[@]}"; do
  dir=$work/$t
  logs=("$dir/run.log")
  compgen -G "$dir/fuzz-*.log" >/dev/null && logs=("$dir"/fuzz-*.log)
  execs=$(cat "${logs[@]}" | sed -n 's/^stat::number_of_executed_units: *//p' |
          awk '{s += $1} END {print s + 0}')
  # libFuzzer's own rate, summed over the workers: with --runs a target may stop early.
  rate=$(cat "${logs[@]}" | sed -n 's/^stat::average_exec_per_sec: *//p' |
         awk '{s += $1} END {print s + 0}')
  findings=$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
             -o -name 'leak-*' \) | wc -l)
  reports=$(cat "${logs[@]}" | grep -c -E '^==[0-9]+==ERROR|runtime error:|fuzz check failed|deadly signal')
  result=PASS
  if [ "$findings" -gt 0 ] || [ "$reports" -gt 0 ] || [ "$execs" -eq 0 ]; then
    result=FAIL
    failed=1
  fi
  printf '%-14s %14s %10s %9s  %s\n' "$t" "$execs" "$rate" "$findings" "$result"
  if [ "$result" = FAIL ]; then
    grep -h -E -A25 '^==[0-9]+==ERROR|runtime error:|fuzz check failed|deadly signal' \
      "${logs[@]}" | head -n 60
    find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
         -o -name 'leak-*' \) -print
  fi
done
exit $failed
