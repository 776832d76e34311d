// SPDX-License-Identifier: MIT
#pragma once
// Helpers of the in-guest test driver: the console result lines, a capture of snd-aloop's
// cable that follows the playback's rate, and the comparison of a capture with the expected
// device bytes.

#include <alsa/asoundlib.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode/decode_priv.h"
#include "e2e/support/e2e_support.h"

namespace kguest {

// Adds a GoogleTest listener that prints a VEXO-RESULT line per test and the failure messages
// between VEXO-FAILURE-BEGIN and VEXO-FAILURE-END lines.
void install_result_printer();

// Access types, formats, rates, channels and buffer range of a device, in one line.
std::string describe_device(const char *device, bool capture);

// One stretch of the capture at one rate.
struct capture_segment {
    unsigned rate = 0;
    std::vector<uint8_t> bytes;
};

// Reads the capture side of a loopback cable on its own thread, with a fixed capture buffer,
// from start() until stop(). When the playback side is reconfigured (snd-aloop stops the
// capture with pcm_notify=1) it reopens at the rate the playback now has and starts a new
// segment.
class cable_capture {
  public:
    cable_capture(std::string device, snd_pcm_format_t format, unsigned first_rate);
    ~cable_capture();
    // Opens the device and starts reading; false (with why()) if the open failed.
    bool start();
    void stop();
    const std::vector<capture_segment> &segments() const { return segments_; }
    unsigned overruns() const { return overruns_; }
    const std::string &why() const { return why_; }
    size_t frame_bytes() const;

  private:
    bool open_at(unsigned rate);
    void run();

    std::string device_;
    snd_pcm_format_t format_;
    unsigned first_rate_;
    snd_pcm_t *pcm_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::vector<capture_segment> segments_;
    unsigned overruns_ = 0;
    std::string why_;
};

// Where `expected` (device bytes, frames of fb bytes) lies in `got`: its first frame that is
// not all zero lines up with the first such frame of got. npos when got has none.
size_t align(const std::vector<uint8_t> &got, const std::vector<uint8_t> &expected, size_t fb);

// Compares got[at, at + expected.size()) with expected; an empty string when equal, else the
// first differing frame with both values and a few frames around it.
std::string compare_at(const std::vector<uint8_t> &got, size_t at,
                       const std::vector<uint8_t> &expected, size_t fb);

// As compare_at, but where a frame differs, the expected stream may go on a whole number of
// packets (of `packet` frames, up to 100 packets at once) later: a device that dropped them.
// The frames dropped are counted in *lost; more than max_lost in all is a difference.
// `got_end` (a byte offset) is where the compared frames ended in got. With `prefix` set,
// got may end before the expected stream does (a prefix of it is compared), and *prefix is
// the expected frames it covered.
std::string compare_dropping_packets(const std::vector<uint8_t> &got, size_t at,
                                     const std::vector<uint8_t> &expected, size_t fb, size_t packet,
                                     size_t max_lost, size_t *lost, size_t *got_end = nullptr,
                                     size_t *prefix = nullptr);

// Frames of got outside [at, at + len) that are not silence and are not stale frames, as a
// description; empty when none. A stale frame is a copy of the frame stale_distance frames
// earlier (one capture buffer); with stale_distance 0, after the signal, any frame that the
// capture already held (a loopback plays stale frames of a capture buffer of its own).
std::string unexpected_outside(const std::vector<uint8_t> &got, size_t at, size_t len, size_t fb,
                               size_t stale_distance);

// How many frames unexpected_outside accepted as stale in its last call, for the record.
size_t stale_frames_accepted();

// A frame's bytes as hex, for messages.
std::string frame_hex(const uint8_t *p, size_t fb);

// ---- qemu's emulated sound devices ------------------------------------------------------

// The WAV header's size: the data starts there.
constexpr size_t wav_header = 44;

// What qemu wrote into the WAV file of an emulated sound device (the host's directory, mounted
// at /share). qemu writes the data as the device plays, through a 4096-byte stdio buffer, and
// the header at the end: the tests read the data after a mark set before the playback.
class wav_tap {
  public:
    explicit wav_tap(std::string path) : path_(std::move(path)) {}
    // From now on, once the file has stopped growing: the data written so far is not the
    // test's.
    void mark();
    // The whole frames written since the mark, once the file has stopped growing.
    std::vector<uint8_t> since_mark() const;
    // qemu made the file anew (the device was removed and added back): its data is the
    // test's from the start.
    void restart() { mark_ = wav_header; }
    // The file's size now.
    size_t size() const;
    const std::string &path() const { return path_; }

  private:
    void settle() const;
    std::string path_;
    size_t mark_ = 0;
};

// The id of the first sound card whose device's sysfs path contains `fragment` (a PCI address
// such as "0000:00:08.0", or "usb"), or empty when there is none.
std::string card_with_device(const std::string &fragment);
// Whether a card of that id exists now.
bool card_present(const std::string &id);

// Sets every playback volume control of the card to its maximum and every playback switch on
// (qemu's USB Audio device starts below 0 dB). Empty on success, else what failed.
std::string volumes_to_max(const std::string &card_id);

// Asks the host to send a command to qemu's monitor and waits until it has been sent (the
// host's run_guest.sh passes /share/monitor/NAME.cmd on and renames it NAME.done). False when
// the host did not take it within timeout_ms.
bool monitor_command(const std::string &command, unsigned timeout_ms);

}  // namespace kguest

namespace kguest {

// The player's shared region seen from the test: attached in the IPC namespace of a process
// of that run (the backend), read and written under the decode FIFO lock like a player.
class region_view {
  public:
    region_view() = default;
    ~region_view();
    bool attach(pid_t in_namespace_of);
    decode_record *record() const { return rec_; }
    // The thread id that holds the decode FIFO lock, 0 when free (the robust futex word).
    pid_t decode_lock_owner() const;
    // played_samples and played_timestamp, read under the lock.
    void progress(uint32_t *played, int32_t *timestamp_ms) const;

  private:
    decode_record *rec_ = nullptr;
};

// The parent of a process, from /proc; -1 when it is gone.
pid_t parent_of(pid_t pid);
// Whether the process has ended (gone or a zombie).
bool ended(pid_t pid);
// Waits up to timeout_ms for the process to end or to stop (state T).
bool wait_state(pid_t pid, char state, unsigned timeout_ms);
// Monotonic milliseconds, as the backend stamps its reports.
int64_t monotonic_ms();
// The backend's process id once the player has printed it into workdir/player.out.
pid_t wait_backend_pid(const std::string &workdir, unsigned timeout_ms);

}  // namespace kguest
