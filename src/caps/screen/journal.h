// The screen audit journal: one JSON line per screen grant event, with the
// time cut to the minute, in private files that are rotated, size-limited
// and aged together with the native provider's own journal files.
//
// This program writes only in its own folder; it counts, ages and removes
// journal files in both its folder and the provider's, and takes the file
// lock on "quota.lock" in the provider's folder around every step, so the
// two programs never rotate at once. A record is on disk (fsynced) when
// Record returns.
//
// Every regular file of both folders counts against the 100 MiB bound.
// Journal files ("broker-" or "app-", a UTC date, "-", an id, ".jsonl") are
// aged and removed oldest first; a file of another name, in either folder,
// is removed (both folders hold journal files and the lock file alone). A
// file of another account is never removed: it only counts. Every entry of
// both folders is checked (links, folders and other non-regular entries
// refuse the step) before anything is removed, and entries are looked at
// and removed through the folder's descriptor, never through a link.
// Folders made on the way are 0700.
//
// Thread-safety: every operation is safe from any thread; one lock runs the
// steps one at a time. Record, Cleanup and Open make blocking file calls:
// loop tasks run them on the worker pool (loop::DefaultPool).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::caps::screen {

inline constexpr int64_t kJournalTotalBytes = 104857600;
inline constexpr int64_t kJournalFileBytes = 10485760;
inline constexpr std::chrono::hours kJournalRetention{24 * 30};
inline constexpr size_t kJournalMaxEntries = 1024;

// The audit callback the broker writes through: event, reason, scope and
// session. Blocking.
using Audit = std::function<base::Error(std::string_view event, std::string_view reason, std::string_view scope,
                                        std::string_view session)>;

struct JournalOptions {
  // This program's journal folder and the provider's audit folder; neither
  // may be empty.
  std::string Dir;
  std::string Companion;
  // Its Wall() names the day of each file and line and judges their ages;
  // the clean-up ticks of Maintain wait on its Now(). Null: the real clocks.
  std::shared_ptr<loop::Clock> Clock;
};

class Journal : public std::enable_shared_from_this<Journal> {
 public:
  // Makes both folders (0700) when missing, checks they are private folders
  // (exactly 0700, not links), picks today's file and runs one clean-up (a
  // lock held by the provider is no failure here). ErrAccess otherwise.
  static base::Result<std::shared_ptr<Journal>> Open(JournalOptions options);

  // Appends one record. ErrProto for an event other than "grant-intent",
  // "grant", "stop" and "refusal", a reason outside the 17, a scope other
  // than "", "window" and "display", or a session that is neither empty nor
  // a 16-byte id (nothing written); ErrAgain while the provider holds the
  // lock; ErrAccess for every other failure.
  base::Error Record(std::string_view event, std::string_view reason, std::string_view scope, std::string_view session);
  // One rotation with no line to write.
  base::Error Cleanup();
  // Runs Cleanup every `period` (300 s when zero or less) until `ctx` ends;
  // ErrAgain waits for the next tick, any other error calls `onFailure` once
  // and ends the task. A loop task; each clean-up runs on the worker pool.
  loop::Task<void> Maintain(base::Context ctx, std::chrono::steady_clock::duration period,
                            std::function<void()> onFailure);

  // The current file's name (no folder), for tests and diagnostics.
  std::string CurrentFile() const;

  Journal(JournalOptions options, std::string day, std::string file);

 private:
  std::chrono::system_clock::time_point now() const;
  // Runs `step` under the quota's file lock; `step` runs under mu_ as well.
  base::Error withQuota(const std::function<base::Error()>& step) ZELK_REQUIRES(mu_);
  base::Error rotateLocked(int64_t incoming) ZELK_REQUIRES(mu_);

  const JournalOptions opts_;
  mutable base::Mutex mu_;
  std::string day_ ZELK_GUARDED_BY(mu_);
  std::string file_ ZELK_GUARDED_BY(mu_);
};

// The user's journal: "zelk/audit" in the user's configuration folder, and
// the provider's "<providerFolder>/Audit" beside it. ErrAccess without a
// configuration folder.
base::Result<std::shared_ptr<Journal>> DefaultJournal(std::string_view providerFolder);

// The age time of a journal file name: the earlier of its date's midnight
// (UTC) and `modified`; nullopt for a name not of the journal's form.
std::optional<std::chrono::system_clock::time_point> AuditAge(std::string_view name,
                                                              std::chrono::system_clock::time_point modified);

// The record's line: {"minute":...,"event":...,"reason":...[,"scope"][,"session"]}
// and a line feed.
std::string JournalLine(std::chrono::system_clock::time_point now, std::string_view event, std::string_view reason,
                        std::string_view scope, std::string_view session);

}  // namespace zelk::caps::screen
