// SPDX-License-Identifier: MIT
#include "effect_source.h"

#include <math.h>
#include <sndfile.h>
#include <speex/speex_resampler.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vexo_alsa/region.h>

using vexo::EFFECT_SAMPLE_RATE;

namespace {

// Turns an effect's description into mono 16-bit samples at EFFECT_SAMPLE_RATE. effect_load is the
// way in: it passes a "beep:" source to make_beep, which computes a sine, and opens anything else
// with libsndfile, averages its channels and resamples the result if the rate differs. Both ways
// fill the caller's vector, and on failure they set err and return false.
bool make_beep(const std::string &text, std::vector<int16_t> &out, std::string &err) {
    double freq = 0, amp = 0.5;
    unsigned len_ms = 0;
    char tail = 0;
    // The final %c catches text after the amplitude, which makes n 4 and is refused; with n at 2,
    // amp keeps its 0.5.
    int n = sscanf(text.c_str(), "beep:%lf:%u:%lf%c", &freq, &len_ms, &amp, &tail);
    if (n < 2 || n > 3 || freq < 0 || amp < 0 || amp > 1 || len_ms > 60000) {
        err = "a beep is beep:FREQ:LEN_MS[:AMP]: " + text;
        return false;
    }
    // 250 ms at 44,100 Hz gives 11,025 samples.
    size_t count = static_cast<size_t>(len_ms) * EFFECT_SAMPLE_RATE / 1000;
    out.resize(count);
    for (size_t k = 0; k < count; ++k)
        out[k] = static_cast<int16_t>(lround(
            amp * 32767.0 * sin(2.0 * M_PI * freq * static_cast<double>(k) / EFFECT_SAMPLE_RATE)));
    return true;
}

}  // namespace

bool effect_load(const std::string &source, std::vector<int16_t> &samples, std::string &err) {
    // Cleared first, so a failed load leaves no samples of an earlier one.
    samples.clear();
    if (source.rfind("beep:", 0) == 0)
        return make_beep(source, samples, err);

    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *f = sf_open(source.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        err = "cannot read effect " + source + ": " + sf_strerror(nullptr);
        return false;
    }
    std::vector<int16_t> mono;
    std::vector<short> block(4096 * static_cast<size_t>(info.channels));
    sf_count_t got;
    while ((got = sf_readf_short(f, block.data(), 4096)) > 0) {
        for (sf_count_t i = 0; i < got; ++i) {
            // Summed in a long, as two channels of 30000 and 20000 exceed 16 bits before the
            // division brings them to 25000.
            long sum = 0;
            for (int c = 0; c < info.channels; ++c)
                sum += block[i * info.channels + c];
            mono.push_back(static_cast<int16_t>(sum / info.channels));
        }
    }
    sf_close(f);

    if (static_cast<uint32_t>(info.samplerate) == EFFECT_SAMPLE_RATE) {
        samples = std::move(mono);
        return true;
    }
    int e = 0;
    SpeexResamplerState *rs = speex_resampler_init(1, static_cast<spx_uint32_t>(info.samplerate),
                                                   EFFECT_SAMPLE_RATE, 5, &e);
    if (rs == nullptr) {
        err = "cannot resample effect " + source;
        return false;
    }
    // The expected length plus 64 spare samples: 48,000 frames at 48,000 Hz get room for 44,164,
    // cut to out_pos at the end.
    samples.resize(mono.size() * EFFECT_SAMPLE_RATE / static_cast<size_t>(info.samplerate) + 64);
    size_t in_pos = 0, out_pos = 0;
    while (in_pos < mono.size() && out_pos < samples.size()) {
        // Both lengths say what is available before the call and what was used after it, so the
        // positions advance by them.
        spx_uint32_t in_len = static_cast<spx_uint32_t>(mono.size() - in_pos);
        spx_uint32_t out_len = static_cast<spx_uint32_t>(samples.size() - out_pos);
        speex_resampler_process_int(rs, 0, mono.data() + in_pos, &in_len, samples.data() + out_pos,
                                    &out_len);
        if (in_len == 0 && out_len == 0)
            break;
        in_pos += in_len;
        out_pos += out_len;
    }
    speex_resampler_destroy(rs);
    samples.resize(out_pos);
    return true;
}
