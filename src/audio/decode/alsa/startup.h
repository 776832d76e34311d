// SPDX-License-Identifier: MIT
#pragma once
// Start-up steps of the backend process: attaching the player's region, locking memory,
// real-time scheduling and the readiness announcement.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "../decode_priv.h"

// Looks up the player's System V segment under `key`, checks that it is large enough and
// the player's and ours alone (same owner, no group or other write permission), attaches
// it and sets `region` to its view. On failure logs why at daemon|err, leaves `region` as it
// was and returns a negative errno value; the caller must not run on.
int decode_attach_region(region_view &region, key_t key = REGION_KEY);

// The player that made the region, when it died before this process began (between its fork
// and its exec): the parent noted at start-up is then already the process that adopted this
// one, alive, which the liveness probe would take for the player for good. Called once the
// region is attached: the region's creator (shm_cpid) no longer exists, it is not this
// process's parent, and no process but this one has the region attached. A region that
// outlived its creator but is attached by the living process that started this one is not
// taken for a dead player. The creator's process id, or 0.
pid_t decode_player_gone_at_start(pid_t parent, key_t key = REGION_KEY);

// What decode_lock_memory did.
enum decode_lock_result {
    DECODE_LOCK_DONE = 0,     // memory locked, allocator tuned, storage and stack pre-faulted
    DECODE_LOCK_SKIPPED = 1,  // not a PREEMPT kernel: nothing done
    DECODE_LOCK_FAILED = -1,  // mlockall refused (warnings with the reason): nothing else done
};

// On a preemptible kernel (`preempt`, as kernel_is_preempt tells), locks all current and
// future memory, stops the allocator from returning or mapping memory, and touches every
// page-size step of the FIFO storage of `region` (attached) and of the stack the output loop
// will use.
decode_lock_result decode_lock_memory(const region_view &region, bool preempt);

// Touches one byte (writing back what is there, so that queued audio survives) at every
// `page` step of base[from, end) and returns the first offset at or past `end`, from which the
// next stretch of the same span carries on.
size_t decode_touch_pages(uint8_t *base, size_t from, size_t end, size_t page);

// Real-time priority of the backend: 45 when it plays the decode FIFO, else 35.
int decode_realtime_priority(uint32_t flags);

// Switches the process to SCHED_FIFO at decode_realtime_priority(flags). Logs a refusal
// (info for lack of permission, followed by a warning with the reason and the remedy; err
// otherwise) and returns 0 or a negative errno value; start-up continues either way.
int decode_realtime_process(uint32_t flags);

// Sets running = 1 in `d` under its decode FIFO lock and signals its condition variable; does
// nothing when the lock cannot be had.
void decode_announce_running(decode_record *d);
