#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {

Expiry Guard::ExpireAnswer(const std::string& session, std::int64_t id) {
  (void)session;
  (void)id;
  return {};
}

}  // namespace zelk::caps::cdp
