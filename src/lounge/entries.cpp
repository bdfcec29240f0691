#include "module/registry.h"

namespace kovrel::module {

Entries lounge_entries() { return {}; }

}  // namespace kovrel::module
