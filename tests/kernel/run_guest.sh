#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots a Debian 12 kernel in a full-system guest (x86_64 or armhf, emulated with TCG) and runs
# the built player, backend and the in-guest test driver on the kernel's own sound drivers:
# snd-aloop, snd-dummy where the kernel has it, and the real drivers of qemu's emulated sound
# devices: snd-usb-audio on a USB Audio device (both guests) and snd-hda-intel on two HD Audio
# controllers (x86_64). qemu writes what each emulated device played into a WAV file of a
# directory that the guest mounts (9p), where the tests read it back; the guest asks for the
# USB device's removal and return through that directory, and this script passes the request
# to qemu's monitor. The guest prints one line per test,
#   VEXO-RESULT <name> PASS|FAIL|SKIP <detail>
# and VEXO-DONE when it has finished; this script prints a summary and fails on any FAIL, on a
# missing VEXO-DONE and on a guest that does not power off in time ("guest hung").
#
# Usage: tests/kernel/run_guest.sh ARCH BUILD_DIR [TEST_FILTER]
#   ARCH        x86_64 or armhf: the guest, which must match the build's target
#   BUILD_DIR   a build tree with src/vexo_alsa, tools/player/vexo_player,
#               tests/kernel_guest_test and tests/libkernel_refuse.so
#   TEST_FILTER a GoogleTest filter for the guest's tests (default: all)
# Environment: VEXO_GUEST_TIMEOUT (seconds, default 420), VEXO_KERNEL_CACHE (default
# build/kernel-cache of the source tree; downloads are kept there, so a second run is offline).
# VEXO_GUEST_KERNEL: `current` (default), the kernel that the meta package
# linux-image-<flavour> names (with the updates and security archives, the newest), or `main`,
# the one that the main archive's linux-image-<flavour> names (a Debian 12 machine without
# those archives). Which kernel package each name meant is kept in the cache on first use, so
# that a kernel update does not change a cached run; each runs in BUILD_DIR/kernel-guest
# (current) or BUILD_DIR/kernel-guest-main.
# VEXO_GUEST_DEBS (a directory of the project's .deb files for the guest's architecture) and
# VEXO_GUEST_EXAMPLE (the example player built against their header): the guest installs the
# packages with its dpkg (busybox's; the libraries they depend on are the initramfs's, not
# registered with it) and checks the installed backend and the example on the installed card
# before the tests (results packages_install, packages_usage, packages_example).
set -euo pipefail

arch=${1:?usage: run_guest.sh ARCH BUILD_DIR [TEST_FILTER]}
build=$(cd "${2:?usage: run_guest.sh ARCH BUILD_DIR [TEST_FILTER]}" && pwd)
filter=${3:-*}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
cache=${VEXO_KERNEL_CACHE:-$src/build/kernel-cache}
timeout_s=${VEXO_GUEST_TIMEOUT:-420}
# depmod and modprobe (kmod) live in the system directories.
export PATH="$PATH:/usr/sbin:/sbin"

kind=${VEXO_GUEST_KERNEL:-current}
case "$kind" in
  current | main) ;;
  *) echo "run_guest: unknown VEXO_GUEST_KERNEL $kind (current or main)" >&2; exit 2 ;;
esac

# The emulated sound devices, each with a WAV file that qemu writes what it played into, at
# the rate the device is tested at (qemu converts other rates, so only that rate is exact).
# The USB Audio device (id usbaudio) offers 48,000 Hz only; it is removed and added back with
# the device_add arguments in /vexo/usb_device. The HD Audio codecs play with their mixer off
# (0 dB); two controllers, at 44,100 and 48,000 Hz, in PCI slots that the guest finds them by.
usb_device="usb-audio,id=usbaudio,audiodev=usb,bus=xhci.0"
# (The commas separate qemu's device properties, not array elements.)
# shellcheck disable=SC2054
sound_devices=(-device qemu-xhci,id=xhci -device "$usb_device" -audiodev wav,id=usb,path=@share@/usb.wav,out.frequency=48000)
# shellcheck disable=SC2054
hda_devices=(
  -device intel-hda,id=hda44,addr=0x8 -device hda-output,bus=hda44.0,audiodev=hda44,mixer=off
  -audiodev wav,id=hda44,path=@share@/hda44.wav,out.frequency=44100
  -device intel-hda,id=hda48,addr=0x9 -device hda-output,bus=hda48.0,audiodev=hda48,mixer=off
  -audiodev wav,id=hda48,path=@share@/hda48.wav,out.frequency=48000)
case "$arch" in
  x86_64)
    debarch=amd64 triplet=x86_64-linux-gnu flavour=amd64
    qemu=(qemu-system-x86_64 -accel tcg -M pc -cpu max -smp 2 -m 512)
    console=ttyS0
    sound_devices+=("${hda_devices[@]}")
    ;;
  armhf)
    # highmem=off: the 32-bit kernel cannot claim the PCIe configuration area above 4 GiB,
    # and without it no PCI device (the USB controller, the 9p transport) appears.
    debarch=armhf triplet=arm-linux-gnueabihf flavour=armmp
    # shellcheck disable=SC2054
    qemu=(qemu-system-arm -accel tcg -M virt,highmem=off -cpu cortex-a15 -smp 2 -m 512)
    console=ttyAMA0
    ;;
  *) echo "run_guest: unknown guest $arch (x86_64 or armhf)" >&2; exit 2 ;;
esac

for f in src/vexo_alsa tools/player/vexo_player tests/kernel_guest_test tests/libkernel_refuse.so; do
  [ -x "$build/$f" ] || { echo "run_guest: $build/$f is not built" >&2; exit 2; }
done

mkdir -p "$cache/debs"
# One fetch and unpack at a time: the x86_64 and armhf runs may share the cache.
exec 9>"$cache/.lock"
flock 9

# Newest cached .deb matching a glob, or empty.
cached() { ls -1 "$cache/debs/"$1 2>/dev/null | sort -V | tail -n 1; }

# fetch GLOB PACKAGE: the cached .deb, downloaded with apt-get first when there is none.
fetch() {
  local deb
  deb=$(cached "$1")
  if [ -z "$deb" ]; then
    echo "run_guest: downloading $2" >&2
    (cd "$cache/debs" && { apt-get download -q "$2" >/dev/null 2>&1 ||
      { apt-get update -q >/dev/null && apt-get download -q "$2" >/dev/null; }; })
    deb=$(cached "$1")
    [ -n "$deb" ] || { echo "run_guest: could not download $2" >&2; exit 1; }
  fi
  echo "$deb"
}

# The kernel package that linux-image-<flavour> depends on: for `current` the candidate's
# (the newest of every archive apt knows), for `main` the version of the main archive (a
# suite without "-updates" or "-security"). Resolved once and kept in the cache.
resolve_kernel() {
  local meta=linux-image-$flavour:$debarch version
  if [ "$kind" = current ]; then
    version=$(apt-cache policy "$meta" 2>/dev/null | awk '/Candidate:/ {print $2; exit}')
  else
    version=$(apt-cache madison "$meta" 2>/dev/null |
              awk -F'|' '$3 ~ / [a-z]+\/main / {gsub(/ /, "", $2); print $2; exit}')
  fi
  [ -n "$version" ] && [ "$version" != "(none)" ] || return 1
  apt-cache show "$meta=$version" 2>/dev/null |
    sed -n 's/^Depends:.*\(linux-image-[0-9][^ ,]*\) (= \([^)]*\)).*/\1:'"$debarch"'=\2/p' | head -n 1
}
record=$cache/kernel-$kind-$debarch
if [ ! -s "$record" ]; then
  kpkg=$(resolve_kernel) || kpkg=
  if [ -z "$kpkg" ]; then
    apt-get update -q >/dev/null
    kpkg=$(resolve_kernel) || kpkg=
  fi
  [ -n "$kpkg" ] || { echo "run_guest: no $kind linux-image-$flavour known to apt" >&2; exit 1; }
  echo "$kpkg" >"$record"
fi
kpkg=$(cat "$record")
kname=${kpkg%%:*}
kernel_deb=$(fetch "${kname}_${kpkg##*=}_${debarch}.deb" "$kpkg")
busybox_deb=$(fetch "busybox-static_*_${debarch}.deb" "busybox-static:$debarch")
alsa_utils_deb=$(fetch "alsa-utils_*_${debarch}.deb" "alsa-utils:$debarch")

# Unpacked once per .deb (a stamp names the package file).
unpack() {
  local deb=$1 dir=$2
  if [ "$(cat "$dir.stamp" 2>/dev/null)" != "$(basename "$deb")" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    dpkg-deb -x "$deb" "$dir"
    basename "$deb" >"$dir.stamp"
  fi
}
unpack "$kernel_deb" "$cache/$debarch/$kname"
unpack "$busybox_deb" "$cache/$debarch/busybox"
unpack "$alsa_utils_deb" "$cache/$debarch/alsa-utils"
kroot=$cache/$debarch/$kname
kver=$(basename "$(ls -d "$kroot"/lib/modules/*/ | head -n 1)")
# Debian's package leaves modules.dep to the installing system.
[ -s "$kroot/lib/modules/$kver/modules.dep" ] || depmod -b "$kroot" "$kver"
flock -u 9

# ---- The initramfs ------------------------------------------------------------------------
work=$build/kernel-guest
[ "$kind" = current ] || work=$build/kernel-guest-$kind
share=$work/share
root=$work/root
rm -rf "$work"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/lib,proc,sys,dev,tmp,share,vexo/src,vexo/tools/player,vexo/tests,modules}
mkdir -p "$share/monitor"
ln -s usr/lib "$root/lib"

cp "$cache/$debarch/busybox/bin/busybox" "$root/bin/busybox"
cp "$here/init.sh" "$root/init"
chmod 755 "$root/init"
cp "$build/src/vexo_alsa" "$root/vexo/src/"
cp "$build/tools/player/vexo_player" "$root/vexo/tools/player/"
cp "$build/tests/kernel_guest_test" "$build/tests/libkernel_refuse.so" "$root/vexo/tests/"
cp "$cache/$debarch/alsa-utils/usr/bin/aplay" "$root/usr/bin/"
ln -s aplay "$root/usr/bin/arecord"
# alsa-lib's configuration (hw devices only need the base files).
mkdir -p "$root/usr/share/alsa"
cp -r /usr/share/alsa/alsa.conf /usr/share/alsa/cards /usr/share/alsa/pcm "$root/usr/share/alsa/"
printf '%s\n' "$filter" >"$root/vexo/filter"
printf '%s\n' "$usb_device" >"$root/vexo/usb_device"
printf '%s\n' "$kind" >"$root/vexo/kernel_kind"
# The project's packages, for the guest's dpkg; the libraries they load are added below.
pkg_elves=()
if [ -n "${VEXO_GUEST_DEBS:-}" ]; then
  mkdir -p "$root/debs" "$root/var/lib/dpkg/info" "$root/etc/alsa"
  : >"$root/var/lib/dpkg/status"
  cp "$VEXO_GUEST_DEBS"/*.deb "$root/debs/"
  cp "${VEXO_GUEST_EXAMPLE:?VEXO_GUEST_EXAMPLE names the example player}" "$root/vexo/example_player"
  for deb in "$VEXO_GUEST_DEBS"/*.deb; do dpkg-deb -x "$deb" "$work/packaged"; done
  while IFS= read -r elf; do pkg_elves+=("$elf"); done < <(
    find "$work/packaged" -type f \( -path '*/bin/*' -o -name '*.so' \))
  pkg_elves+=("$root/vexo/example_player")
fi

# Every shared library the programs load: DT_NEEDED, recursively, found in the target's
# library directories, plus the program interpreter.
libdirs=("/lib/$triplet" "/usr/lib/$triplet")
declare -A seen=()
need() {
  local elf=$1 lib dir found
  for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -z "${seen[$lib]:-}" ] || continue
    seen[$lib]=1
    found=
    for dir in "${libdirs[@]}"; do
      if [ -e "$dir/$lib" ]; then found=$dir/$lib; break; fi
    done
    [ -n "$found" ] || { echo "run_guest: $lib (needed by $elf) not found" >&2; exit 1; }
    mkdir -p "$root/usr/lib/$triplet"
    cp -L "$found" "$root/usr/lib/$triplet/$lib"
    need "$found"
  done
}
for elf in "$root/vexo/src/vexo_alsa" "$root/vexo/tools/player/vexo_player" \
           "$root/vexo/tests/kernel_guest_test" "$root/vexo/tests/libkernel_refuse.so" \
           "$root/usr/bin/aplay" ${pkg_elves[@]+"${pkg_elves[@]}"}; do
  need "$elf"
  interp=$(readelf -l "$elf" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
    mkdir -p "$root$(dirname "$interp")"
    cp -L "$interp" "$root$interp"
  fi
done

# The sound modules and what modules.dep says they need, in loading order, with the
# parameters the tests rely on: snd-aloop notifies a capture when the playback's rate
# changes; snd-dummy has four devices (one of them without mmap) on a high-resolution timer.
# Then the emulated devices' drivers (the HD Audio codec's before the controller's, which
# binds the codec when it probes) and the 9p file system over virtio for the shared directory.
# A module that the kernel has built in, or lacks (armmp has no snd-hda-intel), is left out.
modules=(soundcore snd snd-timer snd-hrtimer snd-pcm snd-aloop snd-dummy
         xhci-pci snd-usb-audio snd-hda-codec-generic snd-hda-intel
         virtio_pci 9pnet_virtio 9p)
declare -A params=([snd-aloop]="pcm_notify=1" [snd-dummy]="pcm_devs=4 hrtimer=1")
declare -A loaded=()
: >"$root/modules/load"
for m in "${modules[@]}"; do
  if ! deps=$(modprobe -d "$kroot" -S "$kver" --show-depends "$m" 2>/dev/null); then
    echo "run_guest: $kver has no module $m" >&2
    continue
  fi
  while read -r how path _; do
    [ "$how" = insmod ] || continue
    [ -n "${loaded[$path]:-}" ] && continue
    loaded[$path]=1
    name=$(basename "$path")
    cp "$path" "$root/modules/$name"
    stem=${name%.ko}
    echo "/modules/$name ${params[$stem]:-}" >>"$root/modules/load"
  done <<<"$deps"
done

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$work/initramfs.gz"

# ---- Boot ---------------------------------------------------------------------------------
log=$work/console.log
# The monitor on a pair of pipes; a request file NAME.cmd that the guest writes into the
# shared directory's monitor/ is sent to it as one command and renamed NAME.done once sent.
mkfifo "$work/monitor.in" "$work/monitor.out"
for i in "${!sound_devices[@]}"; do sound_devices[$i]=${sound_devices[$i]//@share@/$share}; done
echo "run_guest: booting $kver ($arch, the $kind kernel) under TCG, timeout ${timeout_s}s, console in $log"
start=$(date +%s)
set +e
timeout -k 10 "$timeout_s" "${qemu[@]}" -nographic -monitor "pipe:$work/monitor" -no-reboot -nic none \
  -kernel "$kroot/boot/vmlinuz-$kver" -initrd "$work/initramfs.gz" \
  -virtfs "local,path=$share,mount_tag=vexo,security_model=none" "${sound_devices[@]}" \
  -append "console=$console panic=-1 loglevel=4 rdinit=/init" </dev/null >"$log" 2>&1 &
qemu_pid=$!
cat "$work/monitor.out" >"$work/monitor.log" &
monitor_reader=$!
while kill -0 "$qemu_pid" 2>/dev/null; do
  for request in "$share"/monitor/*.cmd; do
    [ -e "$request" ] || continue
    command=$(cat "$request")
    echo "run_guest: monitor: $command" >>"$work/monitor.log"
    printf '%s\n' "$command" >"$work/monitor.in"
    mv "$request" "${request%.cmd}.done"
  done
  sleep 0.05
done
wait "$qemu_pid"
status=$?
kill "$monitor_reader" 2>/dev/null
wait "$monitor_reader" 2>/dev/null
set -e
elapsed=$(($(date +%s) - start))
tr -d '\r' <"$log" >"$log.txt"

echo "=== guest $arch ($kver): results (${elapsed}s)"
grep -E '^VEXO-(RESULT|INFO)' "$log.txt" || true
fails=$(grep -c '^VEXO-RESULT [^ ]* FAIL' "$log.txt" || true)
passes=$(grep -c '^VEXO-RESULT [^ ]* PASS' "$log.txt" || true)
if [ "$fails" -gt 0 ]; then
  echo "=== guest $arch: details of the failures"
  sed -n '/^VEXO-FAILURE-BEGIN/,/^VEXO-FAILURE-END/p' "$log.txt" | head -n 400
fi
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "=== guest $arch: guest hung: no power-off within ${timeout_s}s; the console's end:"
  tail -n 40 "$log.txt"
  exit 1
fi
if ! grep -q '^VEXO-DONE' "$log.txt"; then
  echo "=== guest $arch: the guest ended (qemu status $status) without VEXO-DONE; the console's end:"
  tail -n 60 "$log.txt"
  exit 1
fi
echo "=== guest $arch ($kver): $passes passed, $fails failed, in ${elapsed}s"
[ "$fails" -eq 0 ] && [ "$passes" -gt 0 ]
