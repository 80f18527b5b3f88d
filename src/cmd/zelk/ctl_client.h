// The client half of the per-process control sockets, as much as the tray
// command needs: the status document, listing the sockets of this user,
// querying one, and removing a stale one. The serving half lives with the
// control socket itself.
//
// A socket "<pid>.sock" in the private control folder is guarded by the
// lock on "<pid>.sock.lock", held for as long as its process serves it: a
// socket whose lock is free and that nothing answers on is stale.
//
// Thread-safety: the functions keep no state; any number may run at once.
// They block (each query at most kQueryLimit): not for a loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelk::cmd::ctl {

inline constexpr auto kQueryLimit = std::chrono::seconds(2);
inline constexpr std::size_t kMaxReply = 1 << 20;

// "stale: nothing answers": no process listens on the socket any more.
extern const base::Error ErrStale;

// The status document of one process. Times are kept as the RFC 3339 texts
// the process wrote.
struct Status {
  std::optional<std::string> Screen;  // raw JSON object
  std::int64_t V = 1;
  std::int64_t PID = 0;
  std::string Mode, Version, Started, Wendle, Origin, Hub, Device, State, Since;
  std::int64_t Attempt = 0;
  std::optional<std::string> RetryAt;
  std::string Code, Error;
  std::vector<std::string> Offers, Ops, Peers;
  std::int64_t Dials = 0, Links = 0;
  std::optional<std::string> LastLinked;

  // The document's JSON, members in their fixed order.
  [[nodiscard]] std::string JSON() const;
};

// Decodes a status line: "sent a malformed status" for anything but an
// object with "v" 1 and a non-zero "pid".
[[nodiscard]] base::Result<Status> ParseStatus(std::string_view line);

struct Entry {
  std::string Path;
  std::int64_t PID = 0;  // from the file name; 0 when it is not a number
  std::optional<Status> status;
  base::Error Err;
};

// The folders to search: the cache folder's zelk/run, then ~/.zelk-run,
// each where it can be named; "no per-user directory" when neither can.
[[nodiscard]] base::Result<std::vector<std::string>> SearchDirs();

// Whether the folder itself (not a link to one) belongs to this user and
// grants nothing to anyone else.
[[nodiscard]] bool OwnDir(const std::string& dir);

// Queries every "*.sock" of the trusted folders among `dirs`, all at once;
// entries sorted by process id.
[[nodiscard]] std::vector<Entry> ListIn(const std::vector<std::string>& dirs);

// ListIn(SearchDirs()).
[[nodiscard]] base::Result<std::vector<Entry>> List();

// Asks the socket for its status within kQueryLimit.
[[nodiscard]] base::Result<Status> Query(const std::string& path);

// Removes a socket and its lock file when the lock is free and nothing
// answers; true when it removed them.
[[nodiscard]] base::Result<bool> Wipe(const std::string& path);

}  // namespace zelk::cmd::ctl
