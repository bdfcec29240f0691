// The Home Assistant operations, shared between the files of this folder and its entry table.
#pragma once

#include "host/call.h"
#include "host/values.h"

namespace kovrel::homeassistant {

namespace nb = nanobind;
using host::truthy;

extern const host::Operation ha_api_op;
extern const host::Operation ha_api_fast_op;
extern const host::Operation ha_get_device_states_op;
extern const host::Operation ha_switch_toggle_op;
extern const host::Operation ha_switch_flicker_op;
extern const host::Operation speaker_play_sound_op;

}  // namespace kovrel::homeassistant
