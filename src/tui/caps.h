// The capability editor's state and keys: the UI mode "caps", where the
// user changes the shell runner, the kernel port, the credential broker and
// the shared folders of a running default run. Every edit goes into a
// draft; the pending changes are derived from the draft and the run's
// settings at any moment; applying hands the new settings to the run.
//
// The editor works on the UI model's fields through a CapsEnv (the mode,
// the one-line message, the run's settings, the dashboard and the run's
// callbacks), so the model only forwards:
//
//   Cmd Model::capsKey(const KeyMsg& k) { auto env = capsEnv(); return caps.Key(env, k); }
//
// Rows, in order: shell, kernel, morrik, one per folder of the draft
// (switched-off ones too), add. The last row's index is 3 plus the number
// of folders; a cursor past it counts as the last row.
//
// The folder input never reads the file system in the update step (the
// folder typed may hang every call). Each key asks for a listing of the
// folder typed as a Task command (tui/folders.h), shows at once what the
// last listing of that folder offered, and takes the answer when its
// FolderListMsg comes, unless the input has moved on to another folder or
// closed since. "enter" likewise asks for a look at the folder and takes
// the folder (or shows the error) when its FolderLookMsg comes; a folder
// that does not answer in time is refused. When too many reads are stuck
// on folders that never answered, the line under the editor says so once.
//
// Thread-safety: a value, changed only inside the UI's update step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "loop/clock.h"
#include "tui/caps_logic.h"
#include "tui/dashboard.h"
#include "tui/folders.h"
#include "tui/input.h"
#include "tui/msg.h"
#include "tui/settings.h"

namespace zelk::tui {

// Which value an editor input edits.
enum class capsInput { none, shell, kernel, folder };
enum class RowKind { Shell, Kernel, Morrik, Folder, Add };

struct CapRow {
  RowKind kind = RowKind::Shell;
  int folder = 0;  // for a folder row: the index in the draft's folders
};

// What the editor reads and changes outside itself.
struct CapsEnv {
  std::string& mode;
  std::string& message;
  Settings& settings;  // the run's settings as the UI last set them
  dashboard& dash;
  // The run's callbacks; each may be empty.
  const std::function<void(const Settings&, bool relink)>& apply;
  const std::function<bool()>& liveMounts;
  const std::function<base::Error(const std::vector<std::string>&)>& checkRunner;
  const std::shared_ptr<loop::Clock>& clock;  // of the notes' times; null: the system's
  const std::string& morrikVersion;           // empty: no broker installed
  const std::vector<std::string>& runner;     // the run's default runner
  bool color = false;                         // styles are on
  int columns = 0;                            // the window's width; 0: unknown
  // Lists folders for completion; null: FolderLister::Default().
  std::shared_ptr<FolderLister> folders;
};

struct capsEditor {
  static constexpr int kInputLimit = 1024;
  static constexpr int kInputWidth = 56;
  static constexpr int kPortLimit = 5;

  Settings draft;
  int cursor = 0;
  capsInput editing = capsInput::none;
  int index = -1;
  TextInput input;
  bool confirm = false;
  std::vector<std::string> runner;  // remembered; survives reopening
  int kernel = 0;                   // remembered; survives reopening
  std::string back;                 // the mode to return to
  // Completion: the input's tag (renewed by each StartInput) and the last
  // listing of a folder it took, with the prefix it was for.
  std::uint64_t listGen = 0;
  std::string listedDir, listedPrefix;
  std::shared_ptr<const std::vector<std::string>> listed;
  // A tab pressed before the typed folder's listing came: it completes
  // when the listing comes, unless another key came first.
  bool tabWaiting = false;
  // The typed folder's listing found no room: ask again when another
  // listing ends.
  bool roomWanted = false;
  // The user was told that too many folder reads are stuck; told again
  // only after a listing got through.
  bool stuckTold = false;
  // The folder text whose "enter" waits for its look at the folder.
  std::string looking;

  // Enters the editor with a fresh draft of the run's settings.
  void Open(CapsEnv& env);
  // Every key in mode "caps" (ctrl+c never comes here).
  Cmd Key(CapsEnv& env, const KeyMsg& key);
  // A message other than a key while an input is open (the cursor blink).
  Cmd InputMsg(const Msg& msg);
  // The answer to a folder listing: taken while the folder input that asked
  // is open and still completes in that folder; otherwise ignored. A tab
  // that waited for it completes now.
  Cmd Listed(CapsEnv& env, const FolderListMsg& msg);
  // The answer to the look at the folder an "enter" asked for: taken while
  // the folder input that asked is open with the text it had, the folder
  // then taken into the draft, or the input left open with the error.
  void Looked(CapsEnv& env, const FolderLookMsg& msg);
  // Opens an input (the editor first, when it is not showing).
  Cmd StartInput(CapsEnv& env, capsInput kind, int index, const std::string& text);
  // Takes the open input's value into the draft, reading the file system
  // here for a folder.
  base::Error Commit(CapsEnv& env);
  // The changes from the run's settings to the draft.
  std::vector<Change> Pending(const CapsEnv& env) const;
  // Applies the draft (only with pending changes).
  void Apply(CapsEnv& env);

  bool inputOpen() const { return editing != capsInput::none; }
  int LastRow() const { return 3 + static_cast<int>(draft.Folders.size()); }
  // The row at `i`, and the current row (a cursor past the end is the last).
  CapRow Row(int i) const;
  CapRow Current() const { return Row(cursor > LastRow() ? LastRow() : cursor); }

 private:
  Cmd ListKey(CapsEnv& env, const std::string& k);
  Cmd ConfirmKey(CapsEnv& env, const std::string& k);
  Cmd InputKey(CapsEnv& env, const KeyMsg& key);
  Cmd Toggle(CapsEnv& env, CapRow row);
  Cmd Edit(CapsEnv& env, CapRow row);
  // Suggestions from the last listing of the typed folder, and the
  // command that lists it again.
  Cmd Suggest(const CapsEnv& env);
  // Whether the last listing taken holds the first of c's completions, and
  // whether it holds them all (a listing that failed holds all: none).
  bool Holds(const FolderCompletion& c) const;
  bool Whole(const FolderCompletion& c) const;
  // The command that looks at the typed folder for "enter" (Looked takes
  // its answer), or the text's error at once.
  Cmd LookAt(CapsEnv& env);
  // Puts a checked folder into the draft at `index`, or adds it.
  void take(const Folder& folder);
  base::Error CheckRunner(const CapsEnv& env, const std::vector<std::string>& words) const;
};

// Whether the run's folder changes can go live (an empty callback: no).
[[nodiscard]] bool LiveMounts(const CapsEnv& env);

}  // namespace zelk::tui
