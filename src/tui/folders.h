// The capability editor's reads of the folders the user types (listings for
// completion, the look at the folder an "enter" takes), off the UI's
// thread. The folder being typed may be one that never answers (anyone on
// the machine can mount a file system in /tmp that hangs every call), so
// each read goes through the reads that may never return
// (loop/slow_reads.h), charged to the typed folders' own account
// (loop::Account::Typed()): however many of them hang, the user's browsers
// still have their reads, and no other account's stuck reads cost the
// typed folders theirs.
//
// A lister keeps at most `most` reads within their deadline at once. A read
// past its deadline gives up its place: a folder that never answers costs
// one deadline, never the reads of the folders typed after it. The read
// itself stays out until the kernel lets it go, and the reads remember it
// meanwhile: its folder counts as busy, and asking for it again answers at
// once instead of queueing another read behind the stuck one. Once the
// typed folders hold as many stuck reads as one account may, no folder is
// read until one returns, and the answers say so. A look (the folder an
// "enter" takes) waits for a place when the listings hold them all, so
// "enter" on a folder that answers always works while the stuck reads are
// within their bound.
//
// Listings never follow links out of the folder listed: another user's link
// in /tmp into a mount that hangs must not hang the listing of /tmp, and
// only real sub-folders are offered. The folder typed is the user's own
// choice and is resolved as typed.
//
//   auto lister = std::make_shared<FolderLister>(ReadSubFolders, LookFolder, loop::SharedSlowReads(), 3s, 2);
//   Cmd c = Cmd::Task([lister, dir, prefix, gen] { return lister->List(dir, prefix, gen); });
//   ... the model later receives the FolderListMsg
//
// Thread-safety: List and Look from any loop task, any number at once; the
// reader and the looker run on the reads' workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "loop/clock.h"
#include "loop/slow_reads.h"
#include "loop/task.h"
#include "loop/wait.h"
#include "tui/msg.h"

namespace zelk::tui {

// The most sub-folders one completion offers.
inline constexpr std::size_t kMaxSuggestions = 200;

// `s` in lower case, as a typed prefix and the folder names it is matched
// against are compared (Offered).
[[nodiscard]] std::string Lower(std::string_view s);

// Whether a sub-folder named `name` is offered for `prefix` (in lower
// case, Lower): the name, lower-cased, begins with it, and a hidden name
// (one that begins with ".") only when the prefix does too.
[[nodiscard]] bool Offered(std::string_view name, std::string_view prefix);

// The first kMaxSuggestions names, sorted, of the sub-folders of `dir`
// offered for `prefix` (Offered): the entries readdir types as folders, and
// entries of unknown type that a stat of the entry itself finds to be
// folders. Links are not followed, nor are sub-folders stat'ed. `dir` is
// resolved as given (links in it followed). Every entry of the folder is
// looked at, however many it holds; only the names kept so far are held.
[[nodiscard]] base::Result<std::vector<std::string>> ReadSubFolders(const std::string& dir, const std::string& prefix);

// What checking a typed folder reads of the file system.
struct FolderLook {
  bool dir = false;  // the path is a folder (links followed)
  std::string real;  // its real path (links resolved); the path when unknown
};
// Looks at the folder at the absolute path `path`.
[[nodiscard]] FolderLook LookFolder(const std::string& path);

// The answer to one listing.
struct FolderListMsg {
  std::uint64_t gen = 0;  // the asker's tag, handed back
  std::string dir;
  // The sub-folder names offered for `prefix` (ReadSubFolders); null when
  // the listing failed, passed its deadline or was not started.
  std::shared_ptr<const std::vector<std::string>> names;
  // Not started: the folder's last listing has not returned yet.
  bool busy = false;
  // Not started for want of room: other folders' reads are all still out.
  bool full = false;
  std::string prefix;  // as asked
  // Not started: the typed folders hold as many stuck reads as they may.
  bool stuck = false;
};

// The answer to one look.
struct FolderLookMsg {
  std::uint64_t gen = 0;  // the asker's tag, handed back
  std::string path;
  // Empty when the look passed its deadline or was not started (the
  // path's last look is stuck, or there was no room).
  std::optional<FolderLook> look;
  // Not started for want of room: the lister's places stayed taken by
  // other folders' reads until the look's deadline.
  bool full = false;
  // Not started: the typed folders hold as many stuck reads as they may.
  bool stuck = false;
};

class FolderLister : public std::enable_shared_from_this<FolderLister> {
 public:
  using Reader =
      std::function<base::Result<std::vector<std::string>>(const std::string& dir, const std::string& prefix)>;
  using Looker = std::function<FolderLook(const std::string& path)>;

  // Made with std::make_shared; `reads` outlives it, and times the
  // deadlines on its clock. Each read is waited for at most `deadline`
  // after it began, and at most `most` within it at once. A null looker is
  // LookFolder.
  FolderLister(Reader read, Looker look, loop::SlowReads& reads, std::chrono::nanoseconds deadline, std::size_t most);

  // The real folders through loop::SharedSlowReads, two reads within their
  // deadline at once, each waited for 3 s at most.
  static std::shared_ptr<FolderLister> Default();

  // Lists the sub-folders of `dir` offered for `prefix`; a FolderListMsg
  // once the listing has ended or its deadline has passed, at once when a
  // listing of `dir` (for any prefix) has not returned yet, when `most`
  // reads are within their deadline, when the typed folders' reads may
  // not begin or when the reads' queue is full. The lister stays alive
  // until the task ends.
  loop::Task<Msg> List(std::string dir, std::string prefix, std::uint64_t gen);
  // Looks at `path` as List lists; a FolderLookMsg. Without a place it
  // waits for one, until its deadline.
  loop::Task<Msg> Look(std::string path, std::uint64_t gen);

  // Whether a listing of `dir` has not returned yet.
  bool Busy(const std::string& dir) const;

 private:
  using Names = std::vector<std::string>;
  struct ListIn {
    std::string dir;
    std::string prefix;
  };

  static loop::Task<Msg> list(std::shared_ptr<FolderLister> self, std::string dir, std::string prefix,
                              std::uint64_t gen);
  static loop::Task<Msg> look(std::shared_ptr<FolderLister> self, std::string path, std::uint64_t gen);

  // Takes a place; without a free one (or, unless `wait`, while a look
  // waits for one) false, and a waiting look's `waker` is kept to be woken
  // when one frees.
  bool take(bool wait, const std::shared_ptr<loop::Waker>& waker);
  // Gives a place back: the read returned or passed its deadline.
  void give();
  void unwait(const std::shared_ptr<loop::Waker>& waker);

  loop::SlowReads& reads_;
  const std::chrono::nanoseconds deadline_;
  const std::size_t most_;
  // One listing of a folder at a time, whatever prefix it is for.
  const loop::ReadKind<std::shared_ptr<const Names>, ListIn> lists_;
  const loop::ReadKind<FolderLook> looks_;
  mutable base::Mutex mu_;
  std::size_t placed_ ZELK_GUARDED_BY(mu_) = 0;
  // Looks waiting for a place; listings leave places to them.
  std::vector<std::shared_ptr<loop::Waker>> waiting_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::tui
