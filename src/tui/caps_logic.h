// The capability editor's pure operations: the settings it edits, the
// pending changes between two settings, the folder text a user types
// ("path[:name][:ro]") with its checks and directory completion, the
// kernel port text and the built-in runner lookup.
//
//   auto f = ParseFolder("~/src:code:ro", -1, draft.Folders);
//   if (!f.ok()) message = f.error().Text();
//   for (const Change& c : Changes(run, draft, live)) ...
//
// The shared text operations (expandHome, tilde, quoteArgv, splitArgv) and
// editorControls are the model's (tui/model.h).
//
// Thread-safety: plain values; the functions are reentrant. ParseFolder,
// DirSuggestions and LookRunner read the file system where they are called
// (the editor makes its folder reads off the UI's thread instead:
// tui/folders.h); ReadFolderText, CheckFolder, CompletionOf and Completions
// do not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "tui/folders.h"
#include "tui/settings.h"

namespace zelk::tui {

// One pending change: the line the user sees, and whether applying it
// ends the current link and serves a new one.
struct Change {
  std::string text;
  bool relink = false;
  friend bool operator==(const Change&, const Change&) = default;
};

// The changes from `old` to `now`, in order: morrik, shell, kernel, then
// the shared folders (switched-off ones take no part), additions and edits
// in `now`'s order, then removals in `old`'s order. A folder change relinks
// unless `live` is set and `old` shares at least one folder: a run that
// shares none has no folder server to change. The texts are fit to draw:
// folder names, paths and runner words in them are cleaned (tui/text.h).
[[nodiscard]] std::vector<Change> Changes(const Settings& old, const Settings& now, bool live);

// The folder as the user types it: the path with the home folder as "~",
// ":<name>" when the name is not the path's last element, ":ro" when
// read-only.
[[nodiscard]] std::string FolderSpec(const Folder& f);

// Checks a typed folder for the entry at `index` of `draft` (-1 for a new
// one) and returns it shared (Off false). The path's real form (links
// resolved) is what the fence is asked about, so a link into a fenced folder
// is refused like the folder itself. Errors are the user's texts: "type a
// folder's path; tab completes it", "%s is not an existing folder", "zelk
// never shares %s: it holds zelk's keys or a credential tool's files", "%q
// is not a folder name", "the name %s is taken; add :<name> to pick
// another".
[[nodiscard]] base::Result<Folder> ParseFolder(std::string_view text, int index, const std::vector<Folder>& draft);

// ParseFolder in two steps around its reads of the file system, for a
// caller that makes them elsewhere: the typed text (its first error, or the
// path as typed, the name, the read-only flag and the absolute path), then
// the checks given what LookFolder (tui/folders.h) found at `abs`.
struct FolderText {
  std::string path, name;
  bool readOnly = false;
  std::string abs;
};
[[nodiscard]] base::Result<FolderText> ReadFolderText(std::string_view text);
[[nodiscard]] base::Result<Folder> CheckFolder(const FolderText& t, const FolderLook& look, int index,
                                               const std::vector<Folder>& draft);

// Completions of a folder text: the sub-folders of the folder before its
// last "/" whose names begin with the rest, in any letter case, each as the
// typed folder part, the name and "/". Hidden ones only when the rest
// begins with "."; none once a ":" is typed, without a "/" or when the
// folder cannot be read; the first kMaxSuggestions by name
// (tui/folders.h). DirSuggestions reads the folder (ReadSubFolders) where
// it is called; the editor reads it off the UI's thread and puts the
// answer together with Completions.
[[nodiscard]] std::vector<std::string> DirSuggestions(std::string_view text);

// Where a folder text's completions come from: the folder part as typed (up
// to and including the last "/"), that folder with the home folder
// expanded, and the rest in lower case. None once a ":" is typed or without
// a "/".
struct FolderCompletion {
  std::string part, dir, prefix;
};
[[nodiscard]] std::optional<FolderCompletion> CompletionOf(std::string_view text);
// The completions of `c` among `names`, sorted sub-folder names of its
// folder as ReadSubFolders gives them for c's prefix or a prefix that
// Serves it. From a shorter prefix's names they are all of c's completions
// only when those names were not cut at kMaxSuggestions.
[[nodiscard]] std::vector<std::string> Completions(const FolderCompletion& c, const std::vector<std::string>& names);
// Whether the names ReadSubFolders gives for `prefix` hold the first of c's
// completions: `prefix` begins c's own (and is not empty when c's begins
// with ".", as the names for an empty prefix leave hidden ones out).
[[nodiscard]] bool Serves(const FolderCompletion& c, std::string_view prefix);

// The kernel port typed by the user (white space around it ignored); else
// "%q is not a port: use 1-65535".
[[nodiscard]] base::Result<int> ParsePort(std::string_view text);

// The built-in runner check: the first word names a program that a command
// search finds (a path with "/" to an executable file, or a name found in
// an absolute folder of $PATH); else "%s: program not found".
[[nodiscard]] base::Error LookRunner(const std::vector<std::string>& words);

// The runner a run offers to start from: bash -c when bash is on the search
// path, else sh -c.
[[nodiscard]] std::vector<std::string> DefaultRunner();

}  // namespace zelk::tui
