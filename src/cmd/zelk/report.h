// The reporting commands' pieces that tests reach: the capabilities
// document, the browsers table, and the browsers command with its discovery
// given.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "browser/options.h"
#include "browser/rank.h"

namespace zelk::cmd {

// The capabilities document as one compact JSON line (no newline).
[[nodiscard]] std::string CapabilitiesJSON();

// The sorted, unique event kinds a driving program may meet.
[[nodiscard]] std::vector<std::string> CapabilityEventNames();

// The browsers table ("no browsers found" when there are no rows).
void PrintEntries(std::ostream& out, const std::vector<browser::Entry>& entries);
[[nodiscard]] std::string EntryState(const browser::Entry& e);
[[nodiscard]] std::string EntryWhere(const browser::Entry& e);

// The browsers document, indented by two spaces, "<", ">" and "&" escaped.
[[nodiscard]] std::string BrowsersJSON(const std::vector<browser::Entry>& entries);

// Runs discovery with the options the command line asks for; blocking.
using DiscoverFunc = std::function<browser::Result(const browser::Options&)>;
int RunBrowsersWith(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    const DiscoverFunc& discover);

}  // namespace zelk::cmd
