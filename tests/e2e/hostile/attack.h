// SPDX-License-Identifier: MIT
#pragma once
// The hostile player's attacks on the shared region: which words it writes, the values it
// writes there, and the player-like traffic (feeding the FIFOs, mending the control blocks)
// that keeps the backend in its deeper paths between the attacks.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <vexo_alsa/region.h>

namespace hostile {

// It drives the backend as any player does, with the installed header alone.
using namespace vexo;

// A reproducible random stream (xorshift64*), the same on every platform for one seed.
class rng {
  public:
    explicit rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next();
    uint32_t below(uint32_t n);  // 0 .. n-1 (n > 0)
    bool chance(uint32_t percent) { return below(100) < percent; }

  private:
    uint64_t s_;
};

// Attack classes, as bits.
constexpr unsigned ATTACK_RECORD = 0x1;   // the record's words outside the FIFO blocks
constexpr unsigned ATTACK_OFFSETS = 0x2;  // rptr, wptr and size of both FIFO blocks
constexpr unsigned ATTACK_LOCKS = 0x4;    // the lock counts of both FIFO blocks
constexpr unsigned ATTACK_CARD = 0x8;     // the simulated card's fault triggers
constexpr unsigned ATTACK_MUTEX = 0x10;   // the lock words of both FIFOs' mutexes (see below)
constexpr unsigned ATTACK_ALL = 0x1F;

// What the mutex and condition-variable bytes of a FIFO block can do to the backend. The
// player owns them: it initialises them, and may write anything there at any moment.
// - The backend's real-time thread takes a ring's lock with fifo_lock_within: a try, then a
//   wait of at most FIFO_LOCK_BOUND_MS on the monotonic clock. So a lock word naming an owner
//   that lives on and never gives the lock up (another process: the supervisor here), or one
//   saying "contended" with nobody to wake the waiter, costs the backend one silent pass per
//   bound, and its liveness probe still runs: it ends within its bound of the player's death.
//   A plain lock would wait there for good.
// - A word naming a thread that does not exist is refused at once (EBUSY): on a
//   priority-inheriting robust mutex (a "PREEMPT" kernel) the C library answers a wait for such
//   an owner by aborting the process (the assertion "e != ESRCH || !robust").
// - A word with the owner-died bit and no id (as the kernel leaves a dead holder's) is taken
//   over and made consistent. With an id beside it (a forged one, or the thread the lock was
//   handed to after the death) it is refused at once (EBUSY): the library's try would take it
//   over in name only, the unlock would be refused, and the mutex would stay linked into the
//   backend's robust list (below). Attacked so before that refusal, this player crashed in
//   its own unlock, on the links the backend's list had written into the shared mutex.
// - Bytes no lock call accepts (another type, a bad kind) give EINVAL, a mutex made
//   unrecoverable ENOTRECOVERABLE: silent passes until the player initialises it again.
// - What a forged mutex can still do: a race between the backend's look at the lock word and
//   its wait (the word rewritten to a missing owner in between) ends the backend by the
//   library's abort. And the mutex holds the links of its holder's robust list (the kernel's
//   list of robust locks to release at the thread's death): on 64-bit builds a doubly linked
//   list, whose unlink at every unlock writes through the mutex's two link pointers, so a
//   player that rewrites them while the backend holds the lock has the backend write a pointer
//   where the player chose (a crash, or memory corrupted). On 32-bit ARM, the target, the list
//   is singly linked and the unlink only reads the list head, which is this mutex as the
//   backend holds one lock at a time. Nothing in the backend can check those links without
//   racing the player; only a player that keeps to the protocol keeps them sound. The kernel's walk
//   of the list at thread exit reads user memory fault-safe and stops after a bounded number of
//   entries.
// - The condition variable is signalled once, at start-up, before the output loop: a forged
//   one can hold up the start (the library's internal condition lock has no timeout), which
//   the player notices as a backend that never reports running; the loop never touches it.
constexpr unsigned ATTACK_NONE = 0x100;  // only feeding: the run shows what given writes do

// "record,offsets,locks,card", "all" or "none" to bits; 0 for an unknown word.
unsigned parse_classes(const std::string &text);

// One 32-bit word of the region that an attack may write.
struct target {
    const char *name;
    size_t offset;     // from the region's start
    uint32_t storage;  // the storage size the word relates to (for "near the end" values)
    unsigned attack;   // the class it belongs to
};

// The targets of a class set, and their number.
const target *targets(size_t *count);
// The target of that name ("start_point", "fifo.rptr"); null when there is none.
const target *find_target(const char *name);

// An extreme or random value for a word: 0, 1, -1, INT32_MIN/MAX, UINT32_MAX, near the storage
// size, unaligned offsets, rates, small and large numbers.
uint32_t hostile_value(rng &r, const target &t);

// A value a sane player could have written there: an aligned offset inside the storage, a
// size equal to it, a usual rate or a small count.
uint32_t plausible_value(rng &r, const target &t);

// The decode FIFO's and the effect FIFO's mutex, taken and given back without the record's
// lock count (which the attacks may have made anything): 0 when held, ETIMEDOUT when it was
// not free within the timeout. A lock taken over from a dead holder is made consistent.
int raw_lock(fifo *f, uint32_t timeout_ms);
void raw_unlock(fifo *f);

// With the FIFO's lock held: write frames (a counting signal) or effect samples at the write
// offset when the block is sane; the number written.
uint32_t feed_decode(decode_record *d, uint8_t *storage, uint32_t frames, uint32_t *counter);
uint32_t feed_effects(fifo *f, uint8_t *storage, uint32_t samples, uint32_t *counter);

// With the FIFO's lock held: sizes and offsets made sane again, the lock count made 0 (the
// backend cannot hold the lock now). Returns whether anything had to change.
bool mend_fifo(fifo *f, uint32_t storage, uint32_t align);

// With the decode lock held: the record's controls set as a sane player would have them.
void mend_record(decode_record *d);

}  // namespace hostile
