// SPDX-License-Identifier: MIT
#include "output_request.h"

#include "audio/decode/decode_priv.h"

bool pcm_rate_acceptable(uint32_t rate) {
    return rate != 0 && rate <= PCM_RATE_MAX;
}

uint32_t output_kept_rate(uint32_t opened_for) {
    return opened_for != 0 ? opened_for : DEFAULT_RATE;
}

pcm_rate_request output_rate_request(uint32_t set_sample_rate, uint32_t opened_for) {
    if (set_sample_rate == 0)
        return {pcm_rate_request::unset, DEFAULT_RATE};
    // No device has such a rate: the output stays at the rate it was asked for last.
    if (!pcm_rate_acceptable(set_sample_rate))
        return {pcm_rate_request::out_of_range, output_kept_rate(opened_for)};
    return {pcm_rate_request::asked, set_sample_rate};
}

bool output_rate_changes(uint32_t set_sample_rate, uint32_t opened_for) {
    const pcm_rate_request request = output_rate_request(set_sample_rate, opened_for);
    return request.kind == pcm_rate_request::asked && request.rate != opened_for;
}

output_loopback output_loopback_for(uint32_t decode_state, bool capture_device, int sample_bits) {
    if ((decode_state & DECODE_LOOPBACK) == 0 || !capture_device)
        return output_loopback::off;
    // Loopback plays captured frames as 16-bit samples; with a wider format it is declined.
    return sample_bits == 16 ? output_loopback::capture : output_loopback::declined;
}

uint32_t output_open_rate_word(output_loopback loopback, uint32_t set_sample_rate) {
    // Only a capture that is really opened runs the output at 44,100 Hz. Loopback declined, or
    // asked for without a capture device, leaves the music at its own rate.
    return loopback == output_loopback::capture ? DEFAULT_RATE : set_sample_rate;
}

bool output_reopen_after_decline(uint32_t music_rate, uint32_t opened_for) {
    return output_rate_changes(music_rate, opened_for);
}

output_reopen output_reopen_decision(uint32_t set_sample_rate, uint32_t decode_state,
                                     const output_opened &now) {
    const pcm_rate_request request = output_rate_request(set_sample_rate, now.rate);
    const bool rate_change = output_rate_changes(set_sample_rate, now.rate);
    const bool capture_wanted = output_loopback_for(decode_state, now.capture_device,
                                                    now.sample_bits) == output_loopback::capture;
    return {rate_change || capture_wanted != now.capture,
            request.kind == pcm_rate_request::out_of_range ? set_sample_rate : 0};
}
