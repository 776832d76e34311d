// SPDX-License-Identifier: MIT
#pragma once
// The output layouts the backend writes: interleaved stereo frames of one of four sample
// encodings, or none that it knows. Conversion, test noise and the effects mixer all work on
// this one type; a device format is told apart once, by sample_layout_for, or by its width and
// frame size where only those are known.

#include <stdint.h>

#include <alsa/asoundlib.h>

enum class sample_layout : uint8_t {
    s16_le,   // 4 bytes a frame: signed 16-bit samples
    s24_le,   // 8 bytes a frame: 24 significant bits sign-extended in a 32-bit word
    s24_3le,  // 6 bytes a frame: packed three-byte samples
    s32_le,   // 8 bytes a frame: signed 32-bit samples, all 32 bits significant
    none,     // a format none of the kernels writes: nothing may be written as audio
};

// The layout of a device format: S16_LE, S24_LE, S24_3LE and S32_LE have theirs, any other
// format none.
constexpr sample_layout sample_layout_for(snd_pcm_format_t format) {
    switch (format) {
        case SND_PCM_FORMAT_S16_LE:
            return sample_layout::s16_le;
        case SND_PCM_FORMAT_S24_LE:
            return sample_layout::s24_le;
        case SND_PCM_FORMAT_S24_3LE:
            return sample_layout::s24_3le;
        case SND_PCM_FORMAT_S32_LE:
            return sample_layout::s32_le;
        default:
            return sample_layout::none;
    }
}

// The layout of a format of `width` significant bits and `frame_bytes` bytes a frame.
constexpr sample_layout sample_layout_of(int width, uint32_t frame_bytes) {
    if (width == 16 && frame_bytes == 4)
        return sample_layout::s16_le;
    if (width == 24 && frame_bytes == 8)
        return sample_layout::s24_le;
    if (width == 24 && frame_bytes == 6)
        return sample_layout::s24_3le;
    if (width == 32 && frame_bytes == 8)
        return sample_layout::s32_le;
    return sample_layout::none;
}

// Bytes one frame of `layout` takes (0 for none).
constexpr uint32_t sample_layout_frame_bytes(sample_layout layout) {
    switch (layout) {
        case sample_layout::s16_le:
            return 4;
        case sample_layout::s24_le:
        case sample_layout::s32_le:
            return 8;
        case sample_layout::s24_3le:
            return 6;
        case sample_layout::none:
            break;
    }
    return 0;
}

// The ALSA name of a layout's format, for reports ("none" for none).
constexpr const char *sample_layout_name(sample_layout layout) {
    switch (layout) {
        case sample_layout::s16_le:
            return "S16_LE";
        case sample_layout::s24_le:
            return "S24_LE";
        case sample_layout::s24_3le:
            return "S24_3LE";
        case sample_layout::s32_le:
            return "S32_LE";
        case sample_layout::none:
            break;
    }
    return "none";
}

static_assert(sample_layout_of(16, sample_layout_frame_bytes(sample_layout::s16_le)) ==
              sample_layout::s16_le);
static_assert(sample_layout_of(24, sample_layout_frame_bytes(sample_layout::s24_le)) ==
              sample_layout::s24_le);
static_assert(sample_layout_of(24, sample_layout_frame_bytes(sample_layout::s24_3le)) ==
              sample_layout::s24_3le);
static_assert(sample_layout_of(32, sample_layout_frame_bytes(sample_layout::s32_le)) ==
              sample_layout::s32_le);
