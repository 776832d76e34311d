// SPDX-License-Identifier: MIT
#include "guest_support.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <unordered_set>

namespace kguest {

namespace {

// Sixteen periods of room: at 48000 Hz that is about 341 ms the reading thread may fall behind
// before the capture overruns. run() also reads at most one period at a time.
constexpr snd_pcm_uframes_t capture_buffer = 16384;  // frames, fixed for every open
constexpr snd_pcm_uframes_t capture_period = 1024;

class result_printer : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &info) override {
        std::string name = std::string(info.test_suite_name()) + "." + info.name();
        // Blanks and slashes would break a result line into more fields than it has, and
        // parameterised tests carry slashes: "Rates/cable.plays/3" is printed as
        // "Rates_cable.plays_3".
        for (char &c : name)
            if (c == ' ' || c == '/')
                c = '_';
        const ::testing::TestResult &r = *info.result();
        const char *verdict = r.Failed() ? "FAIL" : r.Skipped() ? "SKIP" : "PASS";
        if (r.Failed()) {
            printf("VEXO-FAILURE-BEGIN %s\n", name.c_str());
            for (int i = 0; i < r.total_part_count(); ++i) {
                const ::testing::TestPartResult &part = r.GetTestPartResult(i);
                // Only failed parts are printed, so the message of a skip or a success never
                // appears between the two marker lines.
                if (part.failed())
                    printf("%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                           part.line_number(), part.message());
            }
            printf("VEXO-FAILURE-END %s\n", name.c_str());
        }
        printf("VEXO-RESULT %s %s %lld ms\n", name.c_str(), verdict,
               static_cast<long long>(r.elapsed_time()));
        // Stdout may be block buffered when it is not a terminal; without the flush a crash in the
        // next test could take this result with it.
        fflush(stdout);
    }
};

}  // namespace

// GoogleTest's listener list takes ownership of the object, so nothing here deletes it. It has to
// be called before the tests run, and a second call would print every result twice.
void install_result_printer() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new result_printer);
}

// The parameters are only queried and never installed, so the text gives what the device would
// accept at this moment and the device is closed again unconfigured.
std::string describe_device(const char *device, bool capture) {
    snd_pcm_t *pcm = nullptr;
    int err =
        snd_pcm_open(&pcm, device, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0)
        return std::string("open failed: ") + snd_strerror(err);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    std::ostringstream out;
    out << "access:";
    // The LAST constants are themselves valid values, hence the inclusive bound here and in the
    // loop over the formats.
    for (int a = 0; a <= SND_PCM_ACCESS_LAST; ++a)
        if (snd_pcm_hw_params_test_access(pcm, hw, static_cast<snd_pcm_access_t>(a)) == 0)
            out << " " << snd_pcm_access_name(static_cast<snd_pcm_access_t>(a));
    out << "; formats:";
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f)
        if (snd_pcm_hw_params_test_format(pcm, hw, static_cast<snd_pcm_format_t>(f)) == 0)
            out << " " << snd_pcm_format_name(static_cast<snd_pcm_format_t>(f));
    unsigned lo = 0, hi = 0;
    snd_pcm_hw_params_get_rate_min(hw, &lo, nullptr);
    snd_pcm_hw_params_get_rate_max(hw, &hi, nullptr);
    out << "; rates " << lo << "-" << hi;
    snd_pcm_hw_params_get_channels_min(hw, &lo);
    snd_pcm_hw_params_get_channels_max(hw, &hi);
    out << "; channels " << lo << "-" << hi;
    snd_pcm_uframes_t blo = 0, bhi = 0;
    snd_pcm_hw_params_get_buffer_size_min(hw, &blo);
    snd_pcm_hw_params_get_buffer_size_max(hw, &bhi);
    out << "; buffer " << blo << "-" << bhi << " frames";
    snd_pcm_close(pcm);
    return out.str();
}

cable_capture::cable_capture(std::string device, snd_pcm_format_t format, unsigned first_rate)
    : device_(std::move(device)), format_(format), first_rate_(first_rate) {}

cable_capture::~cable_capture() {
    stop();
}

// The physical width counts padding: S24_LE occupies 32 bits, so a stereo frame is 32 / 8 * 2 = 8
// bytes, while S24_3LE gives 6 and S16_LE gives 4.
size_t cable_capture::frame_bytes() const {
    return static_cast<size_t>(snd_pcm_format_physical_width(format_) / 8) * 2;
}

// Leaves either a running stream with a fresh segment, or pcm_ null and the reason in why_. It
// runs on the caller's thread before the reader exists and afterwards only on the reader, so the
// segments have no lock and are to be read after stop().
bool cable_capture::open_at(unsigned rate) {
    int err = snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        why_ = "open " + device_ + ": " + snd_strerror(err);
        pcm_ = nullptr;
        return false;
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t buffer = capture_buffer, period = capture_period;
    // The chain ends at the first failing call, whose code stays in err. A direction of 0 asks for
    // exactly this rate and period, so an unsuitable rate is an error and is not rounded. The
    // start is explicit because run() waits before it reads, and waiting does not start a capture.
    if ((err = snd_pcm_hw_params_any(pcm_, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm_, hw, format_)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm_, hw, 2)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size(pcm_, hw, period, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size(pcm_, hw, buffer)) < 0 ||
        (err = snd_pcm_hw_params(pcm_, hw)) < 0 || (err = snd_pcm_start(pcm_)) < 0) {
        why_ = "set up " + device_ + " at " + std::to_string(rate) + " Hz: " + snd_strerror(err);
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
        return false;
    }
    segments_.push_back({rate, {}});
    return true;
}

bool cable_capture::start() {
    if (!open_at(first_rate_))
        return false;
    // The thread starts only after the first open has succeeded, so run() always finds a last
    // segment to append to, and a failed first open is reported to the caller.
    thread_ = std::thread([this] { run(); });
    return true;
}

// The join comes before the close, since the thread may still be using the handle. The
// destructor's repeated call finds nothing left to do. stopping_ is never cleared, so a stopped
// object cannot capture again.
void cable_capture::stop() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (pcm_ != nullptr) {
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }
}

namespace {

// The rate the playback side of the cable now runs at: the capture's only permitted rate
// once the playback is configured. 0 while it is not.
unsigned playback_rate(const std::string &device) {
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, 0) < 0)
        return 0;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    unsigned lo = 0, hi = 0;
    snd_pcm_hw_params_get_rate_min(hw, &lo, nullptr);
    snd_pcm_hw_params_get_rate_max(hw, &hi, nullptr);
    snd_pcm_close(pcm);
    // A range such as 44100-44100 means the other side has fixed the rate, and 44100 is returned;
    // 8000-192000 means it is still open, which gives 0 like a failed open does.
    return lo == hi ? lo : 0;
}

}  // namespace

void cable_capture::run() {
    // Above the backend, so that a reopen after the playback's change of rate is done before
    // the backend has refilled and started its ring.
    sched_param sp{};
    sp.sched_priority = 50;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    const size_t fb = frame_bytes();
    // One period is the most a single read returns, so the buffer is never resized and only the
    // bytes of the frames read are copied out of it.
    std::vector<uint8_t> buf(capture_period * fb);
    while (!stopping_) {
        if (pcm_ == nullptr) {
            // Waiting for the playback side to come back at its new rate.
            const unsigned rate = playback_rate(device_);
            if (rate == 0 || !open_at(rate)) {
                usleep(1000);
                continue;
            }
        }
        // The 100 ms limit brings an idle capture back to the test of stopping_. A negative result
        // is not handled here: the read that follows reports the error, and the branches below
        // sort it out.
        int w = snd_pcm_wait(pcm_, 100);
        if (w == 0)
            continue;
        snd_pcm_sframes_t n = snd_pcm_readi(pcm_, buf.data(), capture_period);
        if (n > 0) {
            auto &seg = segments_.back().bytes;
            seg.insert(seg.end(), buf.begin(), buf.begin() + n * static_cast<long>(fb));
            continue;
        }
        if (n == -EAGAIN || n == 0) {
            // A draining capture takes in no new frames, so once it has nothing left to read it is
            // closed and the next round looks for the playback's new rate. In any other state the
            // loop simply waits again.
            if (snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING) {
                snd_pcm_close(pcm_);
                pcm_ = nullptr;
            }
            continue;
        }
        // A true overrun is restarted in place, and the capture goes on in the same segment: the
        // lost frames leave no mark in the bytes, only in the count of overruns. The state is
        // checked too, because the same error code in another state leads to the reopen below.
        if (n == -EPIPE && snd_pcm_state(pcm_) == SND_PCM_STATE_XRUN) {
            ++overruns_;
            snd_pcm_prepare(pcm_);
            snd_pcm_start(pcm_);
            continue;
        }
        // Stopped by the playback's new parameters (or gone): reopen at the new rate.
        snd_pcm_close(pcm_);
        // The null handle sends the next round to the reopening branch, and keeps stop() from
        // closing it a second time.
        pcm_ = nullptr;
    }
}

// With 4-byte frames, 2 silent frames at the head of expected and 10 at the head of got, the
// result is (10 - 2) * 4 = 32, a byte offset.
size_t align(const std::vector<uint8_t> &got, const std::vector<uint8_t> &expected, size_t fb) {
    size_t first_expected = 0;
    while (first_expected * fb < expected.size() &&
           e2e::zero_frame(expected.data() + first_expected * fb, fb))
        ++first_expected;
    const size_t lead = e2e::leading_zero_frames(got, fb);
    // A capture with less leading silence than expected has lost the beginning of the signal;
    // subtracting would also wrap below zero.
    if (lead * fb >= got.size() || lead < first_expected)
        return std::string::npos;
    return (lead - first_expected) * fb;
}

std::string frame_hex(const uint8_t *p, size_t fb) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < fb; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
        // The blank after the first half parts the two channels: the bytes 01 02 03 04 become
        // "0102 0304".
        if (i + 1 == fb / 2)
            s += ' ';
    }
    return s;
}

std::string compare_at(const std::vector<uint8_t> &got, size_t at,
                       const std::vector<uint8_t> &expected, size_t fb) {
    std::ostringstream out;
    if (at == std::string::npos)
        return "the capture holds no signal (" + std::to_string(got.size() / fb) + " frames)";
    // An incomplete frame at the end of expected is ignored, and an empty expected counts as
    // equal.
    const size_t frames = expected.size() / fb;
    for (size_t k = 0; k < frames; ++k) {
        const size_t g = at + k * fb;
        if (g + fb > got.size()) {
            out << "the capture ends " << frames - k << " frames before the expected signal ("
                << frames << " frames from capture frame " << at / fb << ")";
            return out.str();
        }
        if (memcmp(got.data() + g, expected.data() + k * fb, fb) != 0) {
            out << "first differing frame: " << k << " of " << frames << " (capture frame "
                << g / fb << "): got " << frame_hex(got.data() + g, fb) << ", expected "
                << frame_hex(expected.data() + k * fb, fb) << "\n";
            // Shows up to three frames on either side: a difference at frame 10 lists 7 to 13, one
            // at frame 1 lists 0 to 4. The test keeps the unsigned subtraction from wrapping.
            const size_t from = k >= 3 ? k - 3 : 0;
            for (size_t j = from; j < k + 4 && j < frames && at + (j + 1) * fb <= got.size(); ++j)
                out << "  frame " << j << ": got " << frame_hex(got.data() + at + j * fb, fb)
                    << " expected " << frame_hex(expected.data() + j * fb, fb) << "\n";
            return out.str();
        }
    }
    return "";
}

std::string compare_dropping_packets(const std::vector<uint8_t> &got, size_t at,
                                     const std::vector<uint8_t> &expected, size_t fb, size_t packet,
                                     size_t max_lost, size_t *lost, size_t *got_end,
                                     size_t *prefix) {
    const size_t ng = got.size() / fb, ne = expected.size() / fb;
    // g walks through got and e through expected. Equal frames advance both, a drop advances e
    // alone. The division rounds down, so at has to be a multiple of fb.
    size_t g = at / fb, e = 0;
    *lost = 0;
    const auto same = [&](size_t gi, size_t ei, size_t n) {
        // Near either end fewer than n frames are compared. The subtractions need gi < ng and ei <
        // ne, which the loops check before each call.
        n = std::min({n, ng - gi, ne - ei});
        return memcmp(got.data() + gi * fb, expected.data() + ei * fb, n * fb) == 0;
    };
    while (e < ne) {
        if (g >= ng) {
            if (prefix != nullptr)
                break;
            std::ostringstream out;
            out << "the file ends " << ne - e << " frames before the expected signal's end";
            return out.str();
        }
        if (same(g, e, 1)) {
            ++g;
            ++e;
            continue;
        }
        // Tries ever longer gaps and takes the shortest that fits. With packets of 48 frames and
        // 96 lost, 48 fails, 96 matches, and e moves on by 96 while g stays. Sixteen frames must
        // agree, so that one frame equal by chance does not pass for the continuation.
        size_t skip = packet;
        while (skip <= 100 * packet && e + skip < ne && !same(g, e + skip, 16))
            skip += packet;
        // The search ended without a match, either past 100 packets or at the end of expected, so
        // this is a real difference.
        if (skip > 100 * packet || e + skip >= ne) {
            std::ostringstream out;
            out << "frame " << e << " of " << ne << " (file frame " << g
                << ") differs, and no later packet follows on: got "
                << frame_hex(got.data() + g * fb, fb) << ", expected "
                << frame_hex(expected.data() + e * fb, fb) << " (" << *lost
                << " frames dropped before)";
            return out.str();
        }
        *lost += skip;
        e += skip;
    }
    // Both outputs are written only when the walk got through; the early returns above leave them
    // untouched. Exceeding max_lost is judged afterwards, so in that case they are set.
    if (got_end != nullptr)
        *got_end = g * fb;
    if (prefix != nullptr)
        *prefix = e;
    if (*lost > max_lost)
        return "the device dropped " + std::to_string(*lost) + " frames, more than " +
               std::to_string(max_lost);
    return "";
}

namespace {
size_t last_stale = 0;
}  // namespace

size_t stale_frames_accepted() {
    return last_stale;
}

std::string unexpected_outside(const std::vector<uint8_t> &got, size_t at, size_t len, size_t fb,
                               size_t stale_distance) {
    std::ostringstream out;
    size_t bad = 0;
    last_stale = 0;
    std::unordered_set<uint64_t> seen;
    for (size_t g = 0; g + fb <= got.size(); g += fb) {
        const uint8_t *p = got.data() + g;
        uint64_t key = 0;
        // The frame has to fit the 64-bit key, so fb may be at most 8: two channels of 32 bits.
        memcpy(&key, p, fb);
        if (stale_distance == 0)
            seen.insert(key);
        if (g >= at && g < at + len)
            continue;
        if (e2e::zero_frame(p, fb))
            continue;
        const size_t back = stale_distance * fb;
        if (stale_distance != 0 ? g >= back && memcmp(p, p - back, fb) == 0
                                : g >= at + len && seen.count(key) != 0) {
            ++last_stale;
            continue;
        }
        // Only the first such frame is described; the others are counted, and the count is added
        // when there is more than one.
        if (bad++ == 0)
            out << "capture frame " << g / fb << " (signal at " << at / fb << "-" << (at + len) / fb
                << ") is neither silence nor stale: " << frame_hex(p, fb);
    }
    if (bad > 1)
        out << " (" << bad << " such frames)";
    return out.str();
}

void wav_tap::mark() {
    settle();
    // A missing or still short file puts the mark just behind the header, so the header is never
    // taken for sound.
    mark_ = std::max(size(), wav_header);
    // Rounds down to a four-byte boundary counted from the header: at 1047 bytes, 1003 of them
    // data, 3 are taken off and the mark is 1044. Data read from the mark then begins on a whole
    // frame.
    mark_ -= (mark_ - wav_header) % 4;
}

size_t wav_tap::size() const {
    struct stat st {};
    return stat(path_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

void wav_tap::settle() const {
    // qemu writes what the device plays at the pace of its audio timer, also after the program
    // has ended: the file is taken as it is once it has stopped growing for 300 ms (at most
    // 5 s).
    const int64_t give_up = monotonic_ms() + 5000;
    size_t last = size();
    int64_t still_since = monotonic_ms();
    // Each change of size restarts the 300 ms, so a file at rest still costs every caller that
    // long, and one that keeps growing is given up at the 5 s limit.
    while (monotonic_ms() - still_since < 300 && monotonic_ms() < give_up) {
        usleep(20000);
        const size_t now = size();
        if (now != last) {
            last = now;
            still_since = monotonic_ms();
        }
    }
}

// mark() or restart() has to come first: mark_ begins at 0, which would include the header. A file
// no longer than the mark gives an empty result, and an incomplete last frame is cut off.
std::vector<uint8_t> wav_tap::since_mark() const {
    settle();
    std::vector<uint8_t> all = e2e::read_bytes(path_);
    if (all.size() <= mark_)
        return {};
    std::vector<uint8_t> out(all.begin() + static_cast<long>(mark_), all.end());
    out.resize(out.size() - out.size() % 4);
    return out;
}

std::string card_with_device(const std::string &fragment) {
    for (int card = 0; card < 32; ++card) {
        const std::string dev = "/sys/class/sound/card" + std::to_string(card) + "/device";
        char target[PATH_MAX];
        // The device entry is a symbolic link; resolved, its path names the bus position that the
        // fragment is looked for in. Card numbers may have gaps, so a missing one is passed over.
        if (realpath(dev.c_str(), target) == nullptr)
            continue;
        if (std::string(target).find(fragment) != std::string::npos) {
            std::string id = e2e::read_text("/proc/asound/card" + std::to_string(card) + "/id");
            // The id goes into "hw:CARD=" names and /proc paths, where the newline that ends the
            // file would spoil the lookup.
            while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
                id.pop_back();
            return id;
        }
    }
    return "";
}

// The id has to be non-empty: with an empty one the path is the directory itself, which says
// nothing about a card.
bool card_present(const std::string &id) {
    struct stat st {};
    return stat(("/proc/asound/" + id).c_str(), &st) == 0;
}

std::string volumes_to_max(const std::string &card_id) {
    snd_hctl_t *hctl = nullptr;
    const std::string name = "hw:CARD=" + card_id;
    int err = snd_hctl_open(&hctl, name.c_str(), 0);
    if (err < 0 || (err = snd_hctl_load(hctl)) < 0) {
        // A failed load leaves the handle open, a failed open leaves it null; one branch covers
        // both.
        if (hctl != nullptr)
            snd_hctl_close(hctl);
        return "controls of " + name + ": " + snd_strerror(err);
    }
    std::string why;
    int changed = 0;
    for (snd_hctl_elem_t *e = snd_hctl_first_elem(hctl); e != nullptr; e = snd_hctl_elem_next(e)) {
        // Space from alloca is given back only when the function returns, so the stack grows a
        // little with each control of the card.
        snd_ctl_elem_info_t *info;
        snd_ctl_elem_value_t *value;
        snd_ctl_elem_info_alloca(&info);
        snd_ctl_elem_value_alloca(&value);
        if (snd_hctl_elem_info(e, info) < 0)
            continue;
        const std::string el = snd_hctl_elem_get_name(e);
        const bool volume = el.find("Playback Volume") != std::string::npos &&
                            snd_ctl_elem_info_get_type(info) == SND_CTL_ELEM_TYPE_INTEGER;
        const bool sw = el.find("Playback Switch") != std::string::npos &&
                        snd_ctl_elem_info_get_type(info) == SND_CTL_ELEM_TYPE_BOOLEAN;
        if (!volume && !sw)
            continue;
        // A control may hold one value per channel, and all of them are set before the single
        // write.
        for (unsigned c = 0; c < snd_ctl_elem_info_get_count(info); ++c) {
            if (volume)
                snd_ctl_elem_value_set_integer(value, c, snd_ctl_elem_info_get_max(info));
            else
                snd_ctl_elem_value_set_boolean(value, c, 1);
        }
        // A refused write is noted and the remaining controls are still tried. An accepted write
        // counts even if the control already had that value.
        if ((err = snd_hctl_elem_write(e, value)) < 0)
            why += el + ": " + snd_strerror(err) + "; ";
        else
            ++changed;
    }
    snd_hctl_close(hctl);
    // Finding nothing to set is reported as a failure as well, so a card whose controls have other
    // names does not pass unnoticed.
    if (why.empty() && changed == 0)
        why = "no playback volume or switch on " + name;
    return why;
}

bool monitor_command(const std::string &command, unsigned timeout_ms) {
    // Together with the process id the counter gives each request its own name, such as 412-1 and
    // then 412-2, so an old .done file of this process is not taken for the new answer. It is a
    // plain int: call this from one thread at a time.
    static int serial = 0;
    const std::string stem =
        "/share/monitor/" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    const std::string part = stem + ".part";
    FILE *f = fopen(part.c_str(), "w");
    if (f == nullptr)
        return false;
    fputs(command.c_str(), f);
    fclose(f);
    // Renamed only once written: the host never reads half a request.
    if (rename(part.c_str(), (stem + ".cmd").c_str()) != 0)
        return false;
    const int64_t end = monotonic_ms() + timeout_ms;
    struct stat st {};
    while (monotonic_ms() < end) {
        if (stat((stem + ".done").c_str(), &st) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

}  // namespace kguest

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/shm.h>

namespace kguest {

region_view::~region_view() {
    if (rec_ != nullptr)
        shmdt(rec_);
}

bool region_view::attach(pid_t in_namespace_of) {
    // setns changes the namespace of the calling thread only: attach on a thread of its own;
    // the mapping stays in the process.
    void *at = nullptr;
    std::thread t([&] {
        const std::string ns = "/proc/" + std::to_string(in_namespace_of) + "/ns/ipc";
        int fd = open(ns.c_str(), O_RDONLY);
        if (fd < 0)
            return;
        if (setns(fd, CLONE_NEWIPC) == 0) {
            // Without IPC_CREAT and with size 0 this only finds an existing segment; it never
            // makes one in the other namespace.
            int id = shmget(REGION_KEY, 0, 0);
            if (id >= 0) {
                void *p = shmat(id, nullptr, 0);
                // shmat reports failure as -1, not as null, so the result is checked before it is
                // passed on.
                if (p != reinterpret_cast<void *>(-1))
                    at = p;
            }
        }
        close(fd);
    });
    // at is read only after the join, which also makes the thread's write to it visible here.
    t.join();
    rec_ = static_cast<decode_record *>(at);
    return rec_ != nullptr;
}

pid_t region_view::decode_lock_owner() const {
    // A robust mutex's lock word holds its owner's thread id (plus the waiters bit).
    const int word = __atomic_load_n(reinterpret_cast<int *>(&rec_->fifo.mutex), __ATOMIC_ACQUIRE);
    // The mask removes the two top bits of the futex word, waiters and owner-died. The result is a
    // snapshot: the lock may change hands right after the load.
    return static_cast<pid_t>(word & 0x3fffffff);
}

void region_view::progress(uint32_t *played, int32_t *timestamp_ms) const {
    int err = pthread_mutex_lock(&rec_->fifo.mutex);
    // EOWNERDEAD still hands over the lock. Unlocking without marking the mutex consistent would
    // make it unusable for every process that shares it.
    if (err == EOWNERDEAD)
        pthread_mutex_consistent(&rec_->fifo.mutex);
    *played = rec_->played_samples;
    *timestamp_ms = rec_->played_timestamp;
    pthread_mutex_unlock(&rec_->fifo.mutex);
}

namespace {

// The process's state letter and parent from /proc/PID/stat; 0 when it is gone.
char stat_of(pid_t pid, pid_t *parent) {
    const std::string s = e2e::read_text("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold blanks and parentheses, so the last one is searched
    // for. In "412 (a) b) S 7" the state is two characters after it and the parent's number four.
    const size_t close = s.rfind(')');
    if (close == std::string::npos || close + 4 > s.size())
        return 0;
    if (parent != nullptr)
        *parent = static_cast<pid_t>(atoi(s.c_str() + close + 4));
    return s[close + 2];
}

}  // namespace

pid_t parent_of(pid_t pid) {
    pid_t parent = -1;
    return stat_of(pid, &parent) != 0 ? parent : -1;
}

bool ended(pid_t pid) {
    const char st = stat_of(pid, nullptr);
    // A zombie has ended but is still listed until its parent waits for it, so it counts as ended
    // like a process with no entry.
    return st == 0 || st == 'Z' || st == 'X';
}

bool wait_state(pid_t pid, char state, unsigned timeout_ms) {
    const int64_t end = monotonic_ms() + timeout_ms;
    while (monotonic_ms() < end) {
        const char st = stat_of(pid, nullptr);
        // Gives up early when the process is gone or a zombie, since it can no longer reach
        // another state; the result is then false unless the zombie state itself was asked for.
        if (st == state || st == 0 || st == 'Z')
            return st == state;
        usleep(100);
    }
    return false;
}

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 345678901 ns give 12345. The clock does not jump when the system time
    // is set, so the deadlines built on it hold.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

pid_t wait_backend_pid(const std::string &workdir, unsigned timeout_ms) {
    const int64_t end = monotonic_ms() + timeout_ms;
    while (monotonic_ms() < end) {
        // The whole output is read anew each round, and a result that is not positive means the id
        // is not there yet.
        const pid_t pid = e2e::backend_pid(e2e::read_text(workdir + "/player.out"));
        if (pid > 0)
            return pid;
        usleep(2000);
    }
    return -1;
}

}  // namespace kguest
