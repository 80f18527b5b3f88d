// The tables derived once from the built-in catalogue when the program
// starts: the known-browser table, the catalogue's compiled patterns and the
// settings the browser component reads on every use.
//
// A catalogue that does not load, or a pattern of it that does not compile,
// is an error the program stops with at start. Built on the first call to
// `LoadTables` (thread-safe); never changed afterwards, so readers need no
// lock.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "catalog/catalog.h"
#include "catalog/known.h"

namespace zelk::catalog {

struct Tables {
  const Catalog* catalog = nullptr;  // the catalogue of `Load`
  std::vector<known> knownBrowsers;  // catalogue order

  // "name/version" of a DevTools product text; groups: name, version.
  std::shared_ptr<const re2::RE2> product;
  // Scheme -> default port ("http" 80, "https" 443); no other scheme has one.
  std::map<std::string, std::string> defaultPorts;
  // Registry hive names; read only where there is a registry.
  std::vector<std::string> registryHives;
  // A version folder name ("124.0.6367.91": two or more decimal parts).
  std::shared_ptr<const re2::RE2> versionDir;
  // The leading four-part version of a "Last Version" text.
  std::shared_ptr<const re2::RE2> lastVersion;

  std::string activePortFile;  // "DevToolsActivePort"

  // Launch settings, copied so that a caller appending to them never
  // changes the catalogue.
  std::vector<std::string> switches;
  std::vector<std::string> disabledFeatures;
  std::string disableFeaturesFlag;

  std::string sitePattern;  // the Preferences site pattern of wendle's domain
  Tiers tiers;              // ranking tiers, smaller first
  std::string chromeId;     // the installed browser ranked at `tiers.chrome`
  Tolvar tolvar;            // the older edition's profile folders

  std::vector<std::string> debugBlocked;  // Electron apps that refuse debugging
  int minChromiumMajor = 0;
  std::vector<std::uint16_t> probePorts;
  // "^" + quoted "originScheme" + "://" + "originHostPattern" less one
  // leading "^"; its one group captures the host label.
  std::shared_ptr<const re2::RE2> wendleOrigin;
  std::shared_ptr<const re2::RE2> chromeMajor;    // "chromeMajorPattern"
  std::shared_ptr<const re2::RE2> profileName;    // "namePattern"
  std::shared_ptr<const re2::RE2> tolvarProfile;  // "tolvarProfilePattern", any case
};

// Builds the tables from a catalogue; fails naming the pattern that does
// not compile or the probe port outside 1-65535. `catalog` must outlive the
// tables.
base::Result<Tables> BuildTables(const Catalog& catalog);

// The tables of the built-in catalogue, built on the first call; the same
// result on every call.
const base::Result<Tables>& LoadTables();

}  // namespace zelk::catalog
