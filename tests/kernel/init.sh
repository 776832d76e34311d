#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# shellcheck shell=dash
# The guest's first process: mounts the kernel's file systems, loads the sound modules and
# runs the test driver, whose result lines go to the serial console; then powers off, which
# ends the emulator.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /tmp
while read -r module params; do
  # shellcheck disable=SC2086
  insmod "$module" $params || echo "VEXO-RESULT load_modules FAIL insmod $module $params"
done </modules/load
# The host's directory with the WAV files of the emulated sound devices (no cache: qemu writes
# them while the guest reads).
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none vexo /share ||
  echo "VEXO-RESULT mount_share FAIL the host's directory could not be mounted"
echo "VEXO-INFO kernel $(uname -r) $(uname -m) ($(cat /vexo/kernel_kind) kernel)"
echo "VEXO-INFO cards $(tr '\n' ' ' </proc/asound/cards 2>/dev/null)"
cd /tmp || exit 1
# The project's packages, when the host put them here: installed with dpkg, then the
# installed backend and the example player on the installed simulated card.
if [ -d /debs ]; then
  if dpkg -i --force-depends /debs/*.deb >/tmp/dpkg.log 2>&1 && [ -x /usr/bin/vexo_alsa ]; then
    echo "VEXO-RESULT packages_install PASS"
  else
    echo "VEXO-RESULT packages_install FAIL $(tail -n 5 /tmp/dpkg.log | tr '\n' ' ')"
  fi
  /usr/bin/vexo_alsa >/tmp/usage.txt 2>&1
  status=$?
  if [ "$status" -eq 255 ] && grep -q '^Usage: /usr/bin/vexo_alsa \[-v\] -d' /tmp/usage.txt; then
    echo "VEXO-RESULT packages_usage PASS"
  else
    echo "VEXO-RESULT packages_usage FAIL exit status $status: $(head -c 200 /tmp/usage.txt)"
  fi
  mkdir -p /tmp/card
  printf 'formats=S16_LE\nrates=44100,48000\n' >/tmp/card/card.conf
  if timeout 60 /vexo/example_player /usr/bin/vexo_alsa simcard:DIR=/tmp/card 0.5 >/tmp/example.txt 2>&1 &&
     [ "$(stat -c %s /tmp/card/recording.raw)" -ge 88200 ]; then
    echo "VEXO-RESULT packages_example PASS $(tail -n 1 /tmp/example.txt)"
  else
    echo "VEXO-RESULT packages_example FAIL $(tail -n 3 /tmp/example.txt | tr '\n' ' ')"
  fi
fi
/vexo/tests/kernel_guest_test --gtest_filter="$(cat /vexo/filter)" 2>&1
status=$?
# A driver that crashed or could not start has not reported every test.
[ "$status" -eq 0 ] || echo "VEXO-RESULT guest_driver FAIL exit status $status"
echo VEXO-DONE
poweroff -f
