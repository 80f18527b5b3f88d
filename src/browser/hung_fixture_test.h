// Processes the scan of running browsers cannot look at, for the package's
// tests, on a FUSE mount the test serves itself (testkit/hung_mount.h):
//  - HungProcesses: processes that each hold their own memory map's lock
//    for good (hung_process_test_main.cc), so that a read of their
//    /proc/<pid>/cmdline never returns; each listens on a port of
//    127.0.0.1 first.
//  - HungFolders: stand-in browsers (stand_in_test_main.cc) started with
//    port 0 on folders whose every lookup never answers.
//  - Spawn: a child (a stand-in browser, say) under the command line a test
//    gives it.
// Both run as another account than the test's (kHangingUid unless told
// otherwise; the test must run as root, else Make says why not), so that
// what they make hang is charged to that account, never to the one the
// test and its copies running at once read as. The mount goes before the
// processes are ended: a process stuck in one of its calls is freed by
// that alone.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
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

// The file the process runs; empty when it is gone.
inline std::string Executable(pid_t pid) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  return ec ? std::string() : exe;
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

// The account the processes that hang run as unless a test says otherwise.
inline constexpr int kHangingUid = 65534;

// The command line that runs `args` as account `uid` (setpriv, as root);
// `args` themselves for a negative uid.
inline std::vector<std::string> As(int uid, std::vector<std::string> args) {
  if (uid < 0) return args;
  std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Why processes of account `uid` cannot be started here; empty when they can.
inline std::string WhyNotAs(int uid) {
  if (uid >= 0 && ::geteuid() != 0) return "needs root to run processes as another account";
  return "";
}

// `count` processes of account `uid` (negative: the test's own) whose
// command lines cannot be read while they live.
class HungProcesses {
 public:
  // Null when no FUSE mount can be made here or the processes cannot be
  // started; `why` says why.
  static std::unique_ptr<HungProcesses> Make(int count, std::string& why, int uid = kHangingUid) {
    if (why = WhyNotAs(uid); !why.empty()) return nullptr;
    auto mount = testkit::HungMount::Make();
    if (mount == nullptr) {
      why = testkit::HungMount::WhyNot();
      return nullptr;
    }
    auto h = std::unique_ptr<HungProcesses>(new HungProcesses(std::move(mount), uid));
    for (int i = 0; i < count; ++i) h->mount_->HangReads("slow/data" + std::to_string(i));
    // Another account's processes write their ports into folders of their own.
    ::chmod(h->dir_.path().c_str(), 0711);
    for (int i = 0; i < count; ++i) {
      if (!h->start(i)) {
        why = "hung process " + std::to_string(i) + " did not start";
        return nullptr;
      }
    }
    return h;
  }
  ~HungProcesses() { Release(); }

  int size() const { return static_cast<int>(pids_.size()); }
  pid_t pid(int i = 0) const { return pids_[i]; }
  uint16_t port(int i = 0) const { return ports_[i]; }

  // Frees the processes (the mount goes) and ends them.
  void Release() {
    mount_.reset();
    for (int& go : go_) {
      if (go >= 0) ::close(go);
      go = -1;
    }
    for (pid_t& pid : pids_) EndAndReap(pid);
  }

 private:
  HungProcesses(std::unique_ptr<testkit::HungMount> m, int uid) : mount_(std::move(m)), uid_(uid) {}

  bool start(int i) {
    const std::string dir = dir_ / ("p" + std::to_string(i));
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
    if (uid_ >= 0 && ::chown(dir.c_str(), uid_, uid_) != 0) return false;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    pids_.push_back(
        Spawn(As(uid_, {ZELK_HUNG_PROCESS, mount_->Path() + "/slow/data" + std::to_string(i), dir}), {}, pipe[0]));
    ::close(pipe[0]);
    go_.push_back(pipe[1]);
    if (pids_.back() <= 0) return false;
    std::optional<uint16_t> port = WrittenPort(dir + "/port");
    if (!port) return false;
    ports_.push_back(*port);
    // The fault holds the map's lock once the file's read is held; then the
    // second thread's mapping waits for it for good.
    if (!testkit::WaitUntil([&] { return mount_->Held() >= i + 1; }, "the fault to wait on the file")) return false;
    if (::write(go_.back(), "\n", 1) != 1) return false;
    return static_cast<bool>(testkit::WaitUntil(
        [&] { return OtherThreadStates(pids_.back()).find('D') != std::string::npos; }, "the mapping to wait for the lock"));
  }

  std::unique_ptr<testkit::HungMount> mount_;
  const int uid_;
  testkit::TempDir dir_{"zelk-hung"};
  std::vector<pid_t> pids_;
  std::vector<int> go_;
  std::vector<uint16_t> ports_;
};

// `count` stand-in browsers of account `uid` (negative: the test's own),
// each started with --remote-debugging-port=0 on a folder of its own that
// never answers.
class HungFolders {
 public:
  static std::unique_ptr<HungFolders> Make(int count, std::string& why, int uid = kHangingUid) {
    if (why = WhyNotAs(uid); !why.empty()) return nullptr;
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
      h->pids_.push_back(Spawn(As(uid, {ZELK_STAND_IN, "--remote-debugging-port=0", "--user-data-dir=" + dir}), {}));
      if (h->pids_.back() <= 0) {
        why = "a stand-in did not start";
        return nullptr;
      }
    }
    // Each is a browser to the table once it runs the stand-in, not the
    // program that starts it as the account.
    for (pid_t pid : h->pids_) {
      if (!testkit::WaitUntil([&] { return Executable(pid) == ZELK_STAND_IN; }, "a stand-in to start")) {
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

  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  explicit HungFolders(std::unique_ptr<testkit::HungMount> m) : mount_(std::move(m)) {}
  std::unique_ptr<testkit::HungMount> mount_;
  std::vector<pid_t> pids_;
};

// How much another account makes hang at once, for tests that check a
// reader against each.
struct HangingCase {
  const char* what;
  int processes;  // whose command lines hang
  int folders;    // browsers on folders that hang
};
inline constexpr HangingCase kHangingCases[] = {
    {"a process whose command line hangs, and four browsers on folders that hang", 1, 4},
    // Each as many as once held every thread such reads could have (4 and 32).
    {"40 processes whose command lines hang", 40, 0},
    {"36 browsers on folders that hang", 0, 36},
};

// What a test makes hang at once: `processes` processes whose command lines
// hang and `folders` browsers on folders that hang, all of kHangingUid.
struct Hanging {
  std::unique_ptr<HungProcesses> processes;
  std::unique_ptr<HungFolders> folders;

  // False when they cannot be made here; `why` says why.
  bool Make(int processCount, int folderCount, std::string& why) {
    if (processCount > 0 && !(processes = HungProcesses::Make(processCount, why))) return false;
    return folderCount <= 0 || (folders = HungFolders::Make(folderCount, why)) != nullptr;
  }
  // Lets every stuck read go, and ends the processes.
  void Release() {
    processes.reset();
    folders.reset();
  }
};

}  // namespace zelk::browser::testing
