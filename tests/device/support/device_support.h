// SPDX-License-Identifier: MIT
// Support of the device tests of the card and of capture: PCM handles that close themselves, a
// one-call setup of hardware and software parameters, transfers by either access type, waits on
// the card's clock, and a child-process runner. Every test binary that links it points alsa-lib
// at the simulated card before its tests run.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "simcard/testlib.h"

namespace devtest {

// Owns a PCM handle (closed without drain on destruction).
class pcm {
  public:
    pcm() = default;
    ~pcm() { reset(); }
    pcm(const pcm &) = delete;
    pcm &operator=(const pcm &) = delete;

    // Opens name for the stream in blocking mode; returns 0 or the negative error.
    int open(const std::string &name, snd_pcm_stream_t stream = SND_PCM_STREAM_PLAYBACK);
    void reset();
    snd_pcm_t *get() const { return h_; }
    operator snd_pcm_t *() const { return h_; }

  private:
    snd_pcm_t *h_ = nullptr;
};

struct pcm_setup {
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
    unsigned rate = 48000;
    unsigned channels = 2;
    unsigned periods = 4;
    snd_pcm_uframes_t period = 1024;
    // Software parameters as the backend sets them: stop threshold and silence size at the
    // boundary, silence threshold 0.
    bool backend_swparams = false;
    // Start threshold (frames); 0 leaves alsa-lib's default (1).
    snd_pcm_uframes_t start_threshold = 0;
};

// Applies hardware and software parameters exactly (fails when the card picks other values).
// Returns 0 or a negative error; *step names the call that failed.
int configure(snd_pcm_t *h, const pcm_setup &s, std::string *step = nullptr);

unsigned frame_bytes(const pcm_setup &s);

// Deterministic, non-repeating test bytes.
std::vector<unsigned char> pattern(size_t bytes, uint32_t seed);

// Hands frames to a playback PCM: writei for read/write access, mmap_begin/commit (waiting
// for room, at most five idle seconds in a row) for mmap access. Returns the frames accepted or
// the first negative error (-ETIMEDOUT when the card gave no room).
long write_frames(snd_pcm_t *h, snd_pcm_access_t access, const unsigned char *data, size_t frames,
                  unsigned frame_bytes);

// Runs argv with extra environment entries; returns the exit status (or -1, also for a program
// ended after 60 s) and collects standard output and error in *output.
int run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
        std::string *output = nullptr);

// Monotonic seconds.
double now_s();

void sleep_s(double s);

// Polls `done` every millisecond until it holds or `limit_s` seconds have passed; true when it
// held. The card's clock is waited for this way rather than with a fixed sleep.
bool poll_until(const std::function<bool()> &done, double limit_s = 5.0);

// Opens the card's playback stream with `s` and writes a whole ring of pattern `seed` into
// it, which starts the stream unless `s` holds the start back. Fails the test (and returns
// early) when any step fails.
void fill_ring(const simcard::card &card, const pcm_setup &s, pcm &h, uint32_t seed,
               std::vector<unsigned char> &data);

}  // namespace devtest
