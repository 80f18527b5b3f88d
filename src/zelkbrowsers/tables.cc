/*
 * Compiles the catalogue's patterns into shared RE2 objects held in Tables, stopping at the first
 * that fails, and caches the single result of building them from the loaded catalogue.
 */
#include "zelkbrowsers/tables.h"

#include <string>
#include <utility>

#include "base/text.h"

namespace zelk::zelkbrowsers {
namespace {

base::Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& name, const std::string& pattern,
                                                      bool caseSensitive = true) {
  re2::RE2::Options options;
  // Compile errors come back through the returned Result rather than RE2's log.
  options.set_log_errors(false);
  options.set_case_sensitive(caseSensitive);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) {
    return base::Errorf("zelk-browsers catalog: {} {}: {}", name, base::Quote(pattern), re->error());
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace

base::Result<Tables> BuildTables(const Catalog& catalog) {
  Tables t;
  t.catalog = &catalog;

  std::string host = catalog.wendle.originHostPattern;
  if (host.starts_with('^')) host.erase(0, 1);
  auto wendle = Compile("wendle origin pattern",
                        "^" + re2::RE2::QuoteMeta(catalog.wendle.originScheme) + "://" + host);
  if (!wendle.ok()) return wendle.error();
  t.wendleOrigin = *wendle;

  auto major = Compile("chromeMajorPattern", catalog.discovery.chromeMajorPattern);
  if (!major.ok()) return major.error();
  t.chromeMajor = *major;

  auto name = Compile("namePattern", catalog.profiles.namePattern);
  if (!name.ok()) return name.error();
  t.profileName = *name;

  // This pattern alone is compiled to match without regard to case.
  auto tolvar = Compile("tolvarProfilePattern", catalog.profiles.tolvarProfilePattern, false);
  if (!tolvar.ok()) return tolvar.error();
  t.tolvarProfile = *tolvar;

  t.knownBrowsers = knownFromCatalog(catalog);
  return t;
}

const base::Result<Tables>& LoadTables() {
  // A function-local static is initialised once even with concurrent callers; a failed load or
  // build is cached too, so later calls return the same error without retrying.
  static const base::Result<Tables> tables = []() -> base::Result<Tables> {
    const base::Result<Catalog>& catalog = Load();
    if (!catalog.ok()) return catalog.error();
    return BuildTables(*catalog);
  }();
  return tables;
}

}  // namespace zelk::zelkbrowsers
