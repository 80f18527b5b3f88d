// Parses arbitrary bytes as a browser catalogue: every input gives a
// catalogue or an error with the catalogue's prefix, never a crash; a
// catalogue that parses builds its tables or names the pattern that failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::catalog;
  auto catalog = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!catalog.ok()) {
    if (!catalog.error().Text().starts_with("zelk-browsers catalog: ")) std::abort();
    return 0;
  }
  if (catalog->schema != kSchema) std::abort();
  auto tables = BuildTables(*catalog);
  if (tables.ok() && tables->knownBrowsers.size() != catalog->browsers.size()) std::abort();
  return 0;
}
