// The Lounge subsystem's module attributes.
#include "lounge/bind_stream.h"
#include "lounge/keeper.h"
#include "lounge/repair.h"
#include "lounge/session.h"
#include "lounge/token_store.h"
#include "host/classes.h"
#include "module/registry.h"

namespace kovrel::lounge {
// pairing.cpp
extern const host::Operation ssdp_find_dial_op;
// These need extern: a const object at namespace scope otherwise has internal linkage, and the
// table below could not refer to the definitions in pairing.cpp.
extern const host::Operation dial_get_apps_url_op;
extern const host::Operation dial_get_youtube_screen_id_op;
extern const host::Operation lounge_pair_via_dial_op;
extern const host::Operation lounge_pair_with_code_op;
}  // namespace kovrel::lounge

namespace kovrel::module {

namespace {

using namespace kovrel::lounge;

nb::object make_load_tokens(nb::handle module) {
    // Runs before the function object is made, so the lock step is complete before Python can call
    // the loader; this side effect is why the entry has its own factory.
    create_store_lock();
    return host::make_function(load_tokens_op, module);
}

nb::object make_auth_error(nb::handle) { return host::make_exception("LoungeAuthError", kAuthErrorDoc); }

// check_dead raises this class and the keeper loop matches it by looking up the attribute name at
// run time, so the name here and in the table must agree with theirs.
nb::object make_session_dead(nb::handle) { return host::make_exception("LoungeSessionDead", kSessionDeadDoc); }

// Other Lounge code finds several of these by string, such as "lounge_get_token" and
// "LoungeSession" in the keeper loop; renaming an entry still compiles but breaks those lookups
// when they run.
const Entry lounge_table[] = {
    {"_lounge_load_tokens", make_load_tokens},
    {"_lounge_save_tokens", function_entry<save_tokens_op>},
    {"_ssdp_find_dial", function_entry<ssdp_find_dial_op>},
    {"_dial_get_apps_url", function_entry<dial_get_apps_url_op>},
    {"_dial_get_youtube_screen_id", function_entry<dial_get_youtube_screen_id_op>},
    {"lounge_pair_via_dial", function_entry<lounge_pair_via_dial_op>},
    {"lounge_pair_with_code", function_entry<lounge_pair_with_code_op>},
    {"lounge_get_token", function_entry<get_token_op>},
    {"lounge_clear_token", function_entry<clear_token_op>},
    {"_lounge_parse_chunked", function_entry<parse_chunked_op>},
    {"LoungeSession", make_session_class},
    {"LoungeAuthError", make_auth_error},
    {"LoungeSessionDead", make_session_dead},
    {"_lounge_check_dead", function_entry<check_dead_op>},
    {"LoungeKeeper", make_keeper_class},
    {"lounge_keeper_start", function_entry<keeper_start_op>},
    {"lounge_set_playlist_with_repair", function_entry<set_playlist_with_repair_op>},
};

}  // namespace

Entries lounge_entries() { return lounge_table; }

}  // namespace kovrel::module
