#!/usr/bin/env bash
# Builds the Debian packages (CPack's DEB generator) for each architecture asked for, default
# amd64 and armhf, in build/deb-<arch> with Debian's build flags (hardening included), and
# checks them with lintian. The packages end up in build/debs/<arch>/.
# Usage: [JOBS=n] packaging/build-debs.sh [amd64|armhf ...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
archs=("$@")
[ "${#archs[@]}" -gt 0 ] || archs=(amd64 armhf)
jobs=${JOBS:-$(nproc)}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all

for arch in "${archs[@]}"; do
  build="$root/build/deb-$arch"
  out="$root/build/debs/$arch"
  toolchain=()
  case "$arch" in
    amd64) ;;
    armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake") ;;
    *) echo "build-debs: no build for $arch" >&2; exit 2 ;;
  esac
  echo "=== packages for $arch in $out"
  rm -rf "$build" "$out"
  mkdir -p "$build" "$out"
  # dpkg-buildflags and dpkg-shlibdeps take the target from DEB_HOST_ARCH.
  export DEB_HOST_ARCH=$arch
  flags() { dpkg-buildflags --get "$1"; }
  if ! cmake -S "$root" -B "$build" -G Ninja "${toolchain[@]}" \
         -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DVEXO_BUILD_TESTS=OFF \
         -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
         -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
         -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
         -DCMAKE_MODULE_LINKER_FLAGS="$(flags LDFLAGS)" \
         -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" >"$build/build.log" 2>&1 ||
     ! cmake --build "$build" -j "$jobs" >>"$build/build.log" 2>&1 ||
     ! (cd "$build" && cpack --config CPackConfig.cmake) >>"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log"
    echo "build-debs: $arch FAILED (log: $build/build.log)" >&2
    exit 1
  fi
  cp "$build"/debs/*.deb "$out"/
  unset DEB_HOST_ARCH
  ls "$out"
  # Errors and warnings fail; informational tags are shown.
  status=0
  report=$(lintian --fail-on error,warning --display-info "$out"/*.deb 2>&1) || status=$?
  grep -v '^running with root' <<<"$report" || true
  if [ "$status" -ne 0 ]; then
    echo "build-debs: lintian found problems in the $arch packages" >&2
    exit 1
  fi
  echo "=== lintian: $arch packages clean"
done
