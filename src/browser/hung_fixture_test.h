// Processes the scan of running browsers cannot look at, for the package's
// tests, on a FUSE mount the test serves itself (testkit/hung_mount.h):
//  - HungProcess: a process that holds its own memory map's lock for good
//    (hung_process_test_main.cc), so that a read of its /proc/<pid>/cmdline
//    never returns; it listens on a port of 127.0.0.1 first.
//  - HungFolders: stand-in browsers (stand_in_test_main.cc) started with
//    port 0 on folders whose every lookup never answers.
//  - Spawn: a child (a stand-in browser, say) under the command line a test
//    gives it.
// The mount goes before the processes are ended: a process stuck in one of
// its calls is freed by that alone.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proc/spawn.h"
#include "testkit/hung_mount.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::browser::testing {

// Runs `args` with `env` and no descriptor of the test's beyond its
// standard streams; -1 when it cannot start. `in` (when not -1) becomes its
// standard input, and its standard output goes to the file `out` (when not
// empty).
inline pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env, int in = -1,
                   const std::string& out = "") {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int outFd = out.empty() ? -1 : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!out.empty() && outFd < 0) return -1;
  proc::SpawnFiles files;
  if (in >= 0) files.Dup(in, 0);
  if (outFd >= 0) files.Dup(outFd, 1);
  pid_t pid = -1;
  if (proc::Spawn(&pid, argv[0], files, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  if (outFd >= 0) ::close(outFd);
  return pid;
}

inline void EndAndReap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// A child that is ended and reaped when the test leaves its scope, however
// it leaves; a test that reaps it itself sets `pid` to -1.
struct Reaped {
  pid_t pid;
  ~Reaped() { EndAndReap(pid); }
};

// The port written on the first line of `file`, once it is there.
inline std::optional<uint16_t> WrittenPort(const std::string& file) {
  std::optional<uint16_t> port;
  bool written = testkit::WaitUntil(
      [&] {
        unsigned p = 0;
        if (std::ifstream in(file); in >> p && p > 0 && p < 65536) port = static_cast<uint16_t>(p);
        return port.has_value();
      },
      "the port in " + file);
  return written ? port : std::nullopt;
}

// The state letters of the process's threads other than the first.
inline std::string OtherThreadStates(pid_t pid) {
  std::string states;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return states;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::to_string(pid) == e->d_name) continue;
    // The stat of a thread does not take the memory map's lock.
    std::ifstream stat(dir + "/" + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) states += text[close + 2];
  }
  ::closedir(d);
  return states;
}

// A process whose command line cannot be read while it lives.
class HungProcess {
 public:
  // Null when no FUSE mount can be made here; `why` says why.
  static std::unique_ptr<HungProcess> Make(std::string& why) {
    auto mount = testkit::HungMount::Make();
    if (mount == nullptr) {
      why = testkit::HungMount::WhyNot();
      return nullptr;
    }
    auto h = std::unique_ptr<HungProcess>(new HungProcess(std::move(mount)));
    if (!h->start()) {
      why = "the hung process did not start";
      return nullptr;
    }
    return h;
  }
  ~HungProcess() { Release(); }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

  // Frees the process (the mount goes) and ends it.
  void Release() {
    mount_.reset();
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    EndAndReap(pid_);
  }

 private:
  explicit HungProcess(std::unique_ptr<testkit::HungMount> m) : mount_(std::move(m)) {}

  bool start() {
    mount_->AddFile("slow/data", std::string(4096, 'x'));
    mount_->HangReads("slow/data");
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    pid_ = Spawn({ZELK_HUNG_PROCESS, mount_->Path() + "/slow/data", dir_.path()}, {}, pipe[0]);
    ::close(pipe[0]);
    go_ = pipe[1];
    if (pid_ <= 0) return false;
    std::optional<uint16_t> port = WrittenPort(dir_.path() + "/port");
    if (!port) return false;
    port_ = *port;
    // The fault holds the map's lock once the file's read is held; then the
    // second thread's mapping waits for it for good.
    if (!testkit::WaitUntil([&] { return mount_->Held() >= 1; }, "the fault to wait on the file")) return false;
    if (::write(go_, "\n", 1) != 1) return false;
    return static_cast<bool>(testkit::WaitUntil([&] { return OtherThreadStates(pid_).find('D') != std::string::npos; },
                                                "the mapping to wait for the lock"));
  }

  std::unique_ptr<testkit::HungMount> mount_;
  testkit::TempDir dir_{"zelk-hung"};
  pid_t pid_ = -1;
  int go_ = -1;
  uint16_t port_ = 0;
};

// `count` stand-in browsers, each started with --remote-debugging-port=0 on
// a folder of its own that never answers.
class HungFolders {
 public:
  static std::unique_ptr<HungFolders> Make(int count, std::string& why) {
    auto mount = testkit::HungMount::Make();
    if (mount == nullptr) {
      why = testkit::HungMount::WhyNot();
      return nullptr;
    }
    auto h = std::unique_ptr<HungFolders>(new HungFolders(std::move(mount)));
    h->mount_->AddDir("hung");
    h->mount_->HangLookups("hung");
    for (int i = 0; i < count; ++i) {
      const std::string dir = h->mount_->Path() + "/hung/p" + std::to_string(i);
      h->pids_.push_back(Spawn({ZELK_STAND_IN, "--remote-debugging-port=0", "--user-data-dir=" + dir}, {}));
      if (h->pids_.back() <= 0) {
        why = "a stand-in did not start";
        return nullptr;
      }
    }
    return h;
  }
  ~HungFolders() {
    mount_.reset();
    for (pid_t& pid : pids_) EndAndReap(pid);
  }

 private:
  explicit HungFolders(std::unique_ptr<testkit::HungMount> m) : mount_(std::move(m)) {}
  std::unique_ptr<testkit::HungMount> mount_;
  std::vector<pid_t> pids_;
};

}  // namespace zelk::browser::testing
