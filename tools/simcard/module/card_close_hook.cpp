// SPDX-License-Identifier: MIT
// A close that fails, for the `simcard_hooked` device: alsa-lib drops whatever an external
// PCM's close callback returns, so the failure is reported by a close hook of the hooks
// plugin wrapped around the card, whose result snd_pcm_close does pass on. The hook reads
// the card's settings when the PCM closes: `close_error`, or the one-shot trigger file
// `close-error` (EIO).

#include <alsa/asoundlib.h>

#include <errno.h>

#include <new>
#include <string>

#include "card_config.h"
#include "card_files.h"

namespace simcard {
namespace {

struct close_hook {
    std::string dir;
    std::string opts;
};

int on_close(snd_pcm_hook_t *hook) {
    auto *h = static_cast<close_hook *>(snd_pcm_hook_get_private(hook));
    card_config cfg;
    int fail = 0;
    if (card_config_load(cfg, h->dir, h->opts, nullptr) == 0) {
        fail = cfg.close_error;
        if (!fail && take_trigger(cfg.dir, "close-error"))
            fail = EIO;
        if (fail)
            event_log(cfg.path(cfg.events), "close_error error=%d", fail);
    }
    delete h;
    return -fail;
}

}  // namespace
}  // namespace simcard

#pragma GCC visibility push(default)
extern "C" {

// Installed by `hooks.N { type simcard_close hook_args { dir DIR opts OPTS } }`.
int _snd_pcm_hook_simcard_close_install(snd_pcm_t *pcm, snd_config_t *args) {
    auto *h = new (std::nothrow) simcard::close_hook;
    if (h == nullptr)
        return -ENOMEM;
    if (args != nullptr) {
        const int err = simcard::card_config_args(args, h->dir, h->opts);
        if (err < 0) {
            delete h;
            return err;
        }
    }
    snd_pcm_hook_t *hook = nullptr;
    const int err = snd_pcm_hook_add(&hook, pcm, SND_PCM_HOOK_TYPE_CLOSE, simcard::on_close, h);
    if (err < 0)
        delete h;
    return err;
}

SND_DLSYM_BUILD_VERSION(_snd_pcm_hook_simcard_close_install, SND_PCM_DLSYM_VERSION);
}
#pragma GCC visibility pop
