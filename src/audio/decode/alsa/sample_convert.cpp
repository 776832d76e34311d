// SPDX-License-Identifier: MIT
#include "sample_convert.h"

#include "audio/decode/sample_kernels.h"

// Looks the layout's kernel up once per call, then converts all frames through it.
void convert_frames(sample_layout layout, const uint8_t *in, uint32_t frames, int32_t lgain,
                    int32_t rgain, uint8_t *out) {
    const sample_convert_kernel convert = sample_kernels(layout).convert;
    // With no kernel, `out` keeps its old bytes: no silence is written.
    if (convert != nullptr)
        convert(in, frames, lgain, rgain, out);
}
