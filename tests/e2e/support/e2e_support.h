// SPDX-License-Identifier: MIT
#pragma once
// End-to-end helpers: run vexo_player (and through it vexo_alsa) in a private IPC namespace
// against a simulated card, and compute the output the card must have recorded from the
// input frames and the backend's documented arithmetic.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/fixed_point.h"
#include "support/text.h"

namespace e2e {

using test_support::count_of;
using test_support::read_text;

// The programs to exec. In a cross build these are launchers that run the real binaries under
// the emulator with the caller's argv[0] and the same process id.
std::string player_path();
std::string backend_path();

// The emulator command of a cross build (CMAKE_CROSSCOMPILING_EMULATOR), empty natively.
std::vector<std::string> emulator();

// Replaces the process image with `binary` (argv[0] as given in argv, which ends with a null),
// through the emulator when there is one. Returns only when the exec failed.
void exec_program(const std::string &binary, char *const argv[]);

struct run_options {
    std::vector<std::string> player_args;   // before "--"
    std::vector<std::string> backend_args;  // after "--"
    std::vector<std::string> env;           // NAME=VALUE added to the environment
    std::string workdir;                    // where stdout, stderr and the backend log go
    unsigned timeout_ms = 40000;            // then everything is killed
};

struct run_result {
    int wait_status = -1;
    bool timed_out = false;
    std::string out;          // the player's stdout
    std::string err;          // the player's stderr
    std::string backend_log;  // the backend's stdout and stderr
    int exit_code() const;    // -1 unless it exited normally
};

// Runs "unshare --ipc vexo_player -v --quiet --backend-log LOG ARGS -- BACKEND_ARGS".
run_result run_player(const run_options &opt);

// The backend's process id from the verbose player's "started ... (pid N)" line; -1 until
// that line is there.
pid_t backend_pid(const std::string &player_out);

// A fresh directory under the system's temporary directory.
std::string make_temp_dir(const char *tag);

std::vector<uint8_t> read_bytes(const std::string &path);

// The lines of text that contain needle, in order.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle);

// ---- Expected output, restated from the rules -------------------------------------------

struct frame32 {
    int32_t l, r;
};

// The player's counting signal: n = START + k, left = (n mod 65536) * 65537, right = ~left.
std::vector<frame32> ramp(uint32_t start, size_t count);
// The player's track option value for it: "FRAMESf:RATE:START".
std::string ramp_arg(size_t frames, uint32_t rate, uint32_t start = 0);

std::vector<frame32> concat(std::vector<frame32> a, const std::vector<frame32> &b);

// The 16.16 multiply the backend's gains use.
using test_support::reference_mul16;

enum class fmt { s16, s24, s24_3, s32 };
size_t frame_bytes(fmt f);

// Appends one frame in the device format: the top 16 or 24 bits of each gained sample, or
// all 32.
void put_frame(std::vector<uint8_t> &out, fmt f, int32_t vl, int32_t vr);

// The device bytes of frames played with constant gains.
std::vector<uint8_t> convert(const std::vector<frame32> &in, fmt f, int32_t lgain, int32_t rgain);

// The signed 16-bit little-endian sample at byte `at`.
int16_t s16_at(const std::vector<uint8_t> &bytes, size_t at);

// An effect sample as the mixer adds it: times the effect gain at 24-bit scale (16.16).
int32_t effect_value(int32_t gain, int16_t sample);
// Adds an effect value to both samples of the frame at p in the way of the device format:
// the top 16 bits of the value to a 16-bit sample, clamped; the plain value to an S24_LE
// word; the value to a packed 24-bit sample, in 24 bits; the value times 256, clamped to 32
// bits, to an S32_LE word, the sum clamped. Returns how many sums were clamped.
size_t add_effect(uint8_t *p, fmt f, int32_t v);
// A loud, irregular effect of n samples that reaches the 16-bit clamp over the counting signal.
std::vector<int16_t> loud_effect(size_t n);

// Frames made only of zero bytes.
bool zero_frame(const uint8_t *p, size_t fb);
size_t leading_zero_frames(const std::vector<uint8_t> &rec, size_t fb);
// rec without its leading and trailing all-zero frames.
std::vector<uint8_t> trim_zero_frames(const std::vector<uint8_t> &rec, size_t fb);
// rec without any all-zero frame.
std::vector<uint8_t> drop_zero_frames(const std::vector<uint8_t> &rec, size_t fb);

// Reads a 32-bit stereo WAV as the player writes it with --write-wav (the data chunk only).
std::vector<frame32> read_wav32(const std::string &path, uint32_t *rate);

// Writes a mono 16-bit WAV at 44,100 Hz, so that a test knows an effect file's samples.
void write_mono16_wav(const std::string &path, const std::vector<int16_t> &samples);

// Index of the first frame where a and b differ (in frames of fb bytes), or -1.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t fb);

}  // namespace e2e

namespace e2e {

// A fade-out armed for a track that ends at input frame `track_end`, restated from the rules
// of the backend's transition: the fade begins with the chunk that reaches `track_end` −
// `lead_frames`, steps every transition_rate / 10 frames, and ends at the next track's first
// frame.
struct fade_plan {
    uint32_t track_end = 0;        // first frame of the next track
    uint32_t fade_frames = 0;      // transition_period
    uint32_t lead_frames = 0;      // samples_until_fade + what was played since it was set
    uint32_t transition_rate = 0;  // transition_sample_rate
    uint32_t next_rate = 0;        // track_sample_rate while the fade starts
    uint32_t written = 0;          // frames the player had written in all
};

// Frames of a fade interval request, as 16.16 seconds (1 when nothing fits).
int32_t fade_interval(const fade_plan &plan, uint32_t used_bytes);

// The device bytes of `in`, converted chunk by chunk (chunk sizes in order) with the plain
// gains and, where the plan says, the fade gain. *gains (optional) gets each chunk's left gain
// (that of its first frame).
std::vector<uint8_t> convert_with_fade(const std::vector<frame32> &in,
                                       const std::vector<size_t> &chunks, fmt f, int32_t lgain,
                                       int32_t rgain, const fade_plan &plan,
                                       std::vector<int32_t> *gains = nullptr);

}  // namespace e2e
