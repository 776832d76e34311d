// SPDX-License-Identifier: MIT
// Writes the fuzz targets' seed corpora: the cases of the unit tables (ordinary playback,
// fades, track boundaries, the hostile values the fill and the mixer must survive, the ring
// states of the FIFO table, the command lines of the parser's table) as inputs of each target.
// Usage: fuzz_seed_writer DIR; writes DIR/<target>/<case>.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz_inputs.h"

namespace {

// Builds in-memory inputs for six fuzz targets and writes them out as one file per case under a
// common directory. The playback, mixer, transition and capture cases start from
// fuzz::initial_record, change the few words a case is about, and are dumped as raw structs, some
// followed by audio bytes; the FIFO cases append coded operations and the command lines are plain
// bytes. This path is the state shared by the writers, so main sets it before the first of them
// runs. The first write error ends the program with status 1.
std::string root;

// Writes the head, then the tail, with nothing between them to mark the border, so a reader has to
// know the head's size. Opening with "wb" replaces a file of the same name from an earlier run.
void write_seed(const char *target, const std::string &name, const void *head, size_t head_bytes,
                const std::vector<uint8_t> &tail = {}) {
    const std::string dir = root + "/" + target;
    // Results are ignored because the directories usually exist already; a real failure shows up
    // when the file is opened. Missing parents of the root are not created.
    mkdir(root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    // Only the case name is changed: "track boundary" becomes "track-boundary". A slash in a name
    // would still act as a path separator.
    std::string file = name;
    for (char &c : file)
        if (c == ' ')
            c = '-';
    const std::string path = dir + "/" + file;
    FILE *f = fopen(path.c_str(), "wb");
    // The tests run in order, so nothing is written through a null handle. An empty head passes,
    // since writing 0 bytes returns 0. fclose is checked too, because buffered bytes may reach the
    // disk only then and fail there.
    if (f == nullptr || fwrite(head, 1, head_bytes, f) != head_bytes ||
        (!tail.empty() && fwrite(tail.data(), 1, tail.size(), f) != tail.size()) ||
        fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

// Dumps the object's own bytes, so a seed has the struct's field order, padding and the host's
// byte order; after a change to an input struct the corpus must be written again. Input must be
// trivially copyable and hold no pointers.
template <typename Input>
void write_seed(const char *target, const std::string &name, const Input &in,
                const std::vector<uint8_t> &tail = {}) {
    write_seed(target, name, &in, sizeof in, tail);
}

// Bytes of a ramp of stereo frames at a little under full scale.
std::vector<uint8_t> decode_frames(uint32_t frames) {
    // The copies below use a stride of 8 and two 4-byte samples, so DECODE_FRAME_BYTES has to be 8
    // for the buffer to fit them.
    std::vector<uint8_t> out(frames * DECODE_FRAME_BYTES);
    for (uint32_t i = 0; i < frames; ++i) {
        // The product wraps modulo 2^32, spreading the values widely. The shift halves them to
        // -2^30..2^30-1, so negating for the right channel cannot overflow. For i = 1 the wrapped
        // product is -1640531535, giving l = -820265768 and r = 820265768.
        const int32_t l = static_cast<int32_t>(i * 2654435761u) >> 1;
        const int32_t r = -l;
        memcpy(&out[i * 8], &l, 4);
        memcpy(&out[i * 8 + 4], &r, 4);
    }
    return out;
}

// Sets only the write offset, in bytes, and leaves the read offset as initial_record has it; cases
// that need a wrapped ring overwrite both afterwards.
fuzz::record_words playing(uint32_t buffered_frames) {
    fuzz::record_words r = fuzz::initial_record();
    r.decode_state = DECODE_RUNNING;
    r.fifo.wptr = buffered_frames * DECODE_FRAME_BYTES;
    return r;
}

void fill_seeds() {
    struct fill_case {
        const char *name;
        fuzz::record_words record;
        uint32_t layout;
        uint32_t rate;
    };
    std::vector<fill_case> cases;
    for (uint32_t layout = 0; layout < 4; ++layout)
        cases.push_back({"playing", playing(8000), layout, 44100});
    // The record is rebuilt before each variation, so the words changed for one case don't leak
    // into the next.
    fuzz::record_words r = playing(8000);
    r.decode_state = DECODE_AUTOSTART;
    r.output_threshold = 1;
    r.start_at_ms = 1500;
    cases.push_back({"autostart", r, 0, 48000});
    r = playing(8000);
    r.transition_period = 220500;
    r.transition_sample_rate = 44100;
    r.samples_until_fade = 2000;
    cases.push_back({"fade", r, 1, 44100});
    r = playing(8000);
    r.check_start_point = 1;
    // The start point is a byte offset in the ring, not a frame number, hence the multiplication.
    r.start_point = 4096 * DECODE_FRAME_BYTES;
    r.track_sample_rate = 48000;
    cases.push_back({"track boundary", r, 2, 44100});
    r = playing(8000);
    // The data crosses the ring's end: 100 frames before it and 200 after, 300 in all. The skip of
    // 150 frames crosses it as well, taking the 100 and then 50 from the front.
    r.fifo.rptr = DECODE_FIFO_BYTES - 100 * 8;
    r.fifo.wptr = 200 * 8;
    r.skip_ahead_bytes = 150 * 8;
    cases.push_back({"wrapped skip", r, 0, 44100});
    // The values without sensible meaning of the fill's table.
    const struct {
        const char *name;
        uint32_t rate;
        int32_t silence;
        uint32_t threshold, start_point, skip, size, rptr;
    } hostile[] = {
        {"rate 0 with silence", 0, 100, 0, 0, 0, DECODE_FIFO_BYTES, 0},
        {"rate 0 with skip", 0, 0, 0, 0, 80000, DECODE_FIFO_BYTES, 0},
        {"negative silence", 44100, -5, 0, 0, 0, DECODE_FIFO_BYTES, 0},
        {"most negative silence", 44100, INT32_MIN, 0, 0, 0, DECODE_FIFO_BYTES, 0},
        {"huge silence", 44100, INT32_MAX, 0, 0, 0, DECODE_FIFO_BYTES, 0},
        {"huge threshold", 44100, 0, UINT32_MAX, 0, 0, DECODE_FIFO_BYTES, 0},
        {"start point past storage", 44100, 0, 0, 0xFFFFFFF8u, 0, DECODE_FIFO_BYTES, 0},
        {"huge skip", 44100, 0, 0, 0, UINT32_MAX, DECODE_FIFO_BYTES, 0},
        {"size grown past the storage", 44100, 0, 0, 0, 0, DECODE_FIFO_BYTES + 800, 0},
        {"read offset at the end", 44100, 0, 0, 0, 0, DECODE_FIFO_BYTES, DECODE_FIFO_BYTES},
    };
    // Each row bends one or two words of an otherwise ordinary record. The skip of 80000 bytes,
    // for instance, is 10000 frames where 8000 are buffered.
    for (const auto &h : hostile) {
        r = playing(8000);
        // The record keeps this as an unsigned word, so the cast carries the sign over as a bit
        // pattern: -5 becomes 0xFFFFFFFB.
        r.add_silence_ms = static_cast<uint32_t>(h.silence);
        r.output_threshold = h.threshold;
        r.start_point = h.start_point;
        // Arms the start check only for the row that gives a start point; the zero in the other
        // rows means no track boundary.
        r.check_start_point = h.start_point != 0;
        r.skip_ahead_bytes = h.skip;
        r.fifo.size = h.size;
        r.fifo.rptr = h.rptr;
        cases.push_back({h.name, r, 0, h.rate});
    }
    // Runs on through the later groups of this function, so repeated names such as "playing" still
    // get files of their own. A case inserted in the middle renumbers those after it, and a
    // directory written earlier keeps the old names beside the new.
    int n = 0;
    for (const fill_case &c : cases) {
        fuzz::fill_input in{};
        in.record = c.record;
        in.layout = c.layout;
        in.rate = c.rate;
        in.period_size = 1024;
        in.period_count = 4;
        in.passes = fuzz::FILL_PASSES;
        // The second and third passes are cut to 600 and 424 frames in one value each, which add
        // up to one period of 1024. The third value advances by 23, about the milliseconds 1024
        // frames last at 44,100 Hz.
        for (uint32_t p = 0; p < fuzz::FILL_PASSES; ++p)
            in.pass[p] =
                fuzz::fill_pass{p == 1 ? 600u : 1024u, p == 2 ? 424u : 1024u, 1000 + 23 * p, 3072};
        write_seed("playback_fill", std::to_string(n++) + "-" + c.name, in, decode_frames(64));
    }
    // A device that granted another rate than the one asked for, and a track at either rate
    // or a third one starting in the second pass; the digital output's status before it (byte
    // 0 with every bit, with the pre-emphasis, and clear), the track's copyright either way.
    const uint32_t track_rates[] = {48000, 44100, 96000};
    const uint32_t statuses[] = {0x020082FFu, 0x0C, 0x00};
    for (size_t k = 0; k < std::size(track_rates); ++k) {
        fuzz::fill_input in{};
        in.record = playing(8000);
        in.record.check_start_point = 1;
        // With passes of 1024 frames the second covers frames 1024 to 2047, so the track begins
        // 476 frames into it rather than on a pass border.
        in.record.start_point = 1500 * DECODE_FRAME_BYTES;
        in.record.track_sample_rate = track_rates[k];
        in.record.track_copyright = k % 2;
        in.layout = static_cast<uint32_t>(k);
        in.rate = 44100;
        in.requested_rate = 48000;
        in.iec958_status = statuses[k];
        in.period_size = 1024;
        in.period_count = 4;
        in.passes = 3;
        for (uint32_t p = 0; p < in.passes; ++p)
            in.pass[p] = fuzz::fill_pass{1024, 1024, 1000 + 23 * p, 2048};
        write_seed("playback_fill", std::to_string(n++) + "-granted another rate", in,
                   decode_frames(64));
    }
    // What the output loop reads of the record each pass leaves: each rate word at the edges of
    // the rules, with the loopback bit or without, a capture device and a capture held or not,
    // a track starting in the second pass (at another rate where the word is not one of the
    // edges, which its start would overwrite); the last ones open the card too.
    for (uint32_t word = 0; word <= fuzz::OUTPUT_WORD_MASK; ++word) {
        fuzz::fill_input in{};
        in.record = playing(8000);
        if (word == 1 || word == 3 || word == 6)
            in.record.decode_state |= DECODE_LOOPBACK;
        in.record.check_start_point = 1;
        in.record.start_point = 1500 * DECODE_FRAME_BYTES;
        in.record.track_sample_rate = word < 4 ? 96000 : 44100;
        in.layout = word % 4;
        in.rate = 44100;
        in.requested_rate = word % 3 == 0 ? 0 : 48000;
        in.period_size = 1024;
        in.period_count = 4;
        in.passes = 3;
        for (uint32_t p = 0; p < in.passes; ++p)
            in.pass[p] = fuzz::fill_pass{1024, 1024, 1000 + 23 * p, 2048};
        // The shift binds tighter than the ors. The low two bits run through their four
        // combinations as the word counts up: word 6 gives 2, together with the open flag.
        in.output =
            word << fuzz::OUTPUT_WORD_SHIFT | (word % 4) | (word >= 5 ? fuzz::OUTPUT_OPEN : 0);
        write_seed("playback_fill", std::to_string(n++) + "-output request", in, decode_frames(64));
    }
    // The longest period the card grants, in one pass and split at the ring's end, the audio
    // all chosen, for each layout.
    for (uint32_t layout = 0; layout < 4; ++layout) {
        fuzz::fill_input in{};
        // Three longest periods are buffered, enough for three passes even if none were split.
        in.record = playing(3 * fuzz::LONG_PASS_FRAMES);
        in.layout = layout;
        in.rate = 192000;
        in.period_size = fuzz::long_pass_word(fuzz::LONG_PASS_FRAMES);
        in.period_count = 2;
        in.passes = 3;
        in.pass[0] = {in.period_size, in.period_size, 1000, 0};
        // This pass and the next split 65536 frames into 40000 and 25536. The time moves on by 340
        // after the first pass, close to the 341 ms that 65536 frames last at 192,000 Hz.
        in.pass[1] = {fuzz::long_pass_word(40000), in.period_size, 1340, 65536};
        in.pass[2] = {fuzz::long_pass_word(25536), 25536, 1341, 65536};
        write_seed("playback_fill", std::to_string(n++) + "-longest period", in,
                   decode_frames(fuzz::LONG_PASS_FRAMES));
    }
}

void transition_seeds() {
    // A period of 220500 at 44,100 Hz is five seconds. 100000 buffered frames are fewer than that,
    // while 441000 - 1 is one short of twice it. At 5 Hz a tenth of a second rounds down to 0
    // frames, and ten times 600,000,000 no longer fits 32 bits.
    struct {
        const char *name;
        uint32_t period, rate, track_rate, buffered_frames, until_fade;
    } cases[] = {
        {"five seconds", 220500, 44100, 44100, 441000 - 1, 0},
        {"shortened to the buffer", 220500, 44100, 44100, 100000, 0},
        {"rates differ", 220500, 44100, 48000, 300000, 0},
        {"rate 0", 220500, 0, 0, 300000, 0},
        {"tenth holds no frame", 50, 5, 5, 300000, 0},
        {"later start", 220500, 44100, 44100, 300000, 5000},
        {"huge rate", 1000000, 600000000, 600000000, 300000, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        fuzz::transition_input in{};
        in.record = playing(c.buffered_frames);
        in.record.transition_period = c.period;
        in.record.transition_sample_rate = c.rate;
        in.record.track_sample_rate = c.track_rate;
        in.record.samples_until_fade = c.until_fade;
        in.lgain = in.rgain = FIXED_ONE;
        in.chunks = fuzz::TRANSITION_CHUNKS;
        for (uint32_t &count : in.count)
            count = 1024;
        write_seed("transition", std::to_string(n++) + "-" + c.name, in);
    }
    // A fade under way, as the fill's table leaves it.
    fuzz::transition_input in{};
    in.record = playing(300000);
    in.record.transition_period = 220500;
    in.record.transition_sample_rate = 44100;
    // The numbers belong together: 220500 / 4410 is 50 steps, and 50 * 1310 = 65500, just under
    // 0x10000. The chunks below are 4410 frames too, one step's length each.
    in.record.transition_gain_step = 1310;
    in.record.transition_gain = 0x8000;
    in.record.transition_sample_step = 4410;
    in.lgain = in.rgain = FIXED_ONE;
    in.chunks = 4;
    for (uint32_t &count : in.count)
        count = 4410;
    write_seed("transition", std::to_string(n++) + "-under way", in);
}

void effects_seeds() {
    const uint32_t rates[] = {0, 1, 9, 13};  // indexes: 44100, 48000, 192000, 47999
    int n = 0;
    for (uint32_t layout = 0; layout < 4; ++layout) {
        // The file name carries the index, not the rate in Hz: "rate9" is 192,000 Hz.
        for (uint32_t rate : rates) {
            fuzz::effects_input in{};
            in.record = fuzz::initial_record();
            in.record.effect_fifo.wptr = 2000;
            in.record.effect_gain = layout == 1 ? 0x20000 : FIXED_ONE;
            in.layout = layout;
            in.rate = rate;
            in.calls = fuzz::EFFECTS_CALLS;
            for (uint32_t &f : in.frames)
                f = 1024;
            std::vector<uint8_t> tail(4000);
            // 37 is odd, so the bytes run through all 256 values before they repeat.
            for (size_t i = 0; i < tail.size(); ++i)
                tail[i] = static_cast<uint8_t>(i * 37);
            write_seed("effects_mix",
                       std::to_string(n++) + "-layout" + std::to_string(layout) + "-rate" +
                           std::to_string(rate),
                       in, tail);
            // The same through a resampler the open made ready for the rate.
            if (rate != 0) {
                // The flag shares the word with the layout number. The input is made anew for each
                // rate, so the flag does not stay set for the next plain seed.
                in.layout = layout | fuzz::EFFECTS_RESAMPLER_READY;
                write_seed("effects_mix",
                           std::to_string(n++) + "-layout" + std::to_string(layout) + "-rate" +
                               std::to_string(rate) + "-resampled",
                           in, tail);
            }
        }
    }
    fuzz::effects_input in{};
    in.record = fuzz::initial_record();
    // 100 bytes lie before the ring's end and 300 after it, so 400 bytes are waiting across the
    // wrap.
    in.record.effect_fifo.rptr = EFFECT_FIFO_BYTES - 100;
    in.record.effect_fifo.wptr = 300;
    in.calls = 2;
    in.frames[0] = in.frames[1] = 1024;
    write_seed("effects_mix", std::to_string(n++) + "-wrapped", in);
    // Reuses the input above with the write offset still at 300, which leaves 299 bytes, an odd
    // count as well as an odd start.
    in.record.effect_fifo.rptr = 1;
    write_seed("effects_mix", std::to_string(n++) + "-odd read offset", in);
}

void capture_seeds() {
    // Left and right gains: unity, two unequal ones, a negated unity beside silence, and the two
    // ends of the signed range.
    const int32_t gains[][2] = {
        {FIXED_ONE, FIXED_ONE}, {0x8000, 0x18000}, {-FIXED_ONE, 0}, {INT32_MIN, INT32_MAX}};
    int n = 0;
    for (const auto &g : gains) {
        fuzz::capture_input in{};
        in.record = fuzz::initial_record();
        in.record.capture_lgain = static_cast<uint32_t>(g[0]);
        in.record.capture_rgain = static_cast<uint32_t>(g[1]);
        in.frames = 256;
        // Four bytes for each of the 256 frames; the longest-period seed below keeps the same
        // ratio.
        std::vector<uint8_t> tail(1024);
        for (size_t i = 0; i < tail.size(); ++i)
            tail[i] = static_cast<uint8_t>(i * 101 + 7);
        write_seed("capture", std::to_string(n++), in, tail);
    }
    fuzz::capture_input in{};
    in.record = fuzz::initial_record();
    in.record.capture_lgain = 0x18000;
    in.record.capture_rgain = static_cast<uint32_t>(-0x8000);
    in.frames = fuzz::long_pass_word(fuzz::LONG_PASS_FRAMES);
    std::vector<uint8_t> tail(fuzz::LONG_PASS_FRAMES * 4);
    for (size_t i = 0; i < tail.size(); ++i)
        tail[i] = static_cast<uint8_t>(i * 101 + 7);
    write_seed("capture", std::to_string(n++) + "-longest period", in, tail);
}

void fifo_seeds() {
    // The ring states of the FIFO table: size, rptr, wptr.
    const uint32_t rings[][3] = {{16, 0, 0},
                                 {16, 9, 9},
                                 {16, 3, 10},
                                 {16, 10, 3},
                                 {16, 0, 15},
                                 {16, 7, 6},
                                 {DECODE_FIFO_BYTES, 0, 8000},
                                 {0, 0, 0}};
    int n = 0;
    for (const auto &ring : rings) {
        fuzz::fifo_input in{};
        // The table's columns are size, read, write, while the block takes its size last, so the
        // order changes here. From read to write the 16-byte rings hold 0, 0, 7, 9, 15 and 15
        // bytes, 15 being the furthest apart two offsets can be.
        in.block = fuzz::fifo_words{0, ring[1], ring[2], ring[0]};
        in.timeout_ms = 1500;
        // The last microsecond of a second: adding the 500,000 of a 1500 ms timeout gives
        // 1,499,999, which has to carry into the seconds.
        in.now_usec = 999999;
        std::vector<uint8_t> ops;
        // An operation takes five bytes, its code and then 5, 0, 0, 0, which is 5 as a
        // little-endian word. Codes 1 and 0 come again at the end, after the others have run.
        for (uint8_t op : {0, 1, 2, 3, 4, 1, 0}) {
            ops.push_back(op);
            for (uint8_t b : {5, 0, 0, 0})
                ops.push_back(b);
        }
        write_seed("fifo", std::to_string(n++), in, ops);
    }
}

void command_line_seeds() {
    // Arguments only, without a program name. Besides ordinary lines they hold hexadecimal and
    // leading-zero numbers, one too large for 32 bits, and options whose value is missing at the
    // end or replaced by another option.
    const std::vector<std::vector<std::string>> lines = {
        {"-d", "hw:0", "-b", "100000", "-p", "4", "-f", "1"},
        {"-v", "-d", "simcard:DIR=/tmp/x", "-c", "hw:1", "-b", "0x186a0", "-p", "010", "-s", "24",
         "-f", "3"},
        {"-d", "hw:0", "-b", "100000", "-p", "4", "-f", "1", "-s", "24", "-s"},
        {"-d", "hw:0", "-b", "99999999999", "-p", "-4", "-f", "x"},
        {"-d"},
        {"-dd", "hw:0", "-x", "-", "word", "-b", "-p", "-f", "7"},
        {},
    };
    int n = 0;
    for (const auto &line : lines) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < line.size(); ++i) {
            bytes.insert(bytes.end(), line[i].begin(), line[i].end());
            // A zero byte separates arguments but does not follow the last, so {"-d"} is two bytes
            // and the empty line makes an empty file.
            if (i + 1 < line.size())
                bytes.push_back(0);
        }
        // Passing a pointer and a size picks the overload for raw bytes; the template would store
        // the pointer itself.
        write_seed("command_line", std::to_string(n++), bytes.data(), bytes.size());
    }
}

}  // namespace

// Returns 2 for a wrong argument count, before anything is written. The writers keep separate
// counters and target directories, so their order is free.
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    root = argv[1];
    fill_seeds();
    transition_seeds();
    effects_seeds();
    capture_seeds();
    fifo_seeds();
    command_line_seeds();
    return 0;
}
