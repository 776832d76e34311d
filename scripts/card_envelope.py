#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The one pass over a simulated card's recording that scripts/plot_card.sh draws from. WORK
# holds "parts", one line per playback configuration (rate, format, channels, byte offset in
# the recording); this writes into WORK:
#   envelope    the minimum and maximum of each channel in each of 1600 columns of the time
#               axis: "seconds lmin lmax rmin rmax"
#   bounds      where each part begins: "seconds rate"
#   partN.raw   part N as 16-bit stereo, for sox
#   meta        the seconds of audio in all, and where the first sound is: "total first"
#
#   scripts/card_envelope.py RECORDING WORK
import array
import sys

COLUMNS = 1600
WIDTH = {"S16_LE": 2, "S24_LE": 4, "S24_3LE": 3}


def seconds(x):
    # A part's start as plot_card.sh hands it to gnuplot: 15 significant digits.
    return "%.15g" % x


def samples(data, fmt, off, frames):
    """The part's samples as fractions of full scale, left and right interleaved."""
    if fmt == "S16_LE":
        s = array.array("h", data[off : off + frames * 4])
        if sys.byteorder == "big":
            s.byteswap()
        return [v / 32768 for v in s]
    # 24 bits, sign-extended from bit 23: in the low three bytes of a 4-byte word (S24_LE,
    # the top byte not part of the sample) or packed in three bytes (S24_3LE).
    step = 4 if fmt == "S24_LE" else 3
    chunk = data[off : off + frames * 2 * step]
    return [
        int.from_bytes(chunk[k : k + 3], "little", signed=True) / 8388608
        for k in range(0, len(chunk) - 2, step)
    ]


def main(rec, work):
    with open(rec, "rb") as f:
        data = f.read()
    parts = []
    with open(f"{work}/parts") as p:
        for line in p:
            rate, fmt, ch, off = line.split()
            parts.append([int(rate), fmt, int(ch), int(off)])
    total = 0
    for i, part in enumerate(parts):
        rate, fmt, ch, off = part
        if fmt not in WIDTH or ch != 2:
            print(f"plot_card: {fmt} is not drawn", file=sys.stderr)
            return 255
        end = parts[i + 1][3] if i + 1 < len(parts) else len(data)
        frames = int((end - off) / (2 * WIDTH[fmt]))
        part += [frames, total]
        total += frames / rate

    lmin, lmax, rmin, rmax = ([None] * COLUMNS for _ in range(4))
    first = None
    with open(f"{work}/bounds", "w") as bounds:
        for i, (rate, fmt, ch, off, frames, t0) in enumerate(parts):
            bounds.write(f"{seconds(t0)} {rate}\n")
            s = samples(data, fmt, off, frames)
            out = array.array("h", (int(v * 32767) for v in s))
            if sys.byteorder == "big":
                out.byteswap()
            with open(f"{work}/part{i}.raw", "wb") as o:
                o.write(out.tobytes())
            for k in range(min(frames, len(s) // 2)):
                left, right = s[2 * k], s[2 * k + 1]
                t = t0 + k / rate
                if first is None and (left != 0 or right != 0):
                    first = t
                c = min(int(t / total * COLUMNS), COLUMNS - 1)
                if lmin[c] is None:
                    lmin[c] = lmax[c] = left
                    rmin[c] = rmax[c] = right
                    continue
                lmin[c] = min(lmin[c], left)
                lmax[c] = max(lmax[c], left)
                rmin[c] = min(rmin[c], right)
                rmax[c] = max(rmax[c], right)
    with open(f"{work}/envelope", "w") as e:
        for c in range(COLUMNS):
            if lmin[c] is not None:
                e.write(
                    "%.5f %.5f %.5f %.5f %.5f\n"
                    % ((c + 0.5) * total / COLUMNS, lmin[c], lmax[c], rmin[c], rmax[c])
                )
    with open(f"{work}/meta", "w") as m:
        m.write("%.6f %.6f\n" % (total, first if first is not None else 0))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: card_envelope.py RECORDING WORK")
    sys.exit(main(sys.argv[1], sys.argv[2]))
