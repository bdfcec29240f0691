// JointSpace: the TV's HTTPS REST interface (digest authentication, certificate not verified).
#pragma once

#include "host/operation.h"

namespace kovrel::jointspace {

extern const host::Operation js_get_op;
extern const host::Operation js_post_op;
extern const host::Operation js_key_op;
extern const host::Operation get_power_state_op;
extern const host::Operation ambilight_toggle_op;
extern const host::Operation ambilight_glitch_op;

}  // namespace kovrel::jointspace
