#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Checks what the simulated card recorded from an example player: 16-bit stereo, silence
# until playback starts, then the sine the examples write (440 Hz at half scale, 44.1 kHz,
# full gain: the top 16 bits of each 32-bit sample), left and right alike, for the track's
# frames 1 to 22049. Exits 255 with the first difference, or with the error number when the
# recording cannot be read.
#
#   tests/e2e/recorded_sine.py RECORDING NAME
import array
import math
import sys

FRAMES = 22049


def main(recording, name):
    try:
        with open(recording, "rb") as f:
            data = f.read()
    except OSError as e:
        return "no recording", e.errno or 255
    s = array.array("h", data[: len(data) // 2 * 2])
    if sys.byteorder == "big":
        s.byteswap()
    k = 0
    while k < len(s) and s[k] == 0 and (s[k + 1] if k + 1 < len(s) else 0) == 0:
        k += 2
    if k >= len(s):
        return "the card recorded only silence", 255
    first = k // 2
    for i in range(1, FRAMES + 1):
        v = int(0.5 * math.sin(2 * 3.141592653589793 * 440.0 * i / 44100) * 2147483647.0)
        want = v // 65536
        at = first + i - 1
        if 2 * at + 1 >= len(s):
            return f"the recording ends at frame {at}", 255
        left, right = s[2 * at], s[2 * at + 1]
        if left != want or right != want:
            return f"frame {i} of the track: recorded {left}/{right}, sent {want}", 255
    print(f"installed_example: {name}: {FRAMES} frames as sent")
    return None


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: recorded_sine.py RECORDING NAME")
    failure = main(sys.argv[1], sys.argv[2])
    if failure:
        print(failure[0], file=sys.stderr)
        sys.exit(failure[1])
