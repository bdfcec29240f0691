/*
 * Publishes the Home Assistant client calls and actions as module functions.
 */
#include "homeassistant/operations.h"
#include "module/registry.h"

namespace kovrel::module {

using namespace kovrel::homeassistant;

// Other operations look up "ha_api" and "_ha_api_fast" by these strings, so a renamed row still
// compiles but fails when called.
const Entry homeassistant_table[] = {
    {"ha_api", function_entry<ha_api_op>},
    {"ha_get_device_states", function_entry<ha_get_device_states_op>},
    {"ha_switch_toggle", function_entry<ha_switch_toggle_op>},
    {"ha_switch_flicker", function_entry<ha_switch_flicker_op>},
    {"_ha_api_fast", function_entry<ha_api_fast_op>},
    {"speaker_play_sound", function_entry<speaker_play_sound_op>},
};

Entries homeassistant_entries() { return homeassistant_table; }

}  // namespace kovrel::module
