#include "audio_helper.h"

#include <string.h>

#include "../lock_assert.h"

decode_record *decode_audio;
uint8_t *decode_fifo_buf;
uint8_t *effect_fifo_buf;

void decode_set_region(void *region) {
    auto *base = static_cast<uint8_t *>(region);
    decode_audio = reinterpret_cast<decode_record *>(base);
    decode_fifo_buf = base + DECODE_FIFO_OFFSET;
    effect_fifo_buf = base + EFFECT_FIFO_OFFSET;
}

int decode_init_buffers(void *region, int shared) {
    decode_set_region(region);
    memset(static_cast<void *>(decode_audio), 0, sizeof(decode_record));
    decode_audio->set_sample_rate = 44100;
    int err = fifo_init(&decode_audio->fifo, DECODE_FIFO_BYTES, shared);
    if (err != 0) return err;
    return fifo_init(&decode_audio->effect_fifo, EFFECT_FIFO_BYTES, shared);
}

bool decode_check_start_point() {
    VEXO_LOCK_ASSERT(decode_audio->fifo.lock, "(&(decode_audio->fifo))->lock",
                     "src/audio/decode/audio_helper", 33, "decode_check_start_point");
    decode_record *d = decode_audio;
    if (d->check_start_point == 0) return false;

    const uint32_t rptr = d->fifo.rptr;
    const uint32_t wptr = d->fifo.wptr;
    const uint32_t sp = d->start_point;
    // The boundary is passed once start_point lies outside the unread span rptr..wptr.
    const bool passed =
        wptr >= rptr ? (sp < rptr || sp >= wptr) : (wptr <= sp && sp < rptr);
    if (!passed) return false;

    // The distance back from rptr to the boundary, taken around the ring.
    int64_t back = (static_cast<int64_t>(rptr) - sp) % DECODE_FIFO_BYTES;
    if (back < 0) back += DECODE_FIFO_BYTES;
    d->elapsed_samples = static_cast<int32_t>(back / 8);
    d->played_timestamp = 0;
    d->check_start_point = 0;
    d->num_tracks_started += 1;
    return true;
}
