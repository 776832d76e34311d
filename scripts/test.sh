#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, checks that every tracked C/C++ file is clang-formatted, builds
# every tested preset from scratch and runs its suite: dev (g++, and the kernel suite's x86_64
# guest), asan (clang++ with ASan+UBSan), scalar (the unit suite with the scalar sample kernels
# only), armhf (cross build, tests under qemu-arm) and armhf-release (the optimised ARM
# programs, run in the kernel suite's ARM guest). The guests' downloads are kept in
# build/kernel-cache. Then the packaging step: the Debian source package and, from it, the
# binary packages for amd64 and armhf (dpkg-buildpackage, armhf cross-built) checked by
# lintian, the amd64 ones tested by autopkgtest in a fresh Debian 12 root (kept in
# build/pkgtest-cache) with the example players, the armhf ones run under qemu-arm and
# installed in the kernel suite's ARM guest. `packaging` names the step alone; it runs by
# default and when presets are named with it.
# Usage: [JOBS=n] scripts/test.sh [preset ... | packaging]
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh || exit 1

presets=()
packaging=0
for arg in "$@"; do
  if [ "$arg" = packaging ]; then packaging=1; else presets+=("$arg"); fi
done
if [ "$#" -eq 0 ]; then
  presets=(dev asan scalar armhf armhf-release)
  packaging=1
fi
jobs=${JOBS:-$(nproc)}
failed=()

echo "=== format: clang-format --dry-run --Werror"
unformatted=()
while IFS= read -r file; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "${#unformatted[@]}" -gt 0 ]; then
  printf '  not formatted: %s\n' "${unformatted[@]}"
  echo "=== format: FAILED (clang-format -i the files above)"
  failed+=(format)
fi

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  rm -rf "build/$preset"
  mkdir -p "build/$preset"
  buildlog="build/$preset/build.log"
  if ! cmake --preset "$preset" >"$buildlog" 2>&1 ||
     ! cmake --build --preset "$preset" -j "$jobs" >>"$buildlog" 2>&1; then
    tail -n 60 "$buildlog"
    echo "=== $preset: build FAILED (whole log: $buildlog)"
    failed+=("$preset")
    continue
  fi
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

if [ "$packaging" = 1 ]; then
  echo "=== packaging: Debian source and binary packages (amd64, armhf cross), lintian, autopkgtest, install tests"
  mkdir -p build
  log=build/packaging.log
  if JOBS=$jobs bash packaging/build-debs.sh >"$log" 2>&1 &&
     bash packaging/install-test.sh >>"$log" 2>&1 &&
     bash packaging/armhf-check.sh >>"$log" 2>&1 &&
     bash packaging/armhf-guest-test.sh >>"$log" 2>&1; then
    grep -E '^(=== |install-test:|armhf-check:|[IWEPX]: |VEXO-RESULT packages)' "$log"
  else
    tail -n 60 "$log"
    echo "=== packaging: FAILED (whole log: $log)"
    failed+=(packaging)
  fi
  presets+=(packaging)
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
