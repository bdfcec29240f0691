#include "module/registry.h"

namespace kovrel::module {

Entries jointspace_entries() { return {}; }

}  // namespace kovrel::module
