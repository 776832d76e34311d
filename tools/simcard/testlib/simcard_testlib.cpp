// SPDX-License-Identifier: MIT
#include "simcard/testlib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace simcard {

// Gives a test a temporary card directory and exchanges everything with the card through files in
// it: settings and triggers are written there, while the recording, event log and IEC958 value are
// read back. A card object keeps just the directory path and the keep flag, and its readers open
// their file anew on each call, so a result is a snapshot. Event text goes through parse_events,
// and recording_segment uses the parsed offsets to cut up the recording. The capture functions
// need no card; they compute the samples a test should expect.
const std::string &config_path() {
    static const std::string path = SIMCARD_CONF;
    return path;
}

const std::string &tools_config_path() {
    static const std::string path = SIMCARD_TOOLS_CONF;
    return path;
}

std::string env_assignment(bool foreign) {
    return "ALSA_CONFIG_PATH=" + (foreign ? tools_config_path() : config_path());
}

void use_in_process() {
    setenv("ALSA_CONFIG_PATH", config_path().c_str(), 1);
    // Must follow setenv: once the cached tree is gone, the next open looks up the variable again.
    snd_config_update_free_global();
}

bool cross_build() {
    return SIMCARD_CROSS != 0;
}

const std::string &event::str(const std::string &key) const {
    // Static so that the returned reference stays valid when the key is absent. A reference to a
    // found value lives only as long as the event.
    static const std::string empty;
    auto it = fields.find(key);
    return it == fields.end() ? empty : it->second;
}

long long event::num(const std::string &key) const {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty())
        return -1;
    char *end = nullptr;
    long long v = strtoll(it->second.c_str(), &end, 10);
    // The whole value must be numeric: "96" gives 96, "96k" gives -1. A logged -1 looks the same
    // as an absent key.
    return *end == '\0' ? v : -1;
}

std::vector<event> parse_events(std::string_view text) {
    std::vector<event> out;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        event e;
        std::string word;
        // Lines that don't begin with a number and a name, blank ones included, are skipped
        // without an error.
        if (!(words >> e.time >> e.name))
            continue;
        while (words >> word) {
            // Splits at the first '=', so a value may itself contain '='. A bare word becomes a
            // key with an empty value, which has() still finds; a repeated key keeps its last
            // value.
            auto eq = word.find('=');
            if (eq == std::string::npos)
                e.fields[word] = "";
            else
                e.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

card::card(std::string_view settings) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/simcard-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    dir_ = buf.data();
    // Comes after dir_ is set, because configure builds its path from it.
    configure(settings);
}

card::~card() {
    if (!keep_) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string card::path(std::string_view name) const {
    return dir_ + "/" + std::string(name);
}

std::string card::device(std::string_view opts) const {
    std::string name = "simcard:DIR=" + dir_;
    // opts "a=1;b=2" yields simcard:DIR=<dir>,OPTS="a=1;b=2". The text is inserted as it is,
    // without escaping.
    if (!opts.empty())
        name += ",OPTS=\"" + std::string(opts) + "\"";
    return name;
}

std::string card::hooked_device(std::string_view opts) const {
    // Swaps the leading "simcard" for "simcard_hooked" and keeps the arguments, so device() must
    // go on starting with that word.
    return "simcard_hooked" + device(opts).substr(std::string_view("simcard").size());
}

void card::configure(std::string_view settings) const {
    write_file(path("card.conf"), settings);
}

std::vector<unsigned char> card::recording() const {
    std::string p = path("recording.raw");
    // No recording file yet counts as an empty recording; a file that exists but can't be opened
    // still throws.
    if (access(p.c_str(), F_OK) != 0)
        return {};
    return read_file(p);
}

std::vector<unsigned char> card::recording_segment(size_t n) const {
    auto rec = recording();
    auto hw = events("hw_params", "playback");
    if (n >= hw.size())
        throw std::out_of_range("no such hw_params in the event log");
    // Offsets are bytes into the recording. With offsets 0 and 400 and 1000 recorded bytes, n = 0
    // gives [0, 400) and n = 1 gives [400, 1000).
    auto begin = static_cast<size_t>(hw[n].num("offset"));
    size_t end = n + 1 < hw.size() ? static_cast<size_t>(hw[n + 1].num("offset")) : rec.size();
    // Also catches a missing offset: num() returns -1, which becomes the largest size_t and fails
    // one of these tests.
    if (begin > end || end > rec.size())
        throw std::runtime_error("event log and recording disagree");
    return {rec.begin() + static_cast<std::ptrdiff_t>(begin),
            rec.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::string card::events_text() const {
    std::string p = path("events.log");
    if (access(p.c_str(), F_OK) != 0)
        return {};
    auto bytes = read_file(p);
    return {bytes.begin(), bytes.end()};
}

std::vector<event> card::events() const {
    return parse_events(events_text());
}

std::vector<event> card::events(std::string_view name, std::string_view stream) const {
    std::vector<event> out;
    for (auto &e : events()) {
        // Moving out is fine, since events() parsed a fresh list for this call.
        if (e.name == name && (stream.empty() || e.str("stream") == stream))
            out.push_back(std::move(e));
    }
    return out;
}

namespace {

bool hex_bytes(const std::string &hex, unsigned char *out, size_t n) {
    // The exact length keeps every substr in range: a 24-byte status takes 48 digits. A pair that
    // doesn't start as a number makes stoul throw instead of returning false.
    if (hex.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

std::string to_hex(const unsigned char *p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

}  // namespace

snd_aes_iec958_t card::read_iec958() const {
    snd_aes_iec958_t v{};
    std::string p = path("iec958");
    if (access(p.c_str(), F_OK) != 0) {
        v.status[0] = 0x04;  // the card's default
        return v;
    }
    std::ifstream in(p);
    std::string key, hex;
    // Unknown keys are ignored, and a key that is absent leaves its bytes zero; the 0x04 default
    // applies only when there is no file.
    while (in >> key >> hex) {
        bool ok = true;
        if (key == "status")
            ok = hex_bytes(hex, v.status, sizeof v.status);
        else if (key == "subcode")
            ok = hex_bytes(hex, v.subcode, sizeof v.subcode);
        else if (key == "subframe")
            ok = hex_bytes(hex, v.dig_subframe, sizeof v.dig_subframe);
        if (!ok)
            throw std::runtime_error("malformed " + p);
    }
    return v;
}

void card::write_iec958(const snd_aes_iec958_t &value) const {
    // The keys and plain hex digits are what read_iec958 parses back.
    std::string text = "status " + to_hex(value.status, sizeof value.status) + "\nsubcode " +
                       to_hex(value.subcode, sizeof value.subcode) + "\nsubframe " +
                       to_hex(value.dig_subframe, sizeof value.dig_subframe) + "\n";
    write_file(path("iec958"), text);
}

void card::set_iec958_status0(unsigned char v) const {
    // Starts from the current value because write_iec958 replaces the whole file.
    auto value = read_iec958();
    value.status[0] = v;
    write_iec958(value);
}

void card::trigger(std::string_view name) const {
    // The file's existence is the signal, so its content stays empty.
    write_file(path(name), "");
}

void card::clear_trigger(std::string_view name) const {
    // The result is ignored, so clearing a trigger that is already gone does nothing.
    unlink(path(name).c_str());
}

bool card::trigger_pending(std::string_view name) const {
    return access(path(name).c_str(), F_OK) == 0;
}

uint32_t capture_value(uint64_t n, unsigned ch, unsigned channels) {
    // Knuth's multiplicative constant over the running sample index.
    uint32_t index = static_cast<uint32_t>(n) * channels + ch;
    return index * 2654435761u;
}

// Yields the same bytes as capture_signal_fill for the four formats handled here, but throws for
// others where that function writes silence. The format is checked per sample, so zero frames or
// channels return an empty vector for any format.
std::vector<unsigned char> capture_bytes(snd_pcm_format_t format, uint64_t first, size_t frames,
                                         unsigned channels) {
    std::vector<unsigned char> out;
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned ch = 0; ch < channels; ++ch) {
            auto v = static_cast<int32_t>(capture_value(first + f, ch, channels));
            int32_t s = 0;
            int bytes = 0;
            switch (format) {
                case SND_PCM_FORMAT_S16_LE:
                    s = v >> 16;
                    bytes = 2;
                    break;
                case SND_PCM_FORMAT_S24_LE:
                    s = v >> 8;  // arithmetic: the top byte is the sign extension
                    bytes = 4;
                    break;
                case SND_PCM_FORMAT_S24_3LE:
                    s = v >> 8;
                    bytes = 3;
                    break;
                case SND_PCM_FORMAT_S32_LE:
                    s = v;
                    bytes = 4;
                    break;
                default:
                    throw std::invalid_argument("capture_bytes: unsupported format");
            }
            // Emits the low bytes first. Index 1 in S16_LE has s = 0xFFFF9E37, of which two bytes,
            // 37 9E, are kept.
            auto u = static_cast<uint32_t>(s);
            for (int b = 0; b < bytes; ++b)
                out.push_back(static_cast<unsigned char>(u >> (8 * b)));
        }
    }
    return out;
}

}  // namespace simcard
