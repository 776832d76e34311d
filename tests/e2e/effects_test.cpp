// SPDX-License-Identifier: MIT
// Sound effects end to end: mixed over music and over silence, at the effects' own rate and
// resampled, in every output format; their gains, effects in turn, and a real event sound.
// The expected output is the music as the fill converts it plus each effect sample at 24-bit
// scale with the effect gain, added in the way of the device format: clamped 16-bit sums,
// plain 32-bit sums in S24_LE words, 24-bit sums in packed S24_3LE samples, the value times
// 256 and the sums clamped to 32 bits in S32_LE words. At rates other
// than 44,100 Hz the effect samples come from speexdsp itself (quality 2).

#include <gtest/gtest.h>
#include <speex/speex_resampler.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/scenario.h"

using namespace e2e;

namespace {

constexpr uint32_t effect_rate = 44100;
constexpr int resampler_quality = 2;

// speexdsp's output for the whole input, in one call with room for all of it.
std::vector<int16_t> resample_all(const std::vector<int16_t> &in, uint32_t rate) {
    int err = 0;
    SpeexResamplerState *r = speex_resampler_init(1, effect_rate, rate, resampler_quality, &err);
    EXPECT_NE(r, nullptr) << err;
    if (r == nullptr)
        return {};
    std::vector<int16_t> out(in.size() * (rate / effect_rate + 2) + 64);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size());
    spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_int(r, 0, in.data(), &in_len, out.data(), &out_len);
    EXPECT_EQ(in_len, in.size());
    out.resize(out_len);
    speex_resampler_destroy(r);
    return out;
}

// The backend feeds the resampler in batches limited by the period, the effect FIFO's wrap
// and what the player had written, then asks it with no input for what it still holds. The
// expectations below take the resampler's output in one call; that is only right if the
// output does not depend on how the calls split input and output, which this checks with
// random splits (and closing calls with no input).
TEST(EffectsResampler, OutputDoesNotDependOnHowTheCallsSplitIt) {
    for (uint32_t rate : {48000u, 96000u, 32000u}) {
        std::mt19937 rng(rate);
        std::vector<int16_t> in(12000);
        for (auto &s : in)
            s = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
        const std::vector<int16_t> whole = resample_all(in, rate);
        ASSERT_GT(whole.size(), in.size() * rate / effect_rate / 2);
        for (int trial = 0; trial < 8; ++trial) {
            int err = 0;
            SpeexResamplerState *r =
                speex_resampler_init(1, effect_rate, rate, resampler_quality, &err);
            ASSERT_NE(r, nullptr);
            std::vector<int16_t> got;
            size_t pos = 0;
            for (int calls = 0; calls < 100000; ++calls) {
                spx_uint32_t avail = static_cast<spx_uint32_t>(in.size() - pos);
                if (avail > 0 && rng() % 3 == 0)  // as at the FIFO's wrap
                    avail = 1 + static_cast<spx_uint32_t>(rng() % avail);
                std::vector<int16_t> chunk(1 + rng() % 2500);
                spx_uint32_t in_len = avail;
                spx_uint32_t out_len = static_cast<spx_uint32_t>(chunk.size());
                speex_resampler_process_int(r, 0, in.data() + pos, &in_len, chunk.data(), &out_len);
                pos += in_len;
                got.insert(got.end(), chunk.begin(), chunk.begin() + out_len);
                if (pos == in.size() && out_len == 0)
                    break;
            }
            speex_resampler_destroy(r);
            ASSERT_EQ(got, whole) << "rate " << rate << ", trial " << trial;
        }
    }
}

struct effect_case {
    const char *name;
    uint32_t rate;       // the track's rate, which becomes the output rate
    const char *format;  // the card's only format
    const char *access;
    bool music;         // a counting signal under the effect; else silence
    const char *flags;  // the backend's -f
    const char *gain;   // the effect's gain on the player's command line
    int32_t gain16;     // ... as 16.16
};

void PrintTo(const effect_case &c, std::ostream *os) {
    *os << c.name;
}

// Whether an effect value changes a sample at all in the format (16-bit keeps the top bits).
bool audible(fmt f, int32_t v) {
    return f == fmt::s16 ? (v >> 8) != 0 : v != 0;
}

class EffectsMix : public ::testing::TestWithParam<effect_case> {};

TEST_P(EffectsMix, EffectSamplesAreAddedBitExact) {
    const effect_case &c = GetParam();
    const fmt f = format_from_label(c.format);
    const size_t fb = frame_bytes(f);
    simcard::card card(std::string("formats=") + c.format + "\naccess=" + c.access +
                       "\nrates=44100,48000,96000\nspeed=10\n");
    const std::vector<int16_t> fx = loud_effect(3000);
    const std::string wav = card.path("effect.wav");
    write_mono16_wav(wav, fx);

    const std::string seconds = "2:" + std::to_string(c.rate);
    std::vector<std::string> player = {"--effect", std::string("200:") + wav + ":" + c.gain};
    player.insert(player.end(), {c.music ? "--ramp" : "--silence", seconds});
    const char *size = f == fmt::s32 ? "32" : f == fmt::s16 ? "" : "24";
    auto run = run_on_card(card, player, backend_options_sized(card, size, c.flags));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_FALSE(run.segments.empty()) << run.events;

    // The output at the track's rate is the last stream the backend opened.
    const opened_segment &seg = run.segments.back();
    ASSERT_EQ(seg.rate, c.rate) << run.events;
    ASSERT_EQ(seg.format, f) << run.events;
    const std::vector<uint8_t> got = run.segment_bytes(run.segments.size() - 1);
    const size_t frames = got.size() / fb;

    // Without the effect: the music from its first frame on (a ramp frame is never all
    // zero), or silence.
    std::vector<uint8_t> expected(got.size(), 0);
    if (c.music) {
        const size_t music_frames = 2 * c.rate;
        const size_t m0 = leading_zero_frames(got, fb);
        ASSERT_LE(m0 + music_frames, frames) << "the music did not play out";
        const auto music = convert(ramp(0, music_frames), f, 0x10000, 0x10000);
        std::copy(music.begin(), music.end(), expected.begin() + static_cast<long>(m0 * fb));
    }

    const std::vector<int16_t> samples = c.rate == effect_rate ? fx : resample_all(fx, c.rate);
    ASSERT_FALSE(samples.empty());
    std::vector<int32_t> v(samples.size());
    for (size_t k = 0; k < samples.size(); ++k)
        v[k] = effect_value(c.gain16, samples[k]);

    // The effect starts with the first pass after the player queued it: align its first
    // audible sample with the first frame that differs from the music.
    const long changed = first_difference(got, expected, fb);
    ASSERT_GE(changed, 0) << "no effect in the output";
    size_t first_audible = 0;
    while (first_audible < v.size() && !audible(f, v[first_audible]))
        ++first_audible;
    ASSERT_LE(first_audible, static_cast<size_t>(changed));
    const size_t at = static_cast<size_t>(changed) - first_audible;
    ASSERT_LE(at + v.size(), frames) << "the effect was cut off";

    for (size_t k = 0; k < v.size(); ++k)
        add_effect(&expected[(at + k) * fb], f, v[k]);
    const long diff = first_difference(got, expected, fb);
    EXPECT_EQ(diff, -1) << "effect frame " << diff - static_cast<long>(at) << " of " << v.size()
                        << "\n"
                        << run.context();
}

// Without flag 0x1 the backend never reopens, so it stays at 44,100 Hz whatever the player
// asks for; silence at the resampled rates is therefore a silent track played with 0x1.
INSTANTIATE_TEST_SUITE_P(
    Layouts, EffectsMix,
    ::testing::Values(
        effect_case{"Music44100S16Rw", 44100, "S16_LE", "rw", true, "3", "0.9375", 0xF000},
        effect_case{"Music44100S24Mmap", 44100, "S24_LE", "mmap", true, "3", "1", 0x10000},
        effect_case{"Music44100S243Rw", 44100, "S24_3LE", "rw", true, "3", "0x18000", 0x18000},
        effect_case{"Music48000S16Mmap", 48000, "S16_LE", "mmap", true, "3", "0.9375", 0xF000},
        effect_case{"Music48000S24Rw", 48000, "S24_LE", "rw", true, "3", "-0.5", -0x8000},
        effect_case{"Music48000S243Mmap", 48000, "S24_3LE", "mmap", true, "3", "0.75", 0xC000},
        effect_case{"Music96000S16Rw", 96000, "S16_LE", "rw", true, "3", "1", 0x10000},
        effect_case{"Music96000S24Mmap", 96000, "S24_LE", "mmap", true, "3", "0x12345", 0x12345},
        effect_case{"Music96000S243Rw", 96000, "S24_3LE", "rw", true, "3", "-1", -0x10000},
        effect_case{"Silence44100S16Mmap", 44100, "S16_LE", "mmap", false, "2", "0.5", 0x8000},
        effect_case{"Silence44100S24Rw", 44100, "S24_LE", "rw", false, "2", "0x1", 0x1},
        effect_case{"Silence44100S243Mmap", 44100, "S24_3LE", "mmap", false, "2", "1", 0x10000},
        effect_case{"Silence48000S16Rw", 48000, "S16_LE", "rw", false, "3", "1", 0x10000},
        effect_case{"Silence48000S243Mmap", 48000, "S24_3LE", "mmap", false, "3", "0.5", 0x8000},
        effect_case{"Silence96000S24Rw", 96000, "S24_LE", "rw", false, "3", "0.9375", 0xF000},
        effect_case{"Silence96000S16Mmap", 96000, "S16_LE", "mmap", false, "3", "-0.75", -0xC000},
        // The effect value times 256 clamps at 1.5 (and the sums with the counting signal,
        // which reaches full scale, at every gain).
        effect_case{"Music44100S32Rw", 44100, "S32_LE", "rw", true, "3", "0x18000", 0x18000},
        effect_case{"Music48000S32Mmap", 48000, "S32_LE", "mmap", true, "3", "0.75", 0xC000},
        effect_case{"Silence96000S32Rw", 96000, "S32_LE", "rw", false, "3", "-1", -0x10000}),
    [](const auto &info) { return std::string(info.param.name); });

struct gain_given {
    const char *name;
    // The player's options around the track: "@" stands for the effect file. The effect's
    // gain is 0.9375 either way.
    std::vector<std::string> options;
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const gain_given &c, std::ostream *os) {
    *os << c.name;
}

class EffectGain : public ::testing::TestWithParam<gain_given> {};

TEST_P(EffectGain, MixedOverTheMusicWithTheirGainAndClamped) {
    simcard::card card(card_settings("S16_LE", "rw"));
    // Over 6,000 frames the counting signal's top 16 bits change by 6,000, more than the
    // 5,535 around zero where a sum with the effect (±30,000 at this gain) stays in range:
    // the clamp is reached wherever in the music a busy machine lets the effect start.
    const std::vector<int16_t> effect = loud_effect(6000);
    const std::string wav = card.path("effect.wav");
    write_mono16_wav(wav, effect);

    const size_t frames = 88200;  // long enough for a player held up by a busy machine
    const int32_t gain = 0xF000;
    std::vector<std::string> args;
    for (std::string o : GetParam().options) {
        if (const size_t at = o.find('@'); at != std::string::npos)
            o.replace(at, 1, wav);
        args.push_back(o);
    }
    args.insert(args.end(), {"--ramp", ramp_arg(frames, 44100)});
    auto run = run_on_card(card, args, backend_options(card, false, "3"));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();

    // The effect starts at the first pass after the player queued it; find that frame.
    const auto music = convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000);
    const size_t start = leading_zero_frames(run.recording, 4);
    ASSERT_GE(run.recording.size(), (start + frames) * 4);
    auto got =
        std::vector<uint8_t>(run.recording.begin() + static_cast<long>(start * 4),
                             run.recording.begin() + static_cast<long>((start + frames) * 4));
    const long at = first_difference(got, music, 4);
    ASSERT_GE(at, 0) << "no effect in the music";
    ASSERT_LE(static_cast<size_t>(at) + effect.size(), frames);

    std::vector<uint8_t> expected = music;
    size_t clamped = 0;
    for (size_t k = 0; k < effect.size(); ++k)
        clamped += add_effect(&expected[(static_cast<size_t>(at) + k) * 4], fmt::s16,
                              effect_value(gain, effect[k]));
    EXPECT_EQ(first_difference(got, expected, 4), -1);
    EXPECT_GT(clamped, 0u) << "the case should reach the clamp";
}

INSTANTIATE_TEST_SUITE_P(
    Gains, EffectGain,
    ::testing::Values(gain_given{"WithTheEffect", {"--effect", "100:@:0.9375"}},
                      gain_given{"OptionBefore", {"--effect-gain", "0.9375", "--effect", "100:@"}},
                      // The option serves every effect without a gain of its own, wherever
                      // it stands.
                      gain_given{"OptionAfter", {"--effect", "100:@", "--effect-gain", "0xF000"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Two effects with gains of their own, the second due while the first still plays. The
// backend applies the one effect_gain to whatever it mixes, so the first plays out whole at its
// gain before the second's gain is set and its samples follow.
TEST(Effects, EachPlaysWholeAtItsOwnGain) {
    simcard::card card(card_settings("S16_LE", "rw"));
    const std::vector<int16_t> first = loud_effect(3000);
    const std::vector<int16_t> second(2000, 12000);
    const std::string a = card.path("a.wav"), b = card.path("b.wav");
    write_mono16_wav(a, first);
    write_mono16_wav(b, second);
    const int32_t gain_a = 0x10000, gain_b = 0x4000;

    const size_t frames = 88200;
    auto run = run_on_card(card,
                           {"--effect", "100:" + a + ":1", "--effect", "120:" + b + ":0.25",
                            "--ramp", ramp_arg(frames, 44100)},
                           backend_options(card, false, "3"));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();

    const auto music = convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000);
    const size_t start = leading_zero_frames(run.recording, 4);
    ASSERT_GE(run.recording.size(), (start + frames) * 4);
    const std::vector<uint8_t> got(run.recording.begin() + static_cast<long>(start * 4),
                                   run.recording.begin() + static_cast<long>((start + frames) * 4));

    // Each effect begins at the first frame where the recording leaves what is expected
    // without it; every sample of the second is loud enough to show.
    std::vector<uint8_t> expected = music;
    size_t from = 0;
    for (const auto &[fx, gain] : {std::pair{&first, gain_a}, std::pair{&second, gain_b}}) {
        const long at = first_difference(
            std::vector<uint8_t>(got.begin() + static_cast<long>(from * 4), got.end()),
            std::vector<uint8_t>(expected.begin() + static_cast<long>(from * 4), expected.end()),
            4);
        ASSERT_GE(at, 0) << "an effect is missing";
        const size_t begin = from + static_cast<size_t>(at);
        ASSERT_LE(begin + fx->size(), frames);
        for (size_t k = 0; k < fx->size(); ++k)
            add_effect(&expected[(begin + k) * 4], fmt::s16, effect_value(gain, (*fx)[k]));
        from = begin + fx->size();
    }
    EXPECT_EQ(first_difference(got, expected, 4), -1);
}

// A real event sound (Ogg Vorbis at 48 kHz), converted by the player to 44,100 Hz mono.
TEST(Effects, RealSoundReachesBothChannels) {
    const std::string oga = "/usr/share/sounds/freedesktop/stereo/bell.oga";
    if (access(oga.c_str(), R_OK) != 0)
        GTEST_SKIP() << oga << " is not installed";
    simcard::card card(card_settings("S16_LE", "mmap"));
    auto run = run_on_card(card, {"--effect", "0:" + oga, "--silence", "1:44100"},
                           backend_options(card, false, "3"));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    auto sound = drop_zero_frames(run.recording, 4);
    EXPECT_GT(sound.size() / 4, 4410u);
    for (size_t i = 0; i + 4 <= sound.size(); i += 4)
        ASSERT_EQ(s16_at(sound, i), s16_at(sound, i + 2)) << "frame " << i / 4;
}

}  // namespace
