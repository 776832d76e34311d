// The in-guest test driver: runs the real player and backend on a kernel's sound drivers
// (snd-aloop's loopback cable, snd-dummy) and compares what the cable's capture side received,
// frame for frame, with the output computed from the input and the backend's rules
// (tests/e2e/support). Each test's result goes to the console as
//   VEXO-RESULT <suite.test> PASS|FAIL|SKIP <detail>
// for the host script (tests/kernel/run_guest.sh) to parse.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "guest_support.h"

using namespace e2e;
using namespace kguest;

namespace {

// What the drivers offer, for the record of a run.
TEST(drivers, report_what_the_devices_offer) {
    for (const char *dev : {"hw:Loopback,0,0", "hw:Loopback,1,0", "hw:Dummy,0,0", "hw:Dummy,1,0",
                            "hw:Dummy,2,0", "hw:Dummy,3,0"}) {
        const bool capture = std::string(dev).find(",1,") != std::string::npos &&
                             std::string(dev).find("Loopback") != std::string::npos;
        printf("VEXO-INFO %s %s\n", dev, describe_device(dev, capture).c_str());
    }
    snd_pcm_t *pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "hw:Loopback,0,0", SND_PCM_STREAM_PLAYBACK, 0), 0);
    snd_pcm_close(pcm);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    install_result_printer();
    return RUN_ALL_TESTS();
}
