#!/usr/bin/env bash
# Installs what is missing, builds every tested preset from scratch and runs its suite:
# dev (g++, and the kernel suite's x86_64 guest), asan (clang++ with ASan+UBSan), armhf (cross
# build, tests under qemu-arm) and armhf-release (the optimised ARM programs, run in the kernel
# suite's ARM guest). The guests' downloads are kept in build/kernel-cache.
# Usage: scripts/test.sh [preset ...]
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh || exit 1

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(dev asan armhf armhf-release)
jobs=$(nproc)
failed=()

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  rm -rf "build/$preset"
  if ! cmake --preset "$preset" >"build-$preset.log" 2>&1 ||
     ! cmake --build --preset "$preset" -j "$jobs" >>"build-$preset.log" 2>&1; then
    tail -n 60 "build-$preset.log"
    echo "=== $preset: build FAILED"
    failed+=("$preset")
    continue
  fi
  rm -f "build-$preset.log"
  echo "=== $preset: tests"
  log="build/$preset/ctest.log"
  ctest --preset "$preset" -j "$jobs" --output-on-failure >"$log" 2>&1
  status=$?
  if [ "$status" -ne 0 ]; then
    failed+=("$preset")
    grep -E -B3 -A40 '(\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Failure$|FAILED)' "$log" | head -n 300
    # A failed kernel guest: its summary and the first differing frames.
    grep -E '(^=== guest|^VEXO-RESULT [^ ]* FAIL|first differing frame|^run_guest:)' "$log" | head -n 60
  fi
  # CTest's summary lines.
  sed -n '/tests passed, /,$p' "$log"
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED presets: ${failed[*]}"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
