// The protected origins of one browser registry: the catalogue's rules
// (the product's web domain and vault host, browser-internal schemes,
// DevTools pages) plus the extra page origins the run allows.
//
// An Origins is immutable once built and may be shared by any number of
// threads. A default-constructed Origins holds no extra origins and applies
// the catalogue's rules only, exactly as having none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::protect {

// What is known of the target's opener.
enum Opener : int {
  kNoOpener = 0,           // the target has no opener
  kOpenerProtected = 1,    // the opener (or the frame that opened it) is protected
  kOpenerUnprotected = 2,  // the opener is known and not protected
  kOpenerUnseen = 3,       // the opener is named but has not been seen yet
};

class Origins {
 public:
  Origins() = default;

  // The extra origins, scheme://host[:port] in the order given.
  std::vector<std::string> Extra() const { return extra_; }

  // True when the URL is on a protected origin. A URL that does not parse
  // is not on one; see Loaded.
  bool URL(std::string_view url) const;

  // True when the URL is protected or cannot be parsed.
  bool Loaded(std::string_view url) const;

  // The verdict on a target showing `url`: an empty or inheriting document
  // stays protected once protected and inherits protection from an opener
  // that is protected or not yet seen.
  bool Target(std::string_view url, bool previous, int opener) const;

  // The full verdict: hidden target types are protected; the browser's
  // error page for the target's own URL keeps the previous verdict;
  // otherwise as Target.
  bool TargetWith(std::string_view url, std::string_view type, bool previous, int opener, std::string_view documentURL,
                  std::string_view errorURL, bool loading) const;

  // True when a cookie of that domain can reach a protected host: it is
  // one, lies under a protected domain, or is a parent of either.
  bool CookieDomain(std::string_view domain) const;

  // True when a storage key ("origin^0top-level-site^...") names a
  // protected origin or top-level site.
  bool StorageKey(std::string_view key) const;

  // Conservative: true when the text could name a protected host (it holds
  // "%", a non-ASCII byte, or a protected name in any case).
  bool MayNameHost(std::string_view text) const;

  // Request-interception URL patterns that cover every protected host
  // (more requests than needed, never fewer).
  std::vector<std::string> DocumentPatterns() const;

 private:
  friend base::Result<Origins> New(const std::vector<std::string>& origins);

  std::vector<std::string> extra_;  // scheme://host[:port], no duplicates
  std::vector<std::string> hosts_;  // host of each extra origin, no duplicates
};

// Protected origins with the given extra origins. Fails with
// "protect: %q is not an origin" for the first text that does not parse or
// has no origin.
base::Result<Origins> New(const std::vector<std::string>& origins);

// New that stops the program with its error.
Origins MustNew(const std::vector<std::string>& origins);

}  // namespace zelk::protect
