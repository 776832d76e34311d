// SPDX-License-Identifier: MIT
// Choice of the kernel variant: once, from what the processor reports (cpuid on x86, the
// auxiliary vector's HWCAP on ARM), never per period.

#include "sample_kernels.h"

#include <string.h>

#if defined(VEXO_KERNELS_NEON)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

struct variant_list {
    const sample_kernel_table *tables[6];
    size_t count;
};

#if defined(VEXO_KERNELS_AVX512)
// AVX2's table with AVX-512's conversions, made when the variants are first looked at.
sample_kernel_table avx512_table() {
    sample_kernel_table t = sample_kernels_avx2;
    t.name = "avx512";
    t.convert_s16_le = sample_convert_avx512[0];
    t.convert_s24_le = sample_convert_avx512[1];
    t.convert_s24_3le = sample_convert_avx512[2];
    t.convert_s32_le = sample_convert_avx512[3];
    return t;
}
#endif

variant_list probe_variants() {
    variant_list v{{&sample_kernels_c, &sample_kernels_portable}, 2};
#if defined(VEXO_KERNELS_SSE2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2"))
        v.tables[v.count++] = &sample_kernels_sse2;
#endif
#if defined(VEXO_KERNELS_AVX2)
    // The builtin also asks the operating system whether it saves the wide registers.
    if (__builtin_cpu_supports("avx2"))
        v.tables[v.count++] = &sample_kernels_avx2;
#endif
#if defined(VEXO_KERNELS_AVX512)
    static const sample_kernel_table avx512 = avx512_table();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw"))
        v.tables[v.count++] = &avx512;
#endif
#if defined(VEXO_KERNELS_NEON)
    if ((getauxval(AT_HWCAP) & HWCAP_NEON) != 0)
        v.tables[v.count++] = &sample_kernels_neon;
#endif
    return v;
}

const variant_list &variants() {
    static const variant_list v = probe_variants();
    return v;
}

const sample_kernel_table *chosen = nullptr;

}  // namespace

void sample_kernels_init() {
    const variant_list &v = variants();
    chosen = v.tables[v.count - 1];
}

const sample_kernel_table &sample_kernels() {
    if (chosen == nullptr)
        sample_kernels_init();
    return *chosen;
}

std::span<const sample_kernel_table *const> sample_kernel_variants() {
    const variant_list &v = variants();
    return {v.tables, v.count};
}

bool sample_kernels_use(const char *name) {
    for (const sample_kernel_table *t : sample_kernel_variants()) {
        if (strcmp(t->name, name) == 0) {
            chosen = t;
            return true;
        }
    }
    return false;
}

sample_convert_kernel sample_convert_for(const sample_kernel_table &table, sample_layout layout) {
    switch (layout) {
        case sample_layout::s16_le:
            return table.convert_s16_le;
        case sample_layout::s24_le:
            return table.convert_s24_le;
        case sample_layout::s24_3le:
            return table.convert_s24_3le;
        case sample_layout::s32_le:
            return table.convert_s32_le;
        case sample_layout::none:
            break;
    }
    return nullptr;
}

sample_mix_kernel sample_mix_for(const sample_kernel_table &table, sample_layout layout) {
    switch (layout) {
        case sample_layout::s16_le:
            return table.mix_s16_le;
        case sample_layout::s24_le:
            return table.mix_s24_le;
        case sample_layout::s24_3le:
            return table.mix_s24_3le;
        case sample_layout::s32_le:
            return table.mix_s32_le;
        case sample_layout::none:
            break;
    }
    return nullptr;
}
