/*
 * Builds the state one guard shares, filling in a no-op log and the steady clock when none is
 * given; Hold lends bytes from the relay's budget and tells "no budget set" apart from "budget
 * refused".
 */
#include "caps/cdp/guard_core.h"

#include <string_view>

#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

constexpr std::string_view kRefusedPrefix = "zelk: refused: ";

// A reason without the "zelk: refused: " prefix is kept whole, so the stored text never carries it
// twice when quoted in other messages.
std::string UnparseableReason() {
  std::string_view reason = protect::UnparseableRefusal();
  if (reason.starts_with(kRefusedPrefix)) reason.remove_prefix(kRefusedPrefix.size());
  return std::string(reason);
}

}  // namespace

// scrubber_ is declared after o_ and logf_, so it is built from the stored origins and the
// substituted log rather than from the moved-from arguments.
GuardCore::GuardCore(protect::Origins origins, LogFunc logf, std::shared_ptr<loop::Clock> clock)
    : o_(std::move(origins)),
      logf_(logf ? std::move(logf) : [](const std::string&) {}),
      clock_(clock ? std::move(clock) : loop::SteadyClock()),
      unparseable_(UnparseableReason()),
      bounds_(BoundsFromEnv()),
      scrubber_(o_, logf_) {}

std::pair<std::optional<Reservation>, bool> GuardCore::Hold(std::size_t bytes) {
  if (!reserve_) return {std::nullopt, true};
  std::optional<Reservation> r = reserve_(bytes);
  if (!r) return {std::nullopt, false};
  return {std::move(r), true};
}

}  // namespace zelk::caps::cdp
