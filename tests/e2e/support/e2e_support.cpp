// SPDX-License-Identifier: MIT
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/clock.h"

namespace e2e {

// Runs the player in a child process with its output caught in files, and computes in plain code
// the samples a recording should hold. run_player builds the command line, waits or kills on
// timeout, and returns the texts in a run_result. On the sample side, ramp makes a recognisable
// signal, convert and convert_with_fade turn it into expected bytes, and add_effect mixes into
// such bytes in place. Recordings are then cut with the zero-frame helpers and compared through
// first_difference. Sample bytes are little-endian, two channels to a frame, and the functions
// share no mutable state.
std::string player_path() {
    if (!emulator().empty())
        return std::string(VEXO_LAUNCH_DIR) + "/vexo_player";
    return std::string(VEXO_BUILD_DIR) + "/tools/player/vexo_player";
}
// Makes the same choice as player_path: with an emulator configured, both programs come from
// VEXO_LAUNCH_DIR, otherwise from the build tree.
std::string backend_path() {
    if (!emulator().empty())
        return std::string(VEXO_LAUNCH_DIR) + "/vexo_alsa";
    return std::string(VEXO_BUILD_DIR) + "/src/vexo_alsa";
}

// Splits VEXO_EMULATOR at whitespace without regard to quotes, so a path with a space would become
// two words. An empty result means programs run directly.
std::vector<std::string> emulator() {
    std::vector<std::string> words;
    std::istringstream in(VEXO_EMULATOR);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Behaves like execv: it returns only when the exec failed. argv must hold at least argv[0] and
// end with a null pointer.
void exec_program(const std::string &binary, char *const argv[]) {
    const std::vector<std::string> emu = emulator();
    if (emu.empty()) {
        execv(binary.c_str(), argv);
        return;
    }
    std::vector<char *> all;
    for (const std::string &w : emu)
        all.push_back(const_cast<char *>(w.c_str()));
    // The emulated command is the emulator's words, then -0, argv[0], the binary and the remaining
    // arguments. For the words "emu -x" and argv {"p", "a"} that gives: emu -x -0 p binary a. This
    // way the program still sees the caller's argv[0] and not the path of the binary.
    char keep_argv0[] = "-0";
    all.push_back(keep_argv0);
    all.push_back(argv[0]);
    all.push_back(const_cast<char *>(binary.c_str()));
    for (size_t i = 1; argv[i] != nullptr; ++i)
        all.push_back(argv[i]);
    all.push_back(nullptr);
    execvp(all[0], all.data());
}

// Gives -1 for a process ended by a signal, which includes a run killed on timeout, so -1 cannot
// be mistaken for a real exit status.
int run_result::exit_code() const {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Takes the number after the first "(pid " in the output; atoi stops at the first non-digit, so
// "(pid 123)" gives 123. Without the marker the result is -1, and with no digits after it 0, so
// callers must test for a value above zero.
pid_t backend_pid(const std::string &player_out) {
    const std::string key = "(pid ";
    const size_t at = player_out.find(key);
    if (at == std::string::npos)
        return -1;
    return static_cast<pid_t>(atoi(player_out.c_str() + at + key.size()));
}

run_result run_player(const run_options &opt) {
    run_result res;
    const std::string out_path = opt.workdir + "/player.out";
    const std::string err_path = opt.workdir + "/player.err";
    const std::string log_path = opt.workdir + "/backend.log";

    // unshare --ipc gives the run its own IPC namespace, so its System V IPC objects cannot
    // collide with those of other runs. Player options must stay before the "--" and backend
    // arguments after it.
    std::vector<std::string> args = {"unshare",      "--ipc",         player_path(),
                                     "-v",           "--quiet",       "--backend",
                                     backend_path(), "--backend-log", log_path};
    args.insert(args.end(), opt.player_args.begin(), opt.player_args.end());
    args.push_back("--");
    args.insert(args.end(), opt.backend_args.begin(), opt.backend_args.end());
    std::vector<char *> argv;
    // The pointers refer to the strings inside args, so args must not change from here until the
    // exec.
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // The child leads its own process group, so the timeout path can kill it and its
        // descendants in that group through -pid without hitting the test process.
        setpgid(0, 0);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child leaves with _exit so that it does not run the parent's exit handlers or flush
        // its copied stdio buffers. Status 126 means an output file could not be opened, 127 that
        // the exec failed.
        if (out < 0 || err < 0)
            _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        // putenv stores the pointer and not a copy; the strings in opt.env stay alive in the child
        // until the exec copies the environment.
        for (const auto &e : opt.env)
            putenv(const_cast<char *>(e.c_str()));
        execvp(argv[0], argv.data());
        _exit(127);
    }
    const uint64_t deadline = test_support::monotonic_ms() + opt.timeout_ms;
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            res.wait_status = status;
            break;
        }
        if (test_support::monotonic_ms() > deadline) {
            res.timed_out = true;
            // The backend is killed by its own pid as well, since the group kill misses it if it
            // has left the player's group. The check for a positive pid matters: kill with 0 would
            // signal the test's own group, and with -1 every process it may signal.
            pid_t backend = backend_pid(read_text(out_path));
            kill(-pid, SIGKILL);
            if (backend > 0)
                kill(backend, SIGKILL);
            // This wait blocks, which is fine after SIGKILL, and it reaps the child so that no
            // zombie is left.
            waitpid(pid, &res.wait_status, 0);
            break;
        }
        usleep(5000);
    }
    res.out = read_text(out_path);
    res.err = read_text(err_path);
    res.backend_log = read_text(log_path);
    return res;
}

// Returns an empty string on failure. mkdtemp overwrites the X characters in place, hence the
// writable, null-terminated copy of the template.
std::string make_temp_dir(const char *tag) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/vexo_e2e_" + tag + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "";
    return buf.data();
}

std::vector<uint8_t> read_bytes(const std::string &path) {
    std::string s = read_text(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

// Multiplying by 65537 repeats the 16-bit counter in both halves of the left sample, and right is
// its complement: n = 1 gives 0x00010001 and 0xFFFEFFFE. Swapped channels therefore show up, and
// no ramp frame is all zero, because a zero left sample comes with a right one of all ones. The
// pattern repeats after 65536 frames.
std::vector<frame32> ramp(uint32_t start, size_t count) {
    std::vector<frame32> v(count);
    for (size_t k = 0; k < count; ++k) {
        uint32_t n = start + static_cast<uint32_t>(k);
        uint32_t left = (n % 65536u) * 65537u;
        v[k].l = static_cast<int32_t>(left);
        v[k].r = static_cast<int32_t>(~left);
    }
    return v;
}

// Builds the text form of a ramp: 100 frames at 48000 from 5 becomes "100f:48000:5".
std::string ramp_arg(size_t frames, uint32_t rate, uint32_t start) {
    return std::to_string(frames) + "f:" + std::to_string(rate) + ":" + std::to_string(start);
}

std::vector<frame32> concat(std::vector<frame32> a, const std::vector<frame32> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Size of a whole two-channel frame, not of one sample.
size_t frame_bytes(fmt f) {
    switch (f) {
        case fmt::s16:
            return 4;
        case fmt::s24:
        case fmt::s32:
            return 8;
        case fmt::s24_3:
            return 6;
    }
    return 0;
}

namespace {

// Narrows by dropping low bits, without rounding. For 0x12345678 the bytes are 34 12 in s16, 56 34
// 12 00 in s24, 56 34 12 in s24_3 and 78 56 34 12 in s32.
void put_sample(std::vector<uint8_t> &out, fmt f, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    switch (f) {
        case fmt::s16:  // the top 16 bits
            out.push_back(static_cast<uint8_t>(u >> 16));
            out.push_back(static_cast<uint8_t>(u >> 24));
            break;
        case fmt::s24: {  // the top 24 bits, sign-extended into a 32-bit container
            out.push_back(static_cast<uint8_t>(u >> 8));
            out.push_back(static_cast<uint8_t>(u >> 16));
            out.push_back(static_cast<uint8_t>(u >> 24));
            out.push_back(v < 0 ? 0xFF : 0x00);
            break;
        }
        case fmt::s24_3:  // bits 8..31 packed in three bytes
            out.push_back(static_cast<uint8_t>(u >> 8));
            out.push_back(static_cast<uint8_t>(u >> 16));
            out.push_back(static_cast<uint8_t>(u >> 24));
            break;
        case fmt::s32:  // all 32 bits
            for (int b = 0; b < 4; ++b)
                out.push_back(static_cast<uint8_t>(u >> (8 * b)));
            break;
    }
}

}  // namespace

void put_frame(std::vector<uint8_t> &out, fmt f, int32_t vl, int32_t vr) {
    put_sample(out, f, vl);
    put_sample(out, f, vr);
}

// The gain is applied at full 32-bit width and the result narrowed afterwards; the other order
// would give different low bits.
std::vector<uint8_t> convert(const std::vector<frame32> &in, fmt f, int32_t lgain, int32_t rgain) {
    std::vector<uint8_t> out;
    out.reserve(in.size() * frame_bytes(f));
    for (const auto &fr : in)
        put_frame(out, f, reference_mul16(lgain, fr.l), reference_mul16(rgain, fr.r));
    return out;
}

// at is a byte offset, not a sample index, and at + 1 must lie inside the vector. The cast
// restores the sign: FF FF reads as -1.
int16_t s16_at(const std::vector<uint8_t> &bytes, size_t at) {
    return static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Multiplying by 256 lifts the 16-bit sample to 24-bit scale, which is the scale add_effect
// expects for v.
int32_t effect_value(int32_t gain, int16_t sample) {
    return reference_mul16(gain, sample * 256);
}

// Adds the same value to both channels of the frame at p and returns how many samples were
// clipped, from 0 to 2. Only s16 and s32 clip and count; the two 24-bit formats add without a
// limit and report 0.
size_t add_effect(uint8_t *p, fmt f, int32_t v) {
    size_t clamped = 0;
    for (int ch = 0; ch < 2; ++ch) {
        switch (f) {
            case fmt::s16: {
                uint8_t *s = p + 2 * ch;
                const int32_t cur = static_cast<int16_t>(s[0] | s[1] << 8);
                // The shift brings v from 24-bit to 16-bit scale. With v = 256000 the addend is
                // 1000, so a current sample of 32000 sums to 33000, is stored as 32767 and counts
                // as one clip.
                const int32_t sum = cur + static_cast<int16_t>(v >> 8);
                const int32_t out = sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum;
                clamped += out != sum;
                s[0] = static_cast<uint8_t>(out);
                s[1] = static_cast<uint8_t>(static_cast<uint32_t>(out) >> 8);
                break;
            }
            case fmt::s24: {
                uint8_t *s = p + 4 * ch;
                uint32_t w = s[0] | s[1] << 8 | s[2] << 16 | static_cast<uint32_t>(s[3]) << 24;
                // The sum uses the full 32-bit container, so it can leave the 24-bit range:
                // 0x007FFFFF plus 1 is stored as 0x00800000.
                w += static_cast<uint32_t>(v);
                for (int i = 0; i < 4; ++i)
                    s[i] = static_cast<uint8_t>(w >> (8 * i));
                break;
            }
            case fmt::s32: {
                uint8_t *s = p + 4 * ch;
                const uint32_t w =
                    s[0] | s[1] << 8 | s[2] << 16 | static_cast<uint32_t>(s[3]) << 24;
                // The scaled effect is limited to 32 bits before the addition, and that limit is
                // not counted; only clipping of the sum is. The 64-bit type keeps the sum from
                // overflowing before it is clamped.
                const int64_t e = std::clamp<int64_t>(int64_t{v} * 256, INT32_MIN, INT32_MAX);
                const int64_t sum = static_cast<int32_t>(w) + e;
                const int64_t out = std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX);
                clamped += out != sum;
                for (int i = 0; i < 4; ++i)
                    s[i] = static_cast<uint8_t>(static_cast<uint64_t>(out) >> (8 * i));
                break;
            }
            case fmt::s24_3: {
                uint8_t *s = p + 3 * ch;
                const uint32_t u = s[0] | s[1] << 8 | static_cast<uint32_t>(s[2]) << 16;
                // Shifting up and back down copies bit 23 into the top byte, so FF FF FF reads as
                // -1. Only three bytes are written back, so a sum past the 24-bit range wraps:
                // 0x7FFFFF plus 1 reads as -8388608.
                const int32_t cur = static_cast<int32_t>(u << 8) >> 8;
                const auto sum = static_cast<uint32_t>(cur + v);
                for (int i = 0; i < 3; ++i)
                    s[i] = static_cast<uint8_t>(sum >> (8 * i));
                break;
            }
        }
    }
    return clamped;
}

// The remainder runs from 0 to 2000, so the values lie between -32000 and 32000 and fit in 16
// bits. The first two are -32000 and -30816. Since 37 and 2001 share no factor, all 2001 levels
// occur before the pattern repeats.
std::vector<int16_t> loud_effect(size_t n) {
    std::vector<int16_t> fx(n);
    for (size_t k = 0; k < n; ++k)
        fx[k] = static_cast<int16_t>((static_cast<int>(k * 37 % 2001) - 1000) * 32);
    return fx;
}

bool zero_frame(const uint8_t *p, size_t fb) {
    for (size_t i = 0; i < fb; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Counts whole frames only; a partial frame at the end is not examined. fb must not be zero, or
// the loop would not end.
size_t leading_zero_frames(const std::vector<uint8_t> &rec, size_t fb) {
    size_t n = 0;
    while ((n + 1) * fb <= rec.size() && zero_frame(&rec[n * fb], fb))
        ++n;
    return n;
}

// Removes silence at both ends but keeps zero frames in the middle, and drops a trailing partial
// frame. If the whole recording is silent, last stops at first and the result is empty.
std::vector<uint8_t> trim_zero_frames(const std::vector<uint8_t> &rec, size_t fb) {
    size_t frames = rec.size() / fb;
    size_t first = leading_zero_frames(rec, fb);
    size_t last = frames;
    while (last > first && zero_frame(&rec[(last - 1) * fb], fb))
        --last;
    return std::vector<uint8_t>(rec.begin() + static_cast<long>(first * fb),
                                rec.begin() + static_cast<long>(last * fb));
}

// Removes zero frames everywhere, so frames of the signal that are truly silent vanish too. It
// suits signals such as ramp that contain none.
std::vector<uint8_t> drop_zero_frames(const std::vector<uint8_t> &rec, size_t fb) {
    std::vector<uint8_t> out;
    for (size_t i = 0; (i + 1) * fb <= rec.size(); ++i)
        if (!zero_frame(&rec[i * fb], fb))
            out.insert(out.end(), rec.begin() + static_cast<long>(i * fb),
                       rec.begin() + static_cast<long>((i + 1) * fb));
    return out;
}

// Reads each 8 bytes of the data chunk as one frame of two 32-bit samples, without checking the
// format fields. A missing RIFF/WAVE header gives an empty result, and rate is set only if a fmt
// chunk comes before the data.
std::vector<frame32> read_wav32(const std::string &path, uint32_t *rate) {
    std::vector<uint8_t> b = read_bytes(path);
    std::vector<frame32> out;
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
               static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    };
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(&b[8], "WAVE", 4) != 0)
        return out;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        uint32_t len = u32(at + 4);
        // The sample rate sits 4 bytes into the chunk body, which itself starts after the 8-byte
        // chunk header, hence 12.
        if (memcmp(&b[at], "fmt ", 4) == 0 && rate != nullptr)
            *rate = u32(at + 12);
        if (memcmp(&b[at], "data", 4) == 0) {
            // The stated length is capped at the file size, so a header that claims more than was
            // written still yields the frames present.
            size_t end = std::min<size_t>(b.size(), at + 8 + len);
            for (size_t p = at + 8; p + 8 <= end; p += 8)
                out.push_back({static_cast<int32_t>(u32(p)), static_cast<int32_t>(u32(p + 4))});
            break;
        }
        // RIFF chunks are padded to even length: a 5-byte body advances by 8 + 5 + 1 = 14.
        at += 8 + len + (len & 1);
    }
    return out;
}

// Returns the index of the first differing frame, or -1 for identical data. With fb = 4 a
// difference in byte 9 gives frame 2. If one input is a prefix of the other, the result is the
// frame where the shorter one ends.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t fb) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<long>(i / fb);
    if (a.size() != b.size())
        return static_cast<long>(n / fb);
    return -1;
}

}  // namespace e2e

namespace e2e {

// Returns the fade length in seconds scaled by 65536, shortened to what the used bytes can cover.
// The result 1 stands for a practically immediate fade: for differing or zero rates, under one
// second of data, or a fade shorter than one whole second.
int32_t fade_interval(const fade_plan &p, uint32_t used) {
    const uint32_t r = p.transition_rate;
    if (r == 0 || r != p.next_rate)
        return 1;
    const uint32_t bps = r * 8;
    if (used < bps)
        return 1;
    const uint32_t seconds = p.fade_frames / r;
    int32_t interval = static_cast<int32_t>(seconds * 65536u);
    uint32_t bytes = seconds * bps;
    // Rounded down to whole 8-byte frames: at rate 11025 a tenth is 8820 bytes, which becomes
    // 8816.
    const uint32_t tenth = bps / 10 / 8 * 8;
    // Shortens the fade by tenths of a second until it fits with one tenth to spare. At 44100 with
    // a 5-second fade and 1764000 bytes used, the first test fails to fit by 35280 bytes, so one
    // round leaves 321127, about 4.9 seconds.
    while (used < bytes + tenth && interval > 0) {
        interval -= 65536 / 10;
        bytes -= tenth;
    }
    return interval <= 0 ? 1 : interval;
}

// Replays the input in the given chunk sizes, because the gain is constant within a chunk part and
// the output therefore depends on where chunks end. Conversion stops when either the chunks or the
// input run out. If gains is given, it receives one left gain per chunk.
std::vector<uint8_t> convert_with_fade(const std::vector<frame32> &in,
                                       const std::vector<size_t> &chunks, fmt f, int32_t lgain,
                                       int32_t rgain, const fade_plan &p,
                                       std::vector<int32_t> *gains) {
    std::vector<uint8_t> out;
    bool armed = p.fade_frames != 0;
    bool next_pending = true;
    // Frames left before the fade begins: a track end of 1000 with a lead of 300 gives 700. A
    // track no longer than the lead starts fading at once.
    uint32_t until_fade = p.track_end > p.lead_frames ? p.track_end - p.lead_frames : 0;
    int32_t gain = 0x10000, step = 0;
    uint32_t sample_step = 0, in_step = 0;
    size_t at = 0;
    for (size_t whole : chunks) {
        if (at >= in.size())
            break;
        whole = std::min(whole, in.size() - at);
        // A chunk also ends at the next track's first frame, where the fade ends: the new
        // track plays at its plain gains from that frame on.
        for (bool first_part = true; whole > 0; first_part = false) {
            size_t c = whole;
            // With at = 900, a chunk of 200 and the track end at 1000, the first part covers 100
            // frames; the second pass then finds the track end equal to at and switches the fade
            // off.
            if (armed && p.track_end >= at && p.track_end < at + whole) {
                if (p.track_end == at) {
                    armed = false;
                    step = 0;
                } else {
                    c = p.track_end - at;
                }
            }
            whole -= c;
            int32_t gl = lgain, gr = rgain;
            if (armed) {
                // A part that ends before the fade point only counts down. One that reaches it
                // belongs wholly to the fade, although its own gain is still the full 0x10000.
                if (c < until_fade) {
                    until_fade -= static_cast<uint32_t>(c);
                } else {
                    until_fade = 0;
                    // A zero step marks a fade not yet planned, so the length is worked out once,
                    // from the data still ahead of the read position at that moment.
                    if (step == 0) {
                        const uint32_t used = static_cast<uint32_t>((p.written - at) * 8);
                        const int32_t interval = fade_interval(p, used);
                        gain = 0x10000;
                        sample_step = p.transition_rate / 10;
                        in_step = 0;
                        const int32_t tenths = reference_mul16(interval, 0xA0000);
                        // The step is the gain drop per tenth of a second. With a 16.16 product,
                        // an interval of 327680 (5 seconds) gives 3276800 tenths and a step of
                        // 1310, reaching zero after 51 steps.
                        step = static_cast<int32_t>(4294967296LL / tenths);
                    }
                    // The gain is taken before stepping, so a drop takes effect from the next
                    // part. At 44100 a step is due every 4410 frames: with chunks of 1024 the
                    // fifth brings in_step to 5120, lowers the gain for the sixth and carries 710
                    // over.
                    const int32_t g = gain;
                    gl = reference_mul16(lgain, g);
                    gr = reference_mul16(rgain, g);
                    in_step += static_cast<uint32_t>(c);
                    if (g != 0) {
                        while (in_step >= sample_step) {
                            in_step -= sample_step;
                            gain = gain > step ? gain - step : 0;
                            // Leaving at zero also ends the loop when sample_step is 0, where the
                            // loop condition alone would stay true.
                            if (gain == 0)
                                break;
                        }
                    }
                }
            }
            // A chunk split at the track end still adds a single entry, the gain of its first
            // part, so gains stays aligned with chunks.
            if (gains != nullptr && first_part)
                gains->push_back(gl);
            for (size_t k = at; k < at + c; ++k)
                put_frame(out, f, reference_mul16(gl, in[k].l), reference_mul16(gr, in[k].r));
            at += c;
        }
        // The next track's start ends the transition once the read offset is past it.
        if (next_pending && (at > p.track_end || at == p.written)) {
            next_pending = false;
            armed = false;
            step = 0;
        }
    }
    return out;
}

// Writes a 44-byte header followed by the samples at 44100 Hz. The RIFF size leaves out the first
// 8 bytes, hence 36 plus the data: 3 samples make 6 data bytes, a RIFF size of 42 and a file of 50
// bytes.
void write_mono16_wav(const std::string &path, const std::vector<int16_t> &samples) {
    auto le32 = [](std::string &s, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>(v >> (8 * i));
    };
    auto le16 = [](std::string &s, uint16_t v) {
        s += static_cast<char>(v);
        s += static_cast<char>(v >> 8);
    };
    constexpr uint32_t rate = 44100;
    std::string h = "RIFF";
    const auto data = static_cast<uint32_t>(samples.size() * 2);
    le32(h, 36 + data);
    h += "WAVEfmt ";
    le32(h, 16);
    le16(h, 1);  // PCM
    le16(h, 1);  // mono
    le32(h, rate);
    le32(h, rate * 2);
    le16(h, 2);
    le16(h, 16);
    h += "data";
    le32(h, data);
    for (int16_t s : samples)
        le16(h, static_cast<uint16_t>(s));
    std::ofstream(path, std::ios::binary) << h;
}

}  // namespace e2e
