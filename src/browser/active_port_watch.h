// A DevToolsActivePort reading that stays valid while the kernel reports no
// change to anything it read, so that a connect check to this machine can
// be answered without reading the files again on a worker.
//
// The watch (Linux inotify) covers every folder a reading looked at and
// every folder above them up to the root: the DevToolsActivePort file of
// each folder read, the entries of each folder listed, and the entry of the
// next component in each folder above, so that renaming, replacing,
// creating or removing any of them, or changing their permissions, ends the
// reading's validity. A change the kernel has recorded before Unchanged is
// called is always seen by it. A reading that cannot be watched whole (a
// symbolic link or a path that is not plain and absolute on the way, a
// port file that is not a regular file with one link, the watch limit)
// is never reused: every check then reads afresh, as without the watch.
//
// Thread-safety: all methods may be called from any thread at once.
// Unchanged never blocks (loop threads call it); Read reads files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "browser/discover.h"

namespace zelk::browser {

class ActivePortWatch {
 public:
  // Reads the files (ActivePorts), telling what it looked at.
  using Reader = std::function<std::vector<uint16_t>(ActivePortReads*)>;

  explicit ActivePortWatch(Reader read);
  ~ActivePortWatch();
  ActivePortWatch(const ActivePortWatch&) = delete;
  ActivePortWatch& operator=(const ActivePortWatch&) = delete;

  // Reads afresh and, when the reading can be watched whole, keeps it for
  // Unchanged. Blocking: for a worker.
  [[nodiscard]] std::vector<uint16_t> Read();

  // The kept reading when nothing it depends on has changed since it was
  // taken; nullopt when there is none or something changed (the reading is
  // then dropped). Never blocks.
  [[nodiscard]] std::optional<std::vector<uint16_t>> Unchanged();

 private:
  // What matters in one watched folder: events about itself, and about
  // entries of these names (any entry when `anyName`).
  struct Interest {
    bool anyName = false;
    std::set<std::string> names;
  };
  struct Armed {
    int fd = -1;
    // The mount table: a file system mounted over a watched folder sends no
    // inotify event, but the table's change shows here.
    int mounts = -1;
    std::map<int, Interest> watches;
  };

  // Watches what `reads` looked at; false when it cannot be watched whole.
  static bool arm(const ActivePortReads& reads, Armed& out);
  // Reads the pending events of `a`; true when one of them matters (or
  // the queue overflowed, or reading failed).
  static bool changed(const Armed& a);
  static void disarm(Armed& a);

  const Reader read_;
  base::Mutex armMu_;  // one arming at a time; held by a worker only
  base::Mutex mu_;     // never held while reading files
  Armed armed_ ZELK_GUARDED_BY(mu_);
  std::optional<std::vector<uint16_t>> ports_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::browser
