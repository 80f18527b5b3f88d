#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {

Expiry Guard::ExpirePause(const std::string& target, const std::string& request) {
  (void)target;
  (void)request;
  return {};
}

}  // namespace zelk::caps::cdp
