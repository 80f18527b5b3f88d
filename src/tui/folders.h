// The capability editor's reads of the folders the user types (listings for
// completion, the look at the folder an "enter" takes), off the UI's
// thread. The folder being typed may be one that never answers (anyone on
// the machine can mount a file system in /tmp that hangs every call), so
// each call runs on the lane for such reads (loop::SlowFileLane) and its
// answer is waited for until a deadline at most. A worker stuck in the
// kernel stays lost until the call returns; meanwhile its folder counts as
// busy, and asking for it again answers at once instead of queueing another
// call behind the stuck one. The lane is shared with the browser's
// port-file reads, so a lister keeps at most a few calls out at once:
// folders typed one after another on a mount that hangs never take the
// whole lane.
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
#include <memory>
#include <optional>
#include <set>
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

// Whether a sub-folder named `name` is offered for `prefix` (in lower
// case): the name, lower-cased, begins with it, and a hidden name (one
// that begins with ".") only when the prefix does too.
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
};

// The answer to one look.
struct FolderLookMsg {
  std::uint64_t gen = 0;  // the asker's tag, handed back
  std::string path;
  // Empty when the look passed its deadline or was not started (the
  // path's last look has not returned yet, or there was no room).
  std::optional<FolderLook> look;
  // Not started for want of room: other folders' reads are all still out.
  bool full = false;
};

class FolderLister : public std::enable_shared_from_this<FolderLister> {
 public:
  using Reader =
      std::function<base::Result<std::vector<std::string>>(const std::string& dir, const std::string& prefix)>;
  using Looker = std::function<FolderLook(const std::string& path)>;

  // Made with std::make_shared; `lane` outlives it. At most `most` calls
  // are out at once (queued or in a worker); a call past that answers at
  // once, without a result. A null looker is LookFolder; a null clock the
  // steady clock.
  FolderLister(Reader read, Looker look, loop::Pool& lane, std::chrono::nanoseconds deadline, std::size_t most,
               std::shared_ptr<loop::Clock> clock = nullptr)
      : read_(std::move(read)),
        look_(look ? std::move(look) : Looker(LookFolder)),
        lane_(lane),
        deadline_(deadline),
        most_(most),
        clock_(std::move(clock)) {}

  // The real folders on loop::SlowFileLane, two calls out at most, each
  // waited for 3 s at most.
  static std::shared_ptr<FolderLister> Default();

  // Lists the sub-folders of `dir` offered for `prefix`; a FolderListMsg
  // once the listing has ended or its deadline has passed, at once when a
  // listing of `dir` (for any prefix) has not returned yet, when `most`
  // calls are out or when the lane is full. The lister stays alive until
  // the task ends.
  loop::Task<Msg> List(std::string dir, std::string prefix, std::uint64_t gen);
  // Looks at `path` as List lists; a FolderLookMsg.
  loop::Task<Msg> Look(std::string path, std::uint64_t gen);

  // Whether a listing of `dir` has not returned yet.
  bool Busy(const std::string& dir) const;
  // The calls that have not returned yet; for tests.
  std::size_t Out() const;

 private:
  // A call's end: its result, null when it did not end in time or was not
  // started; `busy` when its key's last call is still out, `full` when
  // as many calls as may be are out or the lane has no room.
  struct Ran {
    std::shared_ptr<const void> value;
    bool busy = false;
    bool full = false;
  };
  using Call = std::function<std::shared_ptr<const void>()>;
  // Runs `call` on the lane under `key` and waits for it until the deadline.
  static loop::Task<Ran> run(std::shared_ptr<FolderLister> self, std::string key, Call call);
  static loop::Task<Msg> list(std::shared_ptr<FolderLister> self, std::string dir, std::string prefix,
                              std::uint64_t gen);
  static loop::Task<Msg> look(std::shared_ptr<FolderLister> self, std::string path, std::uint64_t gen);

  enum class Took { yes, busy, full };
  // Marks `key` busy, unless it was or `most_` calls are out.
  Took take(const std::string& key);
  void release(const std::string& key);

  const Reader read_;
  const Looker look_;
  loop::Pool& lane_;
  const std::chrono::nanoseconds deadline_;
  const std::size_t most_;
  const std::shared_ptr<loop::Clock> clock_;
  mutable base::Mutex mu_;
  // Keys of the calls queued or in a worker; at most `most_`.
  std::set<std::string> busy_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::tui
