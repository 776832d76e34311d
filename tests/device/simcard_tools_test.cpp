// SPDX-License-Identifier: MIT
// The simulated card driven by ALSA clients that nobody here wrote: aplay, arecord, amixer and
// iecset from alsa-utils, run as child processes with ALSA_CONFIG_PATH pointing at the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/device_support.h"

namespace {

// GTEST_SKIP returns from the function it is expanded in, so this has to be a macro used directly
// in the test body; inside a helper function it would leave only the helper and the test would
// carry on. The do/while makes it a single statement.
#define SKIP_UNLESS_HOST_TOOLS()                                                  \
    do {                                                                          \
        if (simcard::cross_build())                                               \
            GTEST_SKIP() << "alsa-utils are host programs; they cannot load the " \
                            "cross-built card module";                            \
    } while (0)

std::vector<std::string> tools_env() {
    return {simcard::env_assignment(true)};
}

// Little-endian whatever the host's byte order, as WAV fields require; bits above 15 are dropped.
// 44100 is 0xAC44 and is appended as 44 AC.
void put16(std::string &s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so the four bytes come out little-endian as well: 44100 becomes 44 AC
// 00 00.
void put32(std::string &s, unsigned v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A plain PCM stereo WAV file. aplay reads 16 bits in 2 bytes as S16_LE, 24 bits in 3 bytes
// as S24_3LE and 24 bits in 4-byte blocks as S24_LE.
std::string wav(const std::vector<unsigned char> &data, unsigned rate, unsigned sample_bytes,
                unsigned bits) {
    const unsigned channels = 2, block = channels * sample_bytes;
    std::string fmt;
    put16(fmt, 1);
    put16(fmt, channels);
    put32(fmt, rate);
    put32(fmt, rate * block);
    put16(fmt, block);
    put16(fmt, bits);
    std::string out = "RIFF";
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", the 8-byte header and
    // 16-byte body of the fmt chunk, the 8-byte data header and the samples, so 36 plus the data
    // size.
    put32(out, static_cast<unsigned>(4 + 8 + fmt.size() + 8 + data.size()));
    out += "WAVEfmt ";
    put32(out, static_cast<unsigned>(fmt.size()));
    out += fmt;
    out += "data";
    put32(out, static_cast<unsigned>(data.size()));
    // RIFF pads chunks of odd length, but two channels make every frame an even number of bytes,
    // so whole frames never need the pad byte.
    out.append(data.begin(), data.end());
    return out;
}

// aplay writes whole periods: the file's frames, then silence up to the end of a period.
void expect_played(const simcard::card &card, const std::vector<unsigned char> &data,
                   unsigned frame_bytes) {
    auto rec = card.recording();
    // Has to come before the comparison, which reads data.size() bytes from rec. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_GE(rec.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rec.begin()));
    auto hw = card.events("hw_params", "playback");
    ASSERT_FALSE(hw.empty());
    auto period_bytes = static_cast<size_t>(hw.back().num("period_size")) * frame_bytes;
    // Strictly less than one period of padding. With a 1024-frame period, 22173 frames end 669
    // frames into the last period, leaving 355 frames of silence.
    EXPECT_LT(rec.size() - data.size(), period_bytes);
    EXPECT_TRUE(std::all_of(rec.begin() + static_cast<std::ptrdiff_t>(data.size()), rec.end(),
                            [](unsigned char b) { return b == 0; }));
}

struct aplay_case {
    const char *format;
    unsigned sample_bytes, bits;
    bool mmap;
};

TEST(SimcardTools, AplayLandsByteExactForEachFormatAndAccess) {
    SKIP_UNLESS_HOST_TOOLS();
    const aplay_case cases[] = {
        {"S16_LE", 2, 16, false}, {"S16_LE", 2, 16, true},   {"S24_LE", 4, 24, false},
        {"S24_LE", 4, 24, true},  {"S24_3LE", 3, 24, false}, {"S24_3LE", 3, 24, true},
    };
    for (const auto &c : cases) {
        // A fresh card for each case, so that the recording and the event log hold this run alone.
        SCOPED_TRACE(std::string(c.format) + (c.mmap ? " mmap" : " rw"));
        // Only the file's format, so that nothing but the exact bytes can be played.
        simcard::card card(std::string("speed=8\nformats=") + c.format);
        // 22173 frames: an odd count, which no even period size divides, so that the padding of
        // the last period is exercised too.
        const size_t frames = 44100 / 2 + 123;
        auto data = devtest::pattern(frames * 2 * c.sample_bytes, c.sample_bytes);
        // Only this layout has a byte that carries no sample bits; the 2-byte and 3-byte samples
        // use every byte of the pattern as it is.
        if (c.sample_bytes == 4) {
            // S24_LE: the top byte of each sample is the sign extension of bit 23.
            for (size_t i = 0; i + 3 < data.size(); i += 4)
                data[i + 3] = (data[i + 2] & 0x80) ? 0xFF : 0x00;
        }
        simcard::write_file(card.path("in.wav"), wav(data, 44100, c.sample_bytes, c.bits));
        std::vector<std::string> argv = {"aplay", "-q", "-D", card.device()};
        if (c.mmap)
            argv.push_back("-M");
        argv.push_back(card.path("in.wav"));
        std::string out;
        ASSERT_EQ(devtest::run(argv, tools_env(), &out), 0) << out;
        expect_played(card, data, 2 * c.sample_bytes);
        auto hw = card.events("hw_params", "playback");
        // A single setup also means that the period size expect_played took from the last event
        // belongs to this same run.
        ASSERT_EQ(hw.size(), 1u);
        EXPECT_EQ(hw[0].str("format"), c.format);
        EXPECT_EQ(hw[0].str("access"), c.mmap ? "MMAP_INTERLEAVED" : "RW_INTERLEAVED");
        EXPECT_EQ(hw[0].num("rate"), 44100);
    }
}

TEST(SimcardTools, AplayOfOneSecondTakesAboutOneSecond) {
    SKIP_UNLESS_HOST_TOOLS();
    simcard::card card("formats=S16_LE");
    auto data = devtest::pattern(48000 * 4, 77);
    simcard::write_file(card.path("in.wav"), wav(data, 48000, 2, 16));
    // Taken after the file is written, so that only aplay's own run is timed.
    double t0 = devtest::now_s();
    std::string out;
    ASSERT_EQ(
        devtest::run({"aplay", "-q", "-D", card.device(), card.path("in.wav")}, tools_env(), &out),
        0)
        << out;
    double took = devtest::now_s() - t0;
    printf("[ figure ] aplay of 1 s at speed 1 took %.3f s of wall time\n", took);
    // The lower bound catches a card that takes frames without pacing them. The upper one is loose
    // because the time includes starting the process and any delay on a busy host.
    EXPECT_GT(took, 0.7);
    EXPECT_LT(took, 5.0);
    expect_played(card, data, 4);
}

TEST(SimcardTools, ArecordReceivesTheKnownSignal) {
    SKIP_UNLESS_HOST_TOOLS();
    struct {
        const char *format;
        snd_pcm_format_t value;
    } const cases[] = {{"S16_LE", SND_PCM_FORMAT_S16_LE}, {"S24_3LE", SND_PCM_FORMAT_S24_3LE}};
    for (auto c : cases) {
        SCOPED_TRACE(c.format);
        simcard::card card("speed=4");
        const size_t frames = 12345;
        std::string out;
        // Raw output has no header, so the file can be compared with the samples from its first
        // byte.
        ASSERT_EQ(
            devtest::run({"arecord", "-q", "-D", card.device(), "-f", c.format, "-c", "2", "-r",
                          "48000", "-t", "raw", "-s", std::to_string(frames), card.path("cap.raw")},
                         tools_env(), &out),
            0)
            << out;
        auto got = simcard::read_file(card.path("cap.raw"));
        // The formula, written out: channel ch of frame n is the top bits of
        // (2n + ch) * 0x9E3779B1.
        std::vector<unsigned char> expected;
        const int bytes = c.value == SND_PCM_FORMAT_S16_LE ? 2 : 3;
        // k is 2n + ch, the sample's index in the interleaved stream.
        for (uint64_t k = 0; k < 2 * frames; ++k) {
            // Multiplied in 64 bits, then cut to the low 32, so the product wraps modulo 2^32.
            uint32_t v = static_cast<uint32_t>(k * 0x9E3779B1ull);
            // Low byte first from the top of v. For k = 1, v is 0x9E3779B1: S16_LE shifts by 16
            // and 24 and gives 37 9E, S24_3LE shifts by 8, 16 and 24 and gives 79 37 9E.
            for (int b = 0; b < bytes; ++b)
                expected.push_back(static_cast<unsigned char>(v >> (32 - 8 * bytes + 8 * b)));
        }
        EXPECT_TRUE(got == expected);
    }
}

TEST(SimcardTools, AmixerSeesTheControlValue) {
    SKIP_UNLESS_HOST_TOOLS();
    simcard::card card;
    snd_aes_iec958_t v{};
    v.status[0] = 0x0C;
    v.status[1] = 0x82;
    v.status[3] = 0x02;
    card.write_iec958(v);
    std::string out;
    ASSERT_EQ(devtest::run({"amixer", "-D", card.device(), "contents"}, tools_env(), &out), 0)
        << out;
    EXPECT_NE(out.find("name='IEC958 Playback Default'"), std::string::npos) << out;
    EXPECT_NE(out.find("type=IEC958"), std::string::npos) << out;
    // Status byte 2 was never assigned; its zero comes from the value-initialised struct.
    EXPECT_NE(out.find("AES0=0x0c AES1=0x82 AES2=0x00 AES3=0x02"), std::string::npos) << out;
}

TEST(SimcardTools, AmixerListsNothingOnACardWithoutTheControl) {
    SKIP_UNLESS_HOST_TOOLS();
    simcard::card card("iec958=0");
    std::string out;
    // Listing must still succeed: a missing control is an empty list, not a failed open.
    ASSERT_EQ(devtest::run({"amixer", "-D", card.device(), "contents"}, tools_env(), &out), 0)
        << out;
    EXPECT_EQ(out.find("IEC958"), std::string::npos) << out;
}

TEST(SimcardTools, IecsetChangesTheControl) {
    SKIP_UNLESS_HOST_TOOLS();
    struct {
        std::vector<std::string> command;
        // Status byte 0 before and after the command. The two differ in every case, so a command
        // that changed nothing would fail. The emphasis case also shows bit 2 surviving a change
        // to its neighbours.
        unsigned char before, after;
    } const cases[] = {
        {{"copyright", "on"}, 0x04, 0x00},   // bit 2 clear: copyright asserted
        {{"copyright", "off"}, 0x00, 0x04},  // bit 2 set: no copyright asserted
        {{"emphasis", "1"}, 0x04, 0x0C},     // 50/15 us pre-emphasis in bits 3-5
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command[1]);
        simcard::card card;
        card.set_iec958_status0(c.before);
        std::vector<std::string> argv = {"iecset", "-D", card.device()};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        std::string out;
        ASSERT_EQ(devtest::run(argv, tools_env(), &out), 0) << out;
        EXPECT_EQ(card.iec958_status0(), c.after);
    }
}

TEST(SimcardTools, RefusedControlOpenDoesNotStopPlayback) {
    SKIP_UNLESS_HOST_TOOLS();
    simcard::card card("ctl_open_error=ENODEV\nformats=S16_LE\nspeed=8");
    std::string out;
    // Shows that the refusal is in force; otherwise the playback below would prove nothing.
    EXPECT_NE(devtest::run({"amixer", "-D", card.device(), "contents"}, tools_env(), &out), 0);
    auto data = devtest::pattern(8000 * 4, 5);
    simcard::write_file(card.path("in.wav"), wav(data, 48000, 2, 16));
    ASSERT_EQ(
        devtest::run({"aplay", "-q", "-D", card.device(), card.path("in.wav")}, tools_env(), &out),
        0)
        << out;
    expect_played(card, data, 4);
}

}  // namespace
