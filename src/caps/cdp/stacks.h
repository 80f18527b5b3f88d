// Stack and initiator scrubbing: stack traces, profiles, coverage reports
// and request initiators can name scripts of protected origins, browser
// extensions' among them. Those frames and entries never reach the page; a
// profile node keeps its place in the tree with a neutral frame instead.
//
// Page data (remote values and their previews, call arguments, return
// values) is what the page's own script made, so it is never walked into.
//
// Thread-safety: keeps no state but the origins, which never change; safe
// from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "json/value.h"
#include "protect/origins.h"

namespace zelk::caps::cdp {

// True for a list holding a per-script entry of a coverage or type profile.
[[nodiscard]] bool CoverageList(const json::Value& list);

class Stacks {
 public:
  explicit Stacks(const protect::Origins& o) : o_(o) {}

  // Removes call frames and coverage entries of scripts on protected origins
  // from everything reachable from `v`, puts a placeholder in place of such
  // a profile node's frame, and strips protected initiator locations.
  bool Scrub(json::Value& v) const;
  // The initiator of a request event's params; true when it changed, which
  // means the request was made from a world the page may not see.
  bool ScrubInitiatorOf(json::Value& params) const;

 private:
  // One object of the walk: pushes the values to walk next onto `next`.
  bool ScrubObject(json::Value& object, std::vector<json::Value*>& next) const;
  // The list without the frames that are out; `changed` when any was.
  [[nodiscard]] json::Value Kept(const json::Value& list, bool strict, bool& changed) const;
  [[nodiscard]] bool FrameOut(const json::Value& v, bool strict) const;
  [[nodiscard]] bool ScriptOut(std::string_view url, std::string_view scriptId, bool strict) const;
  // Strips url, lineNumber and columnNumber of an initiator on a protected
  // origin.
  bool ScrubInitiator(json::Value& v) const;

  const protect::Origins& o_;
};

}  // namespace zelk::caps::cdp
