#include "module/registry.h"

namespace kovrel::module {

Entries adb_entries() { return {}; }

}  // namespace kovrel::module
