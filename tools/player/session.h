// SPDX-License-Identifier: MIT
#pragma once
// The feeding side of the player: it runs in its own process (the backend's parent, whose
// death the backend watches), starts vexo_alsa, feeds the playlist into the region that the
// supervising process created, and prints the summary.

#include <signal.h>

#include <string>

#include <vexo_alsa/region.h>

#include "player_options.h"

// Set by SIGINT/SIGTERM/SIGHUP: stop feeding, silence the output and leave.
extern volatile sig_atomic_t player_stop_requested;

// The region's first player word carries the backend's process id to the supervisor (0: no
// backend running).
constexpr int PLAYER_WORD_BACKEND_PID = 0;

// Plays the playlist into `region`, initialised by the supervisor. Exit status of the feeding
// process: 0 when the playlist played out, 1 on an error, 130 when interrupted.
int session_run(const player_config &cfg, const std::string &backend_path,
                const vexo::region &region);

// "exited with status 3", "killed by signal 9 (Killed)".
std::string describe_wait_status(int status);
