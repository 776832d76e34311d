#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs the commands of the manual pages' EXAMPLES sections and of the READMEs' example blocks
# as they are written, so that a reader who types them gets what the text says.
#
#   tests/doc/examples.sh SOURCE_DIR BUILD_DIR
#
# Each document's commands run in order, in a machine of their own: a private IPC namespace
# and a private /tmp (so that /tmp/card is the document's own), a fresh working directory,
# this build's programs first in PATH as if installed, and alsa-lib's system configuration
# with the simulated card installed (simcard(7)) and its first card, "hw:0,0" and "default",
# being a simulated card as well (/tmp/hwcard, eight times real time). A working directory
# holds what the examples take for granted: song.flac, and the build tree as build/dev. Every
# command is bounded in time; each must end with status 0 unless listed in expected_status.
# Status 77: the namespaces cannot be made here (not root), nothing was run.
set -u

src=$(realpath "$1")
build=$(realpath "$2")
limit_s=60

# The commands of a manual page's EXAMPLES section: the lines between .nf and .fi, with the
# escapes the pages use turned back into what a terminal shows.
man_examples() {
    awk '
        /^\.SH / { in_examples = ($2 == "EXAMPLES"); next }
        in_examples && /^\.nf/ { in_block = 1; next }
        in_examples && /^\.fi/ { in_block = 0; next }
        in_examples && in_block { print }
    ' "$1" | sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g' -e 's/\\(dq/"/g' -e 's/\\e/\\/g'
}

# The first block of four-space indented lines (blank lines within it included) after the
# line `heading` of a README.
readme_block() {
    awk -v heading="$2" '
        $0 == heading { found = 1; next }
        found && /^    / { in_block = 1; print substr($0, 5); next }
        found && in_block && /^[ \t]*$/ { print ""; next }
        found && in_block { exit }
    ' "$1"
}

# One command a line: continued lines joined, comments and blank lines dropped.
commands_of() {
    awk '
        /^[ \t]*#/ || /^[ \t]*$/ { next }
        { line = line $0 }
        /\\$/ { sub(/\\$/, "", line); next }
        { print line; line = "" }
    '
}

# The status a command must end with, when not 0.
expected_status() {
    case "$1" in
        # The command line a player gives, typed without a player: no region to attach.
        "vexo_alsa -d hw:CARD=Device,DEV=0 "*) echo 255 ;;
        *) echo 0 ;;
    esac
}

# What the examples' machine is set up with, in its private /tmp.
prepare_machine() {
    mkdir -p /tmp/hwcard "$work/bin" "$work/build" || return 1
    printf 'speed=8\n' >/tmp/hwcard/card.conf
    ln -s "$build/tools/player/vexo_player" "$work/bin/vexo_player"
    ln -s "$build/src/vexo_alsa" "$work/bin/vexo_alsa"
    ln -s "$build" "$work/build/dev"
    # The first card of the machine is a simulated one.
    cat >"$work/first-card.conf" <<'EOF'
pcm.!hw {
	@args [ CARD DEV SUBDEV ]
	@args.CARD { type string default 0 }
	@args.DEV { type integer default 0 }
	@args.SUBDEV { type integer default -1 }
	type simcard
	dir "/tmp/hwcard"
}
ctl.!hw {
	@args [ CARD DEV SUBDEV ]
	@args.CARD { type string default 0 }
	@args.DEV { type integer default 0 }
	@args.SUBDEV { type integer default -1 }
	type simcard
	dir "/tmp/hwcard"
}
pcm.!default {
	type simcard
	dir "/tmp/hwcard"
}
ctl.!default {
	type simcard
	dir "/tmp/hwcard"
}
EOF
    sox -n -r 44100 -c 2 -b 16 "$work/song.flac" synth 0.5 sine 330 2>/dev/null || return 1
}

# Runs the commands read from standard input in the examples' machine (already entered).
run_commands() {
    work=$(mktemp -d /tmp/examples.XXXXXX)
    if ! prepare_machine; then
        echo "FAIL $doc: the examples' machine could not be set up"
        return 1
    fi
    cd "$work" || return 1
    export PATH="$work/bin:$PATH"
    export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$build/tools/simcard/simcard-tools.conf:$work/first-card.conf"
    local failed=0 n=0 cmd want got
    while IFS= read -r cmd; do
        n=$((n + 1))
        want=$(expected_status "$cmd")
        timeout -k 5 "$limit_s" bash -c "$cmd" >"$work/out.$n" 2>&1 </dev/null
        got=$?
        if [ "$got" != "$want" ]; then
            echo "FAIL $doc: status $got, not $want: $cmd"
            sed 's/^/    /' "$work/out.$n" | tail -n 20
            failed=1
        else
            echo "ok   $doc: $cmd"
        fi
    done
    [ "$n" -gt 0 ] || { echo "FAIL $doc: no commands found"; failed=1; }
    return $failed
}

# Inside the namespaces: the document's commands on standard input.
if [ "${VEXO_EXAMPLES_INSIDE:-}" = 1 ]; then
    mount -t tmpfs tmpfs /tmp || exit 1
    doc=$3
    run_commands
    exit $?
fi

if ! unshare --mount --ipc true 2>/dev/null; then
    echo "no permission for mount and IPC namespaces: nothing run"
    exit 77
fi

status=0
run_doc() {
    local doc=$1
    shift
    "$@" | commands_of |
        VEXO_EXAMPLES_INSIDE=1 unshare --mount --ipc "$BASH" "$0" "$src" "$build" "$doc" ||
        status=1
}
run_doc "vexo_alsa(8)" man_examples "$src/doc/man/vexo_alsa.8"
run_doc "vexo_player(1)" man_examples "$src/doc/man/vexo_player.1"
run_doc "simcard(7)" man_examples "$src/doc/man/simcard.7"
run_doc "tools/player/README.md" readme_block "$src/tools/player/README.md" "## Examples"
run_doc "tools/simcard/README.md" readme_block "$src/tools/simcard/README.md" \
    "## Pointing a program at the card"
exit $status
