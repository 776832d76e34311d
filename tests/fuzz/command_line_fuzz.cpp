// SPDX-License-Identifier: MIT
// The backend's command line as a whole argv: the input split at its zero bytes into words,
// after the program's name. Checked beside the sanitizers' findings: the result and every
// value parsed (the devices, as the line's own words, the numbers, the format asked for,
// verbose, the refused value and the options skipped as unknown) against a reading of the
// line of this file's own by the same rules; a line that is accepted names a playback device
// and has nonzero buffer time, period count and flags, and a format of S16_LE, S24_LE or
// S32_LE, the one asked for.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxWords = 64;

// A number by the command line's rule, read apart from the parser: 0x or 0X and hexadecimal
// digits, or a leading 0 and octal digits, or decimal digits; nothing else, and at most
// 2^32 - 1.
bool reference_number(const std::string &w, uint32_t *value) {
    int base = 10;
    size_t from = 0;
    if (w.size() >= 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        base = 16;
        from = 2;
    } else if (w.size() >= 2 && w[0] == '0') {
        base = 8;
        from = 1;
    }
    const std::string digits = w.substr(from);
    const char *allowed = base == 16  ? "0123456789abcdefABCDEF"
                          : base == 8 ? "01234567"
                                      : "0123456789";
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
        return false;
    // Past 2^32 - 1 however many digits follow (strtoull stops at its own maximum).
    const unsigned long long v = strtoull(digits.c_str(), nullptr, base);
    if (v > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// What the line must give: the index of each device's word (0: none), the numbers, the
// format, verbose, the result, the refused option and its word, the skipped options.
struct reading {
    size_t playback = 0, capture = 0;
    uint32_t buffer_time = 0, period_count = 0, flags = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    int verbose = 0;
    int result = 0;
    char bad_option = 0;
    size_t bad_word = 0;
    std::vector<std::string> ignored;
};

reading read_line(const std::vector<std::string> &words) {
    reading r;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w.empty() || w[0] != '-')
            continue;
        if (w.size() != 2 || std::string("vdcbpfs").find(w[1]) == std::string::npos) {
            if (std::find(r.ignored.begin(), r.ignored.end(), w) == r.ignored.end())
                r.ignored.push_back(w);
            continue;
        }
        if (w[1] == 'v') {
            r.verbose = 1;
            continue;
        }
        if (i + 1 == words.size())
            break;
        const size_t at = ++i;
        const std::string &value = words[at];
        uint32_t n = 0;
        switch (w[1]) {
            case 'd':
                r.playback = at;
                break;
            case 'c':
                r.capture = at;
                break;
            case 's':
                r.format = value == "32"   ? SND_PCM_FORMAT_S32_LE
                           : value == "24" ? SND_PCM_FORMAT_S24_LE
                                           : SND_PCM_FORMAT_S16_LE;
                break;
            default:
                if (!reference_number(value, &n) || n == 0) {
                    r.result = COMMAND_LINE_USAGE_ERROR;
                    r.bad_option = w[1];
                    r.bad_word = at;
                    return r;
                }
                (w[1] == 'b' ? r.buffer_time : w[1] == 'p' ? r.period_count : r.flags) = n;
        }
    }
    if (r.playback == 0 || r.buffer_time == 0 || r.period_count == 0 || r.flags == 0)
        r.result = COMMAND_LINE_USAGE_ERROR;
    return r;
}

bool is_word(const char *p, const std::vector<char *> &argv) {
    for (char *w : argv)
        if (p == w)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::digest_scope digest;
    // Each word is its own allocation, so that reading past one is an overflow.
    std::vector<std::string> words = {"vexo_alsa"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < kMaxWords; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty() && words.size() < kMaxWords)
        words.push_back(word);
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char *> argv;
    for (const std::string &w : words) {
        storage.emplace_back(new char[w.size() + 1]);
        memcpy(storage.back().get(), w.c_str(), w.size() + 1);
        argv.push_back(storage.back().get());
    }
    const std::vector<char *> given = argv;
    argv.push_back(nullptr);

    backend_config st{};
    int verbose = 0;
    command_line_report report;
    const int result =
        parse_command_line(static_cast<int>(given.size()), argv.data(), &st, &verbose, &report);
    fuzz::fold_value(result);
    fuzz::fold_value(verbose);
    // The values, not the pointers (their addresses differ from run to run).
    fuzz::fold_text(st.playback_device != nullptr ? st.playback_device : "");
    fuzz::fold_text(st.capture_device != nullptr ? st.capture_device : "");
    fuzz::fold_value(st.buffer_time);
    fuzz::fold_value(st.period_count);
    fuzz::fold_value(st.flags);
    fuzz::fold_value(st.format);
    fuzz::fold_value(report.bad_option);
    for (const std::string &w : report.ignored)
        fuzz::fold_text(w.c_str());
    FUZZ_CHECK(result == 0 || result == COMMAND_LINE_USAGE_ERROR);
    FUZZ_CHECK(report.bad_option == 0 || (result != 0 && is_word(report.bad_value, given)));
    if (result == 0) {
        FUZZ_CHECK(st.playback_device != nullptr);
        FUZZ_CHECK(st.buffer_time != 0 && st.period_count != 0 && st.flags != 0);
        FUZZ_CHECK(st.format == SND_PCM_FORMAT_S16_LE || st.format == SND_PCM_FORMAT_S24_LE ||
                   st.format == SND_PCM_FORMAT_S32_LE);
    }
    FUZZ_CHECK(st.playback_device == nullptr || is_word(st.playback_device, given));
    FUZZ_CHECK(st.capture_device == nullptr || is_word(st.capture_device, given));
    FUZZ_CHECK(verbose == 0 || verbose == 1);

    // The same line read by the rules apart from the parser.
    const reading want = read_line(words);
    FUZZ_CHECK(result == want.result && verbose == want.verbose);
    FUZZ_CHECK(st.playback_device == (want.playback != 0 ? given[want.playback] : nullptr));
    FUZZ_CHECK(st.capture_device == (want.capture != 0 ? given[want.capture] : nullptr));
    FUZZ_CHECK(st.buffer_time == want.buffer_time && st.period_count == want.period_count &&
               st.flags == want.flags);
    // The format is set by an accepted line alone.
    if (result == 0)
        FUZZ_CHECK(st.format == want.format);
    FUZZ_CHECK(report.bad_option == want.bad_option);
    if (want.bad_option != 0)
        FUZZ_CHECK(report.bad_value == given[want.bad_word] && report.bad_min == 1 &&
                   report.bad_max == UINT32_MAX);
    FUZZ_CHECK(report.ignored == want.ignored);
    // The arguments themselves are left as they were.
    for (size_t i = 0; i < given.size(); ++i)
        FUZZ_CHECK(argv[i] == given[i] && words[i] == given[i]);
    // A number is accepted only as digits of its base, and its value is that of the digits.
    for (const std::string &w : words) {
        uint32_t n = 0;
        if (command_line_number(w.c_str(), &n)) {
            FUZZ_CHECK(!w.empty() &&
                       w.find_first_not_of("0123456789abcdefABCDEFxX") == std::string::npos);
            FUZZ_CHECK(strtoull(w.c_str(), nullptr, 0) == n);
        }
    }
    return 0;
}
