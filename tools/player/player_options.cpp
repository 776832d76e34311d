// SPDX-License-Identifier: MIT
#include "player_options.h"

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Turns the command line into a player_config, checking values as they are read.
// player_parse_options walks the arguments with getopt_long: each track appends a track_plan to
// cfg.tracks, and the per-track options then change the last one, so their order matters. The
// number parsers take the whole text or fail, and the gain and duration parsers build on them.
// Steps that need the complete command line come after the walk: the backend's arguments and
// flags, the default effect gain and the checks across options. The result is 0 to go on, 1 after
// the help text and -1 after an error message.
const char usage_text[] =
    "Usage: vexo_player [options] [TRACK ...] [-- BACKEND_OPTIONS ...]\n"
    "\n"
    "Creates the shared playback region (System V key 0xde01), starts vexo_alsa as its child\n"
    "with BACKEND_OPTIONS (default: -d default -b 100000 -p 4 -f 1), waits until it runs, then\n"
    "plays the tracks in order and reports what the backend did.\n"
    "\n"
    "Tracks (in playing order):\n"
    "  FILE, --file FILE          an audio file libsndfile reads (any rate, mono or stereo)\n"
    "  --tone FREQ:DUR:RATE[:AMP] a sine of FREQ Hz, AMP of full scale (default 0.5)\n"
    "  --ramp DUR:RATE[:START]    a counting signal for bit-exact checks: frame k of the track\n"
    "                             has n = START + k, left = (n mod 65536) * 65537 as a signed\n"
    "                             32-bit value, right = the bitwise complement of left\n"
    "  --silence DUR:RATE         digital silence\n"
    "  DUR is in seconds (1.5) or in frames with an f suffix (4096f).\n"
    "Per track (these apply to the track named just before them):\n"
    "  --copyright                assert copyright for the track (IEC958 status)\n"
    "  --fade MS                  fade the track out over MS ms ending at its end\n"
    "                             (the backend fades in whole seconds; shorter requests and\n"
    "                             a next track at another rate give a one-step fade)\n"
    "  --hold MS                  before the track, let the backend play everything out and\n"
    "                             wait MS ms of audio more (an underrun on purpose)\n"
    "Playback control:\n"
    "  -g, --gain G               left and right gain; G is a factor (0.5) or 16.16 (0x8000)\n"
    "  --lgain G, --rgain G       one channel's gain\n"
    "  --autostart TENTHS         let the backend start by itself once more than TENTHS/10 s\n"
    "                             of audio is buffered (otherwise playback starts at once)\n"
    "  --start-at MS              with --autostart: become audible MS ms (wall clock) after\n"
    "                             the autostart is armed (the backend honours 1..4999 ms)\n"
    "  --silence-ms MS            silence the backend inserts before the audio\n"
    "  --skip BYTES, --skip-ms MS audio the backend discards at the start\n"
    "  --gapless                  at a rate change, write the next track without waiting for\n"
    "                             the backend to play the previous one out (the backend stops\n"
    "                             at the boundary and reopens, with no underrun)\n"
    "  --tail MS                  silence written after the last track (default 1000), so\n"
    "                             the audio plays out without an underrun\n"
    "  --prefill MS               audio buffered before playback starts (default 2000)\n"
    "Effects and loopback (times are ms of audio after playback began, see --speed):\n"
    "  --effect MS:SOURCE[:GAIN]  play a sound effect: SOURCE is a file (converted to mono\n"
    "                             16-bit 44,100 Hz) or beep:FREQ:LEN_MS[:AMP]; the backend\n"
    "                             mixes effects with -f 0x2\n"
    "  --effect-gain G            effect gain for effects without their own (default 1)\n"
    "  --loopback MS:on|off       switch capture loopback (the backend needs -c DEVICE);\n"
    "                             start:on sets it before the backend starts, so that its\n"
    "                             first open includes the capture device; switching it off\n"
    "                             asks again for the rate of the track being played\n"
    "  --capture-gain G, --capture-lgain G, --capture-rgain G\n"
    "  --speed F                  the output device runs F times faster than real time\n"
    "                             (a simulated card); scales event times and timeouts\n"
    "Process:\n"
    "  -d DEVICE                  playback device, passed to the backend as -d DEVICE\n"
    "  --backend PATH             the vexo_alsa to run (default: next to vexo_player, the\n"
    "                             build tree's src/vexo_alsa, then PATH)\n"
    "  --backend-log FILE         write the backend's stdout and stderr to FILE\n"
    "  --ready-timeout MS         wait this long for the backend to run (default 10000)\n"
    "  --drain-timeout MS         wait this long for the audio to play out (default: the\n"
    "                             playlist's length with its holds / speed + 10 s)\n"
    "  --exit-timeout MS          wait this long for the backend to exit, and for the feeding\n"
    "                             process to stop when asked, before SIGKILL (default 10000)\n"
    "  --progress, --quiet        show or hide the progress line (default: on a terminal)\n"
    "  --lock-stats               report how long the feeding loop held the decode FIFO lock\n"
    "  --write-wav PREFIX         write each track as sent, PREFIX<N>.wav (32-bit stereo)\n"
    "  --crash-after MS           test aid: the feeding process dies abruptly MS ms (wall\n"
    "                             clock) after playback began, as a crashed player would\n"
    "  -v, --verbose              say what the player does\n"
    "  -h, --help                 this text\n"
    "\n"
    "Exit status: 0 when the playlist played out and vexo_alsa exited with status 0;\n"
    "1 on an error (also when vexo_alsa exited early, failed or had to be killed); 2 on a\n"
    "usage error; 130 when interrupted; 99 after --crash-after.\n";

// getopt_long returns 1 for a plain argument when the short options begin with '-', so opt_track
// has to be 1. The options without a short form start at 256, above the character codes, so that
// they cannot clash with 'g', 'd', 'v' or 'h'.
enum option_code {
    opt_track = 1,
    opt_file = 256,
    opt_tone,
    opt_ramp,
    opt_silence,
    opt_copyright,
    opt_fade,
    opt_hold,
    opt_lgain,
    opt_rgain,
    opt_autostart,
    opt_start_at,
    opt_silence_ms,
    opt_skip,
    opt_skip_ms,
    opt_gapless,
    opt_tail,
    opt_prefill,
    opt_effect,
    opt_effect_gain,
    opt_loopback,
    opt_capture_gain,
    opt_capture_lgain,
    opt_capture_rgain,
    opt_speed,
    opt_backend,
    opt_backend_log,
    opt_ready_timeout,
    opt_drain_timeout,
    opt_exit_timeout,
    opt_progress,
    opt_quiet,
    opt_lock_stats,
    opt_write_wav,
    opt_crash_after,
};

// With a null flag pointer getopt_long returns the last field, so --gain and -g end up in the same
// case. The entry of zeros marks the end of the table and has to stay last.
const option long_options[] = {
    {"file", required_argument, nullptr, opt_file},
    {"tone", required_argument, nullptr, opt_tone},
    {"ramp", required_argument, nullptr, opt_ramp},
    {"silence", required_argument, nullptr, opt_silence},
    {"copyright", no_argument, nullptr, opt_copyright},
    {"fade", required_argument, nullptr, opt_fade},
    {"hold", required_argument, nullptr, opt_hold},
    {"gain", required_argument, nullptr, 'g'},
    {"lgain", required_argument, nullptr, opt_lgain},
    {"rgain", required_argument, nullptr, opt_rgain},
    {"autostart", required_argument, nullptr, opt_autostart},
    {"start-at", required_argument, nullptr, opt_start_at},
    {"silence-ms", required_argument, nullptr, opt_silence_ms},
    {"skip", required_argument, nullptr, opt_skip},
    {"skip-ms", required_argument, nullptr, opt_skip_ms},
    {"gapless", no_argument, nullptr, opt_gapless},
    {"tail", required_argument, nullptr, opt_tail},
    {"prefill", required_argument, nullptr, opt_prefill},
    {"effect", required_argument, nullptr, opt_effect},
    {"effect-gain", required_argument, nullptr, opt_effect_gain},
    {"loopback", required_argument, nullptr, opt_loopback},
    {"capture-gain", required_argument, nullptr, opt_capture_gain},
    {"capture-lgain", required_argument, nullptr, opt_capture_lgain},
    {"capture-rgain", required_argument, nullptr, opt_capture_rgain},
    {"speed", required_argument, nullptr, opt_speed},
    {"backend", required_argument, nullptr, opt_backend},
    {"backend-log", required_argument, nullptr, opt_backend_log},
    {"ready-timeout", required_argument, nullptr, opt_ready_timeout},
    {"drain-timeout", required_argument, nullptr, opt_drain_timeout},
    {"exit-timeout", required_argument, nullptr, opt_exit_timeout},
    {"progress", no_argument, nullptr, opt_progress},
    {"quiet", no_argument, nullptr, opt_quiet},
    {"lock-stats", no_argument, nullptr, opt_lock_stats},
    {"write-wav", required_argument, nullptr, opt_write_wav},
    {"crash-after", required_argument, nullptr, opt_crash_after},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Splits "a:b:c" at the colons.
std::vector<std::string> split_colons(const char *text) {
    std::vector<std::string> parts;
    std::string cur;
    for (const char *p = text; *p; ++p) {
        if (*p == ':') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // The last part is added even when it is empty, so "a:" gives two parts and an empty text
    // gives one. Callers check the number of parts, and the number parsers refuse empty ones.
    parts.push_back(cur);
    return parts;
}

// Reads an unsigned 32-bit number that must fill the whole text. On failure value keeps what it
// had, so a default in the configuration is not overwritten by a bad argument.
bool parse_u32(const std::string &text, uint32_t &value) {
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8.
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    // Each test stops something strtoull lets through: text after the number as in "10ms", a value
    // beyond 64 bits (errno), one beyond 32 bits, and a leading minus sign, which strtoull would
    // accept and wrap round.
    if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFull || text[0] == '-')
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Unlike parse_u32 this writes value before it has checked the text, so value means nothing after
// a false return.
bool parse_double(const std::string &text, double &value) {
    if (text.empty())
        return false;
    char *end = nullptr;
    value = strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan", and gives infinity for a number too large; isfinite
    // refuses these, so the callers' range checks deal with ordinary numbers.
    return *end == '\0' && isfinite(value);
}

// Both limits are included. A rate out of range has already been stored in rate when this returns
// false.
bool parse_rate(const std::string &text, uint32_t &rate) {
    return parse_u32(text, rate) && rate >= 1000 && rate <= 768000;
}

// Returns -1, the error result of player_parse_options, so that a case can report and leave in one
// statement.
int fail(const char *what, const char *value) {
    fprintf(stderr, "vexo_player: %s: '%s' (see vexo_player --help)\n", what, value);
    return -1;
}

}  // namespace

// Reads a gain into 16.16 fixed point, where 65536 stands for 1.0. Text that starts with 0x is
// taken as the raw bits, anything else as a factor, so "0x8000" and "0.5" both give 32768.
bool player_parse_gain(const char *text, int32_t &gain) {
    if (strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0) {
        uint32_t raw;
        if (!parse_u32(text, raw))
            return false;
        // The raw bits may set the sign: 0xFFFF0000 becomes -65536, a factor of -1.
        gain = static_cast<int32_t>(raw);
        return true;
    }
    double factor;
    // The lower limit is included and the upper one is not: -32768 times 65536 is the smallest
    // int32_t, while 32768 times 65536 is one more than the largest.
    if (!parse_double(text, factor) || factor < -32768.0 || factor >= 32768.0)
        return false;
    gain = static_cast<int32_t>(llround(factor * 65536.0));
    return true;
}

// Gives a length in frames. With an f suffix the number is the frame count itself and rate plays
// no part; otherwise it is seconds times rate, rounded, so "1.5" at 44,100 Hz gives 66,150. The
// limit of 3600 applies to seconds only; a frame count may be as large as parse_u32 takes.
bool player_parse_duration(const char *text, uint32_t rate, uint64_t &frames) {
    std::string s = text;
    if (!s.empty() && s.back() == 'f') {
        s.pop_back();
        uint32_t n;
        if (!parse_u32(s, n))
            return false;
        frames = n;
        return true;
    }
    double seconds;
    if (!parse_double(s, seconds) || seconds < 0 || seconds > 3600)
        return false;
    frames = static_cast<uint64_t>(llround(seconds * rate));
    return true;
}

int player_parse_options(int argc, char **argv, player_config &cfg) {
    // getopt keeps its position in globals. Setting optind to 1 starts at the first argument, and
    // clearing opterr silences getopt's own messages, as fail prints the player's.
    optind = 1;
    opterr = 0;
    // Kept apart from the text in device, so that a -d with an empty value still counts as given.
    bool device_given = false;
    std::string device;
    int c;
    // A leading '-' keeps the tracks in command-line order among the options.
    while ((c = getopt_long(argc, argv, "-g:d:vh", long_options, nullptr)) != -1) {
        const char *arg = optarg;
        switch (c) {
            // A plain argument and --file do the same. Only the path is recorded here; the file is
            // not opened, so a wrong name is not noticed at this point.
            case opt_track:
            case opt_file: {
                track_plan t;
                t.kind = track_kind::file;
                t.path = arg;
                cfg.tracks.push_back(t);
                break;
            }
            case opt_tone: {
                auto p = split_colons(arg);
                track_plan t;
                t.kind = track_kind::tone;
                // The rate is the third field but is read before the duration, because seconds
                // become frames only with a known rate: "440:1.5:48000" gives 72,000 frames. With
                // three fields the amplitude keeps the value track_plan starts with.
                if (p.size() < 3 || p.size() > 4 || !parse_double(p[0], t.frequency) ||
                    t.frequency < 0 || !parse_rate(p[2], t.rate) ||
                    !player_parse_duration(p[1].c_str(), t.rate, t.frames) ||
                    (p.size() == 4 &&
                     (!parse_double(p[3], t.amplitude) || t.amplitude < 0 || t.amplitude > 1)))
                    return fail("--tone wants FREQ:DUR:RATE[:AMP]", arg);
                cfg.tracks.push_back(t);
                break;
            }
            case opt_ramp: {
                auto p = split_colons(arg);
                track_plan t;
                t.kind = track_kind::ramp;
                // Here too the rate is read before the duration. "1:44100:10" gives 44,100 frames
                // that count from 10; without the third field ramp_start stays as track_plan has
                // it.
                if (p.size() < 2 || p.size() > 3 || !parse_rate(p[1], t.rate) ||
                    !player_parse_duration(p[0].c_str(), t.rate, t.frames) ||
                    (p.size() == 3 && !parse_u32(p[2], t.ramp_start)))
                    return fail("--ramp wants DUR:RATE[:START]", arg);
                cfg.tracks.push_back(t);
                break;
            }
            case opt_silence: {
                auto p = split_colons(arg);
                track_plan t;
                t.kind = track_kind::silence;
                if (p.size() != 2 || !parse_rate(p[1], t.rate) ||
                    !player_parse_duration(p[0].c_str(), t.rate, t.frames))
                    return fail("--silence wants DUR:RATE", arg);
                cfg.tracks.push_back(t);
                break;
            }
            case opt_copyright:
                // back() must not be called on an empty vector, so each per-track option first
                // makes sure that a track came before it.
                if (cfg.tracks.empty())
                    return fail("--copyright follows a track", "--copyright");
                cfg.tracks.back().copyright = true;
                break;
            case opt_fade: {
                if (cfg.tracks.empty())
                    return fail("--fade follows a track", arg);
                if (!parse_u32(arg, cfg.tracks.back().fade_ms))
                    return fail("bad --fade", arg);
                break;
            }
            case opt_hold: {
                if (cfg.tracks.empty())
                    return fail("--hold follows a track", arg);
                // A flag of its own, so that --hold 0 can be told from no --hold at all.
                cfg.tracks.back().hold = true;
                if (!parse_u32(arg, cfg.tracks.back().hold_ms))
                    return fail("bad --hold", arg);
                break;
            }
            case 'g':
                if (!player_parse_gain(arg, cfg.lgain))
                    return fail("bad gain", arg);
                // Sets both channels, so the order counts: "-g 0.5 --rgain 1" leaves the right
                // channel at 1, while "--rgain 1 -g 0.5" leaves both at 0.5.
                cfg.rgain = cfg.lgain;
                break;
            case opt_lgain:
                if (!player_parse_gain(arg, cfg.lgain))
                    return fail("bad gain", arg);
                break;
            case opt_rgain:
                if (!player_parse_gain(arg, cfg.rgain))
                    return fail("bad gain", arg);
                break;
            case opt_autostart:
                // The flag, not the threshold, says that autostart was asked for, so --autostart 0
                // turns it on as well.
                cfg.autostart = true;
                if (!parse_u32(arg, cfg.output_threshold))
                    return fail("bad --autostart", arg);
                break;
            case opt_start_at:
                // Only noted here. Whether --autostart is there too is checked after the loop, as
                // it may follow on the command line.
                cfg.start_at = true;
                if (!parse_u32(arg, cfg.start_at_rel_ms))
                    return fail("bad --start-at", arg);
                break;
            case opt_silence_ms:
                // The limit is the largest positive value of a signed 32-bit number, half of what
                // parse_u32 alone would let through.
                if (!parse_u32(arg, cfg.add_silence_ms) || cfg.add_silence_ms > 0x7FFFFFFF)
                    return fail("bad --silence-ms", arg);
                break;
            case opt_skip:
                if (!parse_u32(arg, cfg.skip_bytes))
                    return fail("bad --skip", arg);
                break;
            case opt_skip_ms:
                if (!parse_u32(arg, cfg.skip_ms))
                    return fail("bad --skip-ms", arg);
                break;
            case opt_gapless:
                cfg.gapless = true;
                break;
            case opt_tail:
                if (!parse_u32(arg, cfg.tail_ms))
                    return fail("bad --tail", arg);
                break;
            case opt_prefill:
                if (!parse_u32(arg, cfg.prefill_ms))
                    return fail("bad --prefill", arg);
                break;
            case opt_effect: {
                // MS:SOURCE[:GAIN]; SOURCE may itself hold colons (beep:FREQ:LEN[:AMP]).
                std::string s = arg;
                // The first colon ends the time; everything behind it belongs to the source and
                // its gain.
                size_t colon = s.find(':');
                effect_event e;
                if (colon == std::string::npos || !parse_u32(s.substr(0, colon), e.at_ms))
                    return fail("--effect wants MS:SOURCE[:GAIN]", arg);
                std::string rest = s.substr(colon + 1);
                bool beep = rest.rfind("beep:", 0) == 0;
                // In "500:beep:440:100:0.8:2" the rest holds four colons, so the 2 is the gain and
                // 0.8 the beep's amplitude. With three colons the last field is the amplitude and
                // there is no gain. For a file any colon starts a gain, so a file name that holds
                // one needs a gain written after it.
                size_t last = rest.rfind(':');
                size_t fields = 0;
                for (char ch : rest)
                    fields += ch == ':';
                // A trailing gain field: beyond beep's own fields, or after a file name.
                bool has_gain = beep ? fields == 4 : last != std::string::npos;
                if (has_gain) {
                    // Marks the gain as the effect's own, so that the loop after the options does
                    // not replace it with --effect-gain.
                    e.own_gain = true;
                    if (!player_parse_gain(rest.substr(last + 1).c_str(), e.gain))
                        return fail("bad effect gain", arg);
                    rest = rest.substr(0, last);
                }
                // Tested after the gain is cut off, so that it catches "500::2" as well as "500:".
                if (rest.empty())
                    return fail("--effect wants MS:SOURCE[:GAIN]", arg);
                e.source = rest;
                cfg.effects.push_back(e);
                break;
            }
            case opt_effect_gain:
                if (!player_parse_gain(arg, cfg.effect_gain))
                    return fail("bad gain", arg);
                break;
            case opt_loopback: {
                auto p = split_colons(arg);
                loopback_event e;
                // For "start" no time is read and at_ms keeps its initial value, so at_start has
                // to be looked at before at_ms.
                e.at_start = p.size() == 2 && p[0] == "start";
                // The number of parts is tested first, so p[1] is looked at only when it exists.
                if (p.size() != 2 || (!e.at_start && !parse_u32(p[0], e.at_ms)) ||
                    (p[1] != "on" && p[1] != "off"))
                    return fail("--loopback wants MS:on|off or start:on|off", arg);
                e.on = p[1] == "on";
                cfg.loopbacks.push_back(e);
                break;
            }
            case opt_capture_gain:
                if (!player_parse_gain(arg, cfg.capture_lgain))
                    return fail("bad gain", arg);
                // As with -g, this replaces an earlier --capture-rgain, and a later one replaces
                // this.
                cfg.capture_rgain = cfg.capture_lgain;
                break;
            case opt_capture_lgain:
                if (!player_parse_gain(arg, cfg.capture_lgain))
                    return fail("bad gain", arg);
                break;
            case opt_capture_rgain:
                if (!player_parse_gain(arg, cfg.capture_rgain))
                    return fail("bad gain", arg);
                break;
            case opt_speed:
                // The lower limit also keeps speed above zero, since the default drain timeout
                // divides the playlist's length by it.
                if (!parse_double(arg, cfg.speed) || cfg.speed < 0.01 || cfg.speed > 1000)
                    return fail("bad --speed", arg);
                break;
            case 'd':
                // Held back until the backend's own arguments are complete. A repeated -d replaces
                // the one before it.
                device_given = true;
                device = arg;
                break;
            case opt_backend:
                cfg.backend_path = arg;
                break;
            case opt_backend_log:
                cfg.backend_log = arg;
                break;
            case opt_ready_timeout:
                if (!parse_u32(arg, cfg.ready_timeout_ms))
                    return fail("bad --ready-timeout", arg);
                break;
            case opt_drain_timeout:
                if (!parse_u32(arg, cfg.drain_timeout_ms))
                    return fail("bad --drain-timeout", arg);
                break;
            case opt_exit_timeout:
                if (!parse_u32(arg, cfg.exit_timeout_ms))
                    return fail("bad --exit-timeout", arg);
                break;
            case opt_progress:
                // --progress and --quiet write the same field, so the later of the two counts.
                // Without either, it keeps the initial value of player_config.
                cfg.progress = 1;
                break;
            case opt_quiet:
                cfg.progress = 0;
                break;
            case opt_lock_stats:
                cfg.lock_stats = true;
                break;
            case opt_write_wav:
                cfg.wav_prefix = arg;
                break;
            case opt_crash_after: {
                uint32_t ms;
                // The limit makes the value fit crash_after_ms, which is signed.
                if (!parse_u32(arg, ms) || ms > 0x7FFFFFFF)
                    return fail("bad --crash-after", arg);
                cfg.crash_after_ms = static_cast<int32_t>(ms);
                break;
            }
            case 'v':
                cfg.verbose = true;
                break;
            case 'h':
                fputs(usage_text, stdout);
                // Ends the parsing at once: main leaves with status 0 on a positive result, and
                // options after -h are not looked at.
                return 1;
            case ':':
                return fail("option needs a value", argv[optind - 1]);
            default:
                return fail("unknown option or missing value", argv[optind - 1]);
        }
    }
    // Plain arguments were taken as tracks during the loop, so the scan ends only at "--" or at
    // the end of the line. What is left from optind on belongs to the backend.
    for (int i = optind; i < argc; ++i)
        cfg.backend_args.push_back(argv[i]);
    // The defaults are used as a set or not at all: "-- -b 50000" passes just that option, without
    // the -d, -p and -f of the default set.
    if (cfg.backend_args.empty())
        cfg.backend_args = {"-d", "default", "-b", "100000", "-p", "4", "-f", "1"};
    if (device_given) {
        // Added rather than exchanged: "-d hw:0" with the defaults gives "-d default" first and
        // "-d hw:0" at the end, so the player's own choice comes last.
        cfg.backend_args.push_back("-d");
        cfg.backend_args.push_back(device);
    }
    // --effect-gain may come after the effects it serves.
    for (effect_event &e : cfg.effects)
        if (!e.own_gain)
            e.gain = cfg.effect_gain;
    // The -f value as the backend reads its command line: only an argument that is exactly an
    // option letter takes the next one as its value, the last -f wins, and numbers are unsigned
    // with automatic base (in "-d -f -f 3" the first -f is a device name).
    for (size_t i = 0; i + 1 < cfg.backend_args.size(); ++i) {
        // With "-f 1 -d hw:0 -f 0x2" the flags become 1 and then 2. A -f that is the very last
        // argument has no value, and the loop ends before it, so backend_flags stays as it was.
        const std::string &a = cfg.backend_args[i];
        if (a.size() != 2 || a[0] != '-' || strchr("dcbpfs", a[1]) == nullptr)
            continue;
        if (a[1] == 'f')
            cfg.backend_flags =
                static_cast<uint32_t>(strtoul(cfg.backend_args[i + 1].c_str(), nullptr, 0));
        // Steps over the value on top of the loop's own step, so that a value which looks like an
        // option is not read as one.
        ++i;
    }
    // Effects or loopback events alone are not enough. A request for help has returned before this
    // and needs no track.
    if (cfg.tracks.empty()) {
        fprintf(stderr, "vexo_player: no tracks given (see vexo_player --help)\n");
        return -1;
    }
    // Tested here rather than in the --start-at case, so that the two options may come in either
    // order.
    if (cfg.start_at && !cfg.autostart) {
        fprintf(stderr, "vexo_player: --start-at needs --autostart\n");
        return -1;
    }
    return 0;
}
