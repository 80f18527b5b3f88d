#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {

std::optional<std::string> Guard::RetryInitial(const std::shared_ptr<NavGuard>& nt) {
  (void)nt;
  return std::nullopt;
}

}  // namespace zelk::caps::cdp
