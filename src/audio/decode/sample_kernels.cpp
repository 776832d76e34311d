// SPDX-License-Identifier: MIT
// The rows this processor runs, asked once (cpuid on x86, the auxiliary vector's HWCAP on ARM),
// and the binding of a layout's kernels from them.

#include "sample_kernels.h"

#if defined(VEXO_KERNELS_NEON)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

// Every row list of this build, the best set first.
const kernel_row_list *const all_lists[] = {
#if defined(VEXO_KERNELS_NEON)
    &kernel_rows_neon,
#endif
#if defined(VEXO_KERNELS_AVX512)
    &kernel_rows_avx512,
#endif
#if defined(VEXO_KERNELS_AVX2)
    &kernel_rows_avx2,
#endif
#if defined(VEXO_KERNELS_SSE2)
    &kernel_rows_sse2,
#endif
    &kernel_rows_portable, &kernel_rows_scalar,
};

// The counts take neon and none to be the last enumerators of their types; a value added after
// either would fall outside the arrays sized from them.
constexpr size_t kIsas = static_cast<size_t>(kernel_isa::neon) + 1;
constexpr size_t kOps = 3;
constexpr size_t kLayouts = static_cast<size_t>(sample_layout::none) + 1;
constexpr size_t kMaxRows = kIsas * kOps * (kLayouts - 1);

// A set this build was not compiled for reaches the default and counts as not runnable, so each
// case stands under the same macro as its architecture.
bool processor_runs(kernel_isa isa) {
    switch (isa) {
        case kernel_isa::scalar:
        case kernel_isa::portable:
            return true;
#if defined(VEXO_KERNELS_SSE2)
        case kernel_isa::sse2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("sse2");
        // The builtin also asks the operating system whether it saves the wide registers.
        case kernel_isa::avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
        case kernel_isa::avx512:
            __builtin_cpu_init();
            // AVX2 is required besides the two AVX-512 features, so a processor that passes here
            // also passes the avx2 case.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw");
#endif
#if defined(VEXO_KERNELS_NEON)
        case kernel_isa::neon:
            return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#endif
        default:
            return false;
    }
}

struct probed_rows {
    kernel_row rows[kMaxRows];
    size_t count = 0;
    kernel_isa isas[kIsas];
    size_t isa_count = 0;
};

// Fills the two arrays in opposite orders. On an x86 build with every set, a processor with AVX2
// but no AVX-512 gets isas scalar, portable, sse2, avx2, and rows starting with avx2 and ending
// with scalar.
probed_rows probe() {
    probed_rows p{};
    // The lists come best first: the sets go in worst first.
    for (size_t l = std::size(all_lists); l-- > 0;) {
        const kernel_row_list &list = *all_lists[l];
        // The first row's set stands for the whole list, and an empty list must be skipped before
        // that row is read.
        if (list.count > 0 && processor_runs(list.rows[0].isa))
            p.isas[p.isa_count++] = list.rows[0].isa;
    }
    for (const kernel_row_list *list : all_lists) {
        for (size_t i = 0; i < list->count && p.count < kMaxRows; ++i)
            if (processor_runs(list->rows[i].isa))
                p.rows[p.count++] = list->rows[i];
    }
    return p;
}

// The local static is built on the first call and lives until exit, which keeps the spans handed
// out below valid.
const probed_rows &probed() {
    static const probed_rows p = probe();
    return p;
}

// Indexed by layout and rewritten in place: a reference from sample_kernels() sees a later
// rebinding, a copied set does not.
sample_kernel_set bound[kLayouts];
bool bound_once = false;

void bind_all(kernel_isa best) {
    for (size_t l = 0; l < kLayouts; ++l)
        bound[l] = sample_kernels_bind(static_cast<sample_layout>(l), best);
    bound_once = true;
}

}  // namespace

const char *kernel_isa_name(kernel_isa isa) {
    switch (isa) {
        case kernel_isa::scalar:
            return "scalar";
        case kernel_isa::portable:
            return "portable";
        case kernel_isa::sse2:
            return "sse2";
        case kernel_isa::avx2:
            return "avx2";
        case kernel_isa::avx512:
            return "avx512";
        case kernel_isa::neon:
            return "neon";
    }
    return "unknown";
}

std::span<const kernel_row> sample_kernel_rows() {
    const probed_rows &p = probed();
    return {p.rows, p.count};
}

std::span<const kernel_isa> sample_kernel_isas() {
    const probed_rows &p = probed();
    return {p.isas, p.isa_count};
}

// Rows come best first, so the first match fills each slot and later ones are passed over. Each
// operation is settled on its own: if the best set has no mix row for the layout, mix comes from
// the next set that has one.
sample_kernel_set sample_kernels_bind(sample_layout layout, kernel_isa best) {
    sample_kernel_set set;
    for (const kernel_row &row : sample_kernel_rows()) {
        if (row.layout != layout || row.isa > best)
            continue;
        // The operation is tested before the union is read, since only the member it names holds a
        // pointer.
        if (row.op == kernel_op::convert && set.convert == nullptr)
            set.convert = row.convert;
        else if (row.op == kernel_op::mix && set.mix == nullptr)
            set.mix = row.mix;
        else if (row.op == kernel_op::gain && set.gain == nullptr)
            set.gain = row.gain;
    }
    return set;
}

// The sets are in ascending order, so back() is the best; the list must not be empty, which the
// scalar rows ensure.
sample_kernel_set sample_kernels_bind(sample_layout layout) {
    return sample_kernels_bind(layout, sample_kernel_isas().back());
}

void sample_kernels_init() {
    bind_all(sample_kernel_isas().back());
}

const sample_kernel_set &sample_kernels(sample_layout layout) {
    if (!bound_once)
        sample_kernels_init();
    const size_t l = static_cast<size_t>(layout);
    // A value outside the table gets the entry of none instead of an out-of-bounds read.
    return bound[l < kLayouts ? l : static_cast<size_t>(sample_layout::none)];
}

bool sample_kernels_use(kernel_isa best) {
    // Membership is tested, not order: neon has the greatest value, so on x86 an order test would
    // accept it and bind the best x86 rows under its name.
    for (const kernel_isa isa : sample_kernel_isas()) {
        if (isa == best) {
            bind_all(best);
            return true;
        }
    }
    return false;
}
