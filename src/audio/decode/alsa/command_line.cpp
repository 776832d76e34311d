// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <string.h>

#include <algorithm>

namespace {

// The options that take a number: where it goes and the values it may have.
struct number_option {
    char letter;
    uint32_t backend_config::*field;
    uint32_t min, max;
};

// The minimum of 1 refuses an explicit zero here, with its range reported; an option never given
// is caught by the final check in parse_command_line.
constexpr number_option NUMBER_OPTIONS[] = {
    {'b', &backend_config::buffer_time, 1, UINT32_MAX},
    {'p', &backend_config::period_count, 1, UINT32_MAX},
    {'f', &backend_config::flags, 1, UINT32_MAX},
};

const number_option *number_option_of(char letter) {
    for (const number_option &o : NUMBER_OPTIONS)
        if (o.letter == letter)
            return &o;
    return nullptr;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Larger than either base's highest digit, so the caller's test against the base refuses the
    // character.
    return 99;
}

void note_ignored(command_line_report *report, const char *arg) {
    if (report == nullptr)
        return;
    if (std::find(report->ignored.begin(), report->ignored.end(), arg) == report->ignored.end())
        report->ignored.emplace_back(arg);
}

}  // namespace

bool command_line_number(const char *text, uint32_t *value) {
    const char *p = text;
    uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        // "0x1F" goes on from "1F" and gives 31.
        p += 2;
    } else if (p[0] == '0' && p[1] != '\0') {
        // "010" gives 8 and "08" is refused, since 8 is no octal digit. A lone "0" stays decimal
        // and gives 0.
        base = 8;
        p += 1;
    }
    if (*p == '\0')
        return false;  // empty, or a bare prefix
    uint64_t v = 0;
    for (; *p != '\0'; p++) {
        const int d = digit_value(*p);
        if (d >= static_cast<int>(base))
            return false;
        v = v * base + static_cast<uint64_t>(d);
        // Checked after every digit: v is then at most UINT32_MAX before the next step, and that
        // times 16 plus 15 still fits in 64 bits, so the sum cannot wrap however long the text is.
        if (v > UINT32_MAX)
            return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

snd_pcm_format_t command_line_sample_format(const char *value) {
    if (strcmp(value, "32") == 0)
        return SND_PCM_FORMAT_S32_LE;
    return strcmp(value, "24") == 0 ? SND_PCM_FORMAT_S24_LE : SND_PCM_FORMAT_S16_LE;
}

int parse_command_line(int argc, char **argv, backend_config *st, int *verbose,
                       command_line_report *report) {
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-')
            continue;  // a plain word, skipped
        // The order matters: a lone "-" must be caught before arg[2] is read, which would lie past
        // its end. A joined form such as "-b100" is noted as ignored too.
        if (arg[1] == '\0' || arg[2] != '\0' || strchr("vdcbpfs", arg[1]) == nullptr) {
            note_ignored(report, arg);
            continue;
        }
        const char letter = arg[1];
        if (letter == 'v') {
            *verbose = 1;
            continue;
        }
        if (i + 1 >= argc)
            break;  // no value: the setting stays as it was
        // The next argument is taken whatever it looks like: in "-d -v" the device is named "-v"
        // and verbose stays unset.
        char *value = argv[++i];
        if (const number_option *o = number_option_of(letter)) {
            uint32_t n = 0;
            if (!command_line_number(value, &n) || n < o->min || n > o->max) {
                if (report != nullptr) {
                    report->bad_option = letter;
                    // Points into argv, so the report must not outlive the arguments.
                    report->bad_value = value;
                    report->bad_min = o->min;
                    report->bad_max = o->max;
                }
                return COMMAND_LINE_USAGE_ERROR;
            }
            st->*(o->field) = n;
            continue;
        }
        switch (letter) {
            case 'd':
                st->playback_device = value;
                break;
            case 'c':
                st->capture_device = value;
                break;
            case 's':
                // Held in a local until the settings have passed the final check, so a failed
                // parse leaves st->format alone, though other fields may already be changed.
                format = command_line_sample_format(value);
                break;
        }
    }

    // Tests the fields rather than which options were seen, so a value that st held before the
    // call counts as given.
    if (st->playback_device == nullptr || st->buffer_time == 0 || st->period_count == 0 ||
        st->flags == 0)
        return COMMAND_LINE_USAGE_ERROR;
    st->format = format;
    return 0;
}

void command_line_usage(FILE *out, const char *program) {
    fprintf(out,
            "Usage: %s [-v] -d <playback_device> [-c <capture_device>] -b <buffer_time> -p "
            "<period_count> -s <sample_size:32|24|16> -f <flags>\n",
            program);
    fprintf(out, "Patched to mitigate against 'bass drop out'. Release 11 April 2020.\n");
    fflush(out);
}
