#include "signal/origins.h"

#include "base/text.h"
#include "catalog/origin.h"

namespace zelk::signal {

bool Origins::Allowed(std::string_view origin) const { return catalog::IsWendleOrigin(origin, extra_); }

bool Origins::AllowedURL(std::string_view url) const {
  std::string origin = catalog::OriginOf(url);
  return !origin.empty() && Allowed(origin);
}

base::Result<Origins> NewOrigins(const std::vector<std::string>& list) {
  Origins o;
  for (const std::string& text : list) {
    std::string norm = catalog::NormalizeOrigin(text);
    if (norm.empty()) {
      return base::Errorf("signal: {} is not an origin (scheme://host[:port])", base::Quote(text));
    }
    o.extra_.push_back(std::move(norm));
  }
  return o;
}

}  // namespace zelk::signal
