// The start-up catalogue tables as this package reads them.
//
// Thread-safety: read-only after the first call; any thread.
#pragma once

#include "catalog/catalog.h"
#include "catalog/tables.h"

namespace zelk::browser::internal {

// The built-in catalogue; an empty one when it failed to load (the program
// stops at start in that case, so only broken test set-ups see it).
const catalog::Catalog& Cat();
// The built-in tables, or nullptr when they failed to build.
const catalog::Tables* Tabs();

}  // namespace zelk::browser::internal
