#include "tui/folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop/loop.h"
#include "testkit/wait.h"
#include "tui/hung_folders_test.h"

namespace zelk::tui {
namespace {

using namespace std::chrono_literals;
using testing::HungFolders;

// One listing's answer, once it has come.
struct Answer {
  std::atomic<bool> done{false};
  FolderListMsg msg;
};

loop::Task<void> ListInto(std::shared_ptr<FolderLister> lister, std::string dir, std::shared_ptr<Answer> out) {
  auto list = lister->List(dir, "", 7);  // see loop/task.h
  Msg m = co_await std::move(list);
  out->msg = std::any_cast<FolderListMsg>(m);
  out->done = true;
}

std::shared_ptr<Answer> Start(const std::shared_ptr<FolderLister>& lister, const std::string& dir) {
  auto out = std::make_shared<Answer>();
  loop::Spawn(ListInto(lister, dir, out));
  return out;
}

// A folder that never answers costs one worker and one deadline: later asks
// for it answer at once without another read, other folders are still
// listed, and once the read returns the folder is read again.
TEST(FolderListerTest, AHungFolderIsReadOnceAndGivenUpAtTheDeadline) {
  auto folders = std::make_shared<HungFolders>();
  folders->names["/hung/"] = {"a", "b"};
  folders->names["/ok/"] = {"c"};
  folders->hung.insert("/hung/");
  loop::Pool lane(2, 4, "test-folders");
  auto clock = std::make_shared<loop::ManualClock>();
  auto lister = std::make_shared<FolderLister>(folders->Reader(), folders->Looker(), lane, 3s, 4, clock);
  testing::Release release(folders);

  auto hung = Start(lister, "/hung/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return folders->Calls("/hung/") == 1 && clock->Sleepers() >= 1; },
                                 "the read to hang and the listing to wait"));
  EXPECT_FALSE(hung->done);
  clock->Advance(3s);
  ASSERT_TRUE(testkit::WaitUntil([&] { return hung->done.load(); }, "the deadline's answer"));
  EXPECT_EQ(hung->msg.dir, "/hung/");
  EXPECT_EQ(hung->msg.gen, 7u);
  EXPECT_FALSE(hung->msg.names);
  EXPECT_FALSE(hung->msg.busy);
  EXPECT_TRUE(lister->Busy("/hung/"));

  auto again = Start(lister, "/hung/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return again->done.load(); }, "the answer for a busy folder"));
  EXPECT_TRUE(again->msg.busy);
  EXPECT_FALSE(again->msg.names);
  EXPECT_EQ(folders->Calls("/hung/"), 1) << "no second read queued behind the stuck one";

  auto ok = Start(lister, "/ok/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return ok->done.load(); }, "another folder's listing"));
  ASSERT_TRUE(ok->msg.names);
  EXPECT_EQ(*ok->msg.names, std::vector<std::string>{"c"});

  folders->Open();
  ASSERT_TRUE(testkit::WaitUntil([&] { return !lister->Busy("/hung/"); }, "the stuck read to return"));
  auto back = Start(lister, "/hung/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return back->done.load(); }, "the folder's listing"));
  ASSERT_TRUE(back->msg.names);
  EXPECT_EQ(*back->msg.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(folders->Calls("/hung/"), 2);
}

// A full lane, or a lister with its most reads out, refuses at once: no
// listing waits for room, and the refused folder is not read.
TEST(FolderListerTest, NoRoomAnswersAtOnce) {
  struct Case {
    const char* what;
    int workers;
    std::size_t queue, most;
  };
  const Case cases[] = {
      {"a full lane (one read in its worker, one queued)", 1, 1, 8},
      {"the lister's most reads out, the lane with room", 4, 4, 2},
  };
  for (const Case& c : cases) {
    auto folders = std::make_shared<HungFolders>();
    for (const char* d : {"/1/", "/2/", "/3/"}) folders->hung.insert(d);
    loop::Pool lane(c.workers, c.queue, "test-folders");
    auto lister = std::make_shared<FolderLister>(folders->Reader(), folders->Looker(), lane, 1h, c.most);
    testing::Release release(folders);
    auto first = Start(lister, "/1/");
    ASSERT_TRUE(testkit::WaitUntil([&] { return folders->Calls("/1/") == 1; }, "a read to hang")) << c.what;
    auto second = Start(lister, "/2/");
    ASSERT_TRUE(testkit::WaitUntil([&] { return folders->Calls("/2/") == 1 || lane.Queued() == 1; },
                                   "a second read in a worker or queued"))
        << c.what;
    auto refused = Start(lister, "/3/");
    ASSERT_TRUE(testkit::WaitUntil([&] { return refused->done.load(); }, "the refusal")) << c.what;
    EXPECT_FALSE(refused->msg.names) << c.what;
    EXPECT_FALSE(refused->msg.busy) << c.what;
    EXPECT_TRUE(refused->msg.full) << c.what;
    EXPECT_FALSE(lister->Busy("/3/")) << c.what << ": a refused folder is not kept busy";
    EXPECT_EQ(folders->Calls("/3/"), 0) << c.what;
    folders->Open();
    ASSERT_TRUE(testkit::WaitUntil([&] { return first->done && second->done; }, "the two listings")) << c.what;
  }
}

}  // namespace
}  // namespace zelk::tui
