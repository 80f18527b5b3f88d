#include "browser/tables.h"

namespace zelk::browser::internal {

const zelkbrowsers::Catalog& Cat() {
  static const zelkbrowsers::Catalog empty;
  const zelkbrowsers::Tables* t = Tabs();
  return t ? *t->catalog : empty;
}

const zelkbrowsers::Tables* Tabs() {
  const base::Result<zelkbrowsers::Tables>& t = zelkbrowsers::LoadTables();
  return t.ok() ? &*t : nullptr;
}

}  // namespace zelk::browser::internal
