// Sound effects mixed over the music, and capture loopback in place of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/scenario.h"

using namespace e2e;

namespace {

int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// What an effect sample adds to a 16-bit sample: the gain at 24-bit scale, then the top 16.
int16_t effect_part(int16_t effect, int32_t gain) {
    return static_cast<int16_t>(mul16(gain, effect * 256) >> 8);
}

template <class bytes>
int16_t s16_at(const bytes &b, size_t at) {
    return static_cast<int16_t>(b[at] | b[at + 1] << 8);
}

TEST(effects, mixed_over_the_music_with_their_gain_and_clamped) {
    simcard::card card(card_settings("S16_LE", "rw"));
    std::vector<int16_t> effect(3000);
    for (size_t k = 0; k < effect.size(); ++k)
        effect[k] = static_cast<int16_t>((static_cast<int>(k * 37 % 2001) - 1000) * 32);
    const std::string wav = card.path("effect.wav");
    write_mono16_wav(wav, effect);

    const size_t frames = 88200;  // long enough for a player held up by a busy machine
    const int32_t gain = 0xF000;
    auto run = run_on_card(
        card, {"--effect", "100:" + wav + ":0.9375", "--ramp", std::to_string(frames) + "f:44100"},
        backend_options(card, false, "3"));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();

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
    for (size_t k = 0; k < effect.size(); ++k) {
        const size_t f = static_cast<size_t>(at) + k;
        for (size_t ch = 0; ch < 2; ++ch) {
            const size_t b = f * 4 + ch * 2;
            const int16_t m = s16_at(music, b);
            const int32_t sum = m + effect_part(effect[k], gain);
            const int16_t out = clamp16(sum);
            clamped += sum != out;
            expected[b] = static_cast<uint8_t>(out);
            expected[b + 1] = static_cast<uint8_t>(static_cast<uint16_t>(out) >> 8);
        }
    }
    EXPECT_EQ(first_difference(got, expected, 4), -1);
    EXPECT_GT(clamped, 0u) << "the case should reach the clamp";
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
    auto run = run_on_card(card,
                           {"--speed", "1", "--capture-lgain", "0.5", "--capture-rgain", "0x20000",
                            "--loopback", "300:on", "--loopback", "600:off", "--tail", "300",
                            "--ramp", std::to_string(frames) + "f:44100"},
                           backend);
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_EQ(run.segments.size(), 3u) << run.events;
    EXPECT_EQ(card.events("hw_params", "capture").size(), 1u);

    // The captured frames, from the first one after the capture open, with the gains.
    auto loop = run.segment_bytes(1);
    ASSERT_GT(loop.size(), 0u);
    const size_t n = loop.size() / 4;
    auto raw = simcard::capture_bytes(SND_PCM_FORMAT_S16_LE, 0, n);
    std::vector<uint8_t> expected;
    for (size_t f = 0; f < n; ++f) {
        const int32_t l = mul16(0x8000, s16_at(raw, f * 4));
        const int32_t r = mul16(0x20000, s16_at(raw, f * 4 + 2));
        for (int32_t v : {l, r}) {  // the low 16 bits: no clamping
            expected.push_back(static_cast<uint8_t>(v));
            expected.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8));
        }
    }
    EXPECT_EQ(first_difference(loop, expected, 4), -1);

    // The music is not consumed meanwhile: before and after, it plays without a gap.
    auto music = trim_zero_frames(run.segment_bytes(0), 4);
    auto rest = trim_zero_frames(run.segment_bytes(2), 4);
    music.insert(music.end(), rest.begin(), rest.end());
    EXPECT_EQ(first_difference(music, convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000), 4), -1);
}

}  // namespace
