#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The player's --progress where it is shown. On a pipe: one line per update, each ending in a
# newline, no carriage return. On a terminal (a tmux pane): the bar is redrawn in place; after
# the window narrows it fits the new width and no broken rows of it are left above; a Ctrl-C
# leaves one clean bar row (no "^C" on it) and the summary on the rows below.
# Usage: progress_terminal.sh BUILD_DIR
set -euo pipefail
build=$1
player="$build/tools/player/vexo_player"
backend="$build/src/vexo_alsa"
work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-progress.XXXXXX")
server="vexo-progress-$$"
cleanup() { tmux -L "$server" kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "progress_terminal: $*" >&2; exit 1; }
export ALSA_CONFIG_PATH="$build/tools/simcard/simcard.conf"
card() { mkdir -p "$work/$1"; printf 'formats=S16_LE\nrates=44100\nspeed=%s\n' "$2" >"$work/$1/card.conf"; }

# A pipe: an 8 s tone at four times real speed (two seconds, so a line a second gives two or more).
card pipe 4
timeout 60 unshare --ipc "$player" --progress --speed 4 --tone 440:8:44100 --backend "$backend" \
  -- -d "simcard:DIR=$work/pipe" -b 100000 -p 4 -f 1 | cat >"$work/pipe.out"
! grep -q $'\r' "$work/pipe.out" || fail "a carriage return in the piped output"
lines=$(grep -c '^track 1/1 ' "$work/pipe.out" || true)
[ "$lines" -ge 2 ] || { cat "$work/pipe.out"; fail "$lines progress lines in the piped output"; }
grep -q '^vexo_player: played out$' "$work/pipe.out" || { cat "$work/pipe.out"; fail "no summary"; }
echo "progress_terminal: a pipe gets $lines progress lines, one per update"

# A terminal of 100 columns playing a 30 s tone in real time.
card tty 1
tmux -L "$server" -f /dev/null new-session -d -s p -x 100 -y 12 \
  "unshare --ipc '$player' --progress --tone 440:30:44100 --backend '$backend' -- -d 'simcard:DIR=$work/tty' -b 100000 -p 4 -f 1; echo EXIT=\$?; sleep 60"
pane() { tmux -L "$server" capture-pane -p -t p; }
wait_for() {  # pattern, seconds
  for _ in $(seq 1 $(($2 * 10))); do pane | grep -q -- "$1" && return 0; sleep 0.1; done
  pane; fail "no \"$1\" on the terminal"
}
bar_rows() { pane | grep -c 'track 1/1 \[\|1/1 [0-9]:' || true; }
wait_for 'track 1/1 \[' 20
wide=$(pane | grep 'track 1/1 \[' | awk '{ print length($0) }')
[ "$wide" -le 97 ] || fail "the bar takes $wide of 100 columns"

tmux -L "$server" resize-window -t p -x 75 -y 12
sleep 1
rows=$(bar_rows)
narrow=$(pane | grep 'track 1/1 \[' | awk '{ print length($0) }')
[ "$rows" = 1 ] || { pane; fail "$rows bar rows after the window narrowed to 75 columns"; }
[ -n "$narrow" ] && [ "$narrow" -le 72 ] || { pane; fail "the bar takes ${narrow:-?} of 75 columns"; }
echo "progress_terminal: the bar took $wide of 100 columns, $narrow of 75 after the resize"

tmux -L "$server" send-keys -t p C-c
wait_for 'EXIT=' 20
pane >"$work/pane.txt"
[ "$(bar_rows)" = 1 ] || { cat "$work/pane.txt"; fail "more than one bar row after Ctrl-C"; }
! grep 'track 1/1 \[' "$work/pane.txt" | grep -q '\^C' || { cat "$work/pane.txt"; fail "a ^C on the bar's row"; }
grep -A1 'track 1/1 \[' "$work/pane.txt" | grep -q '^vexo_player: interrupted$' ||
  { cat "$work/pane.txt"; fail "the summary does not follow the bar's row"; }
grep -q '^EXIT=130$' "$work/pane.txt" || { cat "$work/pane.txt"; fail "not ended as interrupted"; }
echo "progress_terminal: Ctrl-C leaves the bar's row clean"
