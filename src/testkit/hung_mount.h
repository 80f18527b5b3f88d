// A file system that never answers where a test says so: a FUSE mount served
// by a thread of the test process itself, speaking the kernel's protocol on
// /dev/fuse (no library). Reads of files others can name, and reads of a
// process's command line while that process waits on such a file, block in
// the kernel for good; tests of the code that must live with them mount one.
//
//   auto m = testkit::HungMount::Make();
//   if (!m) GTEST_SKIP() << testkit::HungMount::WhyNot();
//   m->AddDir("hung/sub");
//   m->AddFile("slow/DevToolsActivePort", "9222\n/devtools/browser/x\n");
//   m->HangLookups("hung");                   // lookups, stats, opens and listings at or beneath
//   m->HangReads("slow/DevToolsActivePort");  // open and stat answer; a read (or a fault of a mapping) never does
//   ... m->Path() ...
//   m.reset();  // every held call fails (ECONNABORTED; later ones ENOTCONN), then the mount goes
//
// The tree is fixed once the test starts using it: add and hang before the
// first access. Files and folders are readable by every user (0644, 0755),
// so another account's process can be made to wait on them too. A process
// stuck in a held call is freed only by the reset (a killed one too), so a
// test destroys the mount before waiting for such a process to end, and
// declares the threads and futures that may be stuck before the mount, so
// that a failed assertion destroys the mount first too. A file made by
// HangReads alone has 4 KiB of content that is never delivered.
//
// Thread-safety: every member is safe from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct fuse_attr;  // <linux/fuse.h>

namespace zelk::testkit {

class HungMount {
 public:
  // A new mount on a fresh temporary folder; nullptr when FUSE cannot be
  // mounted here (no /dev/fuse, not allowed to mount), WhyNot says why.
  static std::unique_ptr<HungMount> Make();
  static std::string WhyNot();

  ~HungMount();
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  // Paths are relative to the mount, '/'-separated; missing parents are made.
  void AddDir(const std::string& path);
  void AddFile(const std::string& path, const std::string& contents);
  // Every call on `path` or beneath it never answers (the lookup of its
  // name in its parent included); `path` is made as a folder if missing.
  void HangLookups(const std::string& path);
  // Reads of the file `path` never answer; it is made if missing.
  void HangReads(const std::string& path);

  const std::string& Path() const { return mountPoint_; }
  // Calls held unanswered so far.
  int Held() const { return held_.load(); }

 private:
  struct Node {
    uint64_t id = 0;
    bool dir = false;
    std::string contents;
    std::map<std::string, uint64_t> children;
    bool hangAll = false;
    bool hangReads = false;
  };

  HungMount() = default;
  // Finds or makes the node at path; under mu_.
  uint64_t ensure(const std::string& path, bool dir);
  void serve();
  // Handles one request; false when the connection is gone.
  bool handle(const char* in, size_t len);
  void reply(uint64_t unique, int error, const void* body, size_t size);
  static void attr(const Node& n, ::fuse_attr* a);

  std::string dir_;         // the temporary folder holding the mount point
  std::string mountPoint_;  // dir_ + "/m"
  int fuse_ = -1;
  int stop_ = -1;  // eventfd that ends serve()
  bool mounted_ = false;
  std::mutex mu_;
  std::map<uint64_t, Node> nodes_;  // guarded by mu_
  std::atomic<int> held_{0};
  std::thread server_;
};

}  // namespace zelk::testkit
