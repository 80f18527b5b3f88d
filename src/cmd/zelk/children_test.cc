// Every kind of child the program starts gets what is meant for it and none
// of the program's other descriptors, also those that are not
// close-on-exec: a child that outlives the program (the browser an opener
// started) would otherwise keep its listeners and connections open. The
// runner's shells are checked with the SSH server (sshd/sshd_test.cc).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "browser/installed.h"
#include "browser/launch.h"
#include "cmd/zelk/opener.h"
#include "loop/loop.h"
#include "morrik/morrik.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "update/checker.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

// Descriptors of the kinds the program holds, made without close-on-exec
// as a library might: a listening socket, a connected socket pair, a pipe,
// and a file at a high number.
class Held {
 public:
  Held() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listener, 1) == 0) {
      fds_.push_back(listener);
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) fds_.insert(fds_.end(), {pair[0], pair[1]});
    int p[2];
    if (::pipe(p) == 0) fds_.insert(fds_.end(), {p[0], p[1]});
    int file = ::open("/dev/null", O_RDONLY);
    if (file >= 0 && ::dup2(file, 900) == 900) fds_.push_back(900);
    if (file >= 0) ::close(file);
  }
  ~Held() {
    for (int fd : fds_) ::close(fd);
  }
  bool ok() const { return fds_.size() == 6; }

 private:
  std::vector<int> fds_;
};

// A stand-in for every program: it lists its open descriptors into `out`
// (number -> what it is), leaving out the listing's own folder.
std::string StandIn(const testkit::TempDir& dir, const std::string& out) {
  std::string path = dir / "stand-in";
  std::ofstream(path) << "#!/bin/sh\nexec ls -l /proc/self/fd > " << out << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The descriptors a stand-in listed; empty until it has written them.
std::map<int, std::string> Listed(const std::string& out) {
  std::ifstream in(out);
  std::map<int, std::string> fds;
  static const std::regex entry(R"( (\d+) -> (.*)$)");
  static const std::regex own(R"(^/proc/\d+/fd$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, entry) || std::regex_match(m[2].str(), own)) continue;
    fds[std::stoi(m[1].str())] = m[2].str();
  }
  return fds;
}

std::string Text(const std::map<int, std::string>& fds) {
  std::ostringstream s;
  for (const auto& [fd, what] : fds) s << fd << " -> " << what << "\n";
  return s.str();
}

struct Child {
  std::string name;
  // Starts the stand-in at `path` as the program starts this kind of
  // child, and returns once it has run (or lets the test wait for its
  // listing).
  std::function<void(const std::string& path)> start;
  std::vector<int> handed;  // what it gets beyond its standard streams
};

TEST(ChildrenTest, EveryChildGetsOnlyWhatIsMeantForIt) {
  const std::vector<Child> children = {
      {"the opener",
       [](const std::string& path) {
         testkit::ScopedEnv env("ZELK_OPEN_COMMAND", path);
         EXPECT_FALSE(OpenBrowser("http://w.example/"));
       }},
      {"a launched browser",
       [](const std::string& path) {
         auto b = browser::start(path, {}, browser::Installed{.Name = "Fake"});
         ASSERT_TRUE(b.ok()) << b.error();
         ASSERT_TRUE(testkit::WaitUntil([&] { return (*b)->Done().stop_requested(); }, "the browser to exit"));
       }},
      {"a browser asked for its version", [](const std::string& path) { (void)browser::versionsOf({path}, 10s); }},
      {"the companion asked for its version",
       [](const std::string& path) {
         (void)loop::BlockOn(morrik::ProbeVersion(base::Context::Background(), path, 10s));
       }},
      {"a downloaded release checked by its version",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         (void)loop::BlockOn(update::VerifyVersion(base::Context::Background(), fd, "1.0.0"));
         ::close(fd);
       },
       // The program it runs, by descriptor.
       {3}},
  };
  Held held;
  ASSERT_TRUE(held.ok());
  for (const Child& c : children) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir{"zelk-children"};
    const std::string out = dir / "fds";
    c.start(StandIn(dir, out));
    ASSERT_TRUE(testkit::WaitUntil([&] { return !Listed(out).empty(); }, "the listing"));
    std::map<int, std::string> fds = Listed(out);
    std::vector<int> numbers;
    for (const auto& [fd, what] : fds) numbers.push_back(fd);
    std::vector<int> want = {0, 1, 2};
    want.insert(want.end(), c.handed.begin(), c.handed.end());
    EXPECT_EQ(numbers, want) << Text(fds);
  }
}

}  // namespace
}  // namespace zelk::cmd
