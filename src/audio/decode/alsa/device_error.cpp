// SPDX-License-Identifier: MIT
#include "device_error.h"

#include <errno.h>
#include <time.h>

#include "backend_log.h"

namespace {

// A device that keeps failing (one that has gone away, say) would otherwise keep the real-time
// loop spinning and starve the player. Every failed recovery is followed by this sleep, and so
// is a device error that comes again before any period got through or any wait succeeded.
constexpr long FAILURE_PACE_NS = 10 * 1000 * 1000;

// Fixed line numbers of the recovery failures, all reported for audio_thread_execute.
namespace line {
constexpr int XRUN_RECOVERY = 945;
constexpr int SUSPEND_RECOVERY = 951;
constexpr int AVAIL_RECOVERY = 959;
constexpr int FORWARD_RECOVERY = 964;
constexpr int WAIT_RECOVERY = 990;
constexpr int MMAP_BEGIN_RECOVERY = 1017;
constexpr int COMMIT_RECOVERY = 1107;
constexpr int WRITEI_RECOVERY = 1116;
}  // namespace line

// What the stream is recovered from.
enum class recovery {
    none,      // not recovered: there is no error to recover from, or it is not the loop's
    the_code,  // the failed call's code
    epipe,     // an underrun
    estrpipe,  // a suspend
};

// What a place's failure does to need_start.
enum class start_rule {
    unchanged,
    set,          // the stream is started again once the ring is full
    if_prepared,  // only when the recovery left the stream prepared rather than running
};

struct site_rule {
    bool may_be_gone;  // the code, or a disconnected PCM, can mean that the device has gone
    recovery recover;
    int fail_line;            // of the message of a failed recovery
    const char *fail_format;  // its format, the error text last
    start_rule start;
    bool counts;  // counts in the error streak: paced from the second in a row
};

constexpr const char *NO_FORMAT = nullptr;

// One rule per device_site, in its order.
constexpr site_rule RULES[] = {
    // underrun
    {false, recovery::epipe, line::XRUN_RECOVERY, "%s:%d XRUN recovery failed: %s", start_rule::set,
     false},
    // suspended: a resumed stream runs on as it was; one that could not resume has been
    // prepared afresh and would never play again unless it is started once the ring is full.
    {false, recovery::estrpipe, line::SUSPEND_RECOVERY, "%s:%d SUSPEND recovery failed: %s",
     start_rule::if_prepared, false},
    // avail
    {true, recovery::the_code, line::AVAIL_RECOVERY, "%s:%d Avail update failed: %s",
     start_rule::set, true},
    // forward
    {true, recovery::the_code, line::FORWARD_RECOVERY, "%s:%d snd_pcm_forward failed: %s",
     start_rule::set, true},
    // wait
    {true, recovery::the_code, line::WAIT_RECOVERY, "%s:%d PCM wait failed: %s", start_rule::set,
     true},
    // start: the capture's start is still tried; not_started then keeps the books.
    {true, recovery::none, 0, NO_FORMAT, start_rule::unchanged, false},
    // not_started: tried again on the next cycle that finds the ring full (nothing else would
    // ever start the stream: the start threshold is at the boundary).
    {false, recovery::none, 0, NO_FORMAT, start_rule::set, true},
    // grant
    {true, recovery::the_code, line::MMAP_BEGIN_RECOVERY, "%s:%d mmap begin failed: %s",
     start_rule::set, true},
    // nothing_granted: the device's pointers disagree with the room it reported. There is no
    // error code to recover from (and preparing the stream would drop what is queued).
    {false, recovery::none, 0, NO_FORMAT, start_rule::set, true},
    // commit: the pass still counts as produced.
    {true, recovery::the_code, line::COMMIT_RECOVERY, "%s:%d mmap commit failed: %s",
     start_rule::set, false},
    // write: the pass still counts as produced.
    {true, recovery::the_code, line::WRITEI_RECOVERY, "%s:%d sound write failed: %s",
     start_rule::set, false},
    // stalled: the rest of the pass is given up.
    {false, recovery::none, 0, NO_FORMAT, start_rule::set, true},
};
static_assert(sizeof RULES / sizeof RULES[0] == static_cast<size_t>(device_site::stalled) + 1);

// Whether the playback device has gone away (unplugged, a sink that dropped), after a call
// that failed with `code`: the code says so, or the PCM is in the disconnected state.
bool gone(snd_pcm_t *pcm, int code) {
    return code == -ENODEV || snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED;
}

int recovery_code(recovery r, int code) {
    switch (r) {
        case recovery::epipe:
            return -EPIPE;
        case recovery::estrpipe:
            return -ESTRPIPE;
        default:
            return code;
    }
}

}  // namespace

void pace_failing_device() {
    timespec ts{0, FAILURE_PACE_NS};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

device_action device_error(snd_pcm_t *pcm, device_health &health, device_site where, int code) {
    const site_rule &rule = RULES[static_cast<int>(where)];
    if (rule.may_be_gone && gone(pcm, code)) {
        health.lost = -ENODEV;
        return device_action::lost;
    }
    device_action action = device_action::retry;
    int r = 0;
    if (rule.recover != recovery::none) {
        r = snd_pcm_recover(pcm, recovery_code(rule.recover, code), 1);
        action = device_action::recovered;
        if (r < 0) {
            backend_log(LOG_DAEMON | LOG_ERR, rule.fail_format, "audio_thread_execute",
                        rule.fail_line, backend_strerror(r));
            pace_failing_device();
            action = device_action::paced;
        }
    }
    if (rule.start == start_rule::set ||
        (rule.start == start_rule::if_prepared && snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED))
        health.need_start = true;
    // A failed recovery has been paced already.
    if (rule.counts && ++health.error_streak > 1 && r >= 0) {
        pace_failing_device();
        action = device_action::paced;
    }
    return action;
}
