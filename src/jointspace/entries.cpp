/*
 * Pairs the Python-visible name of each JointSpace operation with a factory, function_entry
 * instantiated on that operation, and hands the table to the module registry through
 * jointspace_entries().
 */
#include "jointspace/jointspace.h"
#include "module/registry.h"

namespace kovrel::module {

using namespace kovrel::jointspace;

const Entry jointspace_table[] = {
    {"js_get", function_entry<js_get_op>},
    {"js_post", function_entry<js_post_op>},
    {"js_key", function_entry<js_key_op>},
    {"get_power_state", function_entry<get_power_state_op>},
    {"ambilight_toggle", function_entry<ambilight_toggle_op>},
    {"ambilight_glitch", function_entry<ambilight_glitch_op>},
};

Entries jointspace_entries() { return jointspace_table; }

}  // namespace kovrel::module
