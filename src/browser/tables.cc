#include "browser/tables.h"

namespace zelk::browser::internal {

const catalog::Catalog& Cat() {
  static const catalog::Catalog empty;
  const catalog::Tables* t = Tabs();
  return t ? *t->catalog : empty;
}

const catalog::Tables* Tabs() {
  const base::Result<catalog::Tables>& t = catalog::LoadTables();
  return t.ok() ? &*t : nullptr;
}

}  // namespace zelk::browser::internal
