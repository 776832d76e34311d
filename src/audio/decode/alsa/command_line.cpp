/*
 * Turns the argument vector into settings in one left-to-right pass, then checks the required ones
 * together. A later option overrides an earlier one, and whatever the settings held beforehand
 * serves as the default. Numeric values share one converter that saturates rather than reporting
 * failure.
 */
#include "command_line.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

uint32_t command_line_number(const char *text) {
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    const bool negative = *p == '-';

    // strtoull leaves errno alone on success, so an old ERANGE would otherwise look like an
    // overflow.
    errno = 0;
    const unsigned long long value = strtoull(text, nullptr, 0);
    if (errno == ERANGE)
        return UINT32_MAX;
    // strtoull has already negated a leading minus; undo that to range-check the magnitude.
    const unsigned long long magnitude = negative ? 0ULL - value : value;
    if (magnitude > UINT32_MAX)
        return UINT32_MAX;
    const auto low = static_cast<uint32_t>(magnitude);
    // For "-1" the magnitude is 1 and the result 0xFFFFFFFF.
    return negative ? 0U - low : low;
}

int parse_command_line(int argc, char **argv, decode_alsa_state *st, int *verbose) {
    bool format_given = false;
    bool format_24 = false;

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Testing left to right stops at the terminator, so short arguments are not read past
        // their end.
        if (arg[0] != '-' || arg[1] == '\0' || arg[2] != '\0')
            continue;
        const char letter = arg[1];
        if (letter == 'v') {
            *verbose = 1;
            continue;
        }
        if (strchr("dcbpfs", letter) == nullptr)
            continue;
        if (i + 1 >= argc)
            break;  // no value: the setting stays as it was
        // The value is taken even when it looks like an option: "-d -v" names the device "-v" and
        // leaves verbose unchanged.
        char *value = argv[++i];
        switch (letter) {
            case 'd':
                st->playback_device = value;
                break;
            case 'c':
                st->capture_device = value;
                break;
            case 'b':
                st->buffer_time = command_line_number(value);
                break;
            case 'p':
                st->period_count = command_line_number(value);
                break;
            case 'f':
                st->flags = command_line_number(value);
                break;
            case 's':
                format_given = true;
                format_24 = strcmp(value, "24") == 0;
                break;
        }
    }

    if (st->playback_device == nullptr || st->buffer_time == 0 || st->period_count == 0 ||
        st->flags == 0)
        return COMMAND_LINE_USAGE_ERROR;
    // Reached only after the check passes; on a usage error format is untouched, though other
    // settings may already be stored.
    st->format = format_given && format_24 ? SND_PCM_FORMAT_S24_LE : SND_PCM_FORMAT_S16_LE;
    return 0;
}

void command_line_usage(FILE *out, const char *program) {
    fprintf(out,
            "Usage: %s [-v] -d <playback_device> [-c <capture_device>] -b <buffer_time> -p "
            "<period_count> -s <sample_size:24|16> -f <flags>\n",
            program);
    fprintf(out, "Patched to mitigate against 'bass drop out'. Release 11 April 2020.\n");
    fflush(out);
}
