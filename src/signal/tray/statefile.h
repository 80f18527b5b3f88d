// The private state files of following a tray: read whole, written whole
// through a temporary file that is synced and renamed over the old one,
// with owner-only permissions.
//
// A change is a read-modify-write under two locks: the object's own (the
// tasks of one process) and an exclusive lock on "<file>.lock" beside the
// file (other processes, such as a second follow of another tray or an
// agent command), so that no change is lost to another writer's rename.
// Reads take no file lock: a rename replaces the file at once.
//
// Thread-safety: every operation is safe from any thread. Each one does
// file-system work and may wait for another process's lock (at most
// kLockWait): call it off the event loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "json/fields.h"
#include "json/value.h"
#include "json/writer.h"
#include "loop/clock.h"

namespace zelk::signal::tray {

// State files larger than this are read as empty (and replaced at the next
// write).
inline constexpr size_t kMaxStateBytes = 4 << 20;
// How long a change waits for another process's lock.
inline constexpr std::chrono::seconds kLockWait{5};

class StateFile {
 public:
  // The wait for another process's lock is timed on `clock` (null: the
  // steady clock).
  explicit StateFile(std::string path, std::shared_ptr<loop::Clock> clock = nullptr)
      : path_(std::move(path)), clock_(std::move(clock)) {}
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::string& path() const { return path_; }
  const std::shared_ptr<loop::Clock>& clock() const { return clock_; }

  // The file's text under the object's lock; "" when it is missing, not a
  // regular file, too large or unreadable.
  std::string Read();

  // Runs `change` on the file's text (as Read gives it) under both locks;
  // when it gives a text, that replaces the file. Failures of the folder,
  // the lock or the write are STATE errors ("cannot write the zelk config:
  // <operation>: <reason>"); `change`'s own error is returned unchanged.
  using Change = std::function<base::Result<std::optional<std::string>>(const std::string& text)>;
  base::Error Update(const Change& change);

 private:
  std::string readLocked() const ZELK_REQUIRES(mu_);

  const std::string path_;
  const std::shared_ptr<loop::Clock> clock_;
  base::Mutex mu_;
};

// A failure of writing a state file as the STATE hub error.
base::Error StateError(const base::Error& err);

// Reads the list under `listKey` of a state file's text: `fill` gets each
// element (an object, or null for an empty one) with the reader of its
// fields. False when the text does not count as a file of version 1 with
// such a list (not JSON, another version, a member of the wrong kind);
// the caller then holds an empty file. Keys are matched ignoring case.
bool ReadEntries(const std::string& text, std::string_view listKey,
                 const std::function<void(json::Fields& fields, const json::Value& entry)>& fill);

// The text of a state file: {"version": 1, "<listKey>": [...]}, indented by
// two blanks, with a line feed at the end.
std::string WriteEntries(std::string_view listKey, const json::ArrayWriter& entries);

}  // namespace zelk::signal::tray
