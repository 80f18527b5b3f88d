// The staging file of a download: created exclusively under a name of the
// run's own beside its target (never over or through anything that stands
// there), written from the worker pool while the transfer goes on (the
// transfer pauses while too much waits to be written), hashed on the way,
// synced, and then held open read-only: the file that was hashed is the one
// the caller checks, runs and renames.
//
//   auto w = co_await StagingFile::Create(dir, name, limit);
//   ... Stream(..., [w](auto p) { return w->Offer(p); }, [w](auto r) { w->OnResume(r); });
//   base::Error err = co_await w->Finish();
//   ... w->ReadFd() ...
//
// Thread-safety: Offer runs on the transfer's strand, the writes on pool
// workers; Create and Finish are loop tasks. Offer and Finish are not called
// at the same time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "curl/driver.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::update {

class StagingFile : public std::enable_shared_from_this<StagingFile> {
 public:
  // Creates `name` in the folder open at `dir` (which must outlive the
  // file), exclusively, with permissions 0755; fails when anything stands
  // there. At most `limit` bytes are taken.
  static loop::Task<base::Result<std::shared_ptr<StagingFile>>> Create(int dir, std::string name, std::uint64_t limit);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // Takes one piece of the body. kAbort once a write failed or the body
  // passed the limit.
  curl::Take Offer(std::string_view piece);
  void OnResume(std::function<void()> resume);

  // Writes what is left, syncs, and trades the writing descriptor for a
  // read-only one of the same file (a file open for writing cannot be run).
  loop::Task<base::Error> Finish();

  // Whether the body passed the limit.
  bool TooLarge() const;
  // The lower-case hex SHA-256 of what was written; after Finish.
  std::string HexDigest() const { return digest_; }
  // The read-only descriptor of the file, owned by this; after a Finish
  // that succeeded (-1 before).
  int ReadFd() const { return readFd_; }
  // Whether `st` (of lstat or fstatat) is this file.
  bool Is(const struct stat& st) const;
  // Reads the file again through ReadFd, from its start, and whether it
  // still holds exactly what was hashed (a program run from it can write
  // it); blocks, on a worker. `name` names it in an error.
  base::Result<bool> Unchanged(std::string_view name) const;

 private:
  StagingFile(int fd, dev_t dev, ino_t ino, std::uint64_t limit);
  void kickLocked() ZELK_REQUIRES(mu_);
  void write(std::shared_ptr<std::string> chunk);

  int fd_;           // for writing; -1 once closed
  int readFd_ = -1;  // after Finish
  const dev_t dev_;
  const ino_t ino_;
  const std::uint64_t limit_;
  struct Hash;
  std::unique_ptr<Hash> hash_;  // touched by one writer at a time
  std::string digest_;

  mutable base::Mutex mu_;
  std::string pending_ ZELK_GUARDED_BY(mu_);
  std::uint64_t taken_ ZELK_GUARDED_BY(mu_) = 0;
  bool writing_ ZELK_GUARDED_BY(mu_) = false;
  bool paused_ ZELK_GUARDED_BY(mu_) = false;
  bool tooLarge_ ZELK_GUARDED_BY(mu_) = false;
  base::Error err_ ZELK_GUARDED_BY(mu_);
  std::function<void()> resume_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<loop::Waker>> waiters_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::update
