/*
 * Stages a download on disk while hashing it with SHA-256, taking pieces from the curl driver's
 * strand. Create makes the file on a worker. Offer buffers pieces under mu_, and kickLocked hands
 * buffered chunks to the pool one at a time. Offer pauses the transfer when the buffer is full,
 * and write resumes it once a chunk is done. Finish must come after the last Offer: it waits out
 * the write in flight, writes the rest, syncs, reopens the file read-only and records the digest,
 * which Unchanged later compares with a fresh read.
 */
#include "update/staging.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/mutex.h"
#include "loop/pool.h"

namespace zelk::update {

namespace {

// A piece is handed to a worker once this much waits; the transfer pauses
// when twice that waits while a write is still going.
constexpr size_t kChunk = 256 << 10;
constexpr size_t kMaxPending = 1 << 20;

// write may take only part of the data, so the loop keeps going from where it stopped, and EINTR
// retries without losing its place. Bytes written before an error stay in the file.
base::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FromErrno(errno, "write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// dev and ino identify the created file, so that Is can tell whether a later stat refers to this
// same file.
struct Made {
  base::Error err;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Creates the file; never replaces or follows what stands at the name.
Made create(int dir, const std::string& name) {
  // O_EXCL fails when anything exists at the name and O_NOFOLLOW refuses a symbolic link; mode
  // 0755, less the umask, leaves the staged file executable.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Made{base::FromErrno(errno, "create " + name)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Made m{base::FromErrno(errno, "stat " + name)};
    // Made by this call, so removing it removes nothing of anyone else's.
    (void)::unlinkat(dir, name.c_str(), 0);
    ::close(fd);
    return m;
  }
  return Made{base::Error(), fd, st.st_dev, st.st_ino};
}

struct Written {
  base::Error err;
  int readFd = -1;
};

}  // namespace

// `ok` records whether the context was allocated and initialised; Unchanged checks it before
// hashing.
struct StagingFile::Hash {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;

  // The lower-case hex digest of what it took.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finalising ends the context, so Hex is called once per Hash; SHA-256 gives 32 bytes, which
    // become 64 hex characters.
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    std::string hex;
    for (unsigned int i = 0; i < n; i++) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }
};

StagingFile::StagingFile(int fd, dev_t dev, ino_t ino, std::uint64_t limit)
    : fd_(fd), dev_(dev), ino_(ino), limit_(limit), hash_(std::make_unique<Hash>()) {}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (readFd_ >= 0) ::close(readFd_);
}

bool StagingFile::Is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

loop::Task<base::Result<std::shared_ptr<StagingFile>>> StagingFile::Create(int dir, std::string name,
                                                                           std::uint64_t limit) {
  auto make = [dir, name] { return create(dir, name); };
  // The pool job and create can fail separately: the pool's own error is returned first, then the
  // error from create.
  auto made = co_await loop::DefaultPool().Run(std::move(make));
  if (!made.ok()) co_return made.error();
  if (made->err) co_return made->err;
  co_return std::shared_ptr<StagingFile>(new StagingFile(made->fd, made->dev, made->ino, limit));
}

// Runs on the driver's strand under mu_. The limit is checked before anything is buffered, so a
// piece that would pass limit_ aborts as a whole: with limit 100, 90 taken and a piece of 11, the
// transfer aborts. A pause needs a non-empty buffer, so a single piece larger than kMaxPending is
// still accepted into an empty one.
curl::Take StagingFile::Offer(std::string_view piece) {
  base::MutexLock lock(mu_);
  if (err_ || tooLarge_) return curl::Take::kAbort;
  if (taken_ + piece.size() > limit_) {
    tooLarge_ = true;
    return curl::Take::kAbort;
  }
  if (!pending_.empty() && pending_.size() + piece.size() > kMaxPending) {
    kickLocked();
    // A write that could not even be queued would never resume the pause.
    if (err_) return curl::Take::kAbort;
    paused_ = true;
    return curl::Take::kPause;
  }
  pending_.append(piece);
  taken_ += piece.size();
  if (pending_.size() >= kChunk) kickLocked();
  return curl::Take::kAll;
}

void StagingFile::OnResume(std::function<void()> resume) {
  base::MutexLock lock(mu_);
  resume_ = std::move(resume);
}

bool StagingFile::TooLarge() const {
  base::MutexLock lock(mu_);
  return tooLarge_;
}

// writing_ allows one write at a time, which keeps the file writes and digest updates in the order
// received. If the pool refuses the job, the chunk is dropped and err_ is set, so every later
// Offer aborts.
void StagingFile::kickLocked() {
  if (writing_ || pending_.empty() || err_) return;
  auto chunk = std::make_shared<std::string>(std::move(pending_));
  pending_.clear();
  writing_ = true;
  if (!loop::DefaultPool().TryPost([self = shared_from_this(), chunk] { self->write(chunk); })) {
    writing_ = false;
    err_ = loop::ErrPoolFull;
  }
}

void StagingFile::write(std::shared_ptr<std::string> chunk) {
  // Runs on a worker without mu_; only one write runs at a time, so fd_ and the digest are not
  // touched concurrently. The chunk is hashed even when its write failed, and that error makes
  // later offers abort.
  base::Error err = writeAll(fd_, *chunk);
  EVP_DigestUpdate(hash_->ctx.get(), chunk->data(), chunk->size());
  std::function<void()> resume;
  {
    base::MutexLock lock(mu_);
    writing_ = false;
    if (err && !err_) err_ = err;
    // The next chunk is started and waiters are woken under the lock; resume is called after the
    // lock is released, so the driver's callback runs without mu_ held.
    kickLocked();
    if (paused_) {
      paused_ = false;
      resume = resume_;
    }
    loop::WakeAll(waiters_);
  }
  if (resume) resume();
}

loop::Task<base::Error> StagingFile::Finish() {
  // `self` keeps the object alive across the awaits and inside the pool job.
  auto self = shared_from_this();
  // Waits out the write in flight; the transfer has ended, so nothing more
  // is offered.
  std::stop_token never;
  auto ready = [this]() -> std::optional<bool> {
    mu_.AssertHeld();  // WaitReady holds it
    if (writing_) return std::nullopt;
    return true;
  };
  auto idle = co_await loop::WaitReady<bool>(mu_, &waiters_, never, ready);
  // The stop token never fires, so this branch is reached only if WaitReady reports a canceled
  // wait.
  if (!idle) co_return base::ErrCanceled;
  std::string rest;
  base::Error failed;
  {
    base::MutexLock lock(mu_);
    rest = std::move(pending_);
    pending_.clear();
    failed = err_;
  }
  if (failed) co_return failed;
  // The remaining bytes, possibly none, are written, hashed and synced before the reopen, so the
  // read-only descriptor sees data that has reached the disk.
  auto job = [self, rest] {
    base::Error err = writeAll(self->fd_, rest);
    EVP_DigestUpdate(self->hash_->ctx.get(), rest.data(), rest.size());
    if (!err && ::fsync(self->fd_) != 0) err = base::FromErrno(errno, "sync");
    // Opened again through the descriptor, not the name: the same file,
    // whatever has happened to the name meanwhile.
    int readFd = -1;
    if (!err) {
      readFd = ::open(fmt::format("/proc/self/fd/{}", self->fd_).c_str(), O_RDONLY | O_CLOEXEC);
      if (readFd < 0) err = base::FromErrno(errno, "open the staged file again");
    }
    // fd_ is closed even after an error and set to -1 so the destructor does not close it again; a
    // failed close counts only when nothing failed before it.
    int closed = ::close(self->fd_);
    self->fd_ = -1;
    if (!err && closed != 0) err = base::FromErrno(errno, "close");
    if (err && readFd >= 0) {
      ::close(readFd);
      readFd = -1;
    }
    return Written{err, readFd};
  };
  auto done = co_await loop::DefaultPool().Run(std::move(job));
  if (!done.ok()) co_return done.error();
  if (done->err) co_return done->err;
  // readFd_ and digest_ are set only on success, so Unchanged needs a successful Finish first.
  readFd_ = done->readFd;
  digest_ = hash_->Hex();
  co_return base::Error();
}

// pread reads from offset 0 whatever the descriptor's position, so repeated calls give the same
// result. The file is hashed 1 MiB at a time, and the result is true when what is now on disk
// hashes to the digest taken during the download. `name` appears only in error messages.
base::Result<bool> StagingFile::Unchanged(std::string_view name) const {
  Hash again;
  if (!again.ok) return base::Error::New("sha256: cannot start a digest");
  std::vector<char> buf(1 << 20);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(readFd_, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FromErrno(errno, fmt::format("read {}", name));
    if (n == 0) break;
    EVP_DigestUpdate(again.ctx.get(), buf.data(), static_cast<size_t>(n));
    at += n;
  }
  return again.Hex() == digest_;
}

}  // namespace zelk::update
