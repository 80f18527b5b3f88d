// The capability editor's reads of the folders the user types (listings for
// completion, the look at the folder an "enter" takes), off the UI's
// thread. The folder being typed may be one that never answers (anyone on
// the machine can mount a file system in /tmp that hangs every call), so
// each call runs on the lane for such reads (loop::SlowFileLane, which
// writes off a call stuck in the kernel and carries on with another
// worker) and its answer is waited for until a deadline at most.
//
// A lister keeps at most `most` calls within their deadline at once (the
// lane is shared with the browser's port-file reads). A call past its
// deadline gives up its place: a folder that never answers costs one
// deadline, never the reads of the folders typed after it. The call itself
// stays out until the kernel lets it go, and is remembered meanwhile: its
// folder counts as busy, and asking for it again answers at once instead of
// queueing another call behind the stuck one. At most `stuckMost` such
// calls are kept (nor is one asked for while the lane's spare workers are
// all taken by calls it wrote off); past that no folder is read until one
// returns, and the answers say so. A look (the folder an "enter" takes)
// waits for a place when the listings hold them all, so "enter" on a
// folder that answers always works while the stuck calls are within their
// bound.
//
// Listings never follow links out of the folder listed: another user's link
// in /tmp into a mount that hangs must not hang the listing of /tmp, and
// only real sub-folders are offered. The folder typed is the user's own
// choice and is resolved as typed.
//
//   auto lister = std::make_shared<FolderLister>(ReadSubFolders, LookFolder, loop::SlowFileLane(), 3s, 2);
//   Cmd c = Cmd::Task([lister, dir, prefix, gen] { return lister->List(dir, prefix, gen); });
//   ... the model later receives the FolderListMsg
//
// Thread-safety: List and Look from any loop task, any number at once; the
// reader and the looker run on the lane's workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "loop/clock.h"
#include "loop/pool.h"
#include "loop/task.h"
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
  // Not started: as many reads as are kept are stuck on folders that never
  // answered (FolderLister::Stuck), or the lane has no spare worker left.
  bool stuck = false;
};

// The answer to one look.
struct FolderLookMsg {
  std::uint64_t gen = 0;  // the asker's tag, handed back
  std::string path;
  // Empty when the look passed its deadline or was not started (the
  // path's last look has not returned yet, or there was no room).
  std::optional<FolderLook> look;
  // Not started for want of room: the lister's places stayed taken by
  // other folders' reads until the look's deadline.
  bool full = false;
  // Not started: as many reads as are kept are stuck on folders that never
  // answered (FolderLister::Stuck), or the lane has no spare worker left.
  bool stuck = false;
};

class FolderLister : public std::enable_shared_from_this<FolderLister> {
 public:
  using Reader =
      std::function<base::Result<std::vector<std::string>>(const std::string& dir, const std::string& prefix)>;
  using Looker = std::function<FolderLook(const std::string& path)>;

  // The stuck calls a lister keeps by default.
  static constexpr std::size_t kStuckMost = 8;

  // Made with std::make_shared; `lane` outlives it. At most `most` calls
  // within their deadline at once and `stuckMost` past it. A null looker
  // is LookFolder; a null clock the steady clock.
  FolderLister(Reader read, Looker look, loop::Pool& lane, std::chrono::nanoseconds deadline, std::size_t most,
               std::shared_ptr<loop::Clock> clock = nullptr, std::size_t stuckMost = kStuckMost)
      : read_(std::move(read)),
        look_(look ? std::move(look) : Looker(LookFolder)),
        lane_(lane),
        deadline_(deadline),
        most_(most),
        stuckMost_(stuckMost),
        clock_(std::move(clock)) {}

  // The real folders on loop::SlowFileLane, two calls within their deadline
  // at once, each waited for 3 s at most.
  static std::shared_ptr<FolderLister> Default();

  // Lists the sub-folders of `dir` offered for `prefix`; a FolderListMsg
  // once the listing has ended or its deadline has passed, at once when a
  // listing of `dir` (for any prefix) has not returned yet, when `most`
  // calls are within their deadline, when `stuckMost` are stuck or when the
  // lane is full. The lister stays alive until the task ends.
  loop::Task<Msg> List(std::string dir, std::string prefix, std::uint64_t gen);
  // Looks at `path` as List lists; a FolderLookMsg. Without a place it
  // waits for one, until its deadline.
  loop::Task<Msg> Look(std::string path, std::uint64_t gen);

  // Whether a listing of `dir` has not returned yet.
  bool Busy(const std::string& dir) const;
  // The calls that have not returned yet, within their deadline or stuck.
  std::size_t Out() const;
  // The calls past their deadline that have not returned yet.
  std::size_t Stuck() const;
  std::size_t StuckMost() const { return stuckMost_; }

 private:
  // A call's end: its result, null when it did not end in time or was not
  // started; `busy` when its key's last call is still out, `full` when no
  // place was free or the lane had no room, `stuck` when as many calls as
  // are kept are stuck.
  struct Ran {
    std::shared_ptr<const void> value;
    bool busy = false;
    bool full = false;
    bool stuck = false;
  };
  using Call = std::function<std::shared_ptr<const void>()>;
  // One call out: it holds a place until it returns or passes its
  // deadline, then it is stuck until it returns.
  struct Flight {
    bool stuck = false;
  };
  // Runs `call` on the lane under `key` and waits for it until the deadline;
  // `wait` waits for a place (until the deadline) instead of answering full.
  static loop::Task<Ran> run(std::shared_ptr<FolderLister> self, std::string key, Call call, bool wait);
  static loop::Task<Msg> list(std::shared_ptr<FolderLister> self, std::string dir, std::string prefix,
                              std::uint64_t gen);
  static loop::Task<Msg> look(std::shared_ptr<FolderLister> self, std::string path, std::uint64_t gen);

  enum class Took { yes, busy, full, stuck };
  // Takes a place for `key`, unless a call for it is out, none is free (or
  // a look waits for one, when `wait` is not set) or too many are stuck.
  // Without a free place, a waiting look's `waker` is kept to be woken when
  // one frees.
  Took take(const std::string& key, const std::shared_ptr<Flight>& out, bool wait,
            const std::shared_ptr<loop::Waker>& waker);
  // The call for `key` returned: its place or its stuck entry goes.
  void returned(const std::string& key, const std::shared_ptr<Flight>& out);
  // The call for `key` passed its deadline: it gives up its place.
  void overdue(const std::string& key, const std::shared_ptr<Flight>& out);
  void unwait(const std::shared_ptr<loop::Waker>& waker);

  const Reader read_;
  const Looker look_;
  loop::Pool& lane_;
  const std::chrono::nanoseconds deadline_;
  const std::size_t most_;
  const std::size_t stuckMost_;
  const std::shared_ptr<loop::Clock> clock_;
  mutable base::Mutex mu_;
  // The calls queued, in a worker or stuck, by key; at most `most_` not
  // stuck and `stuckMost_` stuck.
  std::map<std::string, std::shared_ptr<Flight>> out_ ZELK_GUARDED_BY(mu_);
  std::size_t placed_ ZELK_GUARDED_BY(mu_) = 0;
  std::size_t stuck_ ZELK_GUARDED_BY(mu_) = 0;
  // Looks waiting for a place; listings leave places to them.
  std::vector<std::shared_ptr<loop::Waker>> waiting_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::tui
