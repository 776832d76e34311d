// SPDX-License-Identifier: MIT
#include "pcm_writer.h"

#include <algorithm>

#include "backend_log.h"

namespace {

// A transfer that the device takes in parts is handed over again for the rest, up to this
// many times; a device that keeps taking nothing gives the rest of the pass up.
constexpr int TRANSFER_ATTEMPTS = 8;

// Taken in ever smaller parts, or not at all: the rest of the pass is given up, paced if it
// keeps happening.
bool transfer_stalled(snd_pcm_t *pcm, device_health &health) {
    device_error(pcm, health, device_site::stalled, 0);
    return false;
}

bool grant_failed(snd_pcm_t *pcm, device_health &health, int err) {
    backend_log(msg::xrun_mmap_begin);
    device_error(pcm, health, device_site::grant, err);
    return false;
}

bool mmap_begin(snd_pcm_t *pcm, device_health &health, pass_area &area) {
    const snd_pcm_channel_area_t *areas = nullptr;
    snd_pcm_uframes_t granted = area.frames;
    const int err = snd_pcm_mmap_begin(pcm, &areas, &area.offset, &granted);
    if (err < 0)
        return grant_failed(pcm, health, err);
    // Room for a period but nothing granted: the period is given up like one whose grant
    // failed, with a warning the first time since the last whole period.
    if (granted == 0) {
        if (!health.nothing_granted_logged) {
            backend_log(msg::nothing_granted);
            health.nothing_granted_logged = true;
        }
        device_error(pcm, health, device_site::nothing_granted, 0);
        return false;
    }
    if (granted < area.frames)
        area.frames = static_cast<uint32_t>(granted);
    // first and step count bits; the frames are interleaved, so channel 0 places the frame.
    const uint32_t bit = static_cast<uint32_t>(areas[0].first) +
                         static_cast<uint32_t>(area.offset) * static_cast<uint32_t>(areas[0].step);
    area.out = static_cast<uint8_t *>(areas[0].addr) + bit / 8;
    return true;
}

bool mmap_write(snd_pcm_t *pcm, device_health &health, const pass_area &area) {
    uint32_t done = 0;
    for (int attempt = 0; done < area.frames; ++attempt) {
        if (attempt == TRANSFER_ATTEMPTS)
            return transfer_stalled(pcm, health);
        const uint32_t rest = area.frames - done;
        snd_pcm_uframes_t at = area.offset + done;
        snd_pcm_uframes_t take = rest;
        if (done > 0) {
            // The rest of the pass is in the ring already, where the device now expects the
            // next frames; it is granted again before it is committed.
            const snd_pcm_channel_area_t *areas = nullptr;
            snd_pcm_uframes_t granted = rest;
            const int err = snd_pcm_mmap_begin(pcm, &areas, &at, &granted);
            if (err < 0)
                return grant_failed(pcm, health, err);
            if (at != area.offset + done || granted == 0)
                continue;  // not where the pass continues: counted as a failed attempt
            take = std::min<snd_pcm_uframes_t>(granted, rest);
        }
        const snd_pcm_sframes_t r = snd_pcm_mmap_commit(pcm, at, take);
        if (r < 0) {
            backend_log(msg::xrun_commit, static_cast<long>(r));
            return device_error(pcm, health, device_site::commit, static_cast<int>(r)) !=
                   device_action::lost;
        }
        done += static_cast<uint32_t>(
            std::min<snd_pcm_sframes_t>(r, static_cast<snd_pcm_sframes_t>(take)));
    }
    return true;
}

// The pass is made in the loop's own buffer, where `out` already points.
bool rw_begin(snd_pcm_t *, device_health &, pass_area &) {
    return true;
}

bool rw_write(snd_pcm_t *pcm, device_health &health, const pass_area &area) {
    const auto frame_bytes = static_cast<size_t>(snd_pcm_frames_to_bytes(pcm, 1));
    uint32_t done = 0;
    for (int attempt = 0; done < area.frames; ++attempt) {
        if (attempt == TRANSFER_ATTEMPTS)
            return transfer_stalled(pcm, health);
        const uint32_t rest = area.frames - done;
        const snd_pcm_sframes_t r = snd_pcm_writei(pcm, area.out + done * frame_bytes, rest);
        if (r < 0) {
            backend_log(msg::xrun_writei, static_cast<long>(r));
            return device_error(pcm, health, device_site::write, static_cast<int>(r)) !=
                   device_action::lost;
        }
        done += static_cast<uint32_t>(std::min<snd_pcm_sframes_t>(r, rest));
    }
    return true;
}

constexpr pcm_writer MMAP_WRITER{mmap_begin, mmap_write};
constexpr pcm_writer RW_WRITER{rw_begin, rw_write};

}  // namespace

const pcm_writer &pcm_writer_for(bool use_mmap) {
    return use_mmap ? MMAP_WRITER : RW_WRITER;
}
