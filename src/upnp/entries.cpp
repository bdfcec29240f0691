#include "module/registry.h"

namespace kovrel::module {

Entries upnp_entries() { return {}; }

}  // namespace kovrel::module
