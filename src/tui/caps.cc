/*
 * Implements the capability editor's key handling, its draft edits and its folder completion and
 * folder check, which run without blocking. Key sends each key to one of three handlers: the open
 * input first, then the confirm prompt, then the row list. Edits change only `draft`. Pending
 * compares it with the run's settings, and Apply copies it over them and calls the run's callback.
 * Folder listings and looks run as Task commands tagged with `listGen`, and Listed and Looked drop
 * answers whose tag, folder or text no longer matches. The Model methods at the end build a
 * CapsEnv over the model's own fields on each call and forward to the editor.
 */
#include "tui/caps.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "tui/model.h"

namespace zelk::tui {

namespace {

// Reads of folders that never answered, past the most that are kept.
constexpr std::string_view kTooManyStuck = "too many folder reads are stuck";

}  // namespace

// An empty callback counts as no live mounts, so every folder change is then marked as needing a
// relink.
bool LiveMounts(const CapsEnv& env) { return env.liveMounts && env.liveMounts(); }

// Rows 0 to 2 are fixed and folders follow from row 3; any other index is the add row. With two
// folders, row 3 is folder 0, row 4 is folder 1, and row 5 or beyond is Add.
CapRow capsEditor::Row(int i) const {
  if (i == 0) return {RowKind::Shell, 0};
  if (i == 1) return {RowKind::Kernel, 0};
  if (i == 2) return {RowKind::Morrik, 0};
  int f = i - 3;
  if (f >= 0 && f < static_cast<int>(draft.Folders.size())) return {RowKind::Folder, f};
  return {RowKind::Add, 0};
}

// The remembered runner and port take the settings' value when it is set. Otherwise they keep what
// an earlier opening left, and only the first time do they fall back to the run's runner or port
// 80. With settings.Kernel 0 and `kernel` left at 8888, the port stays 8888.
void capsEditor::Open(CapsEnv& env) {
  env.message.clear();
  draft = env.settings;
  cursor = 0;
  editing = capsInput::none;
  confirm = false;
  back = env.mode;
  if (!env.settings.Shell.empty()) {
    runner = env.settings.Shell;
  } else if (runner.empty()) {
    runner = env.runner;
  }
  if (env.settings.Kernel > 0) {
    kernel = env.settings.Kernel;
  } else if (kernel == 0) {
    kernel = 80;
  }
  env.mode = kCaps;
}

// Recomputed on every call, so a change to the run's settings or to live mounts shows at once.
std::vector<Change> capsEditor::Pending(const CapsEnv& env) const {
  return Changes(env.settings, draft, LiveMounts(env));
}

Cmd capsEditor::Key(CapsEnv& env, const KeyMsg& key) {
  if (editing != capsInput::none) return InputKey(env, key);
  std::string k = key.String();
  if (confirm) return ConfirmKey(env, k);
  return ListKey(env, k);
}

// The row is taken before the cursor moves, so "space" and "enter" act on the row that was current
// when the key came.
Cmd capsEditor::ListKey(CapsEnv& env, const std::string& k) {
  env.message.clear();
  CapRow row = Current();
  if (k == "j" || k == "down") {
    if (cursor < LastRow()) ++cursor;
  } else if (k == "k" || k == "up") {
    // A cursor past the end first counts as the last row. With 3 folders LastRow is 6, so a cursor
    // at 9 moves to 5.
    if (cursor > 0) cursor = std::min(cursor, LastRow()) - 1;
  } else if (k == "g" || k == "home") {
    cursor = 0;
  } else if (k == "G" || k == "end") {
    cursor = LastRow();
  } else if (k == "space") {
    return Toggle(env, row);
  } else if (k == "enter") {
    return Edit(env, row);
  } else if (k == "r") {
    if (row.kind == RowKind::Folder) draft.Folders[row.folder].ReadOnly = !draft.Folders[row.folder].ReadOnly;
  } else if (k == "x" || k == "d" || k == "delete") {
    // The cursor is not moved, so after deleting the last folder it can point past the end, and
    // Current then reads it as the add row.
    if (row.kind == RowKind::Folder) draft.Folders.erase(draft.Folders.begin() + row.folder);
  } else if (k == "a" || k == "+") {
    return StartInput(env, capsInput::folder, -1, "");
  } else if (k == "s") {
    if (Pending(env).empty()) {
      env.message = "nothing to apply";
    } else {
      Apply(env);
    }
  } else if (k == "u") {
    draft = env.settings;
    env.message = "changes undone";
  } else if (k == "q" || k == "c" || k == "esc") {
    // Leaving with unapplied changes opens the confirm prompt instead of dropping them.
    if (!Pending(env).empty()) {
      confirm = true;
    } else {
      env.mode = back;
    }
  }
  return Cmd::None();
}

// "n" drops the draft and leaves. "esc" returns to the list with the draft kept. Any other key
// leaves the prompt open.
Cmd capsEditor::ConfirmKey(CapsEnv& env, const std::string& k) {
  if (k == "y" || k == "s" || k == "enter") {
    confirm = false;
    // The changes can have gone in the meantime (live mounts turned off
    // and on, say); with none left there is nothing to hand over.
    if (Pending(env).empty()) {
      env.mode = back;
    } else {
      Apply(env);
    }
  } else if (k == "n") {
    confirm = false;
    draft = env.settings;
    env.mode = back;
  } else if (k == "esc") {
    confirm = false;
  }
  return Cmd::None();
}

// The broker can be turned on only when a version is known, but turning it off is always allowed.
// Turning the shell or kernel off stores its value in `runner` or `kernel`, so turning it back on
// restores it. A shell with nothing stored opens the input instead.
Cmd capsEditor::Toggle(CapsEnv& env, CapRow row) {
  switch (row.kind) {
    case RowKind::Morrik:
      if (!env.morrikVersion.empty()) {
        draft.Morrik = !draft.Morrik;
      } else if (draft.Morrik) {
        draft.Morrik = false;
      } else {
        env.message = "zelk-morrik isn't installed here; run zelk install morrik";
      }
      return Cmd::None();
    case RowKind::Shell:
      if (!draft.Shell.empty()) {
        runner = draft.Shell;
        draft.Shell.clear();
      } else if (!runner.empty()) {
        draft.Shell = runner;
      } else {
        return StartInput(env, capsInput::shell, 0, "");
      }
      return Cmd::None();
    case RowKind::Kernel:
      if (draft.Kernel > 0) {
        kernel = draft.Kernel;
        draft.Kernel = 0;
      } else {
        draft.Kernel = kernel;
      }
      return Cmd::None();
    case RowKind::Folder:
      // Switching a folder off keeps it in the draft, so Changes sees it as removed while its row
      // stays.
      draft.Folders[row.folder].Off = !draft.Folders[row.folder].Off;
      return Cmd::None();
    case RowKind::Add:
      return StartInput(env, capsInput::folder, -1, "");
  }
  return Cmd::None();
}

// The input starts with the draft's value, or with the remembered one when the draft has none.
Cmd capsEditor::Edit(CapsEnv& env, CapRow row) {
  switch (row.kind) {
    case RowKind::Morrik:
      return Toggle(env, row);
    case RowKind::Shell:
      return StartInput(env, capsInput::shell, 0, quoteArgv(draft.Shell.empty() ? runner : draft.Shell));
    case RowKind::Kernel:
      return StartInput(env, capsInput::kernel, 0, std::to_string(draft.Kernel > 0 ? draft.Kernel : kernel));
    case RowKind::Folder:
      return StartInput(env, capsInput::folder, row.folder, FolderSpec(draft.Folders[row.folder]));
    case RowKind::Add:
      return StartInput(env, capsInput::folder, -1, "");
  }
  return Cmd::None();
}

// Opening the editor first resets the draft to the run's settings. Bumping `listGen` and clearing
// the listing state make answers meant for an earlier input fail the checks in Listed and Looked.
Cmd capsEditor::StartInput(CapsEnv& env, capsInput kind, int at, const std::string& text) {
  if (env.mode != kCaps) Open(env);
  input = TextInput();
  // Without colour the placeholder is plain text; the cursor keeps its
  // reverse video, or typing would have no visible place.
  if (!env.color) {
    input.placeholderStyle = Style{};
    input.completionStyle = Style{};
  }
  input.charLimit = kInputLimit;
  input.Fit(kInputWidth, env.columns, kInputIndent);
  switch (kind) {
    case capsInput::shell:
      input.placeholder = "bash -c";
      break;
    case capsInput::kernel:
      input.placeholder = "80";
      // Five characters hold the largest port, 65535.
      input.charLimit = kPortLimit;
      break;
    case capsInput::folder:
      input.placeholder = "~/path/to/folder[:name][:ro]";
      input.showSuggestions = true;
      break;
    case capsInput::none:
      break;
  }
  input.SetValue(text);
  input.SetPosition(static_cast<int>(text.size()));
  editing = kind;
  index = at;
  ++listGen;
  listedDir.clear();
  listedPrefix.clear();
  listed.reset();
  tabWaiting = roomWanted = false;
  env.message.clear();
  std::vector<Cmd> cmds;
  cmds.push_back(Suggest(env));
  cmds.push_back(input.Focus());
  return Cmd::Batch(std::move(cmds));
}

namespace {

// The task owns its own copies of the folder, the prefix and the tag, so it does not depend on the
// editor's state when it runs.
std::function<loop::Task<Msg>()> listing(std::shared_ptr<FolderLister> lister, std::string dir, std::string prefix,
                                         std::uint64_t gen) {
  return [lister = std::move(lister), dir = std::move(dir), prefix = std::move(prefix), gen] {
    return lister->List(dir, prefix, gen);
  };
}

}  // namespace

// A text with a colon or without a slash gets no suggestions and no listing. Otherwise the last
// listing is shown if it serves the typed prefix, and a fresh listing is always asked for.
Cmd capsEditor::Suggest(const CapsEnv& env) {
  if (editing != capsInput::folder) return Cmd::None();
  std::optional<FolderCompletion> c = CompletionOf(input.Value());
  if (!c) {
    input.suggestions.clear();
    return Cmd::None();
  }
  // What the folder held when last listed, until the new listing answers.
  if (listed && Holds(*c)) {
    input.suggestions = Completions(*c, *listed);
  } else {
    input.suggestions.clear();
  }
  std::shared_ptr<FolderLister> lister = env.folders ? env.folders : FolderLister::Default();
  return Cmd::Task(listing(std::move(lister), c->dir, c->prefix, listGen));
}

// A failed listing (null `listed`) holds any prefix in its folder. For example, a listing taken
// for "pr" serves a typed "pro", because Serves needs the typed prefix to extend the listed one.
bool capsEditor::Holds(const FolderCompletion& c) const {
  return listedDir == c.dir && (!listed || Serves(c, listedPrefix));
}

// A listing for "p" that came back with kMaxSuggestions names may have cut off names starting with
// "pro", so it does not count as whole for "pro".
bool capsEditor::Whole(const FolderCompletion& c) const {
  // A shorter prefix's names hold every completion of this one unless they
  // were cut at the most offered.
  return Holds(c) && (!listed || listedPrefix == c.prefix || listed->size() < kMaxSuggestions);
}

Cmd capsEditor::Listed(CapsEnv& env, const FolderListMsg& msg) {
  if (editing != capsInput::folder || msg.gen != listGen) return Cmd::None();
  std::optional<FolderCompletion> c = CompletionOf(input.Value());
  if (!c) return Cmd::None();
  // `stuckTold` is cleared only once a listing of the typed folder gets through.
  if (msg.stuck) {
    // Nothing more is read until a stuck read returns; said once, not on
    // every key.
    if (!stuckTold) env.message = std::string(kTooManyStuck) + "; no other folder is read until one returns";
    stuckTold = true;
    return Cmd::None();
  }
  // Only a full answer for the folder still typed sets `roomWanted`; a busy answer is simply
  // dropped.
  if (msg.busy || msg.full) {
    // Not a listing. The calls that kept this one from room each answer in
    // time and give their place back; the folder is asked for again then.
    if (msg.full && c->dir == msg.dir) roomWanted = true;
    return Cmd::None();
  }
  // An answer for a folder the input has left since.
  if (c->dir != msg.dir) {
    if (!roomWanted) return Cmd::None();
    roomWanted = false;
    return Suggest(env);
  }
  roomWanted = false;
  stuckTold = false;
  // The answer may be for a prefix typed before this one: it is taken when
  // it holds this one's first completions, and the folder is listed again
  // for this prefix when it does not hold them all.
  if (!msg.names || Serves(*c, msg.prefix)) {
    listedDir = msg.dir;
    listedPrefix = msg.prefix;
    listed = msg.names;
  }
  input.suggestions = listed && Holds(*c) ? Completions(*c, *listed) : std::vector<std::string>{};
  // While the listing taken is not complete for the typed prefix, another listing is asked for,
  // and a waiting tab keeps waiting.
  if (!Whole(*c)) return Suggest(env);
  if (!tabWaiting) return Cmd::None();
  tabWaiting = false;
  // The waiting tab is replayed as a key now that the listing is complete.
  return InputKey(env, KeyMsg{.text = "", .name = "tab"});
}

Cmd capsEditor::InputKey(CapsEnv& env, const KeyMsg& key) {
  std::string k = key.String();
  // A tab typed ahead of the listing of the folder typed waits for it, as a
  // shell's does; any other key means the user moved on.
  tabWaiting = false;
  if (k == "esc") {
    editing = capsInput::none;
    input.Blur();
    env.message.clear();
    return Cmd::None();
  }
  if (k == "enter") {
    if (editing == capsInput::folder) return LookAt(env);
    // Only shell and kernel are committed here. A folder goes through LookAt and is taken later in
    // Looked.
    if (base::Error err = Commit(env)) {
      env.message = err.Text();
      return Cmd::None();
    }
    editing = capsInput::none;
    input.Blur();
    env.message.clear();
    return Cmd::None();
  }
  if (k == "tab" && editing == capsInput::folder) {
    std::optional<FolderCompletion> c = CompletionOf(input.Value());
    if (c && !Whole(*c)) {
      tabWaiting = true;
      return Cmd::None();
    }
  }
  // After every key the input's own command is batched with a fresh Suggest, so each keystroke
  // asks for a listing.
  std::pair<TextInput, Cmd> next = input.Update(Msg(key));
  input = std::move(next.first);
  std::vector<Cmd> cmds;
  cmds.push_back(std::move(next.second));
  cmds.push_back(Suggest(env));
  return Cmd::Batch(std::move(cmds));
}

// A text error is shown at once, without touching the file system. `looking` keeps the trimmed
// text, so Looked can tell when the input changed while the look ran.
Cmd capsEditor::LookAt(CapsEnv& env) {
  std::string value(base::TrimSpace(input.Value()));
  base::Result<FolderText> t = ReadFolderText(value);
  if (!t.ok()) {
    env.message = t.error().Text();
    return Cmd::None();
  }
  looking = value;
  std::shared_ptr<FolderLister> lister = env.folders ? env.folders : FolderLister::Default();
  return Cmd::Task([lister, path = t->abs, gen = listGen] { return lister->Look(path, gen); });
}

// The answer is taken only when the tag, the trimmed text and the text's absolute path all still
// match the look that was asked for.
void capsEditor::Looked(CapsEnv& env, const FolderLookMsg& msg) {
  if (editing != capsInput::folder || msg.gen != listGen) return;
  // An answer for a text the input has left since.
  std::string value(base::TrimSpace(input.Value()));
  if (value != looking) return;
  base::Result<FolderText> t = ReadFolderText(value);
  if (!t.ok() || t->abs != msg.path) return;
  if (!msg.look) {
    // Saying this folder timed out when others kept it from being read
    // would blame the wrong one.
    if (msg.stuck) {
      env.message = fmt::format("{}; {} was not looked at", kTooManyStuck, t->path);
    } else if (msg.full) {
      env.message = fmt::format("other folders are still being read; {} was not looked at", t->path);
    } else {
      env.message = fmt::format("{} did not answer in time", t->path);
    }
    return;
  }
  // The folder's own index is skipped in the name check, so editing a folder can keep its name.
  base::Result<Folder> folder = CheckFolder(*t, *msg.look, index, draft.Folders);
  if (!folder.ok()) {
    env.message = folder.error().Text();
    return;
  }
  take(*folder);
  editing = capsInput::none;
  input.Blur();
  env.message.clear();
}

// Any index outside the draft, such as -1 from the add paths, appends the folder and moves the
// cursor to it. With 2 folders the new size is 3, so the cursor goes to 3+3-1=5.
void capsEditor::take(const Folder& folder) {
  if (index < 0 || index >= static_cast<int>(draft.Folders.size())) {
    draft.Folders.push_back(folder);
    cursor = 3 + static_cast<int>(draft.Folders.size()) - 1;
  } else {
    draft.Folders[index] = folder;
  }
}

// Messages other than keys reach the input only while it is open.
Cmd capsEditor::InputMsg(const Msg& msg) {
  if (editing == capsInput::none) return Cmd::None();
  auto [next, cmd] = input.Update(msg);
  input = std::move(next);
  return cmd;
}

// A checker from the env replaces the PATH lookup whenever one is set.
base::Error capsEditor::CheckRunner(const CapsEnv& env, const std::vector<std::string>& words) const {
  if (env.checkRunner) return env.checkRunner(words);
  return LookRunner(words);
}

// On error the draft is left unchanged and InputKey keeps the input open with the message. A
// runner must split into at least one word and name a program the checker accepts.
base::Error capsEditor::Commit(CapsEnv& env) {
  std::string value(base::TrimSpace(input.Value()));
  switch (editing) {
    case capsInput::shell: {
      auto words = splitArgv(value);
      if (!words.ok()) return words.error();
      if (words->empty()) return base::Error::New("type the runner's command, such as bash -c");
      if (base::Error err = CheckRunner(env, *words)) return err;
      runner = *words;
      draft.Shell = *words;
      return base::Error();
    }
    case capsInput::kernel: {
      auto port = ParsePort(value);
      if (!port.ok()) return port.error();
      kernel = *port;
      draft.Kernel = *port;
      return base::Error();
    }
    case capsInput::folder: {
      auto folder = ParseFolder(value, index, draft.Folders);
      if (!folder.ok()) return folder.error();
      take(*folder);
      return base::Error();
    }
    case capsInput::none:
      break;
  }
  return base::Error();
}

// The change texts are joined with ", ". Two changes "+ morrik" and "+ folder src" give the note
// "relinking wendle: + morrik, + folder src". The state is set only when it is not already
// relinking, so `since` keeps the time the relink first began.
void capsEditor::Apply(CapsEnv& env) {
  std::vector<Change> changes = Pending(env);
  bool relink = false;
  std::string texts;
  for (const auto& c : changes) {
    relink = relink || c.relink;
    if (!texts.empty()) texts += ", ";
    texts += c.text;
  }
  env.settings = draft;
  env.mode = back;
  Time at = loop::Wall(env.clock);
  env.dash.note(at, kPlain, (relink ? "relinking wendle: " : "live: ") + texts);
  if (relink && env.dash.state != "relinking") {
    env.dash.state = "relinking";
    env.dash.since = at;
  }
  if (env.apply) env.apply(Settings(env.settings), relink);
}

namespace {

// Every reference points at the model's own fields, so the editor's writes land in the model.
CapsEnv envOf(Model& m) {
  return CapsEnv{.mode = m.mode,
                 .message = m.message,
                 .settings = m.settings,
                 .dash = m.dash,
                 .apply = m.cfg.Apply,
                 .liveMounts = m.cfg.LiveMounts,
                 .checkRunner = m.cfg.CheckRunner,
                 .clock = m.cfg.Clock,
                 .morrikVersion = m.cfg.MorrikVersion,
                 .runner = m.cfg.Runner,
                 .color = m.cfg.Color,
                 .columns = m.width,
                 .folders = m.cfg.Folders};
}

}  // namespace

Cmd Model::openCaps() {
  CapsEnv env = envOf(*this);
  caps.Open(env);
  return Cmd::None();
}

Cmd Model::startInput(capsInput which, int at, const std::string& text) {
  CapsEnv env = envOf(*this);
  return caps.StartInput(env, which, at, text);
}

Cmd Model::capsKey(const KeyMsg& k) {
  CapsEnv env = envOf(*this);
  return caps.Key(env, k);
}

Cmd Model::capsListed(const FolderListMsg& msg) {
  CapsEnv env = envOf(*this);
  return caps.Listed(env, msg);
}

void Model::capsLooked(const FolderLookMsg& msg) {
  CapsEnv env = envOf(*this);
  caps.Looked(env, msg);
}

}  // namespace zelk::tui
