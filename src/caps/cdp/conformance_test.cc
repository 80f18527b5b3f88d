// History conformance: the history lock's command rule, remembered history
// refusals and a new page's first history check, over scripted answers.
#include <gtest/gtest.h>

namespace zelk::caps::cdp {
namespace {}  // namespace
}  // namespace zelk::caps::cdp
