// LoungeSession: a synchronous client of the bind channel, bound to one TV receiver.
#pragma once

#include "host/call.h"

namespace kovrel::lounge {

namespace nb = nanobind;

nb::object make_session_class(nb::handle module);

// What a log line shows for `error`: the exception itself, or, when its text carries the lounge
// token (an HTTP error quotes the request URL, query included), that text with the token cut to
// its first 8 characters and "...". A whole token never reaches a log.
nb::object loggable_error(const host::Call &c, nb::handle token, nb::handle error);

}  // namespace kovrel::lounge
