// The built-in catalogue text, generated at build time from catalog.json
// with the product's web settings filled in (see CMakeLists.txt).
#pragma once

#include <string_view>

namespace zelk::catalog::internal {

extern const std::string_view kCatalogDocument;

}  // namespace zelk::catalog::internal
