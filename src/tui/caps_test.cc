#include "tui/caps.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace zelk::tui {
namespace {

using Words = std::vector<std::string>;

// A listing's names, as a FolderListMsg holds them.
std::shared_ptr<const Words> Names(Words n) { return std::make_shared<const Words>(std::move(n)); }

// The editor with the model fields it works on.
struct Harness {
  std::string mode = "dashboard";
  std::string message;
  Settings settings;
  dashboard dash;
  std::vector<std::pair<Settings, bool>> applied;
  bool live = false;
  std::function<void(const Settings&, bool)> apply = [this](const Settings& s, bool relink) {
    applied.emplace_back(s, relink);
  };
  std::function<bool()> liveMounts = [this] { return live; };
  std::function<base::Error(const Words&)> checkRunner = [](const Words& w) {
    return w[0] == "nope" ? base::Error::New("nope: program not found") : base::Error();
  };
  std::shared_ptr<loop::Clock> clock = std::make_shared<loop::ManualClock>(Time{} + std::chrono::hours(10));
  std::string morrikVersion = "1.2.3";
  Words runner = {"bash", "-c"};
  capsEditor caps;

  CapsEnv env() {
    return CapsEnv{mode, message, settings, dash, apply, liveMounts, checkRunner, clock, morrikVersion, runner};
  }
  void open() {
    auto e = env();
    caps.Open(e);
  }
  // Keys by name: single characters as typed text, else as keystroke names.
  void keys(std::initializer_list<std::string> names) {
    for (const auto& n : names) {
      KeyMsg k;
      if (n == "space") {
        k = KeyMsg{.text = " ", .name = "space"};
      } else if (n.size() == 1) {
        k = KeyMsg{.text = n, .name = n};
      } else {
        k = KeyMsg{.text = "", .name = n};
      }
      auto e = env();
      run(caps.Key(e, k));
    }
  }
  // Does what the program would with the editor's commands: a folder
  // listing or look runs to its end and its answer goes back to the editor.
  void run(Cmd c) {
    if (c.kind == Cmd::Kind::Batch) {
      for (Cmd& each : c.batch) run(std::move(each));
    } else if (c.kind == Cmd::Kind::Task) {
      Msg m = loop::BlockOn(c.task());
      if (const auto* l = std::any_cast<FolderListMsg>(&m)) {
        auto e = env();
        run(caps.Listed(e, *l));
      }
      if (const auto* l = std::any_cast<FolderLookMsg>(&m)) {
        auto e = env();
        caps.Looked(e, *l);
      }
    }
  }
  // Opens the folder input on `text`, its listing left to the test; the
  // input's tag, which the answers for it carry.
  std::uint64_t editFolder(const std::string& text) {
    auto e = env();
    (void)caps.StartInput(e, capsInput::folder, -1, text);
    return caps.listGen;
  }
  void startInput(capsInput kind, int at, const std::string& text) {
    auto e = env();
    run(caps.StartInput(e, kind, at, text));
  }
  void type(const std::string& text) {
    for (char c : text) keys({std::string(1, c)});
  }
};

TEST(CapsEditorTest, ShellSwitchesOffAndOnWithTheSameRunner) {
  Harness h;
  h.settings.Shell = {"zsh", "-c"};
  h.open();
  EXPECT_EQ(h.mode, "caps");
  EXPECT_EQ(h.caps.back, "dashboard");
  h.keys({"space"});
  EXPECT_TRUE(h.caps.draft.Shell.empty());
  h.keys({"space"});
  EXPECT_EQ(h.caps.draft.Shell, (Words{"zsh", "-c"}));
  EXPECT_FALSE(h.caps.inputOpen());
}

TEST(CapsEditorTest, ShellWithoutAnyRunnerAsksForOne) {
  Harness h;
  h.runner.clear();
  h.open();
  h.keys({"space"});
  EXPECT_EQ(h.caps.editing, capsInput::shell);
  h.keys({"enter"});
  EXPECT_EQ(h.message, "type the runner's command, such as bash -c");
  h.type("nope -c");
  h.keys({"enter"});
  EXPECT_EQ(h.message, "nope: program not found");
  EXPECT_EQ(h.caps.editing, capsInput::shell) << "the input stays open with its value";
  for (int i = 0; i < 7; ++i) h.keys({"backspace"});
  h.type("'my sh' -c");
  h.keys({"enter"});
  EXPECT_EQ(h.message, "");
  EXPECT_FALSE(h.caps.inputOpen());
  EXPECT_EQ(h.caps.draft.Shell, (Words{"my sh", "-c"}));
  EXPECT_EQ(h.caps.runner, (Words{"my sh", "-c"}));
}

TEST(CapsEditorTest, TheDefaultRunnerIsRememberedAtFirstOpening) {
  Harness h;
  h.open();
  h.keys({"enter"});
  EXPECT_EQ(h.caps.input.Value(), "bash -c");
  h.keys({"esc", "space"});
  EXPECT_EQ(h.caps.draft.Shell, (Words{"bash", "-c"}));
}

TEST(CapsEditorTest, KernelPortOnOffAndInput) {
  Harness h;
  h.open();
  h.keys({"j", "space"});
  EXPECT_EQ(h.caps.draft.Kernel, 80) << "nothing remembered: port 80";
  h.keys({"enter"});
  EXPECT_EQ(h.caps.editing, capsInput::kernel);
  EXPECT_EQ(h.caps.input.Value(), "80");
  for (const char* bad : {"0", "65536", "x"}) {
    h.keys({"backspace", "backspace", "backspace", "backspace", "backspace"});
    h.type(bad);
    h.keys({"enter"});
    EXPECT_EQ(h.message, fmt::format("\"{}\" is not a port: use 1-65535", bad));
  }
  h.keys({"backspace", "backspace", "backspace", "backspace", "backspace"});
  h.type(" 8080 ");
  h.keys({"enter"});
  EXPECT_EQ(h.caps.draft.Kernel, 8080);
  h.keys({"space"});
  EXPECT_EQ(h.caps.draft.Kernel, 0);
  h.keys({"space"});
  EXPECT_EQ(h.caps.draft.Kernel, 8080) << "the typed port is remembered";
}

TEST(CapsEditorTest, MorrikNotInstalled) {
  Harness h;
  h.morrikVersion.clear();
  h.open();
  h.keys({"j", "j", "space"});
  EXPECT_FALSE(h.caps.draft.Morrik);
  EXPECT_EQ(h.message, "zelk-morrik isn't installed here; run zelk install morrik");
  h.keys({"k"});
  EXPECT_EQ(h.message, "") << "the next key clears the message";
}

TEST(CapsEditorTest, LeavingSavingAndUndoing) {
  Harness h;
  h.settings.Kernel = 80;
  h.open();
  h.keys({"s"});
  EXPECT_EQ(h.message, "nothing to apply");
  EXPECT_EQ(h.mode, "caps");
  h.keys({"q"});
  EXPECT_EQ(h.mode, "dashboard") << "nothing pending: leaves at once";

  h.open();
  h.keys({"j", "space", "q"});
  EXPECT_TRUE(h.caps.confirm);
  h.keys({"esc"});
  EXPECT_FALSE(h.caps.confirm);
  EXPECT_EQ(h.caps.draft.Kernel, 0) << "esc keeps the draft";
  h.keys({"q", "n"});
  EXPECT_EQ(h.mode, "dashboard");
  EXPECT_TRUE(h.applied.empty());
  h.open();
  EXPECT_EQ(h.caps.draft.Kernel, 80) << "discarded";

  h.keys({"j", "space", "u"});
  EXPECT_EQ(h.message, "changes undone");
  EXPECT_EQ(h.caps.draft.Kernel, 80);
  h.keys({"space", "q", "y"});
  EXPECT_EQ(h.mode, "dashboard");
  ASSERT_EQ(h.applied.size(), 1u);
  EXPECT_EQ(h.applied[0].first.Kernel, 0);
  EXPECT_TRUE(h.applied[0].second);
  EXPECT_EQ(h.settings.Kernel, 0);
  EXPECT_EQ(h.dash.state, "relinking");
  EXPECT_EQ(h.dash.recent.back().text, "relinking wendle: - kernel");
}

class CapsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"a", "b", "c"}) std::filesystem::create_directories(tmp_ / d);
  }
  testkit::TempDir tmp_{"tui-editor"};
};

TEST_F(CapsFolderTest, AddingAFolderGoesLiveOnlyWithAFolderServer) {
  struct Case {
    bool live;
    std::vector<Folder> before;
    bool relink;
    std::string note;
  };
  const Case cases[] = {
      {true, {{.Path = tmp_ / "a", .Name = "a"}}, false, "live: + folder c"},
      {true, {}, true, "relinking wendle: + folder c"},
      {false, {{.Path = tmp_ / "a", .Name = "a"}}, true, "relinking wendle: + folder c"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.live = c.live;
    h.settings.Folders = c.before;
    h.mode = "dashboard";
    h.startInput(capsInput::folder, -1, "");  // the dashboard's "m"
    EXPECT_EQ(h.mode, "caps");
    h.type(tmp_ / "c");
    h.keys({"enter"});
    ASSERT_EQ(h.message, "");
    EXPECT_EQ(h.caps.cursor, 3 + static_cast<int>(c.before.size())) << "the cursor is on the new folder";
    h.keys({"s"});
    EXPECT_EQ(h.mode, "dashboard");
    ASSERT_EQ(h.applied.size(), 1u);
    EXPECT_EQ(h.applied[0].second, c.relink);
    EXPECT_EQ(h.dash.recent.back().text, c.note);
    EXPECT_EQ(h.dash.state, c.relink ? "relinking" : "starting");
  }
}

TEST_F(CapsFolderTest, FolderRowKeys) {
  Harness h;
  h.live = true;
  h.settings.Folders = {{.Path = tmp_ / "a", .Name = "a"}, {.Path = tmp_ / "b", .Name = "b"}};
  h.open();
  h.keys({"G", "k", "k", "r"});  // the first folder
  EXPECT_TRUE(h.caps.draft.Folders[0].ReadOnly);
  h.keys({"j", "space"});
  EXPECT_TRUE(h.caps.draft.Folders[1].Off);
  // Committing the switched-off folder's input shares it again.
  h.keys({"enter"});
  EXPECT_EQ(h.caps.input.Value(), tmp_ / "b");
  h.keys({"enter"});
  EXPECT_FALSE(h.caps.draft.Folders[1].Off);
  h.keys({"x"});
  ASSERT_EQ(h.caps.draft.Folders.size(), 1u);
  EXPECT_EQ(h.caps.Current().kind, RowKind::Add);
  auto e = h.env();
  EXPECT_EQ(h.caps.Pending(e), (std::vector<Change>{{"folder a read-only", false}, {"- folder b", false}}));
  // Undo brings the folders back; a cursor past the rows counts as the last.
  h.keys({"G", "u"});
  h.keys({"esc"});
  EXPECT_EQ(h.mode, "dashboard");
}

TEST_F(CapsFolderTest, FolderInputSuggestsAndTabCompletes) {
  Harness h;
  h.open();
  h.keys({"a"});
  EXPECT_EQ(h.caps.editing, capsInput::folder);
  h.type(tmp_.path() + "/");
  EXPECT_EQ(h.caps.input.suggestions, (Words{tmp_ / "a/", tmp_ / "b/", tmp_ / "c/"}));
  h.keys({"b"});
  EXPECT_EQ(h.caps.input.suggestions, (Words{tmp_ / "b/"}));
  h.keys({"esc"});
  EXPECT_FALSE(h.caps.inputOpen());
  EXPECT_TRUE(h.caps.draft.Folders.empty()) << "esc takes nothing";
}

TEST_F(CapsFolderTest, UpAndDownChooseTheCompletionThatTabTakes) {
  Harness h;
  h.open();
  h.keys({"a"});
  EXPECT_TRUE(h.caps.input.showSuggestions);
  h.type(tmp_.path() + "/");
  EXPECT_EQ(h.caps.input.Highlighted(), tmp_ / "a/");
  h.keys({"down", "down", "up"});
  EXPECT_EQ(h.caps.input.Highlighted(), tmp_ / "b/");
  h.keys({"tab"});
  EXPECT_EQ(h.caps.input.Value(), tmp_ / "b/");
  // The taken folder lists its own sub-folders next: none here.
  EXPECT_TRUE(h.caps.input.Matches().empty());
}

// A tab typed before the folder's listing came completes when it comes,
// as a shell's does on a slow disk; a key typed after the tab drops it.
TEST_F(CapsFolderTest, ATabTypedAheadOfTheListingWaitsForIt) {
  struct Case {
    const char* what;
    std::vector<std::string> after;  // keys between the tab and the listing
    std::string want;
  };
  const Case cases[] = {
      {"the tab alone", {}, tmp_ / "a/"},
      {"a key after the tab", {"b"}, tmp_ / "b"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.open();
    h.keys({"a"});
    h.type(tmp_.path());
    auto e = h.env();
    // The listing of the folder this key enters is held back.
    Cmd held = h.caps.Key(e, KeyMsg{.text = "/", .name = "/"});
    auto e2 = h.env();
    EXPECT_EQ(h.caps.Key(e2, KeyMsg{.text = "", .name = "tab"}).kind, Cmd::Kind::None) << c.what;
    EXPECT_EQ(h.caps.input.Value(), tmp_.path() + "/") << c.what << ": nothing yet";
    for (const auto& k : c.after) {
      auto e3 = h.env();
      (void)h.caps.Key(e3, KeyMsg{.text = k, .name = k});
    }
    h.run(std::move(held));
    EXPECT_EQ(h.caps.input.Value(), c.want) << c.what;
  }
}

// A listing's answer counts only for the input that asked and while it still
// completes in that folder; until the next answer, keys in the same folder
// are completed from the last one.
TEST(CapsEditorTest, AListingAnswersOnlyTheInputAndFolderThatAskedForIt) {
  Harness h;
  h.open();
  auto e = h.env();
  Cmd asked = h.caps.StartInput(e, capsInput::folder, -1, "/a/b");
  EXPECT_EQ(asked.kind, Cmd::Kind::Batch) << "the listing and the cursor's blink";
  const std::uint64_t gen = h.caps.listGen;
  struct Case {
    const char* what;
    FolderListMsg msg;
    Words want;
  };
  const Case cases[] = {
      {"the folder's answer", {gen, "/a/", Names({"bb", "bc", "x"})}, {"/a/bb/", "/a/bc/"}},
      {"another folder's", {gen, "/other/", Names({"bd"})}, {"/a/bb/", "/a/bc/"}},
      {"an earlier input's", {gen - 1, "/a/", Names({"be"})}, {"/a/bb/", "/a/bc/"}},
      {"a folder still busy", {gen, "/a/", nullptr, true}, {"/a/bb/", "/a/bc/"}},
      {"a folder refused for want of room", {gen, "/a/", nullptr, false, true}, {"/a/bb/", "/a/bc/"}},
      {"a listing that failed", {gen, "/a/", nullptr}, {}},
      {"the folder's answer again", {gen, "/a/", Names({"bb", "bc"})}, {"/a/bb/", "/a/bc/"}},
  };
  for (const Case& c : cases) {
    (void)h.caps.Listed(e, c.msg);
    EXPECT_EQ(h.caps.input.suggestions, c.want) << c.what;
  }
  // Typing on in the same folder narrows the last answer at once, and asks
  // for the folder again.
  auto e2 = h.env();
  Cmd next = h.caps.Key(e2, KeyMsg{.text = "c", .name = "c"});
  EXPECT_EQ(h.caps.input.suggestions, (Words{"/a/bc/"}));
  ASSERT_EQ(next.kind, Cmd::Kind::Batch);
  EXPECT_EQ(next.batch.back().kind, Cmd::Kind::Task);
  // A closed input takes nothing.
  h.keys({"esc"});
  (void)h.caps.Listed(e2, {gen, "/a/", Names({"bz"})});
  EXPECT_EQ(h.caps.input.suggestions, (Words{"/a/bc/"}));
}

// A listing holds only the first completions of its prefix, so an answer
// for a prefix typed earlier is narrowed to the one typed now, and the
// folder is listed again for it when that answer may lack some: when it was
// cut at the most offered, or was for a prefix that does not begin the one
// typed now.
TEST(CapsEditorTest, AnAnswerForAnEarlierPrefixIsNarrowedOrAskedForAgain) {
  std::vector<std::string> cut, cutC;
  Words cutCWant;
  for (std::size_t i = 0; i < kMaxSuggestions; ++i) {
    cut.push_back(fmt::format("b{:03}", i));
    cutC.push_back(fmt::format("c{:03}", i));
    cutCWant.push_back("/a/" + cutC.back() + "/");
  }
  struct Case {
    const char* what;
    std::string prefix;
    std::shared_ptr<const std::vector<std::string>> names;
    Words want;
    bool again;
  };
  const Case cases[] = {
      {"a whole answer for a shorter prefix", "", Names({"b", "ca", "cb"}), {"/a/ca/", "/a/cb/"}, false},
      {"a cut answer for a shorter prefix", "", Names(cut), {}, true},
      {"a cut answer for this prefix", "c", Names(cutC), cutCWant, false},
      {"an answer for a longer prefix", "cx", Names({"cxa"}), {}, true},
  };
  for (const Case& c : cases) {
    Harness h;
    h.open();
    const std::uint64_t gen = h.editFolder("/a/c");
    auto e = h.env();
    Cmd next = h.caps.Listed(e, {gen, "/a/", c.names, false, false, c.prefix});
    EXPECT_EQ(h.caps.input.suggestions, c.want) << c.what;
    EXPECT_EQ(next.kind, c.again ? Cmd::Kind::Task : Cmd::Kind::None) << c.what;
  }
}

// A listing refused for want of room is asked for again when another
// folder's listing ends and gives its place back; a tab typed meanwhile
// completes from it.
TEST(CapsEditorTest, AListingRefusedForRoomIsAskedAgainWhenAnotherEnds) {
  Harness h;
  h.open();
  const std::uint64_t gen = h.editFolder("/a/b");
  auto e = h.env();
  EXPECT_EQ(h.caps.Key(e, KeyMsg{.text = "", .name = "tab"}).kind, Cmd::Kind::None) << "the tab waits";
  EXPECT_EQ(h.caps.Listed(e, {gen, "/a/", nullptr, false, true}).kind, Cmd::Kind::None) << "no room yet";
  EXPECT_EQ(h.caps.Listed(e, {gen, "/other/", Names({"x"})}).kind, Cmd::Kind::Task) << "asked again";
  EXPECT_EQ(h.caps.Listed(e, {gen, "/other/", Names({"x"})}).kind, Cmd::Kind::None) << "asked once";
  (void)h.caps.Listed(e, {gen, "/a/", Names({"bb", "x"})});
  EXPECT_EQ(h.caps.input.Value(), "/a/bb/");
}

// The look an "enter" asks for counts only for the input and the text that
// asked for it; a folder that does not answer in time is refused, the input
// left open to try again.
TEST(CapsEditorTest, AnEntersLookAnswersOnlyTheTextThatAskedForIt) {
  Harness h;
  h.open();
  auto e = h.env();
  (void)h.caps.StartInput(e, capsInput::folder, -1, "/a/b:code");
  auto e2 = h.env();
  Cmd asked = h.caps.Key(e2, KeyMsg{.text = "", .name = "enter"});
  ASSERT_EQ(asked.kind, Cmd::Kind::Task) << "the look runs elsewhere";
  EXPECT_TRUE(h.caps.inputOpen());
  const std::uint64_t gen = h.caps.listGen;
  const FolderLook folder{.dir = true, .real = "/a/b"};
  struct Step {
    const char* what;
    std::vector<std::string> keys;  // typed before the answer
    FolderLookMsg msg;
    std::string message;
    bool open;
  };
  const Step steps[] = {
      {"an earlier input's", {}, {gen - 1, "/a/b", folder}, "", true},
      {"another folder's", {}, {gen, "/a/c", folder}, "", true},
      {"no answer in time", {}, {gen, "/a/b", std::nullopt}, "/a/b did not answer in time", true},
      {"no room to look",
       {},
       {gen, "/a/b", std::nullopt, true},
       "other folders are still being read; /a/b was not looked at",
       true},
      {"not a folder",
       {},
       {gen, "/a/b", FolderLook{.dir = false, .real = "/a/b"}},
       "/a/b is not an existing folder",
       true},
      {"a text typed since", {"x"}, {gen, "/a/b", folder}, "/a/b is not an existing folder", true},
      {"the folder, the text as it was", {"backspace"}, {gen, "/a/b", folder}, "", false},
  };
  for (const Step& step : steps) {
    for (const std::string& k : step.keys) h.keys({k});
    auto each = h.env();
    h.caps.Looked(each, step.msg);
    EXPECT_EQ(h.message, step.message) << step.what;
    EXPECT_EQ(h.caps.inputOpen(), step.open) << step.what;
  }
  ASSERT_EQ(h.caps.draft.Folders.size(), 1u);
  EXPECT_EQ(h.caps.draft.Folders[0].Path, "/a/b");
  EXPECT_EQ(h.caps.draft.Folders[0].Name, "code");
}

// With too many reads stuck on folders that never answered, the line under
// the editor says so once, not on every key, and again only after a
// listing got through; an "enter" is always answered.
TEST(CapsEditorTest, TooManyStuckReadsAreToldOnce) {
  Harness h;
  h.open();
  const std::uint64_t gen = h.editFolder("/a/b");
  const std::string told = "too many folder reads are stuck; no other folder is read until one returns";
  const FolderListMsg stuck{gen, "/a/", nullptr, false, false, "b", true};
  const FolderListMsg listed{gen, "/a/", Names({"bb"}), false, false, "b"};
  struct Step {
    const FolderListMsg* msg;
    std::string message;
  };
  const Step steps[] = {{&stuck, told}, {&stuck, ""}, {&listed, ""}, {&stuck, told}};
  for (const Step& step : steps) {
    h.message.clear();
    auto each = h.env();
    (void)h.caps.Listed(each, *step.msg);
    EXPECT_EQ(h.message, step.message);
  }
  auto e2 = h.env();
  ASSERT_EQ(h.caps.Key(e2, KeyMsg{.text = "", .name = "enter"}).kind, Cmd::Kind::Task);
  FolderLookMsg refused{gen, "/a/b", std::nullopt};
  refused.stuck = true;
  auto e3 = h.env();
  h.caps.Looked(e3, refused);
  EXPECT_EQ(h.message, "too many folder reads are stuck; /a/b was not looked at");
  EXPECT_TRUE(h.caps.inputOpen());
}

// Completions are folder names someone else may have chosen: the input
// shows them without anything that drives the terminal.
TEST_F(CapsFolderTest, CompletionsOfHostileNamesShowClean) {
  std::filesystem::create_directories(tmp_ / "odd/x\x1b]0;pwned\x07y");
  std::filesystem::create_directories(tmp_ / "odd/x\u202ey");
  Harness h;
  h.open();
  h.keys({"a"});
  h.caps.input.width = 0;  // the whole value, however long the temporary folder's path
  h.type(tmp_.path() + "/odd/x");
  ASSERT_EQ(h.caps.input.Matches().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::string view = h.caps.input.View();
    for (std::string raw : {"\x1b]", "\x07", "\u202e"}) EXPECT_EQ(view.find(raw), std::string::npos) << view;
    EXPECT_NE(view.find("y/"), std::string::npos) << "the completion shows: " << view;
    h.keys({"down"});
  }
}

}  // namespace
}  // namespace zelk::tui
