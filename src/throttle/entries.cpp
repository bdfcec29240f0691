/*
 * Hands the registry an empty throttle table, adding no module attributes.
 */
#include "module/registry.h"

namespace kovrel::module {

Entries throttle_entries() { return {}; }

}  // namespace kovrel::module
