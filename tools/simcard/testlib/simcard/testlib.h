// SPDX-License-Identifier: MIT
// Test support for the simulated sound card: a temporary card directory with its settings,
// the environment that points ALSA at the card, and readers for what the card leaves behind
// (recording, event log, IEC958 control value). See tools/simcard/README.md for the formats.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace simcard {

// The generated ALSA configuration for programs built in this tree (the module matches the
// build, sanitizers included), and the one for foreign programs such as aplay or amixer.
const std::string &config_path();
const std::string &tools_config_path();

// "ALSA_CONFIG_PATH=<file>" for a child's environment (foreign: the tools configuration).
std::string env_assignment(bool foreign = false);

// Points this process's alsa-lib at the card: sets ALSA_CONFIG_PATH and drops alsa-lib's
// cached global configuration so that the next open reads it.
void use_in_process();

// True when the tests run on a cross-built target (armhf under qemu): foreign host programs
// cannot load the cross-built module there.
bool cross_build();

// One line of the event log: "<seconds> <name> key=value ...".
struct event {
    double time = 0;  // monotonic clock, seconds
    std::string name;
    std::map<std::string, std::string> fields;

    bool has(const std::string &key) const { return fields.count(key) != 0; }
    const std::string &str(const std::string &key) const;  // "" when absent
    long long num(const std::string &key) const;           // -1 when absent or not a number
};

std::vector<event> parse_events(std::string_view text);

// A card directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class card {
  public:
    // settings: the lines of card.conf ("key=value" per line), may be empty.
    explicit card(std::string_view settings = {});
    ~card();
    card(const card &) = delete;
    card &operator=(const card &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(std::string_view name) const;  // dir()/name
    // The device name for PCM and control: "simcard:DIR=<dir>", with OPTS when opts is given
    // (key=value pairs separated by ';').
    std::string device(std::string_view opts = {}) const;
    // The same card behind alsa-lib's hooks plugin ("simcard_hooked:..."), whose close fails
    // with the card's close_error setting or the close-error trigger file.
    std::string hooked_device(std::string_view opts = {}) const;

    // Replaces card.conf; takes effect at the next open.
    void configure(std::string_view settings) const;

    // What the card recorded (all playback frames of every open, in order).
    std::vector<unsigned char> recording() const;
    // The bytes of the recording that belong to the n-th hw_params (0-based): from its
    // offset to the next hw_params' offset (or the end).
    std::vector<unsigned char> recording_segment(size_t n) const;

    std::string events_text() const;
    std::vector<event> events() const;
    // Events with the given name, in order (stream: "" for any, else "playback"/"capture").
    std::vector<event> events(std::string_view name, std::string_view stream = {}) const;

    // The IEC958 control value (snd_aes_iec958_t) as the card keeps it.
    snd_aes_iec958_t read_iec958() const;
    void write_iec958(const snd_aes_iec958_t &value) const;
    // Convenience for channel-status byte 0 (other bytes kept as they are).
    unsigned char iec958_status0() const { return read_iec958().status[0]; }
    void set_iec958_status0(unsigned char v) const;

    // Drops a trigger file: "xrun", "suspend", "short", "disconnect", "pollerr", "stall"
    // (lasts until cleared), "refuse-open", "refuse-ctl-open", "iec958-read-error",
    // "iec958-write-error" (all three last until cleared). One-shot triggers are consumed
    // by the card.
    void trigger(std::string_view name) const;
    void clear_trigger(std::string_view name) const;
    bool trigger_pending(std::string_view name) const;

    // Keeps the directory after the test (for debugging).
    void keep() { keep_ = true; }

  private:
    std::string dir_;
    bool keep_ = false;
};

// The card's capture signal, recomputed from its formula: the 32-bit value of channel ch of
// frame n for a stream of `channels` channels.
uint32_t capture_value(uint64_t n, unsigned ch, unsigned channels = 2);
// The capture signal of frames [first, first+frames) in a stream format, as the card delivers it.
std::vector<unsigned char> capture_bytes(snd_pcm_format_t format, uint64_t first, size_t frames,
                                         unsigned channels = 2);

// Reads a whole file; throws std::runtime_error when it cannot.
std::vector<unsigned char> read_file(const std::string &path);
void write_file(const std::string &path, std::string_view text);

}  // namespace simcard
