// SPDX-License-Identifier: MIT
// The files a simulated card keeps in its directory: the event log, the playback recording,
// the IEC958 control value and the trigger files that inject faults.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace simcard {

// Monotonic clock in nanoseconds.
int64_t mono_ns();

// Appends one line "<seconds.micro> <text>\n" to the event log with a single write, so that
// lines of two streams of one card never interleave. Returns 0 or a negative errno.
int event_log(const std::string &path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes all of [data, data+size) to fd (retrying short writes). Returns 0 or a negative errno.
int write_all(int fd, const void *data, size_t size);
// Writes size zero bytes to fd. Returns 0 or a negative errno.
int write_zeros(int fd, uint64_t size);

// Removes DIR/<name> when it exists; true when a trigger was there (consumed).
bool take_trigger(const std::string &dir, const char *name);
// True while DIR/<name> exists (a lasting trigger).
bool has_trigger(const std::string &dir, const char *name);

// The control value: a text file with three lines
//   status <48 hex digits>      (24 channel-status bytes)
//   subcode <294 hex digits>    (147 subcode bytes)
//   subframe <8 hex digits>     (4 subframe bytes)
// A missing file reads as the default consumer status (byte 0 = 0x04, the rest zero).
int iec958_load(const std::string &path, snd_aes_iec958_t &out);
int iec958_store(const std::string &path, const snd_aes_iec958_t &value);

}  // namespace simcard
