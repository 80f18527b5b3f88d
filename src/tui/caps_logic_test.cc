/*
 * Tests the capability editor's pure operations and the model's shared text helpers: argv
 * splitting and quoting, home-folder expansion, the change list between two settings, folder
 * specs, port parsing, folder parsing against the fence, directory completion and runner lookup.
 * Most tests are tables of cases. Each case feeds one function and compares its result with an
 * expected value or the exact text the user would see. Folder tests build a temporary tree of
 * sub-folders, hidden folders, directory links and a plain file. Tests that depend on $HOME set it
 * with a scoped environment before the call.
 */
#include "tui/caps_logic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/env.h"
#include "tui/model.h"
#include "testkit/temp_dir.h"

namespace zelk::tui {
namespace {

using Words = std::vector<std::string>;

// An empty err means the split must succeed with the words in want. In "ab'c d'e\"f'g\"", quoted
// parts join the text around them into one word, and a single quote inside double quotes is kept
// as is, giving "abc def'g".
TEST(SplitArgvTest, WordsQuotesAndErrors) {
  struct Case {
    std::string text;
    Words want;
    std::string err;
  };
  const Case cases[] = {
      {"bash -c", {"bash", "-c"}, ""},
      {"  bash\t-c \n", {"bash", "-c"}, ""},
      {"'my tool' --x", {"my tool", "--x"}, ""},
      {"a ''", {"a", ""}, ""},
      {"ab'c d'e\"f'g\"", {"abc def'g"}, ""},
      {"", {}, ""},
      {"bash 'oops", {}, "the runner has an unclosed quote"},
      {"\"", {}, "the runner has an unclosed quote"},
  };
  for (const auto& c : cases) {
    auto got = splitArgv(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(QuoteArgvTest, QuotesWhatSplittingWouldBreak) {
  EXPECT_EQ(quoteArgv({"bash", "-c"}), "bash -c");
  EXPECT_EQ(quoteArgv({"my tool", "x"}), "'my tool' x");
  EXPECT_EQ(quoteArgv({"it's"}), "'it'\"'\"'s'");
  EXPECT_EQ(quoteArgv({""}), "''");
  EXPECT_EQ(quoteArgv({}), "");
  // What is shown splits back into the same words.
  for (const Words& w : {Words{"a b", "it's", "", "\"q\""}, Words{"x\ty", "plain"}}) {
    auto back = splitArgv(quoteArgv(w));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, w);
  }
}

// Only "~" alone or "~/" at the start expands, so "~al/src" and "/tmp/~" stay as typed. tilde
// matches the home folder only at a "/" boundary, so "/home/alex" is untouched.
TEST(HomeTextTest, ExpandAndAbbreviate) {
  testkit::ScopedEnv home("HOME", "/home/al");
  EXPECT_EQ(expandHome("~"), "/home/al");
  EXPECT_EQ(expandHome("~/src"), "/home/al/src");
  EXPECT_EQ(expandHome("~al/src"), "~al/src");
  EXPECT_EQ(expandHome("/tmp/~"), "/tmp/~");
  EXPECT_EQ(tilde("/home/al"), "~");
  EXPECT_EQ(tilde("/home/al/src"), "~/src");
  EXPECT_EQ(tilde("/home/alex"), "/home/alex");
  EXPECT_EQ(tilde("/tmp"), "/tmp");
  // With HOME empty, neither function changes its input.
  testkit::ScopedEnv none("HOME", "");
  EXPECT_EQ(expandHome("~/src"), "~/src");
  EXPECT_EQ(tilde("/home/al/src"), "/home/al/src");
}

// Two shared folders, the second read-only, give each case a known starting point whose names and
// paths the expected change texts refer to.
Settings Base() {
  return Settings{.Morrik = true,
                  .Shell = {"bash", "-c"},
                  .Kernel = 80,
                  .Folders = {{.Path = "/w/a", .Name = "a"}, {.Path = "/w/b", .Name = "b", .ReadOnly = true}}};
}

TEST(ChangesTest, EachFieldInOrder) {
  struct Case {
    std::string what;
    std::function<void(Settings&)> edit;
    bool live;
    std::vector<Change> want;
  };
  const Case cases[] = {
      {"nothing", [](Settings&) {}, false, {}},
      {"morrik off", [](Settings& s) { s.Morrik = false; }, true, {{"- morrik", true}}},
      {"shell off", [](Settings& s) { s.Shell.clear(); }, true, {{"- shell", true}}},
      {"shell changed",
       [](Settings& s) {
         s.Shell = {"my sh", "-c"};
       },
       true,
       {{"shell bash -c → 'my sh' -c", true}}},
      {"kernel port", [](Settings& s) { s.Kernel = 8080; }, true, {{"kernel :80 → :8080", true}}},
      {"kernel off", [](Settings& s) { s.Kernel = 0; }, true, {{"- kernel", true}}},
      {"folder added live",
       [](Settings& s) { s.Folders.push_back({.Path = "/w/c", .Name = "c"}); },
       true,
       {{"+ folder c", false}}},
      {"folder added, no live mounts",
       [](Settings& s) { s.Folders.push_back({.Path = "/w/c", .Name = "c"}); },
       false,
       {{"+ folder c", true}}},
      {"folder switched off", [](Settings& s) { s.Folders[0].Off = true; }, true, {{"- folder a", false}}},
      {"read-only flipped", [](Settings& s) { s.Folders[0].ReadOnly = true; }, true, {{"folder a read-only", false}}},
      {"path and flag changed: listed once, as the path",
       [](Settings& s) {
         // Both the path and the read-only flag change, yet the table expects a single line, the
         // one for the path.
         s.Folders[1].Path = "/w/z";
         s.Folders[1].ReadOnly = false;
       },
       true,
       {{"folder b → /w/z", false}}},
      {"removal after additions",
       [](Settings& s) {
         // The removal of a comes after the addition of c, even though the edit removes first.
         // Morrik comes ahead of both.
         s.Folders.erase(s.Folders.begin());
         s.Folders.push_back({.Path = "/w/c", .Name = "c"});
         s.Morrik = false;
       },
       true,
       {{"- morrik", true}, {"+ folder c", false}, {"- folder a", false}}},
  };
  // Each case edits a fresh copy of Base and is compared against another fresh Base, so no case
  // sees an earlier case's edits.
  for (const auto& c : cases) {
    Settings now = Base();
    c.edit(now);
    EXPECT_EQ(Changes(Base(), now, c.live), c.want) << c.what;
  }
}

TEST(ChangesTest, FromNothingAndToNothing) {
  Settings none;
  // The old settings share nothing, so every folder change here relinks even with live set.
  Settings some{.Shell = {"sh", "-c"}, .Kernel = 80, .Folders = {{.Path = "/w/a", .Name = "a"}}};
  // No folder shared before: no folder server to change, so even a live
  // run relinks.
  EXPECT_EQ(Changes(none, some, true),
            (std::vector<Change>{{"+ shell sh -c", true}, {"+ kernel :80", true}, {"+ folder a", true}}));
  // The last shared folder switched off goes live.
  Settings off = some;
  // The old settings still share a, so switching off the last shared folder needs no relink.
  off.Folders[0].Off = true;
  EXPECT_EQ(Changes(some, off, true), (std::vector<Change>{{"- folder a", false}}));
  // Switched back on: nothing pending.
  EXPECT_TRUE(Changes(some, some, true).empty());
}

TEST(FolderSpecTest, NameAndFlagOnlyWhenNeeded) {
  testkit::ScopedEnv home("HOME", "/home/al");
  // The name equals the path's last element, so no ":name" is added. The Off flag of the third
  // folder never shows in the spec.
  EXPECT_EQ(FolderSpec({.Path = "/home/al/src", .Name = "src"}), "~/src");
  EXPECT_EQ(FolderSpec({.Path = "/home/al/src", .Name = "code", .ReadOnly = true}), "~/src:code:ro");
  EXPECT_EQ(FolderSpec({.Path = "/data", .Name = "data", .ReadOnly = true, .Off = true}), "/data:ro");
}

TEST(ParsePortTest, RangeAndSpaces) {
  // Every bad text, the empty one and "-1" included, gets the same message with the text quoted.
  for (const char* bad : {"0", "65536", "http", "", "8o", "-1"}) {
    auto got = ParsePort(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Text(), std::string("\"") + bad + "\" is not a port: use 1-65535");
  }
  auto got = ParsePort("  8080 ");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 8080);
  EXPECT_EQ(*ParsePort("65535"), 65535);
}

class FolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty temporary path would make home_ and every path built from it relative.
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_ / "home";
    // Mixed-case names test case-insensitive matching. ".config/zelk" is a fenced folder.
    // "other/src" shares its last element with "home/src", so the two names collide.
    for (const char* d : {"home", "home/src", "home/Docs", "home/downloads", "home/.hidden", "home/music",
                          "home/.config/zelk", "other/src"}) {
      std::filesystem::create_directories(tmp_ / d);
    }
    std::filesystem::create_directory_symlink(tmp_ / "home/music", tmp_ / "home/dl-link");
    std::filesystem::create_directory_symlink(tmp_ / "home/.config/zelk", tmp_ / "home/keys");
    // A plain file, which must be refused as a folder and left out of completions.
    std::ofstream(tmp_ / "home/do-file") << "x";
  }

  testkit::TempDir tmp_{"tui-caps"};
  std::string home_;
};

TEST_F(FolderFixture, ParseFolderAcceptsAndRefuses) {
  // Set before the fence is first built: it names the folders by $HOME.
  testkit::ScopedEnv home("HOME", home_);
  testkit::ScopedEnv config("XDG_CONFIG_HOME", home_ + "/.config");
  // music is switched off but its name still counts as taken. src sits at index 1, which the next
  // edit uses.
  std::vector<Folder> draft = {{.Path = home_ + "/music", .Name = "music", .Off = true},
                               {.Path = home_ + "/src", .Name = "src"}};

  auto got = ParseFolder("~/src:code:ro", -1, draft);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (Folder{.Path = home_ + "/src", .Name = "code", .ReadOnly = true}));

  // Editing a folder may keep its own name.
  got = ParseFolder(home_ + "/src/", 1, draft);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (Folder{.Path = home_ + "/src", .Name = "src"}));

  struct Case {
    std::string text;
    std::string err;
  };
  const Case refused[] = {
      {"", "type a folder's path; tab completes it"},
      {"~/nope:n:ro", "~/nope is not an existing folder"},
      {"~/do-file", "~/do-file is not an existing folder"},
      // A switched-off folder's name is still taken; so is another's.
      {"~/dl-link:music", "the name music is taken; add :<name> to pick another"},
      {tmp_ / "other/src", "the name src is taken; add :<name> to pick another"},
      {"~/.config/zelk", "zelk never shares ~/.config/zelk: it holds zelk's keys or a credential tool's files"},
      // A link into a fenced folder is the fenced folder.
      {"~/keys:k", "zelk never shares ~/keys: it holds zelk's keys or a credential tool's files"},
      {"/", "\"/\" is not a folder name"},
      {"~/src:..", "\"..\" is not a folder name"},
  };
  for (const auto& c : refused) {
    auto r = ParseFolder(c.text, -1, draft);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.err) << c.text;
  }
}

TEST_F(FolderFixture, DirSuggestionsListsMatchingFolders) {
  testkit::ScopedEnv home("HOME", home_);
  // The match ignores letter case. do-file is left out because it is a file, not a folder.
  EXPECT_EQ(DirSuggestions("~/Do"), (Words{"~/Docs/", "~/downloads/"}));
  // Links are no sub-folders (dl-link and keys lead to folders); a link the
  // user types as the folder itself is followed.
  EXPECT_EQ(DirSuggestions("~/"), (Words{"~/Docs/", "~/downloads/", "~/music/", "~/src/"}));
  std::filesystem::create_directory(home_ + "/music/jazz");
  EXPECT_EQ(DirSuggestions("~/dl-link/"), (Words{"~/dl-link/jazz/"}));
  // Hidden folders are offered only because the typed rest begins with ".".
  EXPECT_EQ(DirSuggestions("~/."), (Words{"~/.config/", "~/.hidden/"}));
  EXPECT_EQ(DirSuggestions(home_ + "/s"), (Words{home_ + "/src/"}));
  // These give nothing: a typed ":", text without a "/", and a folder that does not exist.
  EXPECT_TRUE(DirSuggestions("~/src:").empty());
  EXPECT_TRUE(DirSuggestions("src").empty());
  EXPECT_TRUE(DirSuggestions("~/nope/").empty());
}

TEST(DirSuggestionsTest, StopsAtTheLimit) {
  testkit::TempDir tmp("tui-many");
  // Fixed-width names make name order match number order. With 205 folders and d1199 expected
  // last, the cut keeps the first kMaxSuggestions by name.
  for (int i = 0; i < 205; ++i) std::filesystem::create_directory(tmp / ("d" + std::to_string(1000 + i)));
  auto got = DirSuggestions(tmp.path() + "/d");
  ASSERT_EQ(got.size(), kMaxSuggestions);
  EXPECT_EQ(got.front(), tmp.path() + "/d1000/");
  EXPECT_EQ(got.back(), tmp.path() + "/d1199/");
}

// However many sub-folders a folder holds, the completions are the first
// by name: a folder past any count read in the listing's order loses none
// of them. The first ones by name are made first and last, so that a
// listing cut in either order of its entries would lose some.
TEST(DirSuggestionsTest, TheFirstByNameOfAFolderOfAnySize) {
  // Made in memory where there is room: tens of thousands of folders on a
  // busy disk take a minute to remove.
  std::optional<testkit::ScopedEnv> inMemory;
  // TMPDIR points at /dev/shm only while the TempDir is created. The reset restores it for the
  // rest of the test.
  if (std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0)
    inMemory.emplace("TMPDIR", "/dev/shm");
  testkit::TempDir tmp("tui-huge");
  inMemory.reset();
  ASSERT_FALSE(tmp.path().empty());
  Words want;
  // Each mkdir must succeed. Wanted folders are recorded with a trailing "/" in creation order,
  // which here is also their name order.
  auto make = [&](const std::string& name, bool wanted) {
    ASSERT_EQ(::mkdir((tmp / name).c_str(), 0700), 0) << name;
    if (wanted) want.push_back(tmp / name + "/");
  };
  for (int i = 0; i < 100; ++i) make(fmt::format("a0{:03}", i), true);
  // The "aZ" names sort after every "a0" and "a1" name in any letter case. These 20000 folders sit
  // between the wanted ones in creation order.
  for (int i = 0; i < 20000; ++i) make(fmt::format("aZ{:05}", i), false);
  for (int i = 0; i < 100; ++i) make(fmt::format("a1{:03}", i), true);
  EXPECT_EQ(DirSuggestions(tmp.path() + "/a"), want);
  // "A1" matches only the a1 folders, the second hundred of want.
  EXPECT_EQ(DirSuggestions(tmp.path() + "/A1"), Words(want.begin() + 100, want.end())) << "in any case";
}

TEST(LookRunnerTest, FindsProgramsOnThePath) {
  EXPECT_FALSE(LookRunner({"sh", "-c"}));
  EXPECT_FALSE(LookRunner({"/bin/sh"}));
  EXPECT_EQ(LookRunner({"no-such-program-here", "-c"}).Text(), "no-such-program-here: program not found");
  // /etc/passwd is a path with "/", but it is not an executable file, so it is refused.
  EXPECT_EQ(LookRunner({"/etc/passwd"}).Text(), "/etc/passwd: program not found");
  // The header says only absolute folders of $PATH are searched. With only relative entries, "sh"
  // is not found and an error comes back.
  testkit::ScopedEnv path("PATH", ".:relative");
  EXPECT_TRUE(LookRunner({"sh"}));
}

}  // namespace
}  // namespace zelk::tui
