#include "module/registry.h"

namespace kovrel::module {

Entries homeassistant_entries() { return {}; }

}  // namespace kovrel::module
