#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {

Expiry Guard::ExpireExtras(const std::string& session, const std::string& request) {
  (void)session;
  (void)request;
  return {};
}

}  // namespace zelk::caps::cdp
