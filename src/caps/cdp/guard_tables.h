// The method tables of the command guard, built into the program. Each is a
// fixed list of DevTools method names; `TableMethods` lists every name they
// hold so a test can check them against a browser's protocol description.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace zelk::caps::cdp {

// Settings for a whole session (plus every "Emulation.(set|add|update|
// remove)<Capital>..." method).
extern const std::span<const std::string_view> kSessionWideSettings;
// Scripts and bindings for documents still to come.
extern const std::span<const std::string_view> kLaterDocumentCommands;
// Commands that settle a paused request.
extern const std::span<const std::string_view> kFetchContinuations;
// Commands that only move, reload or close a page.
extern const std::span<const std::string_view> kNavigationCommands;
// Methods with a rule of their own in the command rule table.
extern const std::span<const std::string_view> kRuleMethods;
// Commands that load the URL in one of their parameters.
extern const std::span<const std::string_view> kDestinationMethods;
// Commands that can make the browser read or write a file on this computer
// that the page names (the download settings only with a path, a drag only
// with files).
extern const std::span<const std::string_view> kLocalFileCommands;
// Response-body commands: the parameter naming the request, the level the
// request must have been seen at (1 sent, 2 answered), whether the answer
// is a stream.
struct BodyMethod {
  std::string_view method;
  std::string_view param;
  int level;
  bool stream;
};
extern const std::span<const BodyMethod> kBodyMethods;
// Methods whose answers are post-processed (call kinds 1 to 9).
extern const std::span<const std::string_view> kKindMethods;
// Other methods the guard names: its own commands and single checks.
extern const std::span<const std::string_view> kOtherMethods;

[[nodiscard]] bool InTable(std::span<const std::string_view> table, std::string_view method);
// True for the commands that settle a paused request.
[[nodiscard]] bool FetchContinuation(std::string_view method);

// Every method name of the tables above, each once.
[[nodiscard]] std::vector<std::string_view> TableMethods();

}  // namespace zelk::caps::cdp
