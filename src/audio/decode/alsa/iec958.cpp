// SPDX-License-Identifier: MIT
#include "iec958.h"

#include <syslog.h>

#include "backend_log.h"

namespace {

// Fixed line numbers of the messages below.
namespace line {
constexpr int READ = 236;
constexpr int STATUS = 256;
constexpr int WRITE = 259;
}  // namespace line

}  // namespace

void decode_alsa_copyright(output_device *dev, int copyright) {
    if (dev->iec958_elem == nullptr)
        return;

    snd_ctl_elem_value_t *value;
    snd_ctl_elem_value_alloca(&value);  // on the stack, zero-filled

    int err = snd_hctl_elem_read(dev->iec958_elem, value);
    if (err < 0) {
        backend_log(LOG_DAEMON | LOG_ERR, "%s:%d snd_hctl_elem_read error: %s",
                    "decode_alsa_copyright", line::READ, backend_strerror(err));
        return;
    }

    snd_aes_iec958_t iec;
    snd_ctl_elem_value_get_iec958(value, &iec);
    iec.status[0] = iec958_status_byte0(iec.status[0], copyright);
    snd_ctl_elem_value_set_iec958(value, &iec);

    if (verbose) {
        backend_log(LOG_DAEMON | LOG_DEBUG, "%s:%d iec958 status: %02x %02x %02x %02x",
                    "decode_alsa_copyright", line::STATUS, iec.status[0], iec.status[1],
                    iec.status[2], iec.status[3]);
    }

    err = snd_hctl_elem_write(dev->iec958_elem, value);
    if (err < 0) {
        backend_log(LOG_DAEMON | LOG_ERR, "%s:%d snd_hctl_elem_write error: %s",
                    "decode_alsa_copyright", line::WRITE, backend_strerror(err));
    }
}
