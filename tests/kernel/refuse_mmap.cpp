// Preloaded into the backend by the kernel suite: refuses the mmap access types in
// snd_pcm_hw_params_set_access, as a driver without mmap would, and passes every other call
// to alsa-lib. snd-aloop always offers mmap; with this the backend's read/write path runs on
// the same kernel cable whose capture side the tests compare.

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>

extern "C" int snd_pcm_hw_params_set_access(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                                            snd_pcm_access_t access) {
    using set_access_fn = int (*)(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_access_t);
    static const auto next =
        reinterpret_cast<set_access_fn>(dlsym(RTLD_NEXT, "snd_pcm_hw_params_set_access"));
    if (access == SND_PCM_ACCESS_MMAP_INTERLEAVED || access == SND_PCM_ACCESS_MMAP_NONINTERLEAVED ||
        access == SND_PCM_ACCESS_MMAP_COMPLEX)
        return -EINVAL;
    return next != nullptr ? next(pcm, params, access) : -ENOSYS;
}
