// SPDX-License-Identifier: MIT
#include "device_error.h"

#include <errno.h>
#include <time.h>

#include <optional>

#include "backend_log.h"

namespace {

// A device that keeps failing (one that has gone away, say) would otherwise keep the real-time
// loop spinning and starve the player. Every failed recovery is followed by this sleep, and so
// is a device error that comes again before any period got through or any wait succeeded.
constexpr long FAILURE_PACE_NS = 10 * 1000 * 1000;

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
    std::optional<msg::id> failed;  // the message of a failed recovery, its error text last
    start_rule start;
    bool counts;  // counts in the error streak: paced from the second in a row
};

// One rule per device_site, in its order.
constexpr site_rule RULES[] = {
    // underrun
    {false, recovery::epipe, msg::xrun_recovery, start_rule::set, false},
    // suspended: a resumed stream runs on as it was; one that could not resume has been
    // prepared afresh and would never play again unless it is started once the ring is full.
    {false, recovery::estrpipe, msg::suspend_recovery, start_rule::if_prepared, false},
    // avail
    {true, recovery::the_code, msg::avail_recovery, start_rule::set, true},
    // forward
    {true, recovery::the_code, msg::forward_recovery, start_rule::set, true},
    // wait
    {true, recovery::the_code, msg::wait_recovery, start_rule::set, true},
    // start: the capture's start is still tried; not_started then keeps the books.
    {true, recovery::none, std::nullopt, start_rule::unchanged, false},
    // not_started: tried again on the next cycle that finds the ring full (nothing else would
    // ever start the stream: the start threshold is at the boundary).
    {false, recovery::none, std::nullopt, start_rule::set, true},
    // grant
    {true, recovery::the_code, msg::mmap_begin_recovery, start_rule::set, true},
    // nothing_granted: the device's pointers disagree with the room it reported. There is no
    // error code to recover from (and preparing the stream would drop what is queued).
    {false, recovery::none, std::nullopt, start_rule::set, true},
    // commit: the pass still counts as produced.
    {true, recovery::the_code, msg::commit_recovery, start_rule::set, false},
    // write: the pass still counts as produced.
    {true, recovery::the_code, msg::writei_recovery, start_rule::set, false},
    // stalled: the rest of the pass is given up.
    {false, recovery::none, std::nullopt, start_rule::set, true},
};
static_assert(sizeof RULES / sizeof RULES[0] == static_cast<size_t>(device_site::stalled) + 1);

// Every recovery has a message, and each takes the error text alone: the table is read at run
// time, so its messages are checked against their arguments here.
constexpr bool failure_messages_fit() {
    for (const site_rule &rule : RULES) {
        if (rule.recover != recovery::none &&
            (!rule.failed ||
             !message_check::arguments_fit<const char *>(message_of(*rule.failed).format)))
            return false;
    }
    return true;
}
static_assert(failure_messages_fit());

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
            backend_log_message(*rule.failed, backend_strerror(r));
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
