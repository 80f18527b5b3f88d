/*
 * Tabs gives the loaded tables or nullptr; Cat gives their catalogue, or a shared empty one when
 * loading failed.
 */
#include "browser/tables.h"

namespace zelk::browser::internal {

const catalog::Catalog& Cat() {
  // Never destroyed, as the catalog's tables.
  static const catalog::Catalog* empty = new catalog::Catalog();
  const catalog::Tables* t = Tabs();
  return t ? *t->catalog : *empty;
}

const catalog::Tables* Tabs() {
  const base::Result<catalog::Tables>& t = catalog::LoadTables();
  return t.ok() ? &*t : nullptr;
}

}  // namespace zelk::browser::internal
