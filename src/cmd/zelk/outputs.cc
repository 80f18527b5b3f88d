#include "cmd/zelk/outputs.h"

#include <cstdint>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "base/context.h"
#include "cmd/zelk/stop.h"

namespace zelk::cmd {

namespace {

std::string DroppedLine(std::uint64_t lines) {
  if (lines == 1) return "zelk: 1 line of output was dropped: nothing read it in time\n";
  return fmt::format("zelk: {} lines of output were dropped: nothing read them in time\n", lines);
}

}  // namespace

void FinishOutputs(const std::shared_ptr<flow::Output>& out, const std::shared_ptr<flow::Output>& err) {
  // Never ends without a stop signal: a reader that pauses holds the end
  // for as long as it pauses.
  const base::Context limit = DrainContext();
  (void)out->Finish(limit);
  if (err != out) (void)err->Finish(limit);
  const std::uint64_t dropped = out->Dropped() + (err != out ? err->Dropped() : 0);
  if (dropped == 0) return;
  (void)err->Write(DroppedLine(dropped), /*keep=*/true);
  (void)err->Finish(limit);
}

RunOutputs::RunOutputs(std::ostream& o, std::ostream& e) { std::tie(out, err) = flow::Output::Pair(o, e); }

RunOutputs::~RunOutputs() { FinishOutputs(out, err); }

}  // namespace zelk::cmd
