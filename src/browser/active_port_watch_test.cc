#include "browser/active_port_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "browser/options.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::browser {
namespace {

namespace fs = std::filesystem;
using Ports = std::vector<uint16_t>;

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Tells whether this namespace's mount table changed since it was made:
// the same sign the watch takes as a change it cannot place.
class MountTable {
 public:
  MountTable() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    char chunk[4096];
    while (fd_ >= 0 && ::read(fd_, chunk, sizeof chunk) > 0) {
    }
  }
  ~MountTable() {
    if (fd_ >= 0) ::close(fd_);
  }
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  // The kernel reports a change once, so it is remembered.
  bool Moved() {
    pollfd p{fd_, POLLPRI, 0};
    moved_ = moved_ || fd_ < 0 || ::poll(&p, 1, 0) != 0;
    return moved_;
  }

 private:
  int fd_;
  bool moved_ = false;
};

// Runs `attempt` (steps through which a reading must stay kept) until it
// holds. Any process of the machine may mount or unmount at any moment,
// and the watch rightly drops its reading then; so a failed attempt is
// tried again only when the mount table moved during it. One that failed
// with the table still is the watch's fault and ends the wait.
template <class Attempt>
::testing::AssertionResult KeptUnlessMountsMoved(Attempt attempt) {
  ::testing::AssertionResult last = ::testing::AssertionSuccess();
  bool still = false;
  bool done = testkit::WaitUntil(
      [&] {
        MountTable mounts;
        last = attempt();
        if (last) return true;
        still = !mounts.Moved();
        return still;
      },
      "an attempt during which the mount table stood still");
  if (!done) return ::testing::AssertionFailure() << "the mount table never stood still; last: " << last.message();
  return last;
}

// The kept reading is `want`, however often it is asked for.
::testing::AssertionResult Kept(ActivePortWatch& w, const Ports& want) {
  for (int ask = 1; ask <= 2; ++ask) {
    if (auto kept = w.Unchanged(); kept != want) {
      return ::testing::AssertionFailure() << "asked " << ask << " times: " << ::testing::PrintToString(kept);
    }
  }
  return ::testing::AssertionSuccess();
}

// Reads `want`, and the reading is then kept.
::testing::AssertionResult ReadAndKept(ActivePortWatch& w, const Ports& want) {
  Ports read = w.Read();
  if (read != want) return ::testing::AssertionFailure() << "read " << ::testing::PrintToString(read);
  return Kept(w, want);
}

// A tree laid out as the reading sees one: two browser folders ("home/a"
// and the missing "home/missing/b") and a listed root of profiles.
struct Tree {
  testkit::TempDir tmp{"zelk-portwatch"};
  std::string home = tmp / "home";
  std::vector<std::string> files;  // extra folders to read, for a case

  Tree() {
    fs::create_directories(home + "/a");
    fs::create_directories(home + "/profiles/p1");
    write(home + "/a/DevToolsActivePort", "9301\n/devtools/browser/a\n");
    write(home + "/profiles/p1/DevToolsActivePort", "9311\n/devtools/browser/p1\n");
  }

  // Reads as ActivePorts does: each folder's file, each real folder of
  // the listed root.
  Ports read(ActivePortReads* reads) const {
    std::vector<std::string> folders{home + "/a", home + "/missing/b"};
    folders.insert(folders.end(), files.begin(), files.end());
    std::string root = home + "/profiles";
    if (reads != nullptr) reads->listings.push_back(root);
    std::error_code ec;
    std::vector<std::string> profiles;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) profiles.push_back(it->path().string());
    }
    std::sort(profiles.begin(), profiles.end());
    folders.insert(folders.end(), profiles.begin(), profiles.end());
    Ports out;
    for (const auto& f : folders) {
      if (reads != nullptr) reads->files.push_back(f);
      if (auto ap = ReadActivePort(f); ap.ok()) out.push_back(static_cast<uint16_t>(ap->port));
    }
    return out;
  }

  ActivePortWatch::Reader reader() const {
    return [this](ActivePortReads* reads) { return read(reads); };
  }
};

TEST(ActivePortWatch, KeepsTheReadingUntilSomethingItReadChanges) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> change;
  };
  const Case cases[] = {
      {"port file rewritten", [](Tree& t) { write(t.home + "/a/DevToolsActivePort", "9302\n/devtools/browser/a\n"); }},
      {"port file removed", [](Tree& t) { fs::remove(t.home + "/a/DevToolsActivePort"); }},
      {"port file renamed into place",
       [](Tree& t) {
         write(t.home + "/a/.port", "9303\n/devtools/browser/a\n");
         fs::rename(t.home + "/a/.port", t.home + "/a/DevToolsActivePort");
       }},
      {"missing folder's parent made", [](Tree& t) { fs::create_directories(t.home + "/missing"); }},
      {"new profile", [](Tree& t) { fs::create_directories(t.home + "/profiles/p2"); }},
      {"profile removed", [](Tree& t) { fs::remove_all(t.home + "/profiles/p1"); }},
      {"folder above replaced",
       [](Tree& t) {
         fs::rename(t.home, t.tmp / "old-home");
         fs::create_directories(t.home + "/a");
         write(t.home + "/a/DevToolsActivePort", "9304\n/devtools/browser/a\n");
       }},
      {"folder's permissions changed", [](Tree& t) { ::chmod((t.home + "/a").c_str(), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    ActivePortWatch w(t.reader());
    EXPECT_TRUE(KeptUnlessMountsMoved([&] { return ReadAndKept(w, Ports{9301, 9311}); }));
    c.change(t);
    EXPECT_EQ(w.Unchanged(), std::nullopt);
    EXPECT_EQ(w.Unchanged(), std::nullopt);  // dropped until read again
    Ports fresh = t.read(nullptr);
    EXPECT_TRUE(KeptUnlessMountsMoved([&] { return ReadAndKept(w, fresh); }));
    ::chmod((t.home + "/a").c_str(), 0700);
  }
}

TEST(ActivePortWatch, ChangesBesideWhatItReadKeepTheReading) {
  Tree t;
  ActivePortWatch w(t.reader());
  EXPECT_TRUE(KeptUnlessMountsMoved([&] {
    Ports read = w.Read();
    write(t.home + "/a/Local State", "{}");               // another file of a browser folder
    write(t.home + "/profiles/p1/Preferences", "{}");     // another file of a profile
    write(t.home + "/notes.txt", "x");                    // an entry of a folder above
    fs::create_directories(t.home + "/other/missing/b");  // beside the missing folder
    if (read != Ports{9301, 9311}) return ::testing::AssertionFailure() << "read " << ::testing::PrintToString(read);
    return Kept(w, Ports{9301, 9311});
  }));
}

TEST(ActivePortWatch, AReadingThatCannotBeWatchedWholeIsNotKept) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> setup;
  };
  const Case cases[] = {
      {"link on the way",
       [](Tree& t) {
         fs::create_directories(t.tmp / "elsewhere/c");
         fs::create_directory_symlink(t.tmp / "elsewhere", t.home + "/link");
         t.files.push_back(t.home + "/link/c");
       }},
      {"port file is a link",
       [](Tree& t) {
         fs::create_directories(t.home + "/c");
         write(t.tmp / "port", "9305\n/devtools/browser/c\n");
         fs::create_symlink(t.tmp / "port", t.home + "/c/DevToolsActivePort");
         t.files.push_back(t.home + "/c");
       }},
      {"port file has a second name",
       [](Tree& t) {
         fs::create_directories(t.home + "/c");
         write(t.home + "/c/DevToolsActivePort", "9305\n/devtools/browser/c\n");
         fs::create_hard_link(t.home + "/c/DevToolsActivePort", t.tmp / "second");
         t.files.push_back(t.home + "/c");
       }},
      {"relative folder", [](Tree& t) { t.files.push_back("home/c"); }},
      {"dot-dot on the way", [](Tree& t) { t.files.push_back(t.home + "/a/../c"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.setup(t);
    ActivePortWatch w(t.reader());
    EXPECT_EQ(w.Read(), t.read(nullptr));
    EXPECT_EQ(w.Unchanged(), std::nullopt);
  }
}

}  // namespace
}  // namespace zelk::browser
