#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from the project's Debian source package (debian/, debhelper,
# format 3.0 (quilt)): the upstream tarball (the repository's files without debian/) and the
# source package once, in build/debs/source/, then, unpacked from it with dpkg-source, the
# binary packages with dpkg-buildpackage for each architecture asked for (default amd64 and
# armhf; armhf cross-built with `-a armhf` against Debian's armhf libraries), and checks the
# source and binary packages with lintian (--pedantic -E; errors and warnings fail). The
# packages end up in build/debs/<arch>/.
# Usage: [JOBS=n] packaging/build-debs.sh [amd64|armhf ...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
archs=("$@")
[ "${#archs[@]}" -gt 0 ] || archs=(amd64 armhf)
jobs=${JOBS:-$(nproc)}
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
src="$root/build/debs/source"
# Errors and warnings fail; informational and pedantic tags are shown.
check() {  # what, files...
  local what=$1 status=0 report
  shift
  report=$(lintian --pedantic -E --fail-on error,warning --display-info "$@" 2>&1) || status=$?
  grep -v '^running with root' <<<"$report" || true
  if [ "$status" -ne 0 ]; then
    echo "build-debs: lintian found problems in the $what" >&2
    exit 1
  fi
  echo "=== lintian: $what clean"
}

echo "=== source package vexo-alsa $version in $src"
rm -rf "$src"
mkdir -p "$src/vexo-alsa-$upstream"
# The repository's files as they are (committed or not, without what git ignores).
git ls-files -z --cached --others --exclude-standard |
  tar -C "$root" --null -T - -cf - | tar -C "$src/vexo-alsa-$upstream" -xf -
tar -C "$src" --exclude="vexo-alsa-$upstream/debian" --sort=name --owner=0 --group=0 \
  --mtime="$(dpkg-parsechangelog -S Date)" -cJf "$src/vexo-alsa_$upstream.orig.tar.xz" \
  "vexo-alsa-$upstream"
(cd "$src" && dpkg-source -b "vexo-alsa-$upstream") >"$src/build.log" 2>&1 ||
  { cat "$src/build.log"; echo "build-debs: dpkg-source -b FAILED" >&2; exit 1; }
check "source package" "$src/vexo-alsa_$version.dsc"

for arch in "${archs[@]}"; do
  case "$arch" in
    amd64) cross=() ;;
    armhf) cross=(-a armhf) ;;
    *) echo "build-debs: no build for $arch" >&2; exit 2 ;;
  esac
  build="$root/build/deb-$arch"
  out="$root/build/debs/$arch"
  echo "=== packages for $arch in $out"
  rm -rf "$build" "$out"
  mkdir -p "$build" "$out"
  dpkg-source -x "$src/vexo-alsa_$version.dsc" "$build/vexo-alsa-$upstream" >"$build/build.log" 2>&1
  if ! (cd "$build/vexo-alsa-$upstream" &&
        DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b "${cross[@]}") \
         >>"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log"
    echo "build-debs: $arch FAILED (log: $build/build.log)" >&2
    exit 1
  fi
  # The packages; their -dbgsym companions stay beside the build.
  find "$build" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' -exec cp {} "$out"/ \;
  ls "$out"
  check "$arch packages" "$build"/vexo-alsa_"${version}"_"$arch".changes
done
