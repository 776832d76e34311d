// SPDX-License-Identifier: MIT
#pragma once
// The record's fields, in order, for the C and the C++ view of the installed header to list
// their offsets from one list: REGION_HEADER_FIELDS(F) is F applied to every field name, the
// results separated by commas.

#define REGION_HEADER_FIELDS(F)                                                                  \
    F(player_words), F(fifo), F(running), F(decode_state), F(lgain), F(rgain), F(capture_lgain), \
        F(capture_rgain), F(set_sample_rate), F(output_threshold), F(played_samples),            \
        F(played_timestamp), F(check_start_point), F(start_point), F(track_copyright),           \
        F(track_sample_rate), F(elapsed_samples), F(num_tracks_started), F(skip_ahead_bytes),    \
        F(add_silence_ms), F(start_at_ms), F(player_word), F(effect_fifo), F(effect_gain),       \
        F(max_rate), F(samples_until_fade), F(transition_period), F(transition_sample_rate),     \
        F(transition_gain), F(transition_gain_step), F(transition_sample_step),                  \
        F(transition_samples_in_step), F(unused_word)
