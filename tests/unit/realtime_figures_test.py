#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The row that bench/realtime_load.sh prints for a run, from a card directory and a probe's
# stall log made here with known times: the stalls counted are those of the run's wall-clock
# window (a few milliseconds inside its edges counted, before or after it not), an underrun is
# "in stall" only on the processor the program had last woken on, the control counts the
# stall that only the moved times meet, and the timing figures are the median, 99th
# percentile and maximum.
#
#   tests/unit/realtime_figures_test.py COMMAND...   (COMMAND row CARD_DIR STALLS)
import os
import subprocess
import sys
import tempfile
import time

T0 = 2000.0  # the run's start and end, in seconds of the monotonic clock
T1 = 2010.0
EDGE = 0.005


def main(command):
    with tempfile.TemporaryDirectory() as work:
        card = f"{work}/card"
        os.mkdir(card)
        # Wake-ups every 10 ms; the program wakes on processor 1 until 2005 s, then on 2. The
        # two columns of figures are 1..200 µs and 2..400 µs.
        with open(f"{card}/timing.log", "w") as t:
            for i in range(200):
                due = T0 + 0.05 * i
                t.write(f"{(i + 1) * 1000} {(i + 1) * 2000} {due:.6f} {1 if due < 2005 else 2}\n")
            t.write("# samples 200 dropped 0\n")
        with open(f"{card}/events.log", "w") as e:
            e.write(f"{T0:.6f} hw_params stream=playback rate=44100 format=S16_LE\n")
            e.write(f"{T0 + 2:.6f} underrun stream=playback avail=0\n")  # stall on 1: in
            e.write(f"{T0 + 3:.6f} xrun stream=playback state=XRUN\n")  # stall on 3: not
            e.write(f"{T0 + 6:.6f} underrun stream=playback avail=0\n")  # on 2, none
            e.write(f"{T0 + 7:.6f} underrun stream=capture avail=0\n")  # not playback
        with open(f"{work}/stalls.log", "w") as s:
            s.write("# due_s late_us cpu\n")
            s.write(f"{T0 - EDGE:.6f} 3000 1\n")  # before the run
            s.write(f"{T0 + EDGE:.6f} 3000 1\n")
            s.write(f"{T0 + 1.999:.6f} 3000 1\n")  # holds the underrun at 2 s
            s.write(f"{T0 + 2.999:.6f} 3000 3\n")  # at 3 s, on another processor
            s.write(f"{T0 + 6.309:.6f} 3000 2\n")  # the one at 6 s moved 0.31 s on
            s.write(f"{T1 - EDGE:.6f} 3000 2\n")
            s.write(f"{T1 + 1.5:.6f} 3000 2\n")  # after the run
        offset = time.clock_gettime(time.CLOCK_REALTIME) - time.clock_gettime(time.CLOCK_MONOTONIC)
        with open(f"{card}/meta", "w") as m:
            m.write(f"10\nvexo_alsa\nfifo 45\n{T0 + offset:.9f}\n{T1 + offset:.9f}\n30\n42.5 (0)\n")
        out = subprocess.run(
            command + ["row", card, f"{work}/stalls.log"], capture_output=True, text=True
        )
    # buffer program priority underruns in-stall (chance) run-s steal stalls wakes due>wake
    # wake>transfer lock
    want = (
        "10ms   vexo_alsa  fifo 45           3      1 (1)   10.0     30       5     200"
        "         100/198/200         200/396/400 42.5 (0)\n"
    )
    if out.returncode != 0 or out.stdout != want:
        print(f"FAIL: status {out.returncode}, row\n{out.stdout!r}, not\n{want!r}\n{out.stderr}")
        return 1
    print("realtime_figures: the row as the card's and the probe's logs give it")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: realtime_figures_test.py COMMAND...")
    sys.exit(main(sys.argv[1:]))
