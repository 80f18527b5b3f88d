// "read", "write" and "list": the operations that move bulk data over
// their stream.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "caps/fs/errno.h"
#include "caps/fs/ops.h"
#include "caps/fs/paths.h"
#include "caps/fs/sys.h"
#include "caps/fs/server.h"
#include "json/writer.h"

namespace zelk::caps::fs {
namespace {

// Bytes of one positional read, each written to the stream before the next.
constexpr size_t kReadChunk = 64 * 1024;
// Entries of one list batch.
constexpr size_t kListBatch = 256;

// An open folder, closed with its last user.
struct Dir {
  DIR* d = nullptr;
  // As a member, the slot is destroyed only after the destructor body has closed the folder.
  link::DescriptorSlots slot;
  Dir(DIR* d, link::DescriptorSlots slot) : d(d), slot(std::move(slot)) {}
  ~Dir() {
    if (d != nullptr) ::closedir(d);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

struct Batch {
  // Newline-separated JSON objects, one per entry, each with a name and an attr.
  std::string lines;
  // Set when readdir reached the end, so the caller stops asking for batches.
  bool last = false;
};

// Up to kListBatch entries of `d`, described without following.
base::Result<Batch> batchOf(Dir& d, const std::string& path) {
  Batch b;
  size_t names = 0;
  while (names < kListBatch) {
    // readdir returns null both at the end and on an error, and only a set errno tells the two
    // apart, so errno is cleared first.
    errno = 0;
    dirent* e = ::readdir(d.d);
    if (e == nullptr) {
      if (errno != 0) return base::FromErrno(errno, "readdir " + path);
      b.last = true;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names count toward the batch even when their stat fails below, so a batch may hold fewer
    // than kListBatch lines without being the last one.
    ++names;
    struct stat st {};
    // Gone meanwhile or unreadable: left out.
    if (::fstatat(::dirfd(d.d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    json::ObjectWriter w;
    w.Field("name", name);
    w.FieldRaw("attr", InfoOf(st).Attr());
    b.lines += w.Text();
    b.lines += '\n';
  }
  if (names == 0) b.last = true;
  return b;
}

// The pool's jobs.

struct ReadStart {
  std::shared_ptr<File> file;
  Info info;
};

// The file of a read and its description: a write handle's own file, or
// for a read handle its path resolved and opened anew.
std::function<base::Result<ReadStart>()> readStartJob(base::SharedMutex* ns, std::shared_ptr<const Mount> m,
                                                      OpenHandle h, std::shared_ptr<link::DescriptorShare> share) {
  return [ns, m = std::move(m), h = std::move(h), share = std::move(share)]() -> base::Result<ReadStart> {
    // A write handle's own file is used as it is, and no new slot is taken for it here.
    std::shared_ptr<File> file = h.file;
    if (!file) {
      // The file stays open while the page takes the bytes.
      auto slot = share->Take();
      if (!slot.ok()) return Fail("EMFILE", "too many open files");
      base::ReaderLock lock(*ns);
      auto o = OpenFile(Folder{m->Held}, h.path, OpenFlags{});
      if (!o.ok()) return o.error();
      // The descriptor and the slot go to the File together.
      file = std::make_shared<File>(o->fd.release(), std::move(*slot));
    }
    auto info = FstatInfo(file->fd());
    if (!info.ok()) return info.error();
    return ReadStart{file, *info};
  };
}

std::function<base::Result<size_t>()> preadJob(std::shared_ptr<File> file, std::shared_ptr<std::vector<uint8_t>> buf,
                                               int64_t pos, size_t want) {
  return [file = std::move(file), buf = std::move(buf), pos, want]() -> base::Result<size_t> {
    for (;;) {
      // A short count is returned as it is. The caller writes those bytes and asks again from the
      // new position.
      ssize_t r = ::pread(file->fd(), buf->data(), want, pos);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return base::FromErrno(errno, "pread");
    }
  };
}

std::function<base::Result<size_t>()> pwriteJob(std::shared_ptr<File> file,
                                                std::shared_ptr<link::Stream::Received> chunk, int64_t pos) {
  return [file = std::move(file), chunk = std::move(chunk), pos]() -> base::Result<size_t> {
    auto d = chunk->Bytes();
    size_t done = 0;
    while (done < d.size()) {
      // After a partial write, the next pwrite continues at pos plus the bytes already done. EINTR
      // repeats the same step.
      ssize_t r = ::pwrite(file->fd(), d.data() + done, d.size() - done, pos + static_cast<int64_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::FromErrno(errno, "pwrite");
      }
      done += static_cast<size_t>(r);
    }
    return done;
  };
}

struct Listing {
  std::shared_ptr<Dir> dir;
  Batch batch;
};

std::function<base::Result<Listing>()> openListingJob(base::SharedMutex* ns, std::shared_ptr<const Mount> m,
                                                      std::string path, std::shared_ptr<link::DescriptorShare> share) {
  return [ns, m = std::move(m), path = std::move(path), share = std::move(share)]() -> base::Result<Listing> {
    // The folder stays open while the page takes the lines.
    auto slot = share->Take();
    if (!slot.ok()) return Fail("EMFILE", "too many open files");
    base::ReaderLock lock(*ns);
    auto r = Resolve(*m->Held, path, fence::ProcessFence());
    if (!r.ok()) return r.error();
    // The kind comes from lstat first, so a link at the path is ENOTDIR and is not listed through.
    auto info = LstatAt(r->dir(), r->name);
    if (!info.ok()) return info.error();
    if (info->kind != "directory") return Fail("ENOTDIR");
    auto fd = OpenDirAt(r->dir(), r->name);
    if (!fd.ok()) return fd.error();
    // On success fdopendir owns the descriptor, so the wrapper gives it up.
    DIR* d = ::fdopendir(fd->get());
    if (d == nullptr) return base::FromErrno(errno, "opendir " + r->path);
    (void)fd->release();
    auto dir = std::make_shared<Dir>(d, std::move(*slot));
    auto b = batchOf(*dir, r->path);
    if (!b.ok()) return b.error();
    return Listing{dir, std::move(*b)};
  };
}

// The next batch, once the open folder is known to be still where it was
// found: under the root, and the entry at its path beneath the held root.
std::function<base::Result<Listing>()> nextListingJob(base::SharedMutex* ns, std::shared_ptr<const Mount> m,
                                                      std::shared_ptr<Dir> dir) {
  return [ns, m = std::move(m), dir = std::move(dir)]() -> base::Result<Listing> {
    base::ReaderLock lock(*ns);
    const base::Error moved = Fail("ESTALE", "the directory moved during the list");
    const Root& root = *m->Held;
    if (root.Current()) return moved;
    // The open folder's current path is read through /proc. It shows where the folder is now, not
    // where it was found.
    std::string link = "/proc/self/fd/" + std::to_string(::dirfd(dir->d));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return moved;
    std::string now(buf, static_cast<size_t>(n));
    std::string prefix = root.path().ends_with('/') ? root.path() : root.path() + "/";
    // The prefix carries a slash, so a sibling whose name only starts with the root's path does
    // not pass.
    if (now != root.path() && !now.starts_with(prefix)) return moved;
    struct stat open {
    }, there{};
    if (::fstat(::dirfd(dir->d), &open) != 0) return moved;
    if (now == root.path()) {
      if (::fstat(root.fd(), &there) != 0) return moved;
    } else {
      // The path below the root is opened again beneath the held root. Its device and inode must
      // match the open folder, so a folder moved away or swapped in at that path ends the list
      // with ESTALE.
      auto at = OpenBeneath(root.fd(), now.substr(prefix.size()), O_PATH);
      if (!at.ok() || ::fstat(at->get(), &there) != 0) return moved;
    }
    if (open.st_dev != there.st_dev || open.st_ino != there.st_ino) return moved;
    auto b = batchOf(*dir, now);
    if (!b.ok()) return b.error();
    return Listing{dir, std::move(*b)};
  };
}

}  // namespace

loop::Task<base::Error> Server::read(std::shared_ptr<link::Stream> st, std::shared_ptr<const Mount> m, Args a) {
  auto offset = a.Offset("offset");
  if (!offset.ok()) co_return offset.error();
  auto size = a.Offset("size");
  if (!size.ok()) co_return size.error();
  if (*size > kMaxIO) co_return Fail("EINVAL");
  auto h = handleOf(st->Link(), m, a, false);
  if (!h.ok()) co_return h.error();
  // A handle with its own file is pinned, and ifMatch is checked only for reads that reopen the
  // path.
  const bool pinned = h->file != nullptr;
  auto startJob = readStartJob(&ns_, m, *h, link::DescriptorsOf(*st));
  auto startTask = run(std::move(startJob));
  auto started = co_await std::move(startTask);
  if (!started.ok()) co_return started.error();
  // There are two layers of result: the outer one is the pool run, the inner one is the job's own
  // result.
  if (!started->ok()) co_return started->error();
  std::shared_ptr<File> file = (*started)->file;
  const Info info = (*started)->info;
  const std::string etag = info.Etag();
  if (!pinned && a.Has("ifMatch")) {
    auto want = a.Str("ifMatch");
    if (!want || *want != etag) co_return Fail("ESTALE");
  }
  // The range is cut at the file's end. For a 10-byte file, offset 8 and size 5 give end 10 and
  // length 2. Offset 12 gives length 0, so only the head is sent.
  const int64_t end = std::min(info.size, *offset + *size);
  const int64_t length = std::max<int64_t>(0, end - *offset);
  json::ObjectWriter head;
  head.Field("etag", etag).Field("size", info.size).Field("offset", *offset).Field("length", length);
  if (auto err = st->Accept(head.Text())) co_return err;
  // The buffer holds at least one byte, so it is never empty, and at most kReadChunk bytes. It is
  // reused for every read.
  auto buf = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(std::clamp<int64_t>(length, 1, kReadChunk)));
  int64_t pos = *offset;
  while (pos < end) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf->size()), end - pos));
    // Each chunk is read and written to the stream before the next read, so only one chunk is in
    // memory at a time.
    auto job = preadJob(file, buf, pos, want);
    auto readTask = run(std::move(job));
    auto n = co_await std::move(readTask);
    if (!n.ok()) co_return n.error();
    if (!n->ok()) co_return n->error();
    // The file shrank under the read.
    if (**n == 0) co_return Fail("ESTALE");
    std::span<const uint8_t> out(buf->data(), **n);
    auto writeTask = st->AsyncWrite(out);
    auto w = co_await std::move(writeTask);
    if (w.err) co_return w.err;
    pos += static_cast<int64_t>(**n);
  }
  co_return st->CloseWrite();
}

loop::Task<base::Error> Server::write(std::shared_ptr<link::Stream> st, std::shared_ptr<const Mount> m, Args a,
                                      bool readOnly) {
  if (readOnly) co_return Fail("EROFS");
  auto offset = a.Offset("offset");
  if (!offset.ok()) co_return offset.error();
  auto h = handleOf(st->Link(), m, a, false);
  if (!h.ok()) co_return h.error();
  // Only a write handle carries a file, so any other handle is EBADF.
  if (!h->file) co_return Fail("EBADF");
  std::shared_ptr<File> file = h->file;
  // The stream is accepted before any data is taken. The page then sends chunks, and an empty
  // chunk ends the write.
  if (auto err = st->Accept("{}")) co_return err;
  int64_t pos = *offset;
  int64_t total = 0;
  for (;;) {
    auto takeTask = st->AsyncTake();
    auto chunk = co_await std::move(takeTask);
    if (!chunk.ok()) co_return chunk.error();
    const size_t n = chunk->Bytes().size();
    if (n == 0) break;
    // The running total is checked before the chunk is written, so a chunk that would pass kMaxIO
    // writes none of its bytes.
    if (total + static_cast<int64_t>(n) > kMaxIO) co_return Fail("EINVAL");
    auto shared = std::make_shared<link::Stream::Received>(std::move(*chunk));
    auto job = pwriteJob(file, shared, pos);
    auto writeTask = run(std::move(job));
    auto written = co_await std::move(writeTask);
    if (!written.ok()) co_return written.error();
    if (!written->ok()) co_return written->error();
    // Consumed is reported only after pwrite has taken all of the chunk's bytes.
    st->Consumed(n);
    pos += static_cast<int64_t>(n);
    total += static_cast<int64_t>(n);
  }
  co_return st->CloseWrite();
}

loop::Task<base::Error> Server::list(std::shared_ptr<link::Stream> st, std::shared_ptr<const Mount> m, Args a) {
  auto path = a.Path();
  if (!path.ok()) co_return path.error();
  auto job = openListingJob(&ns_, m, *path, link::DescriptorsOf(*st));
  auto openTask = run(std::move(job));
  auto opened = co_await std::move(openTask);
  if (!opened.ok()) co_return opened.error();
  if (!opened->ok()) co_return opened->error();
  std::shared_ptr<Dir> dir = (*opened)->dir;
  std::string lines = std::move((*opened)->batch.lines);
  bool last = (*opened)->batch.last;
  // The stream is accepted only after the folder opened and gave its first batch, so a missing,
  // fenced or non-folder path becomes a refused stream.
  if (auto err = st->Accept("{}")) co_return err;
  for (;;) {
    // A batch whose names all vanished has no lines and is not written.
    if (!lines.empty()) {
      std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
      auto writeTask = st->AsyncWrite(out);
      auto w = co_await std::move(writeTask);
      if (w.err) co_return w.err;
    }
    if (last) break;
    // Each later batch first checks that the folder has not moved, and ESTALE ends the list.
    auto nextJob = nextListingJob(&ns_, m, dir);
    auto nextTask = run(std::move(nextJob));
    auto next = co_await std::move(nextTask);
    if (!next.ok()) co_return next.error();
    if (!next->ok()) co_return next->error();
    lines = std::move((*next)->batch.lines);
    last = (*next)->batch.last;
  }
  co_return st->CloseWrite();
}

}  // namespace zelk::caps::fs
