// SPDX-License-Identifier: MIT
// The simulated card's control interface: an ALSA external control plugin with one element,
// "IEC958 Playback Default", whose value lives in a file of the card directory.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "card_config.h"
#include "card_files.h"

namespace simcard {
namespace {

// Serves a mixer control with a single element to alsa-lib. open_ctl loads the card's settings,
// may refuse the open, and registers the callback table; from then on alsa-lib finds the element,
// gets key 0 for it, and passes that key to the attribute, read and write callbacks. The value is
// loaded from its file on every read and not kept in memory, so separate opens of the card share
// it. Trigger files in the card directory make reads and writes fail while the control is open.
constexpr const char *iec958_name = "IEC958 Playback Default";

// alsa-lib keeps a pointer to ext, so the object must stay at its address from open_ctl until
// cb_close deletes it.
struct card_ctl {
    snd_ctl_ext_t ext{};
    card_config cfg;
    std::string value_path;
    std::string events;
};

// Relies on open_ctl having set private_data before registering the callbacks.
card_ctl *self(snd_ctl_ext_t *ext) {
    return static_cast<card_ctl *>(ext->private_data);
}

void cb_close(snd_ctl_ext_t *ext) {
    delete self(ext);
}

// With iec958 off the card still opens, but has no elements; the list and find callbacks hold to
// the same setting.
int cb_elem_count(snd_ctl_ext_t *ext) {
    return self(ext)->cfg.iec958 ? 1 : 0;
}

int cb_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id) {
    if (!self(ext)->cfg.iec958 || offset != 0)
        return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, iec958_name);
    return 0;
}

// Must accept the id that cb_elem_list gives out: same interface, same name, index 0. The 0
// returned is the key that the other callbacks check for.
snd_ctl_ext_key_t cb_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id) {
    if (!self(ext)->cfg.iec958)
        return SND_CTL_EXT_KEY_NOT_FOUND;
    if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER ||
        strcmp(snd_ctl_elem_id_get_name(id), iec958_name) != 0 ||
        snd_ctl_elem_id_get_index(id) != 0)
        return SND_CTL_EXT_KEY_NOT_FOUND;
    return 0;
}

// The count is 1 because the whole IEC958 structure is one value.
int cb_get_attribute(snd_ctl_ext_t *, snd_ctl_ext_key_t key, int *type, unsigned int *acc,
                     unsigned int *count) {
    if (key != 0)
        return -EINVAL;
    *type = SND_CTL_ELEM_TYPE_IEC958;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = 1;
    return 0;
}

int cb_read_iec958(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, snd_aes_iec958_t *value) {
    card_ctl &c = *self(ext);
    if (key != 0)
        return -EINVAL;
    // Tested first, so an unplugged card gives ENODEV even when the read error is set too.
    if (has_trigger(c.cfg.dir, "unplugged"))
        return -ENODEV;
    if (has_trigger(c.cfg.dir, "iec958-read-error"))
        return -EIO;
    return iec958_load(c.value_path, *value);
}

int cb_write_iec958(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, snd_aes_iec958_t *value) {
    card_ctl &c = *self(ext);
    if (key != 0)
        return -EINVAL;
    if (has_trigger(c.cfg.dir, "unplugged"))
        return -ENODEV;
    if (has_trigger(c.cfg.dir, "iec958-write-error"))
        return -EIO;
    // The old value must be loaded before the store overwrites it. If it cannot be loaded, the
    // write counts as a change.
    snd_aes_iec958_t old{};
    // Compares the meaningful fields one by one, leaving out the structure's pad byte, which could
    // differ without the value having changed.
    bool changed = iec958_load(c.value_path, old) < 0 ||
                   memcmp(old.status, value->status, sizeof old.status) != 0 ||
                   memcmp(old.subcode, value->subcode, sizeof old.subcode) != 0 ||
                   memcmp(old.dig_subframe, value->dig_subframe, sizeof old.dig_subframe) != 0;
    int err = iec958_store(c.value_path, *value);
    if (err < 0)
        return err;
    // Logged only once the store has succeeded, even for an unchanged value. Status bytes 4, 0, 0
    // and 2 appear as "04000002".
    event_log(c.events, "iec958 status=%02x%02x%02x%02x", value->status[0], value->status[1],
              value->status[2], value->status[3]);
    return changed ? 1 : 0;  // a control write reports whether the value changed
}

// No events are ever produced; this answer tells alsa-lib that none is waiting.
int cb_read_event(snd_ctl_ext_t *, snd_ctl_elem_id_t *, unsigned int *) {
    return -EAGAIN;
}

// Handlers for the other value types can stay null because cb_get_attribute reports only IEC958.
// C++ requires the initialisers in the order in which the structure declares its members.
const snd_ctl_ext_callback_t callbacks = {
    .close = cb_close,
    .elem_count = cb_elem_count,
    .elem_list = cb_elem_list,
    .find_elem = cb_find_elem,
    .free_key = nullptr,
    .get_attribute = cb_get_attribute,
    .get_integer_info = nullptr,
    .get_integer64_info = nullptr,
    .get_enumerated_info = nullptr,
    .get_enumerated_name = nullptr,
    .read_integer = nullptr,
    .read_integer64 = nullptr,
    .read_enumerated = nullptr,
    .read_bytes = nullptr,
    .read_iec958 = cb_read_iec958,
    .write_integer = nullptr,
    .write_integer64 = nullptr,
    .write_enumerated = nullptr,
    .write_bytes = nullptr,
    .write_iec958 = cb_write_iec958,
    .subscribe_events = nullptr,
    .read_event = cb_read_event,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = nullptr,
};

// Owns the object until snd_ctl_ext_create succeeds, so each earlier return deletes it. After
// that, cb_close does.
int open_ctl(snd_ctl_t **handlep, const char *name, snd_config_t *conf, int mode) {
    auto *c = new (std::nothrow) card_ctl;
    if (!c)
        return -ENOMEM;
    int err = card_config_open(conf, c->cfg);
    if (err < 0) {
        delete c;
        return err;
    }
    c->value_path = c->cfg.path(c->cfg.iec958_file);
    c->events = c->cfg.path(c->cfg.events);
    // An errno from the settings goes before the triggers, which both give ENODEV. It is kept
    // positive for the log and negated on return.
    int refuse = c->cfg.ctl_open_error;
    if (!refuse &&
        (has_trigger(c->cfg.dir, "unplugged") || has_trigger(c->cfg.dir, "refuse-ctl-open")))
        refuse = ENODEV;
    if (refuse) {
        event_log(c->events, "ctl_open_refused error=%d", refuse);
        delete c;
        return -refuse;
    }
    c->ext.version = SND_CTL_EXT_VERSION;
    c->ext.card_idx = 0;
    // Copying one byte less than the size keeps the final zero that ext was initialised with, so
    // the string stays terminated.
    strncpy(c->ext.id, "simcard", sizeof c->ext.id - 1);
    strncpy(c->ext.driver, "simcard", sizeof c->ext.driver - 1);
    strncpy(c->ext.name, "Simulated card", sizeof c->ext.name - 1);
    strncpy(c->ext.longname, "Simulated card of the vexo tests", sizeof c->ext.longname - 1);
    strncpy(c->ext.mixername, "Simulated mixer", sizeof c->ext.mixername - 1);
    // There is no descriptor to poll, in keeping with cb_read_event.
    c->ext.poll_fd = -1;
    c->ext.callback = &callbacks;
    c->ext.private_data = c;
    err = snd_ctl_ext_create(&c->ext, name, mode);
    if (err < 0) {
        delete c;
        return err;
    }
    *handlep = c->ext.handle;
    return 0;
}

}  // namespace
}  // namespace simcard

// The entry point and its version symbol are what alsa-lib looks up in the module.
#pragma GCC visibility push(default)
extern "C" {

SND_CTL_PLUGIN_DEFINE_FUNC(simcard) {
    (void)root;
    return simcard::open_ctl(handlep, name, conf, mode);
}

SND_CTL_PLUGIN_SYMBOL(simcard);
}
#pragma GCC visibility pop
