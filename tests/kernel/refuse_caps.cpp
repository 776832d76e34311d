// SPDX-License-Identifier: MIT
// Preloaded into the backend by the kernel suite: makes a kernel device look as if it lacked
// some of what it offers, and passes everything else to alsa-lib. VEXO_REFUSE lists what to
// refuse, separated by commas: "mmap" (the mmap access types, as a driver without mmap) and
// sample format names such as "S24_LE". snd-aloop offers both mmap and S24_LE; with this the
// backend's read/write path and its packed 24-bit fallback run on the same kernel cable
// whose capture side the tests compare.

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Whether the comma-separated VEXO_REFUSE list names `what`.
bool refused(const char *what) {
    const char *list = getenv("VEXO_REFUSE");
    if (list == nullptr || what == nullptr)
        return false;
    const size_t n = strlen(what);
    for (const char *p = list; *p != '\0';) {
        const char *end = strchr(p, ',');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (len == n && strncmp(p, what, n) == 0)
            return true;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return false;
}

template <typename F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int snd_pcm_hw_params_set_access(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                                            snd_pcm_access_t access) {
    using fn = int (*)(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_access_t);
    static const fn real = next<fn>("snd_pcm_hw_params_set_access");
    const bool is_mmap = access == SND_PCM_ACCESS_MMAP_INTERLEAVED ||
                         access == SND_PCM_ACCESS_MMAP_NONINTERLEAVED ||
                         access == SND_PCM_ACCESS_MMAP_COMPLEX;
    if (is_mmap && refused("mmap"))
        return -EINVAL;
    return real != nullptr ? real(pcm, params, access) : -ENOSYS;
}

extern "C" int snd_pcm_hw_params_set_format(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                                            snd_pcm_format_t format) {
    using fn = int (*)(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_format_t);
    static const fn real = next<fn>("snd_pcm_hw_params_set_format");
    if (refused(snd_pcm_format_name(format)))
        return -EINVAL;
    return real != nullptr ? real(pcm, params, format) : -ENOSYS;
}
