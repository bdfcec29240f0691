// One playlist send on a fresh session, re-pairing once through DIAL when the token was rotated.
#pragma once

#include "host/call.h"

namespace kovrel::lounge {

extern const host::Operation set_playlist_with_repair_op;

}  // namespace kovrel::lounge
