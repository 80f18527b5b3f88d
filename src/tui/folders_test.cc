#include "tui/folders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop/loop.h"
#include "testkit/hung_mount.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "tui/hung_folders_test.h"

namespace zelk::tui {
namespace {

using namespace std::chrono_literals;
using testing::HungFolders;

// The reads the editor's reads go through: `workers` of their own and
// room for `queue` calls; the typed folders may hold `typed` stuck reads.
loop::SlowReads::Bounds Reads(int workers, std::size_t queue, int typed = 8) {
  return loop::SlowReads::Bounds{
      .workers = workers, .queue = queue, .perAccount = typed, .others = 32, .own = loop::Account::Uid(1000)};
}

// One listing's or look's answer (M), once it has come.
template <class M>
struct Answer {
  std::atomic<bool> done{false};
  M msg;
};

template <class M>
loop::Task<void> AnswerInto(std::function<loop::Task<Msg>()> call, std::shared_ptr<Answer<M>> out) {
  auto task = call();  // made on the loop, as the program makes it
  Msg m = co_await std::move(task);
  out->msg = std::any_cast<M>(m);
  out->done = true;
}

template <class M>
std::shared_ptr<Answer<M>> Spawned(std::function<loop::Task<Msg>()> call) {
  auto out = std::make_shared<Answer<M>>();
  loop::Spawn(AnswerInto(std::move(call), out));
  return out;
}

std::shared_ptr<Answer<FolderListMsg>> Start(const std::shared_ptr<FolderLister>& lister, const std::string& dir) {
  return Spawned<FolderListMsg>([lister, dir] { return lister->List(dir, "", 7); });
}

std::shared_ptr<Answer<FolderLookMsg>> StartLook(const std::shared_ptr<FolderLister>& lister, const std::string& path) {
  return Spawned<FolderLookMsg>([lister, path] { return lister->Look(path, 9); });
}

// A folder that never answers costs one worker and one deadline: later asks
// for it answer at once without another read, other folders are still
// listed, and once the read returns the folder is read again.
TEST(FolderListerTest, AHungFolderIsReadOnceAndGivenUpAtTheDeadline) {
  auto folders = std::make_shared<HungFolders>();
  folders->names["/hung/"] = {"a", "b"};
  folders->names["/ok/"] = {"c"};
  folders->hung.insert("/hung/");
  auto clock = std::make_shared<loop::ManualClock>();
  loop::SlowReads reads(Reads(2, 4), clock);
  auto lister = std::make_shared<FolderLister>(folders->Reader(), folders->Looker(), reads, 3s, 4);
  testing::Release release(folders);

  auto hung = Start(lister, "/hung/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return folders->Calls("/hung/") == 1 && clock->Waiting() >= 1; },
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

// Reads past their deadline give up their places: the folders typed after
// two that hang are still listed and looked at. The stuck reads stay
// remembered (not read again while out) up to the lister's bound, past
// which nothing is read until one returns.
TEST(FolderListerTest, ReadsPastTheirDeadlineGiveUpTheirPlaces) {
  auto folders = std::make_shared<HungFolders>();
  for (const char* d : {"/h1/", "/h2/", "/h3/"}) {
    folders->names[d] = {"x"};
    folders->hung.insert(d);
  }
  folders->names["/ok/"] = {"c"};
  auto clock = std::make_shared<loop::ManualClock>();
  loop::SlowReads reads(Reads(2, 8, 3), clock);
  auto lister = std::make_shared<FolderLister>(folders->Reader(), folders->Looker(), reads, 3s, 2);
  testing::Release release(folders);

  auto h1 = Start(lister, "/h1/");
  auto h2 = Start(lister, "/h2/");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return folders->Calls("/h1/") == 1 && folders->Calls("/h2/") == 1 && clock->Waiting() >= 2; },
      "two reads to hang"));
  clock->Advance(3s);
  ASSERT_TRUE(testkit::WaitUntil([&] { return h1->done && h2->done; }, "their deadlines' answers"));
  EXPECT_EQ(reads.Held(loop::Account::Typed()), 2);
  EXPECT_TRUE(lister->Busy("/h1/"));

  auto ok = Start(lister, "/ok/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return ok->done.load(); }, "the listing of a folder that answers"));
  ASSERT_TRUE(ok->msg.names) << "full " << ok->msg.full;
  EXPECT_EQ(*ok->msg.names, std::vector<std::string>{"c"});
  auto look = StartLook(lister, "/ok");
  ASSERT_TRUE(testkit::WaitUntil([&] { return look->done.load(); }, "the look at a folder that answers"));
  ASSERT_TRUE(look->msg.look) << "full " << look->msg.full;
  EXPECT_TRUE(look->msg.look->dir);

  auto again = Start(lister, "/h1/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return again->done.load(); }, "the answer for a stuck folder"));
  EXPECT_TRUE(again->msg.busy);
  EXPECT_EQ(folders->Calls("/h1/"), 1) << "a stuck folder is not read again while out";

  // A third stuck read reaches the bound: nothing more is read.
  auto h3 = Start(lister, "/h3/");
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return folders->Calls("/h3/") == 1 && clock->Waiting() >= 1; }, "a third read to hang"));
  clock->Advance(3s);
  ASSERT_TRUE(testkit::WaitUntil([&] { return h3->done.load(); }, "its deadline's answer"));
  EXPECT_EQ(reads.Held(loop::Account::Typed()), 3);
  auto refused = Start(lister, "/ok/");
  auto refusedLook = StartLook(lister, "/ok");
  ASSERT_TRUE(testkit::WaitUntil([&] { return refused->done && refusedLook->done; }, "the refusals"));
  EXPECT_TRUE(refused->msg.stuck);
  EXPECT_FALSE(refused->msg.names);
  EXPECT_TRUE(refusedLook->msg.stuck);
  EXPECT_FALSE(refusedLook->msg.look);

  // Once the stuck reads return, folders are read again.
  folders->Open();
  ASSERT_TRUE(testkit::WaitUntil([&] { return reads.InFlight() == 0; }, "the stuck reads to return"));
  EXPECT_EQ(reads.Held(loop::Account::Typed()), 0);
  auto back = Start(lister, "/h1/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return back->done.load(); }, "the folder's listing"));
  ASSERT_TRUE(back->msg.names);
  EXPECT_EQ(folders->Calls("/h1/"), 2);
}

// A look ("enter") finds no place while listings within their deadline
// hold them all: it waits for one instead of being refused, and listings
// leave the freed place to it.
TEST(FolderListerTest, ALookWaitsForAPlace) {
  auto folders = std::make_shared<HungFolders>();
  folders->names["/hung/"] = {"x"};
  folders->hung.insert("/hung/");
  folders->names["/ok/"] = {"c"};
  folders->names["/other/"] = {"d"};
  auto clock = std::make_shared<loop::ManualClock>();
  loop::SlowReads reads(Reads(2, 8), clock);
  auto lister = std::make_shared<FolderLister>(folders->Reader(), folders->Looker(), reads, 3s, 1);
  testing::Release release(folders);

  auto hung = Start(lister, "/hung/");
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return folders->Calls("/hung/") == 1 && clock->Waiting() >= 1; }, "the read to hang"));
  clock->Advance(1s);
  auto look = StartLook(lister, "/ok");
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Waiting() >= 2; }, "the look to wait for a place"));
  auto listing = Start(lister, "/other/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return listing->done.load(); }, "the listing's answer"));
  EXPECT_TRUE(listing->msg.full) << "the place goes to the look that waits";
  EXPECT_FALSE(look->done);
  clock->Advance(2s);  // the hung read's deadline, not yet the look's
  ASSERT_TRUE(testkit::WaitUntil([&] { return look->done.load(); }, "the look's answer"));
  ASSERT_TRUE(look->msg.look) << "full " << look->msg.full;
  EXPECT_TRUE(look->msg.look->dir);
  EXPECT_EQ(folders->Looks("/ok"), 1);
}

// A real mount whose folder never answers. A link into it in another
// folder (any local user can make one in /tmp) leaves that folder's listing
// unharmed: the link is neither followed nor offered. Folders typed on the
// mount, past their deadline, leave their places to the folders typed
// after them, which are listed and looked at; the stuck reads are not asked
// for again until the mount lets them go.
TEST(FolderListerTest, AMountThatNeverAnswers) {
  // Made before the mount, so that the mount goes first and lets the
  // stuck reads go, however the test ends.
  auto clock = std::make_shared<loop::ManualClock>();
  loop::SlowReads reads(Reads(2, 16), clock);
  auto lister = std::make_shared<FolderLister>(ReadSubFolders, LookFolder, reads, 3s, 2);
  testkit::TempDir tmp("tui-links");
  auto m = testkit::HungMount::Make();
  if (!m) GTEST_SKIP() << testkit::HungMount::WhyNot();
  m->AddDir("hung/sub");
  m->HangLookups("hung");
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(m->Path() + "/hung", tmp / "into-hung");

  auto shared = Start(lister, tmp.path() + "/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return shared->done.load(); }, "the listing of the folder with the link"));
  ASSERT_TRUE(shared->msg.names);
  EXPECT_EQ(*shared->msg.names, std::vector<std::string>{"real"});
  EXPECT_EQ(m->Held(), 0) << "nothing was asked of the mount";

  auto hung = Start(lister, m->Path() + "/hung/");
  auto sub = Start(lister, m->Path() + "/hung/sub/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return m->Held() >= 1 && reads.InFlight() == 2 && clock->Waiting() >= 2; },
                                 "both reads to hang"));
  clock->Advance(3s);
  ASSERT_TRUE(testkit::WaitUntil([&] { return hung->done && sub->done; }, "their deadlines' answers"));
  EXPECT_FALSE(hung->msg.names);
  EXPECT_FALSE(sub->msg.names);

  auto again = Start(lister, tmp.path() + "/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return again->done.load(); }, "a folder's listing after them"));
  ASSERT_TRUE(again->msg.names) << "full " << again->msg.full;
  EXPECT_EQ(*again->msg.names, std::vector<std::string>{"real"});
  auto look = StartLook(lister, tmp / "real");
  ASSERT_TRUE(testkit::WaitUntil([&] { return look->done.load(); }, "the look at a folder after them"));
  ASSERT_TRUE(look->msg.look) << "full " << look->msg.full;
  EXPECT_TRUE(look->msg.look->dir);

  int held = m->Held();
  auto busy = Start(lister, m->Path() + "/hung/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return busy->done.load(); }, "the answer for the stuck folder"));
  EXPECT_TRUE(busy->msg.busy);
  EXPECT_EQ(m->Held(), held) << "not asked again while out";

  m.reset();
  EXPECT_TRUE(testkit::WaitUntil([&] { return reads.InFlight() == 0; }, "the stuck reads to end with the mount"));
}

// The typed folders have a bound of their own: another account's stuck
// reads, up to the others' ceiling, cost them nothing; once their own
// stuck reads reach their bound, the next folder is refused at once as
// stuck, while the other accounts' reads are still served.
TEST(FolderListerTest, TheTypedFoldersHaveABoundOfTheirOwn) {
  auto folders = std::make_shared<HungFolders>();
  for (const char* d : {"/h1/", "/h2/", "/t1/", "/t2/"}) {
    folders->names[d] = {"x"};
    folders->hung.insert(d);
  }
  folders->names["/ok/"] = {"c"};
  loop::SlowReads reads(loop::SlowReads::Bounds{.workers = 1, .queue = 8, .perAccount = 2, .others = 2,
                                                .own = loop::Account::Uid(1000)});
  auto lister = std::make_shared<FolderLister>(folders->Reader(), folders->Looker(), reads, 200ms, 4);
  testing::Release release(folders);
  // Two other accounts' reads hang, up to the others' ceiling, each given
  // up at its limit.
  auto reader = folders->Reader();
  loop::ReadKind<bool> others([reader](const std::string& dir) { return reader(dir, "").ok(); }, 50ms);
  auto stuck = reads.Run(base::Context::Background(), others,
                         {{"/h1/", loop::Account::Uid(5000)}, {"/h2/", loop::Account::Uid(5001)}});
  ASSERT_EQ(stuck[1].outcome, loop::ReadOutcome::kOut);
  ASSERT_TRUE(reads.Refusing().others);

  auto ok = Start(lister, "/ok/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return ok->done.load(); }, "the listing beside the others' stuck reads"));
  ASSERT_TRUE(ok->msg.names) << "full " << ok->msg.full << " stuck " << ok->msg.stuck;

  auto t1 = Start(lister, "/t1/");
  auto t2 = Start(lister, "/t2/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return reads.Held(loop::Account::Typed()) == 2; }, "two typed reads to hang"));
  auto refused = Start(lister, "/ok/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return refused->done.load(); }, "the refusal"));
  EXPECT_TRUE(refused->msg.stuck);
  EXPECT_EQ(folders->Calls("/ok/"), 1);
  EXPECT_EQ(reads.Run(base::Context::Background(), others, {{"/own", loop::Account::Uid(1000)}})[0].outcome,
            loop::ReadOutcome::kAnswered)
      << "the own account's reads beside the typed folders' stuck ones";
  folders->Open();
  ASSERT_TRUE(testkit::WaitUntil([&] { return t1->done && t2->done; }, "the two listings"));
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
    loop::SlowReads reads(Reads(c.workers, c.queue));
    auto lister = std::make_shared<FolderLister>(folders->Reader(), folders->Looker(), reads, 1h, c.most);
    testing::Release release(folders);
    auto first = Start(lister, "/1/");
    ASSERT_TRUE(testkit::WaitUntil([&] { return folders->Calls("/1/") == 1; }, "a read to hang")) << c.what;
    auto second = Start(lister, "/2/");
    ASSERT_TRUE(testkit::WaitUntil([&] { return reads.InFlight() == 2; }, "a second read in a worker or queued"))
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
