// SPDX-License-Identifier: MIT
#include "card_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace simcard {

namespace {

// Builds a card's settings in layers: built-in defaults, then card.conf, then the device's opts,
// so a later layer replaces an earlier one. Both texts go through apply_line, which splits key
// from value, and apply, which parses the value into its field. Ranges are checked once, after the
// last layer. Plugin opens enter through card_config_open, which takes dir and opts from the ALSA
// configuration first. The name tables serve the parsing, and the format table also gives labels
// for output.
struct named_value {
    const char *name;
    unsigned value;
};

// A format missing here is refused in the settings and labelled UNKNOWN by format_label.
constexpr named_value format_names[] = {
    {"S16_LE", SND_PCM_FORMAT_S16_LE},   {"S24_LE", SND_PCM_FORMAT_S24_LE},
    {"S24_3LE", SND_PCM_FORMAT_S24_3LE}, {"S32_LE", SND_PCM_FORMAT_S32_LE},
    {"U8", SND_PCM_FORMAT_U8},           {"S16_BE", SND_PCM_FORMAT_S16_BE},
};

// Each access type has a long and a short name, and either may be given.
constexpr named_value access_names[] = {
    {"MMAP_INTERLEAVED", SND_PCM_ACCESS_MMAP_INTERLEAVED},
    {"mmap", SND_PCM_ACCESS_MMAP_INTERLEAVED},
    {"RW_INTERLEAVED", SND_PCM_ACCESS_RW_INTERLEAVED},
    {"rw", SND_PCM_ACCESS_RW_INTERLEAVED},
};

// Errors outside this table can still be given as numbers, see parse_errno.
constexpr named_value errno_names[] = {
    {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EBUSY", EBUSY}, {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"EAGAIN", EAGAIN},
};

// A string of nothing but blanks gives an empty one, which apply_line then skips.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Runs of separators give no empty items, so "S16_LE, S32_LE" yields two. In opts a blank already
// ends the setting, so a list there needs a comma, slash or colon.
std::vector<std::string> split_list(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ',' || c == '/' || c == ' ' || c == '\t' || c == ':') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// Ignores case and leaves out untouched when nothing matches, so parse_errno can go on to try a
// number.
bool parse_named(const std::string &s, const named_value *table, size_t n, unsigned &out) {
    for (size_t i = 0; i < n; ++i) {
        if (strcasecmp(table[i].name, s.c_str()) == 0) {
            out = table[i].value;
            return true;
        }
    }
    return false;
}

// Takes decimal, 0x hexadecimal and, with a leading 0, octal: "010" is 8. The whole string must be
// a number.
bool parse_u64(const std::string &s, uint64_t &out) {
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an old error
    // would be taken for a new one. It also accepts a minus sign and wraps the value, hence the
    // test for one below.
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || s[0] == '-')
        return false;
    out = v;
    return true;
}

// The range is checked before narrowing: 4294967296 is refused, where a plain cast would make it
// 0.
bool parse_unsigned(const std::string &s, unsigned &out) {
    uint64_t v = 0;
    if (!parse_u64(s, v) || v > UINT32_MAX)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// Unlike the names in the tables, these words must be in lower case.
bool parse_bool(const std::string &s, bool &out) {
    if (s == "1" || s == "yes" || s == "true" || s == "on") {
        out = true;
        return true;
    }
    if (s == "0" || s == "no" || s == "false" || s == "off") {
        out = false;
        return true;
    }
    return false;
}

// "EIO" and "5" give the same result on Linux. A 0 is accepted and turns off an error set by an
// earlier layer.
bool parse_errno(const std::string &s, int &out) {
    unsigned v = 0;
    if (parse_named(s, errno_names, std::size(errno_names), v) || parse_unsigned(s, v)) {
        out = static_cast<int>(v);
        return true;
    }
    return false;
}

// Applies one key=value; returns false for an unknown key or a bad value.
bool apply(card_config &cfg, const std::string &key, const std::string &value) {
    // Clearing first makes a list replace the defaults or card.conf's list instead of adding to
    // it. An unknown name or an empty list fails the setting.
    auto list = [&](const named_value *table, size_t n, std::vector<unsigned> &out) {
        out.clear();
        for (const auto &item : split_list(value)) {
            unsigned v = 0;
            if (!parse_named(item, table, n, v))
                return false;
            out.push_back(v);
        }
        return !out.empty();
    };
    auto position = [&](uint64_t &out) { return parse_u64(value, out); };

    if (key == "formats")
        return list(format_names, std::size(format_names), cfg.formats);
    if (key == "access")
        return list(access_names, std::size(access_names), cfg.access);
    if (key == "rates") {
        cfg.rates.clear();
        for (const auto &item : split_list(value)) {
            unsigned v = 0;
            if (!parse_unsigned(item, v) || v == 0)
                return false;
            cfg.rates.push_back(v);
        }
        return !cfg.rates.empty();
    }
    if (key == "channels") {
        if (!parse_unsigned(value, cfg.channels_min))
            return false;
        // One setting fixes both ends of the range, so the card offers exactly this channel count.
        cfg.channels_max = cfg.channels_min;
        return true;
    }
    // The limits are not compared here: a minimum may pass the old maximum until the line that
    // raises the maximum is read. card_config_load compares them at the end.
    if (key == "periods_min")
        return parse_unsigned(value, cfg.periods_min);
    if (key == "periods_max")
        return parse_unsigned(value, cfg.periods_max);
    if (key == "period_bytes_min")
        return parse_unsigned(value, cfg.period_bytes_min);
    if (key == "period_bytes_max")
        return parse_unsigned(value, cfg.period_bytes_max);
    if (key == "buffer_bytes_min")
        return parse_unsigned(value, cfg.buffer_bytes_min);
    if (key == "buffer_bytes_max")
        return parse_unsigned(value, cfg.buffer_bytes_max);
    if (key == "speed") {
        char *end = nullptr;
        double v = strtod(value.c_str(), &end);
        // Written as a negated comparison so that NaN is refused too. An empty value parses as 0
        // and fails here as well; a zero speed would leave clock_duration_ns dividing by zero.
        if (*end != '\0' || !(v > 0.0) || v > 1000.0)
            return false;
        cfg.speed = v;
        return true;
    }
    if (key == "resume")
        return parse_bool(value, cfg.resume);
    if (key == "iec958")
        return parse_bool(value, cfg.iec958);
    if (key == "record") {
        if (value != "written" && value != "heard")
            return false;
        cfg.record_heard = value == "heard";
        return true;
    }
    if (key == "open_error")
        return parse_errno(value, cfg.open_error);
    if (key == "ctl_open_error")
        return parse_errno(value, cfg.ctl_open_error);
    if (key == "close_error")
        return parse_errno(value, cfg.close_error);
    if (key == "recording") {
        cfg.recording = value;
        return !value.empty();
    }
    if (key == "events") {
        cfg.events = value;
        return !value.empty();
    }
    if (key == "iec958_file") {
        cfg.iec958_file = value;
        return !value.empty();
    }
    // This name and the timing file may be empty, so opts can take back a path set in card.conf.
    if (key == "capture_file") {
        cfg.capture_file = value;
        return true;
    }
    if (key == "timing") {
        cfg.timing_file = value;
        return true;
    }
    if (key == "xrun_at")
        return position(cfg.xrun_at);
    if (key == "suspend_at")
        return position(cfg.suspend_at);
    if (key == "short_at")
        return position(cfg.short_at);
    if (key == "disconnect_at")
        return position(cfg.disconnect_at);
    if (key == "pollerr_at")
        return position(cfg.pollerr_at);
    if (key == "stall_at")
        return position(cfg.stall_at);
    if (key == "answers_seed")
        return parse_u64(value, cfg.answers_seed);
    // A minus sign does not parse, so the endless stall of the default -1 is had by leaving this
    // setting out.
    if (key == "stall_ms") {
        uint64_t v = 0;
        if (!parse_u64(value, v))
            return false;
        cfg.stall_ms = static_cast<long>(v);
        return true;
    }
    return false;
}

// Empty lines and comments succeed, which also lets opts hold doubled separators. The error
// pointer may be null, as the close hook passes it.
bool apply_line(card_config &cfg, const std::string &raw, std::string *error) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#')
        return true;
    // Splits at the first '=', so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        if (error)
            *error = "no '=' in \"" + line + "\"";
        return false;
    }
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (!apply(cfg, key, value)) {
        if (error)
            *error = "bad setting \"" + line + "\"";
        return false;
    }
    return true;
}

}  // namespace

// An absolute name is used as it stands; "events.log" with the directory "/tmp/card" gives
// "/tmp/card/events.log".
std::string card_config::path(const std::string &name) const {
    if (!name.empty() && name[0] == '/')
        return name;
    return dir + "/" + name;
}

// Resets cfg first, so nothing survives from an earlier load. After a failure cfg holds whatever
// was applied up to the bad setting.
int card_config_load(card_config &cfg, const std::string &dir, const std::string &opts,
                     std::string *error) {
    cfg = card_config{};
    cfg.dir = dir;
    // The struct leaves these lists empty, so their defaults must be set before any setting can
    // replace them.
    cfg.formats = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_3LE,
                   SND_PCM_FORMAT_S32_LE};
    cfg.access = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
    cfg.rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    if (dir.empty()) {
        if (error)
            *error = "no DIR given";
        return -EINVAL;
    }
    // The card keeps its log, recording and control value there: without it an open would
    // work and leave no trace.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error)
            *error = "no such card directory";
        return -ENOENT;
    }
    // A card.conf that cannot be opened is no error: the loop does not run and the defaults stand.
    std::ifstream in(cfg.path("card.conf"));
    std::string line;
    while (in && std::getline(in, line)) {
        if (!apply_line(cfg, line, error))
            return -EINVAL;
    }
    std::string item;
    // The added ';' closes the last item: "speed=2;resume=0" gives two settings. Blanks separate
    // too, so "speed = 2" fails here for want of '=' in "speed", though card.conf accepts it.
    for (char c : opts + ";") {
        if (c == ';' || c == ' ' || c == '\n') {
            if (!apply_line(cfg, item, error))
                return -EINVAL;
            item.clear();
        } else {
            item += c;
        }
    }
    // Equal ends pass, as they fix a value. Checking after both layers lets opts correct a range
    // that card.conf left empty.
    if (cfg.periods_min > cfg.periods_max || cfg.period_bytes_min > cfg.period_bytes_max ||
        cfg.buffer_bytes_min > cfg.buffer_bytes_max || cfg.channels_min == 0) {
        if (error)
            *error = "empty range";
        return -EINVAL;
    }
    return 0;
}

// A field that is absent leaves its string unchanged, so callers pass empty ones. An unknown field
// fails the open, which brings a misspelt name to light.
int card_config_args(snd_config_t *conf, std::string &dir, std::string &opts) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        // These may stand in any PCM or control definition and are not arguments of the card.
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        const char *value = nullptr;
        if (strcmp(id, "dir") == 0) {
            if (snd_config_get_string(n, &value) < 0)
                return -EINVAL;
            dir = value;  // copied: the configuration is freed after open
            continue;
        }
        if (strcmp(id, "opts") == 0) {
            if (snd_config_get_string(n, &value) < 0)
                return -EINVAL;
            opts = value;
            continue;
        }
        SNDERR("simcard: unknown field %s", id);
        return -EINVAL;
    }
    return 0;
}

// A missing dir passes card_config_args as an empty string and is refused by card_config_load with
// a reason.
int card_config_open(snd_config_t *conf, card_config &cfg) {
    std::string dir, opts;
    int err = card_config_args(conf, dir, opts);
    if (err < 0)
        return err;
    std::string why;
    err = card_config_load(cfg, dir, opts, &why);
    if (err < 0)
        SNDERR("simcard %s: %s", dir.c_str(), why.c_str());
    return err;
}

// Returns a string from the table, which the caller must not free.
const char *format_label(snd_pcm_format_t format) {
    for (const auto &f : format_names) {
        if (f.value == static_cast<unsigned>(format))
            return f.name;
    }
    return "UNKNOWN";
}

// Gives the long names even where the settings used the short ones.
const char *access_label(snd_pcm_access_t access) {
    if (access == SND_PCM_ACCESS_MMAP_INTERLEAVED)
        return "MMAP_INTERLEAVED";
    if (access == SND_PCM_ACCESS_RW_INTERLEAVED)
        return "RW_INTERLEAVED";
    return "OTHER";
}

}  // namespace simcard
