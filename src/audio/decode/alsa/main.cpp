// SPDX-License-Identifier: MIT
// The backend process: reads its command line, attaches the player's region, prepares for
// real-time audio, checks the playback device, tells the player it is running and then runs
// the output loop until the player is gone or a device cannot be opened.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "audio/decode/audio_helper.h"
#include "audio/decode/sample_kernels.h"
#include "audio/kernel.h"
#include "backend.h"
#include "backend_log.h"
#include "command_line.h"
#include "output_loop.h"
#include "pcm_setup.h"
#include "startup.h"

namespace {

constexpr int EXIT_STARTUP_FAILED = 255;

void open_log() {
    openlog("orbelle", LOG_CONS | LOG_ODELAY, LOG_USER);
}

// A number option's refused value: named on standard output above the usage lines, for a
// person at the terminal, and in the system log, where a player's integrator looks.
void report_bad_value(const command_line_report &report) {
    char text[160];
    snprintf(text, sizeof text, "Option -%c: \"%.40s\" is not a whole number from %lu to %lu",
             report.bad_option, report.bad_value, static_cast<unsigned long>(report.bad_min),
             static_cast<unsigned long>(report.bad_max));
    printf("%s\n", text);
    open_log();
    backend_log(msg::bad_number, text);
}

}  // namespace

int main(int argc, char **argv) {
    // Everything the backend keeps: its configuration, its device, the loop's helpers' memory.
    // Static, so that what it holds at exit is still reachable, as a process's own memory is.
    static backend b;
    // The player is the parent that started this process. Noted before anything else: a
    // player that dies during start-up leaves this process to an adopter, which the liveness
    // probe must not take for the player.
    b.config.parent_pid = getppid();
    b.config.parent_is_ppid = true;

    command_line_report report;
    if (parse_command_line(argc, argv, &b.config, &verbose, &report) != 0) {
        if (report.bad_option != 0)
            report_bad_value(report);
        command_line_usage(stdout, argc > 0 && argv[0] != nullptr ? argv[0] : "vexo_alsa");
        return EXIT_STARTUP_FAILED;
    }
    b.device = output_device(b.config);

    open_log();
    decode_log_hook = backend_log_message;  // the effects mixer reports through the backend's log
    backend_log(msg::banner);
    // A player may pass options of a newer backend: they are skipped, and named.
    for (const std::string &option : report.ignored)
        backend_log(msg::ignored_option, option.c_str());

    // Without the player's region there is nothing to play and nobody to report to.
    if (decode_attach_region(b.region, REGION_KEY) != 0)
        return EXIT_STARTUP_FAILED;

    // A player that died before this process began has left nobody to play for; the backend
    // ends as it does when it finds the player gone later.
    const pid_t gone = decode_player_gone_at_start(b.config.parent_pid);
    if (gone != 0) {
        backend_log(msg::player_gone, static_cast<int>(gone));
        return 0;
    }

    bool preempt = false;
    const int uname_err = kernel_is_preempt(&preempt);
    if (uname_err != 0) {
        backend_log(msg::uname_failed, strerror(uname_err));
        return EXIT_STARTUP_FAILED;
    }
    decode_lock_memory(b.region, preempt);

    const int err = snd_output_stdio_attach(&alsa_output, stdout, 0);
    if (err < 0) {
        backend_log(msg::output_failed, snd_strerror(err));
        return EXIT_STARTUP_FAILED;
    }

    // The probe has logged why it failed; the player learns of it from the exit.
    if (pcm_test(&b.config, b.region.record) != 0)
        return 0;

    // The sample kernels for this processor, chosen once, before anything runs in real time.
    sample_kernels_init();

    // From here on the messages go through the queue to the writer thread, which starts at
    // normal priority before this thread becomes real-time.
    const int log_err = backend_log_start();
    if (log_err < 0)
        backend_log(msg::log_writer, strerror(-log_err));

    decode_realtime_process(b.config.flags);
    decode_announce_running(b.region.record);

    audio_thread_execute(b);
    // Everything still queued is written before the process ends.
    backend_log_stop();
    return 0;
}
