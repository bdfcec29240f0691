// The Lounge token file: a JSON map from screen name to token entry, read and written whole.
#pragma once

#include "host/call.h"

#include <functional>

namespace kovrel::lounge {

namespace nb = nanobind;

extern const host::Operation load_tokens_op;
extern const host::Operation save_tokens_op;
extern const host::Operation get_token_op;
extern const host::Operation clear_token_op;

// Creates the lock that serialises this process's load-change-save sequences; called once while
// the module is imported.
void create_store_lock();

// One load-change-save sequence of the store (a clear, a pairing, a device id added): loads the
// map through the module's current _lounge_load_tokens, lets `change` edit it in place, and saves
// it through the module's current _lounge_save_tokens, all while holding the process-wide lock
// and an advisory lock on "<LOUNGE_TOKENS_PATH>.lock", so that concurrent sequences, in this
// process or another, never lose each other's changes. `change` must not start a sequence itself.
void update_tokens(const host::Call &c, const std::function<void(nb::handle tokens)> &change);

}  // namespace kovrel::lounge
