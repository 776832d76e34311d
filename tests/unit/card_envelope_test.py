#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The pass that scripts/plot_card.sh draws from, on a recording of three playback
# configurations, one in each format it draws: every part's samples read back as the values
# written (negative ones too; an S24_LE word's top byte, sign extension or not, is no part of
# the sample), the envelope's extremes per part, where each part begins and where the first
# sound is, and the 16-bit copy of each part that sox resamples.
#
#   tests/unit/card_envelope_test.py COMMAND...   (the pass: COMMAND RECORDING WORK)
import array
import subprocess
import sys
import tempfile

# (format, rate, word writer): each part holds SILENT frames of silence, then frames
# alternating between the two stereo frames of LEVELS, as fractions of full scale.
SILENT = 100
FRAMES = 4000
LEVELS = ((0.5, -0.25), (-0.75, 0.125))


def s16(v):
    return int(v * 32768).to_bytes(2, "little", signed=True)


def s24_sign_extended(v):
    return int(v * 8388608).to_bytes(4, "little", signed=True)


def s24_top_byte_zero(v):
    return (int(v * 8388608) & 0xFFFFFF).to_bytes(4, "little")


def s24_3(v):
    return int(v * 8388608).to_bytes(3, "little", signed=True)


PARTS = (
    ("S16_LE", 44100, s16),
    ("S24_LE", 48000, s24_sign_extended),
    ("S24_LE", 32000, s24_top_byte_zero),
    ("S24_3LE", 44100, s24_3),
)


def main(command):
    failures = []
    with tempfile.TemporaryDirectory() as work:
        recording = bytearray()
        with open(f"{work}/parts", "w") as parts:
            for fmt, rate, word in PARTS:
                parts.write(f"{rate} {fmt} 2 {len(recording)}\n")
                recording += (word(0.0) * 2) * SILENT
                for k in range(FRAMES):
                    left, right = LEVELS[k % 2]
                    recording += word(left) + word(right)
        with open(f"{work}/recording.raw", "wb") as f:
            f.write(recording)
        done = subprocess.run(command + [f"{work}/recording.raw", work])
        if done.returncode != 0:
            return [f"the pass ended with status {done.returncode}"]

        starts, t = [], 0.0
        for _, rate, _ in PARTS:
            starts.append(t)
            t += (SILENT + FRAMES) / rate
        total = t
        bounds = [line.split() for line in open(f"{work}/bounds")]
        for i, (_, rate, _) in enumerate(PARTS):
            if abs(float(bounds[i][0]) - starts[i]) > 1e-9 or bounds[i][1] != str(rate):
                failures.append(f"part {i} begins at {bounds[i]}, not {starts[i]} {rate}")
        meta = open(f"{work}/meta").read().split()
        want_meta = ["%.6f" % total, "%.6f" % (SILENT / PARTS[0][1])]
        if meta != want_meta:
            failures.append(f"meta {meta}, not {want_meta}")

        envelope = [[float(x) for x in line.split()] for line in open(f"{work}/envelope")]
        for i, (fmt, rate, _) in enumerate(PARTS):
            # The columns wholly inside the part's sound.
            sound_from = starts[i] + SILENT / rate + 2 * total / 1600
            sound_to = starts[i] + (SILENT + FRAMES) / rate - 2 * total / 1600
            columns = [c for c in envelope if sound_from <= c[0] <= sound_to]
            want = [LEVELS[1][0], LEVELS[0][0], LEVELS[0][1], LEVELS[1][1]]
            for c in columns:
                if c[1:] != want:
                    failures.append(f"part {i} ({fmt}): column at {c[0]}: {c[1:]}, not {want}")
                    break
            if not columns:
                failures.append(f"part {i} ({fmt}): no column of sound")

            raw = array.array("h", open(f"{work}/part{i}.raw", "rb").read())
            if sys.byteorder == "big":
                raw.byteswap()
            sound = [int(v * 32767) for k in range(FRAMES) for v in LEVELS[k % 2]]
            if list(raw) != [0] * (2 * SILENT) + sound:
                failures.append(f"part {i} ({fmt}): the 16-bit copy is not the part's samples")
    return failures


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: card_envelope_test.py COMMAND...")
    failures = main(sys.argv[1:])
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(f"card_envelope: {len(PARTS)} parts read back as written")
    sys.exit(1 if failures else 0)
