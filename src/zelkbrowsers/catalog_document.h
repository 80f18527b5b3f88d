// The built-in catalogue text, generated at build time from catalog.json
// with the product's web settings filled in (see CMakeLists.txt).
#pragma once

#include <string_view>

namespace zelk::zelkbrowsers::internal {

extern const std::string_view kCatalogDocument;

}  // namespace zelk::zelkbrowsers::internal
