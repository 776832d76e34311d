#pragma once
// The backend's command line: -v, -d NAME, -c NAME, -b N, -p N, -f N, -s SIZE.

#include <stdio.h>

#include "backend.h"

// Returned by parse_command_line when a required setting is missing or zero.
constexpr int COMMAND_LINE_USAGE_ERROR = -22;  // -EINVAL

// Reads the arguments left to right into `st` and `*verbose`. Arguments that are not a
// minus sign and one known letter are skipped; an option takes the next argument as its
// value, and an option with nothing after it changes nothing. Numbers are unsigned with
// automatic base. Leaves `format` at S16_LE unless the last -s with a value was "24".
// Returns 0, or COMMAND_LINE_USAGE_ERROR when the playback device is unset or buffer
// time, period count or flags is 0.
int parse_command_line(int argc, char **argv, decode_alsa_state *st, int *verbose);

// Reads an unsigned 32-bit number with automatic base (0x hexadecimal, leading 0 octal),
// as the C library does where long is 32 bits: out of range gives 0xFFFFFFFF, a leading
// minus negates modulo 2^32, text that is not a number gives 0.
uint32_t command_line_number(const char *text);

// Prints the two usage lines for `program` (the invocation name) to `out`.
void command_line_usage(FILE *out, const char *program);
