/*
 * Tests the fence, the set of folders that are never shared. The first tests cover how a path
 * becomes a key, which paths a set covers, which folders it guards because a fenced folder lies
 * below them, and how linked paths are fenced under their real names. The last test runs real
 * folder operations on a tree with links, through Tree, and checks that fenced paths are refused.
 */
#include "fence/fence_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/last.h"
#include "browser/options.h"
#include "caps/fs/fstree_test.h"
#include "caps/fs/ops.h"
#include "fence/fence.h"

namespace zelk::caps::fs {
namespace {

using fence::fenceKey;
using fence::FenceSet;
using fence::newFence;
using fence::realOf;
using testing::Outcome;
using testing::Tree;

// Keys are cleaned lexically: repeated slashes and "." go, ".." drops the name before it and never
// climbs above "/", a trailing slash goes, and letters are lowered, non-ASCII ones included.
TEST(FenceKey, CleansAndLowerCases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/", "/"},
      {"/Home/U/.Config/Zelk/", "/home/u/.config/zelk"},
      {"//home///u/./x/../y", "/home/u/y"},
      {"/../..", "/"},
      {"/ÄÖ/Straße", "/äö/straße"},
      {"/bad\xff/X", "/bad\xff/x"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(fenceKey(path), key) << path;
}

TEST(FenceSet, CoversTheFolderAndWhatLiesInItOnly) {
  // The two keys share a prefix, so the cases check that matching stops at a name boundary: a
  // sibling whose name only starts like a key, or is shorter than one, stays outside.
  FenceSet set = newFence({"/home/u/.config/zelk", "/home/u/.config/zelk-morrik"});
  const std::pair<std::string, bool> cases[] = {
      {"/home/u/.config/zelk", true},
      {"/home/u/.config/zelk/", true},
      {"/home/u/.config/zelk/identity.json", true},
      {"//home/u/.config//zelk/a/./b", true},
      {"/HOME/U/.config/ZELK/x", true},
      {"/home/u/.config/x/../zelk/y", true},
      {"/home/u/.config/zelkish", false},
      {"/home/u/.config/zel", false},
      {"/home/u/.config", false},
      {"/home/u/.config/zelk-morrik/key", true},
      {"", false},
  };
  for (const auto& [path, covered] : cases) EXPECT_EQ(set.covers(path), covered) << path;
}

TEST(FenceSet, GuardsFoldersThatHoldAFencedFolder) {
  // Guarding works the other way round: a path is guarded when a fenced folder lies strictly below
  // it. A fenced folder with nothing fenced under it is covered but not guarded.
  FenceSet set = newFence({"/home/u/.config/zelk", "/home/u/.config/zelk/inner", "/srv/a"});
  const std::pair<std::string, bool> cases[] = {
      {"/home/u", true},
      {"/home/u/", true},
      {"/Home/U/.CONFIG", true},
      {"/", true},
      {"/home/u/.config/zelk", true},  // holds inner
      {"/srv/a", false},               // covered, not guarded
      {"/srv/ab", false},
      {"/home/u/.config/zel", false},
      {"/tmp", false},
  };
  for (const auto& [path, guarded] : cases) EXPECT_EQ(set.guards(path), guarded) << path;
}

TEST(FenceSet, KnowsFoldersUnderTheirRealNames) {
  Tree t;
  t.Dir("real/profile");
  t.Link(t / "real", "alias");
  // Given through a link: its real form is fenced too.
  FenceSet viaLink = newFence({t / "alias/profile"});
  EXPECT_TRUE(viaLink.covers(t / "real/profile/Default"));
  // Not there yet, below a linked folder: known through the real ancestor.
  FenceSet missing = newFence({t / "alias/later/deeper"});
  EXPECT_TRUE(missing.covers(t / "real/later/deeper/x"));
  EXPECT_FALSE(missing.covers(t / "real/later"));
  // Each key once.
  FenceSet twice = newFence({t / "real/profile", t / "real/profile/"});
  EXPECT_EQ(twice.keys().size(), 1u);
}

TEST(FenceSet, RealOfResolvesTheNearestExistingAncestor) {
  Tree t;
  t.Dir("a");
  t.Link(t / "a", "l");
  EXPECT_EQ(realOf(t / "l"), t / "a");
  EXPECT_EQ(realOf(t / "l/x/y"), t / "a/x/y");
  EXPECT_EQ(realOf("/"), "/");
}

// A browser's profile folder inside a shared folder is refused, and so is
// every way to it through a link in the shared folder.
TEST(FenceInFolder, BrowserProfileFolderAndLinksToItAreRefused) {
  Tree home;
  browser::Options opts;
  opts.Home = home.path();
  opts.Getenv = [](std::string_view) { return std::string(); };
  std::vector<std::string> profiles = browser::PrivateDirs(opts);
  const std::string chromium = home / ".config/chromium";
  ASSERT_THAT(profiles, ::testing::Contains(chromium));
  // The fence takes its browser folders from the list computed above, so the profile folder is
  // fenced.
  fence::Env env{.Getenv = opts.Getenv, .Home = home.path(), .BrowserDirs = [&] { return profiles; }};
  FenceSet set = newFence(fence::PathsOf(env));

  home.File(".config/chromium/Default/Cookies", "secret");
  home.File("notes.txt", "mine");
  // Two links lead from the shared folder into the profile, one absolute and one relative. A third
  // link at the top leads to the configuration folder.
  home.Link(chromium, "shared/to-profile");
  home.Link("../.config/chromium/Default", "shared/to-default");
  home.Link(home / ".config", "config-link");
  // Both folders use the one fence. whole is rooted at the tree and shared at its shared
  // subfolder.
  Folder whole{.root = home.Held(), .fence = &set};
  Folder shared{.root = home.Held("shared"), .fence = &set};

  const std::string refused = "EACCES: zelk never shares this path";
  EXPECT_EQ(Outcome(Stat(whole, ".config/chromium")), refused);
  EXPECT_EQ(Outcome(Stat(whole, ".config/chromium/Default/Cookies")), refused);
  EXPECT_EQ(Outcome(Stat(whole, "config-link/chromium/Default")), refused);
  EXPECT_EQ(Outcome(Stat(whole, ".config/zelk")), refused);  // not there yet, still fenced
  // Removing or renaming a folder that holds fenced folders is refused, and so is moving a file
  // into one.
  EXPECT_EQ(Outcome(Rmdir(whole, ".config")), refused);
  EXPECT_EQ(Outcome(Rename(whole, std::string(".config"), std::string("moved"))), refused);
  EXPECT_EQ(Outcome(Rename(whole, std::string("notes.txt"), std::string(".config/chromium/x"))), refused);
  // Unlinking a link that points into fenced space removes only the link. The check after it shows
  // that the profile's file is still there.
  EXPECT_EQ(Outcome(Unlink(whole, "config-link")), "{}");  // the link goes, the folder stays
  EXPECT_TRUE(home.Exists(".config/chromium/Default/Cookies"));
  // From a folder beside it, links to the profile leave the shared folder.
  EXPECT_EQ(Outcome(Stat(shared, "to-profile/Default")), "EACCES: path escapes the folder");
  EXPECT_EQ(Outcome(Stat(shared, "to-default/Cookies")), "EACCES: path escapes the folder");
  EXPECT_TRUE(Outcome(Stat(whole, "notes.txt")).starts_with("{\"kind\":\"file\""));
}

}  // namespace
}  // namespace zelk::caps::fs
