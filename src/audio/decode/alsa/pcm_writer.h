// SPDX-License-Identifier: MIT
#pragma once
// How a pass reaches the playback device: written into the device's mapped ring and committed
// (mmap access), or made in the loop's own buffer and written (read/write access). The open
// chooses one; the loop does not know which it has.

#include <stdint.h>

#include <alsa/asoundlib.h>

#include "device_error.h"

// Where one pass is made.
struct pass_area {
    uint8_t *out = nullptr;        // the pass's first frame
    snd_pcm_uframes_t offset = 0;  // its offset in the mapped ring (mmap access)
    uint32_t frames = 0;           // its frames
};

struct pcm_writer {
    // The output area of a pass of at most `area.frames` frames, whose `out` the loop has set
    // to its own buffer: with mmap access the device's ring in its place, and fewer frames
    // when the ring ends first. False when the device refused it: nothing may then be written
    // or committed, and the rest of the period is given up.
    bool (*begin)(snd_pcm_t *pcm, device_health &health, pass_area &area);
    // Hands a finished pass to the device. A device may take a transfer in parts (a short
    // count): that is no error, and the rest is handed over again, within the pass, so that no
    // frame of it is lost. A negative code is a device failure: it is recovered and the pass
    // still counts as produced. False when the device would not take the rest of the pass, or
    // has gone away: the rest of the period is then given up.
    bool (*write)(snd_pcm_t *pcm, device_health &health, const pass_area &area);
};

// The writer for the access type the open settled on.
const pcm_writer &pcm_writer_for(bool use_mmap);
