#!/bin/busybox sh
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
echo "VEXO-INFO kernel $(uname -r) $(uname -m)"
echo "VEXO-INFO cards $(tr '\n' ' ' </proc/asound/cards 2>/dev/null)"
cd /tmp || exit 1
/vexo/tests/kernel_guest_test --gtest_filter="$(cat /vexo/filter)" 2>&1
status=$?
# A driver that crashed or could not start has not reported every test.
[ "$status" -eq 0 ] || echo "VEXO-RESULT guest_driver FAIL exit status $status"
echo VEXO-DONE
poweroff -f
