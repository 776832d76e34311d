// SPDX-License-Identifier: MIT
#pragma once
// The backend's command line: -v, -d NAME, -c NAME, -b N, -p N, -f N, -s SIZE.

#include <stdio.h>

#include <string>
#include <vector>

#include "backend.h"

// Returned by parse_command_line when a required setting is missing or zero, or when a
// number option's value is not a whole number in its range.
constexpr int COMMAND_LINE_USAGE_ERROR = -22;  // -EINVAL

// What the parse found beside the settings, for main to report once the log is open.
struct command_line_report {
    // The number option whose value was refused (its letter, 0 when none) and that value.
    char bad_option = 0;
    const char *bad_value = nullptr;
    uint32_t bad_min = 0, bad_max = 0;  // the range the value had to be in
    // The options that were skipped as unknown, each once, in the order first seen.
    std::vector<std::string> ignored;
};

// Reads the arguments left to right into `st` and `*verbose`. Arguments that are not a
// minus sign and one known letter are skipped (options among them are listed in
// report->ignored); an option takes the next argument as its value, and an option with
// nothing after it changes nothing. The values of -b, -p and -f must be whole numbers in
// their ranges, written in decimal, hexadecimal after 0x or octal after a leading 0; the
// first that is not ends the parse. Sets `format` to what the last -s
// with a value asks for (command_line_sample_format), S16_LE without one. Returns 0, or
// COMMAND_LINE_USAGE_ERROR when a number value is refused or the playback device is unset or buffer
// time, period count or flags is 0.
int parse_command_line(int argc, char **argv, backend_config *st, int *verbose,
                       command_line_report *report = nullptr);

// Reads a whole number with automatic base (0x or 0X hexadecimal, leading 0 octal, else
// decimal): the text must be digits of its base and nothing else (no sign, blank, unit or
// exponent) and its value fit in 32 bits. Whether it is one; *value is set only then.
bool command_line_number(const char *text, uint32_t *value);

// The sample format that a -s value asks for: S32_LE for "32", S24_LE for "24", else S16_LE.
snd_pcm_format_t command_line_sample_format(const char *value);

// Prints the two usage lines for `program` (the invocation name) to `out`.
void command_line_usage(FILE *out, const char *program);
