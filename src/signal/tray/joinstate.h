// Remembered join URLs: for each join URL a user gave, the join URL the
// tray last moved to, in "tray-join.json" in the program's configuration
// folder, so that a later follow of the old URL goes straight to the
// successor. The URL the user gave is not stored, only its key
// ("sha256:" and the hex SHA-256 of the trimmed URL).
//
//   tray-join.json: {"version": 1, "trays": [{"origin", "joinUrl", "updatedAt"}]}   at most 16, newest first
//
// Thread-safety: as Certs (see certs.h): call it off the event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "signal/tray/statefile.h"

namespace zelk::signal::tray {

inline constexpr size_t kMaxRememberedTrays = 16;

class JoinState {
 public:
  // "<config>/zelk/tray-join.json", or why there is no such folder.
  static base::Result<std::string> DefaultPath();
  // Opening never touches the file. `clock` (null: the real clocks) dates
  // the entries and times the wait for the file's lock.
  static base::Result<std::shared_ptr<JoinState>> OpenDefault(std::shared_ptr<loop::Clock> clock = nullptr);
  static std::shared_ptr<JoinState> Open(std::string path, std::shared_ptr<loop::Clock> clock = nullptr);

  // The remembered successor of `joinURL` when it is a join URL, else
  // `joinURL` trimmed.
  std::string Current(std::string_view joinURL);
  // Remembers `joinURL` as the one in use for the URL first given
  // (`origin`), at the front; the oldest entries fall off past 16.
  // joinurl::ErrNotJoinURL, writing nothing, when `joinURL` is not one.
  base::Error Save(std::string_view origin, std::string_view joinURL);
  // Forgets `joinURL`'s own entry and every entry on its hub origin;
  // writes nothing when there is none.
  base::Error ForgetHub(std::string_view joinURL);
  // The distinct hub origins of the remembered join URLs, in file order.
  std::vector<std::string> Hubs();

  const std::string& path() const { return file_.path(); }

  explicit JoinState(std::string path, std::shared_ptr<loop::Clock> clock = nullptr)
      : file_(std::move(path), std::move(clock)) {}

 private:
  StateFile file_;
};

// "sha256:" and the lower-case hex SHA-256 of `joinURL` trimmed.
std::string OriginKey(std::string_view joinURL);

}  // namespace zelk::signal::tray
