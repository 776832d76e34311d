// SPDX-License-Identifier: MIT
// The decode region in this process's own memory, with no System V key involved, initialised as
// the backend finds it. The region ends on a page boundary followed by an inaccessible page, so
// that a write past its end faults in every build.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "audio/decode/decode_priv.h"

namespace test_support {

class decode_region {
  public:
    struct options {
        // Mapped MAP_SHARED with process-shared FIFOs, so that a forked child and the test see
        // the same record; otherwise private memory and FIFOs of this process only.
        bool across_fork = false;
        // Every byte before initialisation, so that a test can see what initialisation leaves.
        uint8_t fill = 0;
    };

    // Throws std::runtime_error when the memory cannot be had or initialisation fails.
    decode_region() : decode_region(options{}) {}
    explicit decode_region(const options &opt);
    ~decode_region();
    decode_region(const decode_region &) = delete;
    decode_region &operator=(const decode_region &) = delete;

    // Initialises the region again (decode_init_buffers); 0 or its error.
    int init();

    uint8_t *bytes() const { return base_; }
    decode_record *record() const { return reinterpret_cast<decode_record *>(base_); }
    // The record and both FIFOs' storage, as the backend's code is handed them.
    region_view view() const {
        return region_view{record(), base_ + DECODE_FIFO_OFFSET, base_ + EFFECT_FIFO_OFFSET};
    }

  private:
    uint8_t *mapping_ = nullptr;
    size_t mapping_bytes_ = 0;
    uint8_t *base_ = nullptr;
    int shared_fifos_ = 0;
};

}  // namespace test_support
