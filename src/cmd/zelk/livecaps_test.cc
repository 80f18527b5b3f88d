/*
 * Exercises LiveCaps on a temporary directory holding folders a and b. The tests cover the
 * editor's starting settings, relink requests collapsing in the one-slot queue, how compute flags
 * are derived, and live folder updates into a real folder server. The fixture starts from
 * command-line compute flags with runner sh -c, shell sh -l and SFTP off, one mount named a,
 * morrik on and kernel 80.
 */
#include "cmd/zelk/livecaps.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caps/fs/server.h"
#include "loop/loop.h"
#include "testkit/temp_dir.h"

namespace zelk::cmd {
namespace {

using Words = std::vector<std::string>;

class LiveCapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders exist up front, so any test can share either of them.
    for (const char* d : {"a", "b"}) std::filesystem::create_directories(tmp_ / d);
    given_.runner = {"sh", "-c"};
    given_.shell = {"sh", "-l"};
    given_.noSFTP = true;
    // The mount is loaded the same way --mount is, so the fixture's mount matches what Settings
    // reports back.
    auto loaded = caps::fs::LoadAll({tmp_ / "a" + ":a"}, nullptr);
    ASSERT_EQ(loaded.Mounts.size(), 1u);
    live_ = std::make_unique<LiveCaps>(
        LiveCaps::Start{.given = given_, .mounts = loaded.Mounts, .morrik = true, .kernel = 80});
  }

  // The next relink request, if one is waiting.
  std::optional<flow::Relink> Next() {
    std::stop_source stop;
    // With stop already requested, Next does not wait. A waiting request is taken, and an empty
    // queue gives nullopt instead of blocking.
    stop.request_stop();
    return loop::BlockOn(live_->Queue()->Next(stop.get_token()));
  }

  tui::Settings Edited(std::function<void(tui::Settings&)> edit) {
    // Edits start from the current settings with a broker found, so only what the lambda touches
    // changes.
    tui::Settings s = live_->Settings(true);
    edit(s);
    return s;
  }

  testkit::TempDir tmp_{"livecaps"};
  ComputeFlags given_;
  std::unique_ptr<LiveCaps> live_;
  std::vector<std::string> said_;
  // Records every status line so tests can compare what was said.
  StatusFunc status_ = [this](const std::string& line) { said_.push_back(line); };
};

TEST_F(LiveCapsTest, StartingSettings) {
  tui::Settings s = live_->Settings(true);
  EXPECT_TRUE(s.Morrik);
  EXPECT_EQ(s.Shell, (Words{"sh", "-c"}));
  EXPECT_EQ(s.Kernel, 80);
  ASSERT_EQ(s.Folders.size(), 1u);
  EXPECT_EQ(s.Folders[0], (tui::Folder{.Path = tmp_ / "a", .Name = "a"}));
  EXPECT_FALSE(live_->Settings(false).Morrik) << "no broker found: shown off";
  // No folder server has been registered yet.
  EXPECT_FALSE(live_->LiveMounts());
}

TEST_F(LiveCapsTest, RelinkKeepsTheNewestSettingsForTheNextCycle) {
  // This first request is replaced by the second one before anything reads the queue.
  live_->Apply(Edited([](tui::Settings& s) { s.Kernel = 8080; }), true, status_);
  live_->Apply(Edited([&](tui::Settings& s) {
                 s.Kernel = 0;
                 s.Morrik = false;
                 // This is the command line's own runner, so ComputeFor returns the given flags
                 // whole.
                 s.Shell = {"sh", "-c"};
                 s.Folders.push_back({.Path = tmp_ / "b", .Name = "bee", .ReadOnly = true});
               }),
               true, status_);
  auto r = Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kernel, 0);
  EXPECT_EQ(r->Compute, "ssh via sh -c");
  EXPECT_FALSE(Next()) << "two edits before the flow reads: one relink";

  LiveCaps::Snap snap = live_->Snapshot();
  EXPECT_EQ(snap.kernel, 0);
  EXPECT_FALSE(snap.morrik);
  EXPECT_EQ(snap.compute.shell, (Words{"sh", "-l"})) << "the command line's runner keeps its flags";
  EXPECT_TRUE(snap.compute.noSFTP);
  ASSERT_EQ(snap.mounts.size(), 2u);
  EXPECT_EQ(snap.mounts[1].Name, "bee");
  EXPECT_TRUE(snap.mounts[1].ReadOnly);
  // Relinking applies report nothing through `status`.
  EXPECT_TRUE(said_.empty());
}

TEST_F(LiveCapsTest, ComputeForARunner) {
  EXPECT_TRUE(ComputeFor({}, given_).runner.empty());
  ComputeFlags other = ComputeFor({"sh", "-x"}, given_);
  // sh is found on the search path and replaced by its absolute path.
  EXPECT_TRUE(other.runner[0].starts_with("/")) << other.runner[0];
  EXPECT_EQ(other.runner[1], "-x");
  // A runner other than the command line's drops the given shell and the SFTP setting.
  EXPECT_TRUE(other.shell.empty());
  EXPECT_FALSE(other.noSFTP);
  // A runner that is not found keeps its name as given.
  EXPECT_EQ(ComputeFor({"no-such-runner-here"}, given_).runner, Words{"no-such-runner-here"});
  EXPECT_EQ(ComputeLabel({}), "");
  // A word containing a space is not quoted, so it reads like two words.
  EXPECT_EQ(ComputeLabel({"my sh", "-c"}), "ssh via my sh -c");

  live_->Apply(Edited([](tui::Settings& s) { s.Shell.clear(); }), true, status_);
  auto r = Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Compute, "");
  EXPECT_TRUE(live_->Snapshot().compute.runner.empty());
}

TEST_F(LiveCapsTest, FolderChangesGoLiveIntoTheRunningServer) {
  // The server starts with the same mounts the LiveCaps holds, so the first diff begins from a
  // matching state.
  auto server = caps::fs::Server::New(live_->Snapshot().mounts, {});
  live_->SetFS(nullptr, server);
  live_->SetFS(nullptr, nullptr);  // not the expected server: no change

  live_->Apply(Edited([&](tui::Settings& s) {
                 s.Folders[0].ReadOnly = true;
                 s.Folders.push_back({.Path = tmp_ / "b", .Name = "b"});
               }),
               false, status_);
  // A single line appears because both changes succeed: a becomes read-only and b is added.
  EXPECT_EQ(said_, Words{"fs: sharing a (read-only), b"});
  auto hello = server->Hello();
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(hello[0].Name, "a");
  EXPECT_TRUE(hello[0].Readonly) << "a changed mount is removed and added again";
  EXPECT_EQ(hello[1].Name, "b");
  EXPECT_FALSE(Next()) << "nothing relinks";

  said_.clear();
  live_->Apply(Edited([&](tui::Settings& s) {
                 for (auto& f : s.Folders) f.Off = true;
                 // The missing directory fails to load and produces the first "fs: " line. With
                 // every other folder off, the new list is empty.
                 s.Folders.push_back({.Path = tmp_ / "missing", .Name = "m"});
               }),
               false, status_);
  ASSERT_EQ(said_.size(), 2u);
  EXPECT_TRUE(said_[0].starts_with("fs: ")) << said_[0];
  EXPECT_EQ(said_[1], "fs: sharing no folders");
  // Every earlier mount was removed from the server.
  EXPECT_TRUE(server->Hello().empty());

  // Between cycles there is no server: the same edit relinks.
  live_->SetFS(server, nullptr);
  // With no server registered the live path is skipped, so even relink=false queues a request.
  live_->Apply(Edited([&](tui::Settings& s) { s.Folders.clear(); }), false, status_);
  EXPECT_TRUE(Next());
  // Closes the server this test created.
  server->Close();
}

}  // namespace
}  // namespace zelk::cmd
