// Sound effects mixed over the music, and capture loopback in place of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/scenario.h"

using namespace e2e;

namespace {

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

class effect_gain : public ::testing::TestWithParam<gain_given> {};

TEST_P(effect_gain, mixed_over_the_music_with_their_gain_and_clamped) {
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
    e2e, effect_gain,
    ::testing::Values(gain_given{"with_the_effect", {"--effect", "100:@:0.9375"}},
                      gain_given{"option_before", {"--effect-gain", "0.9375", "--effect", "100:@"}},
                      // The option serves every effect without a gain of its own, wherever
                      // it stands.
                      gain_given{"option_after", {"--effect", "100:@", "--effect-gain", "0xF000"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Two effects with gains of their own, the second due while the first still plays. The
// backend applies the one effect_gain to whatever it mixes, so the first plays out whole at its
// gain before the second's gain is set and its samples follow.
TEST(effects, each_plays_whole_at_its_own_gain) {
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
TEST(effects, real_sound_reaches_both_channels) {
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

// Loopback on and off while a track plays: the capture device's audio, with the capture
// gains, replaces the music, which waits in the FIFO and continues afterwards. The capture
// path needs the card at real-time speed.
TEST(loopback, captured_audio_replaces_the_music_for_a_while) {
    simcard::card card("formats=S16_LE\naccess=rw\nrates=44100,48000\nspeed=1\n");
    const size_t frames = 44100;
    auto backend = backend_options(card);
    backend.push_back("-c");
    backend.push_back(card.device());
    auto run = run_on_card(
        card,
        {"--speed", "1", "--capture-lgain", "0.5", "--capture-rgain", "0x20000", "--loopback",
         "300:on", "--loopback", "600:off", "--tail", "300", "--ramp", ramp_arg(frames, 44100)},
        backend);
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_EQ(run.segments.size(), 3u) << run.events;
    EXPECT_EQ(card.events("hw_params", "capture").size(), 1u);

    // The captured frames, from the first one after the capture open, with the gains.
    auto loop = run.segment_bytes(1);
    ASSERT_GT(loop.size(), 0u);
    const auto expected = gained_capture(0, loop.size() / 4, 0x8000, 0x20000);
    EXPECT_EQ(first_difference(loop, expected, 4), -1);

    // The music is not consumed meanwhile: before and after, it plays without a gap.
    auto music = trim_zero_frames(run.segment_bytes(0), 4);
    auto rest = trim_zero_frames(run.segment_bytes(2), 4);
    music.insert(music.end(), rest.begin(), rest.end());
    EXPECT_EQ(first_difference(music, convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000), 4), -1);
}

}  // namespace
