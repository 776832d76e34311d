#!/bin/bash
# SPDX-License-Identifier: MIT
# What a reader of the system log sees of the backend, against what the manual and the README
# say of it: the identity and the facility of each message. The backend runs in private mount
# and IPC namespaces whose /dev/log is a socket this script reads (nothing reaches the
# machine's own log); without a region it logs its banner and the missing region, and ends.
#
#   tests/doc/log_facility.sh SOURCE_DIR BUILD_DIR
#
# Status 77: the namespaces cannot be made here (not root), nothing was run.
set -u

src=$(realpath "$1")
build=$(realpath "$2")

if [ "${VEXO_LOG_INSIDE:-}" = 1 ]; then
    # A /dev of our own, with the few nodes a program needs, and the log socket in it.
    mount -t tmpfs tmpfs /tmp || exit 1
    mkdir /tmp/hostdev && mount --bind /dev /tmp/hostdev || exit 1
    mount -t tmpfs tmpfs /dev || exit 1
    for node in null zero urandom random; do
        touch "/dev/$node" && mount --bind "/tmp/hostdev/$node" "/dev/$node" || exit 1
    done
    ln -s /proc/self/fd /dev/fd
    python3 - "$build/src/vexo_alsa" <<'EOF'
import socket, subprocess, sys
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind("/dev/log")
log.settimeout(5)
backend = subprocess.run([sys.argv[1], "-d", "hw:0", "-b", "100000", "-p", "4", "-f", "1"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
print("status", backend.returncode)
# The messages were sent before the backend ended; what is queued is all there is.
log.settimeout(0.2)
try:
    while True:
        print(log.recv(4096).decode(errors="replace").rstrip("\n"))
except socket.timeout:
    pass
EOF
    exit $?
fi

if ! unshare --mount --ipc true 2>/dev/null; then
    echo "no permission for mount and IPC namespaces: nothing run"
    exit 77
fi

received=$(VEXO_LOG_INSIDE=1 unshare --mount --ipc "$BASH" "$0" "$src" "$build")
echo "$received"
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# "function:number" of message `id`, from the message table.
where() {
    "$build/tests/message_table" | awk -F'\t' -v id="$1" '$1 == id { print $3 }'
}

# <PRI>: facility * 8 + severity. The banner is info, the missing region an error.
banner=$(grep -c "^<30>.*orbelle.*: $(where banner) This is a modified version" <<<"$received")
refused=$(grep -c "^<27>.*orbelle.*: $(where attach_no_region) No shared region" <<<"$received")
[ "$banner" = 1 ] || fail "the banner is not logged once at daemon.info under orbelle"
[ "$refused" = 1 ] || fail "the missing region is not logged once at daemon.err under orbelle"
others=$(grep '^<' <<<"$received" | grep -vc '^<2[4-9]>\|^<3[01]>')
[ "$others" = 0 ] || fail "messages with a facility other than daemon"

# The documents say what was seen.
manual=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$src/doc/man/vexo_alsa.8" 2>/dev/null)
grep -q 'identity orbelle and the facility daemon' <<<"$manual" ||
    fail "vexo_alsa(8) does not say: identity orbelle and the facility daemon"
grep -q 'facility user' <<<"$manual" && fail "vexo_alsa(8) still says facility user"
grep -q 'identity "orbelle", facility daemon' "$src/README.md" ||
    fail "README.md does not say: identity \"orbelle\", facility daemon"
grep -q 'facility user' "$src/README.md" && fail "README.md still says facility user"
exit $failed
