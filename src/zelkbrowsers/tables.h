// The tables derived once from the built-in catalogue when the program
// starts: the known-browser table and the catalogue's compiled patterns.
//
// A catalogue that does not load, or a pattern of it that does not compile,
// is an error the program stops with at start. Built on the first call to
// `LoadTables` (thread-safe); never changed afterwards, so readers need no
// lock.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/result.h"
#include "zelkbrowsers/catalog.h"
#include "zelkbrowsers/known.h"

namespace zelk::zelkbrowsers {

struct Tables {
  const Catalog* catalog = nullptr;  // the catalogue of `Load`
  std::vector<known> knownBrowsers;  // catalogue order
  // "^" + quoted "originScheme" + "://" + "originHostPattern" less one
  // leading "^"; its one group captures the host label.
  std::shared_ptr<const re2::RE2> wendleOrigin;
  std::shared_ptr<const re2::RE2> chromeMajor;   // "chromeMajorPattern"
  std::shared_ptr<const re2::RE2> profileName;   // "namePattern"
  std::shared_ptr<const re2::RE2> tolvarProfile; // "tolvarProfilePattern", any case
};

// Builds the tables from a catalogue; fails naming the pattern that does
// not compile. `catalog` must outlive the tables.
base::Result<Tables> BuildTables(const Catalog& catalog);

// The tables of the built-in catalogue, built on the first call; the same
// result on every call.
const base::Result<Tables>& LoadTables();

}  // namespace zelk::zelkbrowsers
