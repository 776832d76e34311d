// SPDX-License-Identifier: MIT
#include "card_signal.h"

#include <cstring>

namespace simcard {

// Writes interleaved samples whose values depend only on their absolute position in the stream, so
// nothing is remembered between calls. A caller that advances first by the frames already
// delivered gets a seamless signal however the transfers are split. dst needs room for frames *
// channels samples at the format's physical width.
void capture_signal_fill(snd_pcm_format_t format, unsigned channels, uint64_t first,
                         snd_pcm_uframes_t frames, char *dst) {
    auto *out = reinterpret_cast<unsigned char *>(dst);
    for (snd_pcm_uframes_t i = 0; i < frames; ++i) {
        for (unsigned ch = 0; ch < channels; ++ch) {
            uint64_t k = (first + i) * channels + ch;
            // Only the product's low 32 bits survive. For k = 1, v is 0x9E3779B1, and S16_LE
            // stores its top half 0x9E37 as bytes 37 9E.
            auto v = static_cast<uint32_t>(k * 0x9E3779B1u);
            switch (format) {
                case SND_PCM_FORMAT_S16_LE: {
                    uint32_t s = v >> 16;
                    *out++ = static_cast<unsigned char>(s);
                    *out++ = static_cast<unsigned char>(s >> 8);
                    break;
                }
                case SND_PCM_FORMAT_S24_LE: {
                    // For k = 1, s is 0x9E3779; bit 23 is set, so the fourth byte is FF.
                    uint32_t s = v >> 8;
                    *out++ = static_cast<unsigned char>(s);
                    *out++ = static_cast<unsigned char>(s >> 8);
                    *out++ = static_cast<unsigned char>(s >> 16);
                    *out++ = (s & 0x800000) ? 0xFF : 0x00;
                    break;
                }
                case SND_PCM_FORMAT_S24_3LE: {
                    uint32_t s = v >> 8;
                    *out++ = static_cast<unsigned char>(s);
                    *out++ = static_cast<unsigned char>(s >> 8);
                    *out++ = static_cast<unsigned char>(s >> 16);
                    break;
                }
                case SND_PCM_FORMAT_S32_LE:
                    for (int b = 0; b < 4; ++b)
                        *out++ = static_cast<unsigned char>(v >> (8 * b));
                    break;
                default: {
                    // Other formats carry silence of the right size.
                    int bytes = snd_pcm_format_physical_width(format) / 8;
                    snd_pcm_format_set_silence(format, out, 1);
                    // A negative width (unknown format) must not move out backwards.
                    out += bytes > 0 ? bytes : 0;
                    break;
                }
            }
        }
    }
}

}  // namespace simcard
