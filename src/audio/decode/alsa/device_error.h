// SPDX-License-Identifier: MIT
#pragma once
// What the output loop does when a call on the playback device fails: one decision, by the
// place of the failure, that recovers the stream, keeps the start and error-streak
// bookkeeping and paces a device whose errors keep coming.

#include <alsa/asoundlib.h>

// What the loop knows of the playback device's health.
struct device_health {
    bool need_start = true;               // the PCMs are to be started once the ring is full
    int error_streak = 0;                 // device errors since the last good wait or whole period
    int lost = 0;                         // the error with which the device was found gone, or 0
    bool nothing_granted_logged = false;  // since the last whole period
};

// Where a device call failed. Each place has its own rule (device_error.cpp).
enum class device_site {
    underrun,         // the playback PCM found in the xrun state
    suspended,        // the playback PCM found suspended
    avail,            // snd_pcm_avail_update
    forward,          // snd_pcm_forward, moving up to the hardware pointer
    wait,             // snd_pcm_wait
    start,            // snd_pcm_start of the playback PCM: only whether the device has gone
    not_started,      // the start attempt of the PCMs failed
    grant,            // snd_pcm_mmap_begin
    nothing_granted,  // snd_pcm_mmap_begin granted no frames although there was room
    commit,           // snd_pcm_mmap_commit
    write,            // snd_pcm_writei
    stalled,          // a transfer taken in ever smaller parts, or not at all
};

// What the loop is to do after a failure.
enum class device_action {
    retry,      // nothing recovered: the loop carries on and tries again
    recovered,  // the stream has been recovered
    lost,       // the device has gone (health.lost set): no recovery brings it back
    paced,      // the recovery failed or the errors keep coming: the loop has slept
};

// The decision on a failed call at `where` on `pcm` with the negative error `code` (0 where
// there is none): the device found gone, the recovery of the stream (a failed one logged with
// the place's message), need_start, the error streak and the pacing sleep, as the place's rule
// says.
device_action device_error(snd_pcm_t *pcm, device_health &health, device_site where, int code);

// A wait that succeeded: the errors no longer come one after the other.
inline void device_wait_succeeded(device_health &health) {
    health.error_streak = 0;
}

// A whole period handed to the device.
inline void device_period_done(device_health &health) {
    health.error_streak = 0;
    health.nothing_granted_logged = false;
}

// The sleep that keeps a failing device from spinning the real-time loop.
void pace_failing_device();
