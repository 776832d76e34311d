// The backend's command line as a whole argv: the input split at its zero bytes into words,
// after the program's name. Checked beside the sanitizers' findings: a line that is accepted
// names a playback device and has nonzero buffer time, period count and flags; the device
// names point at the line's own words; an accepted line's format is S16_LE, S24_LE or S32_LE,
// and the format asked for.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxWords = 64;

bool is_word(const char *p, const std::vector<char *> &argv) {
    for (char *w : argv)
        if (p == w)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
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

    decode_alsa_state st{};
    int verbose = 0;
    command_line_report report;
    const int result =
        parse_command_line(static_cast<int>(given.size()), argv.data(), &st, &verbose, &report);
    FUZZ_CHECK(result == 0 || result == COMMAND_LINE_USAGE_ERROR);
    FUZZ_CHECK(report.bad_option == 0 || (result != 0 && is_word(report.bad_value, given)));
    if (result == 0) {
        FUZZ_CHECK(st.playback_device != nullptr);
        FUZZ_CHECK(st.buffer_time != 0 && st.period_count != 0 && st.flags != 0);
        FUZZ_CHECK(st.format == SND_PCM_FORMAT_S16_LE || st.format == SND_PCM_FORMAT_S24_LE ||
                   st.format == SND_PCM_FORMAT_S32_LE);
        FUZZ_CHECK(st.requested_format == st.format);
    }
    FUZZ_CHECK(st.playback_device == nullptr || is_word(st.playback_device, given));
    FUZZ_CHECK(st.capture_device == nullptr || is_word(st.capture_device, given));
    FUZZ_CHECK(verbose == 0 || verbose == 1);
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
