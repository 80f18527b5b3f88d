// "read", "write" and "list": the operations that move bulk data over
// their stream.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "caps/fs/errno.h"
#include "caps/fs/interim.h"
#include "caps/fs/server.h"
#include "json/writer.h"

namespace zelk::caps::fs {
namespace {

// Bytes of one positional read, each written to the stream before the next.
constexpr size_t kReadChunk = 64 * 1024;
// Entries of one list batch.
constexpr size_t kListBatch = 256;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An open folder, closed with its last user.
struct Dir {
  DIR* d = nullptr;
  explicit Dir(DIR* d) : d(d) {}
  ~Dir() {
    if (d != nullptr) ::closedir(d);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

struct Batch {
  std::string lines;
  bool last = false;
};

// Up to kListBatch entries of `d`, described under `path` without following.
base::Result<Batch> batchOf(Dir& d, const std::string& path) {
  Batch b;
  size_t names = 0;
  while (names < kListBatch) {
    errno = 0;
    dirent* e = ::readdir(d.d);
    if (e == nullptr) {
      if (errno != 0) return base::FromErrno(errno, "readdir " + path);
      b.last = true;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++names;
    struct stat st {};
    // Gone meanwhile or unreadable: left out.
    if (::fstatat(::dirfd(d.d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    json::ObjectWriter w;
    w.Field("name", name);
    w.FieldRaw("attr", interim::Attr(interim::FromStat(st)));
    b.lines += w.Text();
    b.lines += '\n';
  }
  if (names == 0) b.last = true;
  return b;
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
  bool pinned = h->file != nullptr;
  auto self = shared_from_this();
  // The file and its description at the start of the read.
  using Start = base::Result<std::pair<std::shared_ptr<File>, interim::Info>>;
  auto started = co_await run([self, m, h = *h]() -> Start {
    std::shared_ptr<File> file = h.file;
    if (!file) {
      std::shared_lock lock(self->ns_);
      auto o = interim::OpenFile(*m, h.path, false, false, false, false, 0);
      if (!o.ok()) return o.error();
      file = std::make_shared<File>(o->fd);
    }
    auto info = interim::Fstat(file->fd());
    if (!info.ok()) return info.error();
    return std::make_pair(file, *info);
  });
  if (!started.ok()) co_return started.error();
  if (!started->ok()) co_return started->error();
  auto [file, info] = **started;
  std::string etag = interim::Etag(info);
  if (!pinned && a.Has("ifMatch")) {
    auto want = a.Str("ifMatch");
    if (!want || *want != etag) co_return Fail("ESTALE");
  }
  int64_t end = std::min(info.size, *offset + *size);
  int64_t length = std::max<int64_t>(0, end - *offset);
  json::ObjectWriter head;
  head.Field("etag", etag).Field("size", info.size).Field("offset", *offset).Field("length", length);
  if (auto err = st->Accept(head.Text())) co_return err;
  auto buf = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(std::clamp<int64_t>(length, 1, kReadChunk)));
  int64_t pos = *offset;
  while (pos < end) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf->size()), end - pos));
    auto n = co_await run([file, buf, pos, want]() -> base::Result<size_t> {
      ssize_t r = ::pread(file->fd(), buf->data(), want, pos);
      if (r < 0) return base::FromErrno(errno, "pread");
      return static_cast<size_t>(r);
    });
    if (!n.ok()) co_return n.error();
    if (!n->ok()) co_return n->error();
    // The file shrank under the read.
    if (**n == 0) co_return Fail("ESTALE");
    auto w = co_await st->AsyncWrite(std::span<const uint8_t>(buf->data(), **n));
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
  if (!h->file) co_return Fail("EBADF");
  auto file = h->file;
  if (auto err = st->Accept("{}")) co_return err;
  int64_t pos = *offset;
  int64_t total = 0;
  for (;;) {
    auto chunk = co_await st->AsyncTake();
    if (!chunk.ok()) co_return chunk.error();
    auto data = chunk->Bytes();
    if (data.empty()) break;
    if (total + static_cast<int64_t>(data.size()) > kMaxIO) co_return Fail("EINVAL");
    auto shared = std::make_shared<link::Stream::Received>(std::move(*chunk));
    auto written = co_await run([file, shared, pos]() -> base::Result<size_t> {
      auto d = shared->Bytes();
      size_t done = 0;
      while (done < d.size()) {
        ssize_t r = ::pwrite(file->fd(), d.data() + done, d.size() - done, pos + static_cast<int64_t>(done));
        if (r < 0) {
          if (errno == EINTR) continue;
          return base::FromErrno(errno, "pwrite");
        }
        done += static_cast<size_t>(r);
      }
      return done;
    });
    if (!written.ok()) co_return written.error();
    if (!written->ok()) co_return written->error();
    st->Consumed(data.size());
    pos += static_cast<int64_t>(data.size());
    total += static_cast<int64_t>(data.size());
  }
  co_return st->CloseWrite();
}

loop::Task<base::Error> Server::list(std::shared_ptr<link::Stream> st, std::shared_ptr<const Mount> m, Args a) {
  auto path = a.Path();
  if (!path.ok()) co_return path.error();
  auto self = shared_from_this();
  struct Opened {
    std::shared_ptr<Dir> dir;
    std::string path;
    Batch batch;
  };
  auto opened = co_await run([self, m, p = *path]() -> base::Result<Opened> {
    std::shared_lock lock(self->ns_);
    auto f = interim::Resolve(*m, p);
    if (!f.ok()) return f.error();
    auto info = interim::Lstat(*f);
    if (!info.ok()) return info.error();
    if (info->kind != "directory") return Fail("ENOTDIR");
    int fd = ::open(f->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::FromErrno(errno, "open " + *f);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return base::FromErrno(errno, "opendir " + *f);
    }
    auto dir = std::make_shared<Dir>(d);
    auto b = batchOf(*dir, *f);
    if (!b.ok()) return b.error();
    return Opened{dir, *f, std::move(*b)};
  });
  if (!opened.ok()) co_return opened.error();
  if (!opened->ok()) co_return opened->error();
  Opened o = std::move(**opened);
  if (auto err = st->Accept("{}")) co_return err;
  for (;;) {
    if (!o.batch.lines.empty()) {
      auto w = co_await st->AsyncWrite(bytes(o.batch.lines));
      if (w.err) co_return w.err;
    }
    if (o.batch.last) break;
    auto next = co_await run([self, m, dir = o.dir]() -> base::Result<std::pair<std::string, Batch>> {
      std::shared_lock lock(self->ns_);
      const base::Error moved = Fail("ESTALE", "the directory moved during the list");
      // Where the open folder lies now.
      std::string link = "/proc/self/fd/" + std::to_string(::dirfd(dir->d));
      char buf[PATH_MAX];
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
      if (n <= 0) return moved;
      std::string now(buf, static_cast<size_t>(n));
      std::string prefix = m->Root.ends_with('/') ? m->Root : m->Root + "/";
      if (now != m->Root && !now.starts_with(prefix)) return moved;
      struct stat open {}, there {};
      if (::fstat(::dirfd(dir->d), &open) != 0 || ::lstat(now.c_str(), &there) != 0) return moved;
      if (open.st_dev != there.st_dev || open.st_ino != there.st_ino) return moved;
      auto b = batchOf(*dir, now);
      if (!b.ok()) return b.error();
      return std::make_pair(now, std::move(*b));
    });
    if (!next.ok()) co_return next.error();
    if (!next->ok()) co_return next->error();
    o.batch = std::move((*next)->second);
  }
  co_return st->CloseWrite();
}

}  // namespace zelk::caps::fs
