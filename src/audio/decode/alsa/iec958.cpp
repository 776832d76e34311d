// SPDX-License-Identifier: MIT
#include "iec958.h"

#include <syslog.h>

#include "backend_log.h"

namespace {}  // namespace

void decode_alsa_copyright(output_device *dev, int copyright) {
    if (dev->iec958_elem == nullptr)
        return;

    snd_ctl_elem_value_t *value;
    snd_ctl_elem_value_alloca(&value);  // on the stack, zero-filled

    // The whole element is read first so that the write below hands back the other status bytes
    // unchanged.
    int err = snd_hctl_elem_read(dev->iec958_elem, value);
    if (err < 0) {
        backend_log(msg::iec958_read, backend_strerror(err));
        return;
    }

    snd_aes_iec958_t iec;
    snd_ctl_elem_value_get_iec958(value, &iec);
    iec.status[0] = iec958_status_byte0(iec.status[0], copyright);
    snd_ctl_elem_value_set_iec958(value, &iec);

    if (verbose) {
        backend_log(msg::iec958_status, iec.status[0], iec.status[1], iec.status[2], iec.status[3]);
    }

    err = snd_hctl_elem_write(dev->iec958_elem, value);
    // A refused write is only logged; the caller gets no result.
    if (err < 0) {
        backend_log(msg::iec958_write, backend_strerror(err));
    }
}
