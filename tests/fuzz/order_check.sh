#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that a fuzz target carries nothing from one input to the next: runs the target over
# the same inputs three times, in name order, in the reverse order and shuffled, each input
# once, with VEXO_FUZZ_DIGEST set, and compares the digest each input got (what it wrote,
# the record's words, its messages; see fuzz_support.h). An input whose digest differs
# between the runs depends on what ran before it, and its reproducer would not reproduce.
# Exits 1 naming the inputs that differ.
#
# Usage: tests/fuzz/order_check.sh [--build DIR] [--work DIR] target [corpus dir ...]
#   --build  the build tree (default build/asan)
#   --work   where the digests go (default BUILD/fuzz-order/<target>)
# The inputs are the target's seeds, its committed reproducers and every file of the corpus
# directories given (a run.sh work corpus, for one).
set -uo pipefail
src=$(cd "$(dirname "$0")" && pwd)
build=build/asan
work=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '2,15p' "$0"; exit 2; }
t=$1; shift
build=$(cd "$build" && pwd) || exit 2
bin=$build/tests/fuzz/fuzz_$t
[ -x "$bin" ] || { echo "order check: no $bin (build the asan preset)"; exit 2; }
work=${work:-$build/fuzz-order/$t}
mkdir -p "$work"

dirs=("$build/tests/fuzz/seeds/$t" "$@")
[ -d "$src/corpus/$t" ] && dirs+=("$src/corpus/$t")
mapfile -t found < <(find "${dirs[@]}" -maxdepth 1 -type f 2>/dev/null | LC_ALL=C sort)
# Copies, so that a corpus a running fuzzer changes meanwhile stays the same for all three runs
# (an input it removed before the copy is left out).
rm -rf "$work/inputs"
mkdir -p "$work/inputs"
names=()
inputs=()
for f in "${found[@]}"; do
  c=$work/inputs/${#inputs[@]}
  cp "$f" "$c" 2>/dev/null || continue
  names+=("$f")
  inputs+=("$c")
done
n=${#inputs[@]}
[ "$n" -gt 1 ] || { echo "order check $t: fewer than two inputs"; exit 2; }

# One run over the inputs in the order of the index list on standard input; the digests
# are written back in input (name) order.
run_in_order() {
  local name=$1 order
  mapfile -t order
  local files=()
  for i in "${order[@]}"; do files+=("${inputs[$i]}"); done
  : >"$work/$name.raw"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
  # The inputs are handed over in batches, so that no command line grows too long. Leaks are
  # run.sh's to find: libFuzzer runs an input that may have leaked once more, which would
  # add a digest.
  local at=0 batch=500
  while [ "$at" -lt "$n" ]; do
    if ! VEXO_FUZZ_DIGEST="$work/$name.raw" "$bin" -runs=1 -detect_leaks=0 \
         "${files[@]:at:batch}" >"$work/$name.log" 2>&1; then
      echo "order check $t: the $name run failed"; tail -n 20 "$work/$name.log"; return 1
    fi
    at=$((at + batch))
  done
  local got
  got=$(wc -l <"$work/$name.raw")
  [ "$got" -eq "$n" ] || { echo "order check $t: $got digests for $n inputs ($name)"; return 1; }
  paste <(printf '%s\n' "${order[@]}") "$work/$name.raw" | sort -n -k1,1 | cut -f2 \
    >"$work/$name.digests"
}

seq 0 $((n - 1)) | run_in_order forward || exit 1
seq $((n - 1)) -1 0 | run_in_order reverse || exit 1
seq 0 $((n - 1)) | shuf --random-source=<(yes) | run_in_order shuffled || exit 1

failed=0
for other in reverse shuffled; do
  if ! cmp -s "$work/forward.digests" "$work/$other.digests"; then
    failed=1
    echo "order check $t: inputs whose outcome depends on the inputs before them ($other order):"
    paste "$work/forward.digests" "$work/$other.digests" | awk '$1 != $2 {print NR - 1}' |
      head -n 10 | while read -r i; do echo "  ${names[$i]}"; done
  fi
done
[ "$failed" -eq 0 ] && echo "order check $t: $n inputs, the same outcome in three orders"
exit $failed
