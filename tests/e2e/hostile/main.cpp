// SPDX-License-Identifier: MIT
// vexo_hostile: a player that attacks a running backend. Like the reference player it creates
// the shared region and starts vexo_alsa as its child; once the backend runs it writes random
// and extreme values into every word of the shared record and of both FIFO control blocks
// (with and without the lock, single writes and bursts), fires the simulated card's faults
// (its random answers among them), and keeps feeding audio and effects in between, for a given
// time. Throughout it checks that the backend stays alive, keeps the card playing and does not
// spin; at the end it leaves and checks that the backend follows within a bound. The random
// stream is seeded and the seed printed, so a run can be repeated.
//
// The supervising process (this one, the child subreaper) creates the region and forks the
// attacking process, which is the backend's parent. When the attacker ends, the backend is
// reparented here and collected, so that its exit status (a signal, a sanitizer's exit) is
// known.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "attack.h"
#include "backend_watch.h"

using namespace hostile;

namespace {

struct options {
    std::string backend;
    std::string card_dir;
    std::string backend_log;
    std::vector<std::string> backend_env;  // NAME=VALUE for the backend only
    std::vector<std::string> backend_args;
    std::vector<std::pair<std::string, uint32_t>> writes;  // made once the backend runs
    uint64_t seed = 0;
    bool seed_given = false;
    unsigned classes = ATTACK_ALL;
    uint32_t duration_ms = 5000;
    uint32_t final_ms = 1000;
    bool final_rate_given = false;
    uint32_t final_rate = 0;
    double max_cpu = 0.5;  // of one processor, over the final phase
    // ... and per second while the attacks go on (0: not checked then). Every change of the
    // requested rate reopens the device, which costs far more processor time emulated.
    double attack_max_cpu = 0.6;
    uint32_t hang_ms = 3000;        // longest time without a frame reaching the card
    uint32_t exit_bound_ms = 4000;  // from the player's end to the backend's
    uint32_t ready_ms = 15000;
    bool owner_death = true;    // may leave holding a lock (robust-mutex owner death)
    bool expect_guard = false;  // the backend's region must be followed by an inaccessible range
};

void usage() {
    fprintf(stderr,
            "usage: vexo_hostile [--help] --backend PATH --card DIR --backend-log FILE [--seed N]\n"
            "  [--duration-ms N] [--final-ms N] [--final-rate HZ] [--attacks "
            "record,offsets,locks,card,mutex|all]\n"
            "  [--max-cpu FRACTION] [--attack-max-cpu FRACTION] [--hang-ms N] [--exit-bound-ms N] "
            "[--ready-ms N]\n"
            "  [--no-owner-death] [--expect-guard] [--backend-env NAME=VALUE]...\n"
            "  [--write WORD=VALUE]... -- BACKEND ARGS\n"
            "--write: the word (as the failure reports name them: start_point, fifo.rptr, "
            "effect_fifo.lock...)\nis written under its lock once the backend runs; with "
            "--attacks none only that happens,\nand the FIFOs are fed.\n");
}

bool parse(int argc, char **argv, options &o) {
    int i = 1;
    auto value = [&](const char *name) -> const char * {
        if (i + 1 >= argc) {
            fprintf(stderr, "vexo_hostile: %s needs a value\n", name);
            return nullptr;
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = nullptr;
        if (a == "--") {
            for (++i; i < argc; ++i)
                o.backend_args.push_back(argv[i]);
            break;
        }
        if (a == "--help") {
            usage();
            exit(0);
        }
        if (a == "--no-owner-death") {
            o.owner_death = false;
            continue;
        }
        if (a == "--expect-guard") {
            o.expect_guard = true;
            continue;
        }
        if ((v = value(a.c_str())) == nullptr)
            return false;
        if (a == "--backend")
            o.backend = v;
        else if (a == "--card")
            o.card_dir = v;
        else if (a == "--backend-log")
            o.backend_log = v;
        else if (a == "--backend-env")
            o.backend_env.push_back(v);
        else if (a == "--write") {
            const char *eq = strchr(v, '=');
            if (eq == nullptr || find_target(std::string(v, eq).c_str()) == nullptr) {
                fprintf(stderr, "vexo_hostile: --write needs WORD=VALUE with a known word\n");
                return false;
            }
            o.writes.emplace_back(std::string(v, eq),
                                  static_cast<uint32_t>(strtoul(eq + 1, nullptr, 0)));
        } else if (a == "--seed")
            o.seed = strtoull(v, nullptr, 0), o.seed_given = true;
        else if (a == "--attacks")
            o.classes = parse_classes(v);
        else if (a == "--duration-ms")
            o.duration_ms = static_cast<uint32_t>(strtoul(v, nullptr, 0));
        else if (a == "--final-ms")
            o.final_ms = static_cast<uint32_t>(strtoul(v, nullptr, 0));
        else if (a == "--final-rate")
            o.final_rate = static_cast<uint32_t>(strtoul(v, nullptr, 0)), o.final_rate_given = true;
        else if (a == "--max-cpu")
            o.max_cpu = atof(v);
        else if (a == "--attack-max-cpu")
            o.attack_max_cpu = atof(v);
        else if (a == "--hang-ms")
            o.hang_ms = static_cast<uint32_t>(strtoul(v, nullptr, 0));
        else if (a == "--exit-bound-ms")
            o.exit_bound_ms = static_cast<uint32_t>(strtoul(v, nullptr, 0));
        else if (a == "--ready-ms")
            o.ready_ms = static_cast<uint32_t>(strtoul(v, nullptr, 0));
        else {
            fprintf(stderr, "vexo_hostile: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o.backend.empty() || o.card_dir.empty() || o.backend_log.empty() || o.classes == 0) {
        usage();
        return false;
    }
    return true;
}

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleep_us(uint32_t us) {
    timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

void touch(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

// ---- The attacking process -------------------------------------------------------------

struct lasting_fault {
    std::string path;
    uint64_t until = 0;
    // An unplug followed by refused opens: they begin as the card is plugged back, if the
    // backend met the unplug (the card's event log shows it after byte events_from). A card
    // that refuses the open of a rate change ends the backend, by design; the opens of a lost
    // device it tries again.
    uint32_t refuse_open_ms = 0;
    off_t events_from = 0;
};

// Whether the card's event log shows a playback stream lost or an open refused after byte
// `from`.
bool loss_logged_after(const std::string &events, off_t from) {
    std::ifstream in(events, std::ios::binary);
    in.seekg(0, std::ios::end);
    if (in.tellg() < from)
        from = 0;  // cut back meanwhile
    in.seekg(from);
    std::string line;
    while (std::getline(in, line))
        if (line.find(" disconnect stream=playback") != std::string::npos ||
            line.find(" open_refused stream=playback") != std::string::npos)
            return true;
    return false;
}

struct attacker {
    const options &o;
    rng r;
    uint8_t *region;
    decode_record *d;
    pid_t backend = -1;
    int pid_fd = -1;  // the backend's pid goes to the supervisor through it

    uint32_t frame_counter = 0, effect_counter = 0;
    unsigned long pokes_locked = 0, pokes_unlocked = 0, bursts = 0, burst_writes = 0, faults = 0,
                  feeds = 0, mends = 0, holds = 0, boundaries = 0, forged_owners = 0;
    std::deque<std::string> recent;  // the latest attacks, for a failure report

    // Watching the backend.
    uint64_t window_start = 0;
    double window_cpu = 0;
    double worst_cpu = 0;
    double final_cpu = 0;
    off_t last_size = 0;
    uint64_t last_growth = 0;
    uint64_t longest_still = 0;
    std::vector<lasting_fault> lasting;
    std::string failure;

    // The end's choices (the final rate, leaving with a lock held) come from a stream of their
    // own, so that they follow from the seed alone, however many attacks the time allowed.
    rng ending;

    attacker(const options &opt, uint8_t *base)
        : o(opt), r(opt.seed), region(base), d(region_at(base).record), ending(opt.seed ^ 0x5eed) {}

    void note(const std::string &what) {
        recent.push_back(what);
        if (recent.size() > 16)
            recent.pop_front();
    }

    uint32_t *word(const target &t) { return reinterpret_cast<uint32_t *>(region + t.offset); }

    bool fail(const std::string &why) {
        if (failure.empty())
            failure = why;
        return false;
    }

    pid_t start_backend() {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(o.backend.c_str()));
        for (const auto &a : o.backend_args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        const int fd = open(o.backend_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        for (const auto &e : o.backend_env)
            putenv(const_cast<char *>(e.c_str()));
        execv(o.backend.c_str(), argv.data());
        fprintf(stderr, "vexo_hostile: cannot run %s: %s\n", o.backend.c_str(), strerror(errno));
        _exit(127);
    }

    bool backend_alive() {
        int status;
        const pid_t r2 = waitpid(backend, &status, WNOHANG);
        if (r2 == backend) {
            backend = -1;
            return fail("the backend " + describe_status(status) + " while the player was alive");
        }
        return true;
    }

    bool wait_running() {
        const uint64_t deadline = now_ms() + o.ready_ms;
        for (;;) {
            take(&d->fifo);
            const bool running = d->running != 0;
            raw_unlock(&d->fifo);
            if (running)
                return true;
            if (!backend_alive())
                return false;
            if (now_ms() > deadline)
                return fail("the backend did not report running within " +
                            std::to_string(o.ready_ms) + " ms");
            sleep_us(2000);
        }
    }

    // The checks made every tenth of a second: processor time per window, frames reaching
    // the card, lasting faults that are due to end.
    bool watch() {
        const uint64_t now = now_ms();
        std::vector<lasting_fault> next;
        for (auto it = lasting.begin(); it != lasting.end();) {
            if (now >= it->until) {
                if (it->refuse_open_ms != 0 &&
                    loss_logged_after(o.card_dir + "/events.log", it->events_from)) {
                    const std::string path = o.card_dir + "/refuse-open";
                    touch(path);
                    next.push_back({path, now + it->refuse_open_ms});
                    note("card fault refuse-open for " + std::to_string(it->refuse_open_ms) +
                         " ms after the unplug");
                }
                unlink(it->path.c_str());
                // A stalled clock plays nothing; the time without progress counts from here.
                last_growth = std::max(last_growth, now);
                it = lasting.erase(it);
            } else {
                ++it;
            }
        }
        lasting.insert(lasting.end(), next.begin(), next.end());
        const std::string rec = o.card_dir + "/recording.raw";
        const off_t size = file_size(rec);
        if (size != last_size) {
            last_size = size;
            last_growth = now;
        }
        // Long runs: the card appends to its files, so they can be cut back to nothing.
        if (size > (off_t{256} << 20) && truncate(rec.c_str(), 0) == 0)
            last_size = 0;
        const std::string events = o.card_dir + "/events.log";
        if (file_size(events) > (off_t{64} << 20) && truncate(events.c_str(), 0) != 0)
            fprintf(stderr, "vexo_hostile: cannot cut back %s: %s\n", events.c_str(),
                    strerror(errno));
        const bool stalled = !lasting.empty();
        if (!stalled && now - last_growth > longest_still)
            longest_still = now - last_growth;
        if (!stalled && now - last_growth > o.hang_ms)
            return fail("no frame reached the card for " + std::to_string(now - last_growth) +
                        " ms");
        if (now - window_start >= 1000) {
            const double cpu = cpu_seconds(backend);
            if (cpu >= 0) {
                const double share =
                    (cpu - window_cpu) * 1000.0 / static_cast<double>(now - window_start);
                if (share > worst_cpu)
                    worst_cpu = share;
                window_cpu = cpu;
                window_start = now;
                if (o.attack_max_cpu > 0 && share > o.attack_max_cpu) {
                    char text[128];
                    snprintf(text, sizeof text,
                             "the backend used %.0f %% of a processor over the last second "
                             "(limit %.0f %%)",
                             share * 100, o.attack_max_cpu * 100);
                    return fail(text);
                }
            }
        }
        return true;
    }

    // A lock the backend does not give back within the hang bound is a hang of its own; the
    // attack cannot go on without it.
    void take(fifo *f) {
        // A backend that died holding the lock leaves it to the next locker; where robust
        // locks do not work (qemu-user) the death is known from the wait status first.
        if (backend_alive() && raw_lock(f, o.hang_ms) == 0)
            return;
        fail(std::string("the ") + (f == &d->fifo ? "decode" : "effect") +
             " FIFO's lock was not free for " + std::to_string(o.hang_ms) + " ms");
        summary();
        report_failure();
        _exit(1);
    }

    void report_failure() {
        printf("hostile: FAIL: %s\nhostile: the latest attacks:\n", failure.c_str());
        for (const auto &a : recent)
            printf("hostile:   %s\n", a.c_str());
        fflush(stdout);
    }

    void feed() {
        take(&d->fifo);
        feed_decode(d, region + DECODE_FIFO_OFFSET, 1024 + r.below(4096), &frame_counter);
        raw_unlock(&d->fifo);
        take(&d->effect_fifo);
        feed_effects(&d->effect_fifo, region + EFFECT_FIFO_OFFSET, 256 + r.below(2048),
                     &effect_counter);
        raw_unlock(&d->effect_fifo);
        ++feeds;
    }

    void mend(bool record) {
        take(&d->fifo);
        mend_fifo(&d->fifo, DECODE_FIFO_BYTES, DECODE_FRAME_BYTES);
        if (record)
            mend_record(d);
        raw_unlock(&d->fifo);
        take(&d->effect_fifo);
        mend_fifo(&d->effect_fifo, EFFECT_FIFO_BYTES, 2);
        raw_unlock(&d->effect_fifo);
        ++mends;
    }

    // A target of the enabled classes (the card's class has none).
    const target *pick_target() {
        size_t n = 0;
        const target *all = targets(&n);
        std::vector<const target *> allowed;
        for (size_t i = 0; i < n; ++i)
            if (all[i].attack & o.classes)
                allowed.push_back(&all[i]);
        if (allowed.empty())
            return nullptr;
        return allowed[r.below(static_cast<uint32_t>(allowed.size()))];
    }

    // The lock guarding a word: the effect FIFO's for its own block, else the decode FIFO's.
    fifo *guard_of(const target &t) {
        const size_t e = offsetof(decode_record, effect_fifo);
        return t.offset >= e && t.offset < e + sizeof(fifo) ? &d->effect_fifo : &d->fifo;
    }

    void poke(const target &t, bool locked) {
        const uint32_t v = hostile_value(r, t);
        fifo *g = guard_of(t);
        if (locked)
            take(g);
        *word(t) = v;
        if (locked)
            raw_unlock(g);
        char text[96];
        snprintf(text, sizeof text, "%s %s = 0x%08x", locked ? "locked" : "unlocked", t.name, v);
        note(text);
        ++(locked ? pokes_locked : pokes_unlocked);
    }

    // Writes one word over and over without the lock for a few milliseconds, plausible and
    // hostile values in turn, so that the backend may find it sane when it checks it and
    // anything at all a moment later: whatever it reads, it must stay inside the storage.
    void burst(const target &t) {
        const uint64_t until = now_ms() + 1 + r.below(8);
        volatile uint32_t *w = word(t);
        unsigned long n = 0;
        while (now_ms() < until) {
            for (int k = 0; k < 1024; ++k, ++n)
                *w = (k & 1) != 0 ? hostile_value(r, t) : plausible_value(r, t);
        }
        burst_writes += n;
        ++bursts;
        char text[96];
        snprintf(text, sizeof text, "burst %s (%lu unlocked writes)", t.name, n);
        note(text);
    }

    // A track boundary as a player marks it, at a plausible or a hostile offset and rate: the
    // backend's track start (its counters, the rate request, the copyright status) then runs
    // often, on whatever values the other attacks left.
    void boundary() {
        static const target &sp = *find_target("start_point");
        static const target &rate = *find_target("track_sample_rate");
        take(&d->fifo);
        d->start_point = r.chance(50) ? plausible_value(r, sp) : hostile_value(r, sp);
        d->track_sample_rate =
            r.chance(70) ? (r.chance(50) ? 44100u : 48000u) : hostile_value(r, rate);
        d->track_copyright = r.below(2);
        d->check_start_point = 1;
        // The counters a track start moves on, at their limits now and then.
        if (r.chance(50)) {
            static const target &started = *find_target("num_tracks_started");
            static const target &elapsed = *find_target("elapsed_samples");
            d->num_tracks_started = static_cast<int32_t>(hostile_value(r, started));
            d->elapsed_samples = static_cast<int32_t>(hostile_value(r, elapsed));
        }
        raw_unlock(&d->fifo);
        char text[96];
        snprintf(text, sizeof text, "boundary at 0x%08x, rate %u, tracks started %d",
                 d->start_point, d->track_sample_rate, d->num_tracks_started);
        note(text);
        ++boundaries;
    }

    void hold_lock() {
        fifo *g = r.chance(50) ? &d->fifo : &d->effect_fifo;
        const uint32_t ms = 1 + r.below(20);
        take(g);
        sleep_us(ms * 1000);
        raw_unlock(g);
        ++holds;
        note("held the " + std::string(g == &d->fifo ? "decode" : "effect") + " lock " +
             std::to_string(ms) + " ms");
    }

    // A lock word that names another owner than the one holding the lock, written while the
    // lock is free (nobody's robust list then holds the mutex), held for a while as the
    // backend plays on, then cleared. The values: a thread that does not exist (with and
    // without the waiters bit, and with the owner-died bit, which the backend must not take
    // over in name only: see attack.h) and the supervising process, which lives on and never
    // gives the lock up.
    static int32_t *lock_word(fifo *f) { return &f->mutex.__data.__lock; }
    uint32_t forged_word() {
        constexpr uint32_t kNoSuchThread = 0x3FFFFFF0, kWaiters = 0x80000000,
                           kOwnerDied = 0x40000000;
        switch (r.below(4)) {
            case 0:
                return kNoSuchThread;
            case 1:
                return kWaiters | kNoSuchThread;
            case 2:
                return kOwnerDied | kNoSuchThread;
            default:
                return static_cast<uint32_t>(getppid());
        }
    }
    void forge_owner() {
        fifo *g = r.chance(50) ? &d->fifo : &d->effect_fifo;
        const uint32_t forged = forged_word();
        const uint32_t ms = 20 + r.below(400);
        int32_t free_word = 0;
        const uint64_t give_up = now_ms() + o.hang_ms;
        while (!__atomic_compare_exchange_n(lock_word(g), &free_word, static_cast<int32_t>(forged),
                                            false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            free_word = 0;
            if (now_ms() > give_up || !backend_alive())
                return;
            sleep_us(200);
        }
        ++forged_owners;
        char text[96];
        snprintf(text, sizeof text, "forged the %s lock's owner 0x%08x for %u ms",
                 g == &d->fifo ? "decode" : "effect", forged, ms);
        note(text);
        const uint64_t end = now_ms() + ms;
        while (now_ms() < end && backend_alive() && watch())
            sleep_us(5000);
        // The backend may have taken it over in name only (the owner-died bit): it then
        // believes it holds the lock now and then; clearing the word frees it for everybody.
        __atomic_store_n(lock_word(g), 0, __ATOMIC_SEQ_CST);
    }

    // The card's random answers (answers_seed) switched on with a new seed, or off: its
    // settings are read at every open, so the backend meets them at its next reopen. The
    // settings file is replaced whole (written beside it and renamed), so that an open never
    // reads half of it.
    void set_answers() {
        const std::string conf = o.card_dir + "/card.conf";
        std::ifstream in(conf);
        std::string text, line;
        while (std::getline(in, line))
            if (line.rfind("answers_seed=", 0) != 0)
                text += line + "\n";
        const uint32_t seed = r.chance(25) ? 0 : 1 + r.below(1000000);
        text += "answers_seed=" + std::to_string(seed) + "\n";
        const std::string tmp = conf + ".new";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << text;
        }
        rename(tmp.c_str(), conf.c_str());
        note("card answers_seed=" + std::to_string(seed));
    }

    void card_fault() {
        // Once: the stream disconnected among them (the backend opens the card again a
        // second later). Lasting: the card unplugged (every stream gone, opens refused until
        // it is back, and now and then for a while after that), refusing starts. Now and
        // then: the card's random answers, from its next open on.
        static const char *once[] = {"xrun", "suspend", "short", "pollerr", "disconnect"};
        static const char *lasting_names[] = {
            "stall",           "iec958-read-error", "iec958-write-error",
            "refuse-ctl-open", "unplugged",         "refuse-start"};
        constexpr uint32_t once_count = sizeof once / sizeof once[0];
        constexpr uint32_t lasting_count = sizeof lasting_names / sizeof lasting_names[0];
        ++faults;
        if (r.chance(10)) {
            set_answers();
            return;
        }
        if (r.chance(60)) {
            const char *name = once[r.below(once_count)];
            touch(o.card_dir + "/" + name);
            note(std::string("card fault ") + name);
            return;
        }
        const char *name = lasting_names[r.below(lasting_count)];
        const uint32_t ms = 20 + r.below(180);
        const std::string path = o.card_dir + "/" + name;
        for (const auto &l : lasting)
            if (l.path == path)
                return;
        touch(path);
        lasting_fault l{path, now_ms() + ms};
        if (strcmp(name, "unplugged") == 0 && r.chance(40)) {
            // Long enough to meet the backend's next open (a second after the loss), or two.
            l.refuse_open_ms = 600 + r.below(1200);
            l.events_from = std::max<off_t>(0, file_size(o.card_dir + "/events.log"));
        }
        lasting.push_back(l);
        note(std::string("card fault ") + name + " for " + std::to_string(ms) + " ms");
    }

    void one_action() {
        if (o.classes == ATTACK_NONE) {
            feed();
            return;
        }
        const bool words = (o.classes & (ATTACK_RECORD | ATTACK_OFFSETS | ATTACK_LOCKS)) != 0;
        const uint32_t pick = r.below(100);
        if (pick < 35) {
            feed();
        } else if (pick < 45) {
            // Mended often enough that the backend keeps reading the FIFOs and reaches the
            // paths behind their checks.
            mend(r.chance(30));
        } else if (pick < 92 && words) {
            if ((o.classes & ATTACK_RECORD) && r.chance(15)) {
                boundary();
                return;
            }
            const target *t = pick_target();
            if (t == nullptr)
                return;
            // Offsets are what the backend checks and then uses: they get the most bursts. A
            // lock count gets none (one hostile write already decides its fate).
            const uint32_t bursts_percent = t->attack == ATTACK_OFFSETS  ? 25
                                            : t->attack == ATTACK_RECORD ? 10
                                                                         : 0;
            if (r.chance(bursts_percent))
                burst(*t);
            else
                poke(*t, r.chance(50));
        } else if (pick < 95) {
            if ((o.classes & ATTACK_MUTEX) && r.chance(50))
                forge_owner();
            else
                hold_lock();
        } else if (o.classes & ATTACK_CARD) {
            card_fault();
        }
    }

    bool attack_until(uint64_t end) {
        while (now_ms() < end) {
            if (!backend_alive() || !watch())
                return false;
            one_action();
            sleep_us(r.below(1500));
        }
        return true;
    }

    // The end: lasting faults cleared, the FIFOs mended, the requested rate set to the final
    // value, then playback watched for a while longer before the player leaves.
    bool final_phase() {
        for (const auto &l : lasting)
            unlink(l.path.c_str());
        lasting.clear();
        last_growth = now_ms();
        static const uint32_t finals[] = {
            0, 1, 2, 10, 44100, 48000, 192000, 768000, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu};
        const uint32_t rate = o.final_rate_given
                                  ? o.final_rate
                                  : finals[ending.below(sizeof finals / sizeof finals[0])];
        take(&d->fifo);
        mend_fifo(&d->fifo, DECODE_FIFO_BYTES, DECODE_FRAME_BYTES);
        mend_record(d);
        d->set_sample_rate = rate;
        raw_unlock(&d->fifo);
        take(&d->effect_fifo);
        mend_fifo(&d->effect_fifo, EFFECT_FIFO_BYTES, 2);
        raw_unlock(&d->effect_fifo);
        printf("hostile: final set_sample_rate 0x%08x (%u)\n", rate, rate);
        note("final set_sample_rate " + std::to_string(rate));
        // The final rate's own processor share, measured over the second half of the final
        // phase: the first gives the backend time to reopen at that rate (a period held up
        // by what the attacks left can take a while).
        const uint64_t end = now_ms() + o.final_ms;
        const uint64_t begin = end - o.final_ms / 2;
        double cpu_begin = -1;
        while (now_ms() < end) {
            if (!backend_alive() || !watch())
                return false;
            if (cpu_begin < 0 && now_ms() >= begin)
                cpu_begin = cpu_seconds(backend);
            feed();
            sleep_us(2000);
        }
        const double cpu_end = cpu_seconds(backend);
        if (cpu_begin >= 0 && cpu_end >= 0 && o.final_ms > 0) {
            final_cpu = (cpu_end - cpu_begin) * 1000.0 /
                        static_cast<double>(std::max<uint64_t>(now_ms() - begin, 1));
            printf("hostile: backend cpu %.1f %% of a processor at the final rate\n",
                   final_cpu * 100);
            if (final_cpu > o.max_cpu) {
                char text[128];
                snprintf(text, sizeof text,
                         "the backend used %.0f %% of a processor at the final rate (limit %.0f "
                         "%%)",
                         final_cpu * 100, o.max_cpu * 100);
                return fail(text);
            }
        }
        return true;
    }

    void summary() {
        printf(
            "hostile: attacks: %lu locked writes, %lu unlocked writes, %lu bursts (%lu "
            "writes), %lu track boundaries, %lu lock holds, %lu forged owners, %lu card faults; "
            "%lu feeds, %lu mends\n",
            pokes_locked, pokes_unlocked, bursts, burst_writes, boundaries, holds, forged_owners,
            faults, feeds, mends);
        printf(
            "hostile: backend cpu at most %.1f %% of a processor per second (limit %s); longest "
            "time without a frame to the card %llu ms\n",
            worst_cpu * 100,
            o.attack_max_cpu > 0 ? (std::to_string(int(o.attack_max_cpu * 100)) + " %").c_str()
                                 : "none",
            static_cast<unsigned long long>(longest_still));
    }

    int run() {
        backend = start_backend();
        if (backend < 0) {
            fprintf(stderr, "vexo_hostile: fork: %s\n", strerror(errno));
            return 1;
        }
        if (write(pid_fd, &backend, sizeof backend) != static_cast<ssize_t>(sizeof backend)) {
            fail("the backend's pid could not be passed on");
            report_failure();
            return 1;
        }
        bool ok = wait_running();
        if (ok) {
            printf("hostile: backend pid %d running\n", backend);
            const unsigned long long guard = guard_after_region(backend);
            printf("hostile: inaccessible range after the backend's region: %llu bytes\n", guard);
            if (o.expect_guard && guard == 0)
                ok = fail("the backend's region is not followed by a guard range");
            for (const auto &w : o.writes) {
                const target &t = *find_target(w.first.c_str());
                take(guard_of(t));
                *word(t) = w.second;
                raw_unlock(guard_of(t));
                printf("hostile: wrote %s = 0x%08x\n", t.name, w.second);
                note("locked " + w.first + " = " + std::to_string(w.second));
            }
            window_start = last_growth = now_ms();
            window_cpu = cpu_seconds(backend);
            last_size = file_size(o.card_dir + "/recording.raw");
        }
        ok = ok && attack_until(now_ms() + o.duration_ms) && final_phase();
        summary();
        fflush(stdout);
        if (!ok) {
            report_failure();
            return 1;
        }
        // A player that dies holding a lock: the backend takes it over and still notices
        // that its parent is gone.
        const bool leave_locked = ending.chance(30);
        fifo *g = ending.chance(50) ? &d->fifo : &d->effect_fifo;
        if (o.owner_death && leave_locked) {
            take(g);
            printf("hostile: leaving with the %s lock held\n", g == &d->fifo ? "decode" : "effect");
            fflush(stdout);
        } else if ((o.classes & ATTACK_MUTEX) && ending.chance(50)) {
            // A lock left to an owner that outlives the player: the backend must still end.
            int32_t free_word = 0;
            const auto forged = static_cast<int32_t>(getppid());
            for (int i = 0;
                 i < 1000 && !__atomic_compare_exchange_n(lock_word(g), &free_word, forged, false,
                                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
                 ++i) {
                free_word = 0;
                sleep_us(200);
            }
            printf("hostile: leaving with the %s lock's owner forged as the supervisor (%d)\n",
                   g == &d->fifo ? "decode" : "effect", forged);
            fflush(stdout);
        }
        return 0;
    }
};

// ---- The supervising process -----------------------------------------------------------

int shm_id = -1;

bool create_region(uint8_t **base) {
    shm_id = shmget(REGION_KEY, REGION_BYTES, IPC_CREAT | IPC_EXCL | 0600);
    if (shm_id < 0) {
        fprintf(stderr, "vexo_hostile: cannot create the region (key 0x%x): %s\n", REGION_KEY,
                strerror(errno));
        return false;
    }
    void *p = shmat(shm_id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        fprintf(stderr, "vexo_hostile: cannot attach the region: %s\n", strerror(errno));
        shmctl(shm_id, IPC_RMID, nullptr);
        return false;
    }
    *base = static_cast<uint8_t *>(p);
    return true;
}

// Waits for the attacking process, then for the backend, which must end within the bound once
// its parent is gone. Returns the verdict's exit status.
int supervise(const options &o, pid_t child, int pid_pipe) {
    int rc = 0;
    pid_t backend = -1;
    const uint64_t deadline = now_ms() + o.ready_ms + o.duration_ms + o.final_ms + 20000;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (backend < 0) {
            pid_t got = -1;
            if (read(pid_pipe, &got, sizeof got) == static_cast<ssize_t>(sizeof got))
                backend = got;
        }
        if (r == child)
            break;
        if (now_ms() > deadline) {
            printf("hostile: FAIL: the attacking process did not end in time\n");
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            rc = 1;
            break;
        }
        sleep_us(5000);
    }
    const uint64_t player_end = now_ms();
    if (rc == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        rc = 1;
        if (!WIFEXITED(status))
            printf("hostile: FAIL: the attacking process %s\n", describe_status(status).c_str());
    }
    if (backend <= 0)
        return rc == 0 ? 1 : rc;
    // The backend is this process's child now (or was reaped by the attacker already).
    for (;;) {
        const pid_t r = waitpid(backend, &status, WNOHANG);
        if (r == backend) {
            const uint64_t took = now_ms() - player_end;
            printf("hostile: backend %s %llu ms after the player's end\n",
                   describe_status(status).c_str(), static_cast<unsigned long long>(took));
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                printf("hostile: FAIL: the backend %s\n", describe_status(status).c_str());
                rc = 1;
            }
            break;
        }
        if (r < 0 && errno == ECHILD)
            break;  // collected by the attacker, which reported it
        if (now_ms() - player_end > o.exit_bound_ms) {
            printf("hostile: FAIL: the backend still ran %u ms after the player's end\n",
                   o.exit_bound_ms);
            kill(backend, SIGKILL);
            waitpid(backend, &status, 0);
            rc = 1;
            break;
        }
        sleep_us(2000);
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse(argc, argv, o))
        return 2;
    if (!o.seed_given)
        o.seed = static_cast<uint64_t>(time(nullptr)) ^ static_cast<uint64_t>(getpid());
    printf("hostile: seed %llu\n", static_cast<unsigned long long>(o.seed));
    fflush(stdout);
    // The backend is reparented to this process when the attacker ends. Under an emulator that
    // refuses the call, the launcher makes it and says so.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && getenv("VEXO_HOSTILE_IS_SUBREAPER") == nullptr) {
        fprintf(stderr, "vexo_hostile: cannot become the child subreaper: %s\n", strerror(errno));
        return 2;
    }
    uint8_t *base = nullptr;
    if (!create_region(&base))
        return 2;
    int err = region_init(base);
    if (err != 0) {
        fprintf(stderr, "vexo_hostile: cannot initialise the FIFOs: %s\n", strerror(err));
        shmctl(shm_id, IPC_RMID, nullptr);
        return 2;
    }
    mend_record(region_at(base).record);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        shmctl(shm_id, IPC_RMID, nullptr);
        return 2;
    }
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        shmctl(shm_id, IPC_RMID, nullptr);
        return 2;
    }
    if (child == 0) {
        close(pipe_fds[0]);
        attacker a(o, base);
        a.pid_fd = pipe_fds[1];
        _exit(a.run());
    }
    close(pipe_fds[1]);
    const int rc = supervise(o, child, pipe_fds[0]);
    shmdt(base);
    shmctl(shm_id, IPC_RMID, nullptr);
    printf("hostile: %s\n", rc == 0 ? "PASS" : "FAIL");
    return rc;
}
