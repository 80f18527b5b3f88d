// Pointers for users of the older edition (tolvar): its flags, its --mount
// form and the command line that runs it.
//
// Thread-safety: the functions keep no state of their own; a TolvarHit and
// the text it writes belong to one parser's thread.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flag/flag.h"

namespace zelk::cmd {

// The older edition's flags in their table form, in table order.
const std::vector<std::string>& TolvarFlags();

// The table form of the first older-edition flag among `args` (an exact
// word, or "--flag=..." for the double-dash ones), up to a lone "--"; ""
// when there is none.
[[nodiscard]] std::string TolvarFlagIn(const std::vector<std::string>& args);

// Writes the pointer to the older edition for `flag` on `err`; returns 2.
int TolvarPointer(std::ostream& err, std::string_view flag, const std::vector<std::string>& args);

// "npx zelky@tolvar" and the arguments, join URLs replaced by <join-url>.
[[nodiscard]] std::string TolvarCommand(const std::vector<std::string>& args);

// How an argument is shown in a suggested command line: unchanged when it
// is plainly safe for a shell, else single-quoted with inner quotes doubled.
[[nodiscard]] std::string ShellQuote(std::string_view arg);

// Registers every older-edition flag on `fs` as a boolean flag (so it never
// takes the next word) that records its table form in `*seen` unless
// something is recorded already. `seen` must outlive the parse.
void RegisterTolvar(flag::FlagSet& fs, std::shared_ptr<std::string> seen);

// The suggested current form of one --mount value and whether the value is
// in the older <os-path>:<vfs-path> form. Reads the file system (whether the
// value as a whole names a folder).
[[nodiscard]] std::pair<std::string, bool> TolvarMount(std::string_view value);

// -1 when every value is in the current form; else writes the suggestion for
// the first older-form value, prefixed by `prefix`, and returns 2.
int CheckMounts(const std::vector<std::string>& mounts, std::string_view prefix, std::ostream& err);

}  // namespace zelk::cmd
