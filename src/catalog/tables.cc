/*
 * Builds the Tables once from the catalogue: it compiles fixed and catalogue-supplied RE2
 * patterns, copies settings, and range-checks numbers. The first failure is returned as an error
 * naming the pattern or value. LoadTables keeps the result of Load plus BuildTables in a
 * function-local static, so every caller shares the same Tables or the same error.
 */
#include "catalog/tables.h"

#include <string>
#include <utility>

#include "base/text.h"

namespace zelk::catalog {
namespace {

// RE2's own logging is turned off, so a bad pattern shows up only as this error, which carries the
// pattern's name and quoted text. Each compiled pattern is held by a shared_ptr to const, so
// copies of Tables share it.
base::Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& name, const std::string& pattern,
                                                      bool caseSensitive = true) {
  re2::RE2::Options options;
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
  // This is only a pointer to the caller's catalogue, so the catalogue must outlive the tables.
  t.catalog = &catalog;

  auto product = Compile("product pattern", R"(^([^/]+)/(\S+))");
  if (!product.ok()) return product.error();
  t.product = *product;
  t.defaultPorts = {{"http", "80"}, {"https", "443"}};
  t.registryHives = {"HKCU", "HKLM"};
  auto versionDir = Compile("version folder pattern", R"(^\d+(\.\d+)+$)");
  if (!versionDir.ok()) return versionDir.error();
  t.versionDir = *versionDir;
  auto lastVersion = Compile("last version pattern", R"(^\d+(\.\d+){3})");
  if (!lastVersion.ok()) return lastVersion.error();
  t.lastVersion = *lastVersion;

  t.activePortFile = catalog.discovery.activePortFile;

  std::string host = catalog.wendle.originHostPattern;
  // A single leading "^" is removed because the composed pattern adds its own anchor before the
  // scheme. A host pattern "^X" thus becomes "^" + quoted scheme + "://X". QuoteMeta makes the
  // scheme match only literally.
  if (host.starts_with('^')) host.erase(0, 1);
  auto wendle = Compile("wendle origin pattern", "^" + re2::RE2::QuoteMeta(catalog.wendle.originScheme) + "://" + host);
  if (!wendle.ok()) return wendle.error();
  t.wendleOrigin = *wendle;

  auto major = Compile("chromeMajorPattern", catalog.discovery.chromeMajorPattern);
  if (!major.ok()) return major.error();
  t.chromeMajor = *major;

  t.switches = catalog.wendle.switches;
  t.disabledFeatures = catalog.wendle.disabledFeatures;
  t.disableFeaturesFlag = catalog.launch.disableFeaturesFlag;

  auto name = Compile("namePattern", catalog.profiles.namePattern);
  if (!name.ok()) return name.error();
  t.profileName = *name;
  t.sitePattern = catalog.wendle.sitePattern;
  t.tiers = catalog.rank.tiers;
  t.chromeId = catalog.rank.chromeId;
  t.tolvar = catalog.profiles.tolvar;

  // The final false compiles this pattern to ignore case.
  auto tolvar = Compile("tolvarProfilePattern", catalog.profiles.tolvarProfilePattern, false);
  if (!tolvar.ok()) return tolvar.error();
  t.tolvarProfile = *tolvar;

  t.knownBrowsers = knownFromCatalog(catalog);

  t.debugBlocked = catalog.electron.debugBlocked;
  // The value is checked before it is narrowed to int, so an out-of-range catalogue value fails
  // rather than wrapping.
  if (catalog.minChromiumMajor < 0 || catalog.minChromiumMajor > 100000) {
    return base::Errorf("zelk-browsers catalog: minChromiumMajor {} is out of range", catalog.minChromiumMajor);
  }
  t.minChromiumMajor = static_cast<int>(catalog.minChromiumMajor);
  // Each port is checked before it is narrowed to 16 bits. The first bad port fails the whole
  // build, so 70000 is never stored as 4464.
  for (std::int64_t port : catalog.discovery.probePorts) {
    if (port < 1 || port > 65535) {
      return base::Errorf("zelk-browsers catalog: probe port {} is not 1-65535", port);
    }
    t.probePorts.push_back(static_cast<std::uint16_t>(port));
  }
  return t;
}

// A function-local static is initialised once, even with concurrent first callers. Later calls
// return the same object without rebuilding it.
const base::Result<Tables>& LoadTables() {
  // Never destroyed, as Load's catalog.
  static const base::Result<Tables>* tables = new base::Result<Tables>([]() -> base::Result<Tables> {
    const base::Result<Catalog>& catalog = Load();
    if (!catalog.ok()) return catalog.error();
    return BuildTables(*catalog);
  }());
  return *tables;
}

}  // namespace zelk::catalog
