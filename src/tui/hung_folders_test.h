// A folder reader and looker for the UI's tests whose chosen folders hang, as a mount
// that never answers does, until the test opens them.
//
//   auto folders = std::make_shared<HungFolders>();
//   folders->names["/x/"] = {"a"};
//   folders->hung.insert("/x/");
//   Release release(folders);  // opens them however the test ends
//   auto lister = std::make_shared<FolderLister>(folders->Reader(), folders->Looker(), reads, 3s, 4);
//   ... folders->Open();
//
// Thread-safety: fill `names` and `hung` before the reader runs; the rest
// from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testkit/wait.h"
#include "tui/folders.h"

namespace zelk::tui::testing {

class HungFolders : public std::enable_shared_from_this<HungFolders> {
 public:
  std::map<std::string, std::vector<std::string>> names;  // a folder not named here fails to open
  std::set<std::string> hung;

  // Reads as ReadSubFolders would (the names offered for the prefix, in
  // the order given); a hung folder's read returns only once opened (or
  // after far longer than any test waits, so that none hangs for good).
  FolderLister::Reader Reader() {
    return [self = shared_from_this()](const std::string& dir,
                                       const std::string& prefix) -> base::Result<std::vector<std::string>> {
      {
        std::unique_lock lock(self->mu_);
        ++self->calls_[dir];
        if (self->hung.count(dir)) self->cv_.wait_for(lock, 4 * testkit::kWait, [&] { return self->open_; });
      }
      auto it = self->names.find(dir);
      if (it == self->names.end()) return base::Error::New("open " + dir + ": no such file or directory");
      std::vector<std::string> out;
      for (const std::string& name : it->second) {
        if (Offered(name, prefix) && out.size() < kMaxSuggestions) out.push_back(name);
      }
      return out;
    };
  }
  // Looks as LookFolder would: a folder when `names` holds the path (with
  // or without its last "/"); a hung one's look returns only once opened.
  FolderLister::Looker Looker() {
    return [self = shared_from_this()](const std::string& path) {
      std::string dir = path.ends_with('/') ? path : path + "/";
      {
        std::unique_lock lock(self->mu_);
        ++self->looks_[path];
        if (self->hung.count(dir)) self->cv_.wait_for(lock, 4 * testkit::kWait, [&] { return self->open_; });
      }
      return FolderLook{.dir = self->names.count(dir) > 0, .real = path};
    };
  }
  // Lets every hung read return, now and later.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // How often `path` was looked at.
  int Looks(const std::string& path) {
    std::lock_guard lock(mu_);
    return looks_[path];
  }
  // How often `dir` was read.
  int Calls(const std::string& dir) {
    std::lock_guard lock(mu_);
    return calls_[dir];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::map<std::string, int> calls_;
  std::map<std::string, int> looks_;
};

// Opens the folders when it goes, so a test that fails early leaves no
// worker stuck.
struct Release {
  explicit Release(std::shared_ptr<HungFolders> f) : folders(std::move(f)) {}
  ~Release() { folders->Open(); }
  std::shared_ptr<HungFolders> folders;
};

}  // namespace zelk::tui::testing
