/*
 * Serves each "fs" stream: Handle parses the OPEN payload, passes "watch" to the watcher and every
 * other op to dispatch, which finds the mount by name and sends list, read and write to their own
 * tasks and the rest to call. call refuses changes to read-only folders and handles open and
 * release itself. It runs other path operations on the pool under ns_, held exclusively for ops
 * that change the folder and shared for the others. Open handles live in one Session per link,
 * made on first use by session(), which spawns a task that closes it when the link ends or the
 * server closes. mu_ guards the mount maps and the session map; Close swaps the sessions out under
 * it and closes them after letting it go.
 */
#include "caps/fs/server.h"

#include <unistd.h>

#include <fmt/format.h>

#include "caps/fs/errno.h"
#include "caps/fs/ops.h"
#include "caps/fs/sys.h"
#include "caps/fs/watch.h"
#include "json/writer.h"
#include "link/errors.h"
#include "link/reset_error.h"
#include "loop/loop.h"
#include "loop/wait.h"

namespace zelk::caps::fs {

// The body runs before slot_ is destroyed, so the descriptor is closed before its slot is let go;
// a negative fd closes nothing.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// A null Options::Pool falls back to loop::DefaultPool(). Key is private, so only Server's members
// and friends can build one; New builds it through make_shared, which shared_from_this needs.
Server::Server(Key, Options options)
    : logf_(std::move(options.Logf)),
      pool_(options.Pool != nullptr ? options.Pool : &loop::DefaultPool()),
      timing_(options.Watch),
      clock_(options.Clock),
      hub_(Hub::New(options.WatchBackend, options.Watch, options.Clock)) {}

Server::~Server() = default;

// Does nothing for a mount whose root is already held; otherwise opens m.Root into m.Held, and a
// failure comes back prefixed with "fs:" and the mount's name.
base::Error Hold(Mount& m) {
  if (m.Held) return {};
  auto held = Root::Open(m.Root);
  if (!held.ok()) return base::Errorf("fs: {}: {}", m.Name, held.error());
  m.Held = std::move(*held);
  return {};
}

// The loop copies each mount, so Hold fills in the copy and the caller's vector stays as it was. A
// mount whose root cannot be opened is logged with ", skipping" and left out; every other one is
// frozen as a shared const Mount and kept both in order and by name.
std::shared_ptr<Server> Server::New(const std::vector<Mount>& mounts, Options options) {
  auto s = std::make_shared<Server>(Key{}, std::move(options));
  for (Mount m : mounts) {
    if (auto err = Hold(m)) {
      s->log(fmt::format("{}, skipping", err));
      continue;
    }
    auto p = std::make_shared<const Mount>(std::move(m));
    base::MutexLock lock(s->mu_);
    s->mounts_.push_back(p);
    s->byName_[p->Name] = p;
  }
  return s;
}

// The handler holds a shared_ptr to the server, so the server lives as long as the handler and any
// stream it is serving.
link::Handler Server::Handler() {
  return [self = shared_from_this()](base::Context ctx, std::shared_ptr<link::Stream> st) -> loop::Task<void> {
    return self->Handle(std::move(ctx), std::move(st));
  };
}

// Unknown names give null. The returned shared_ptr keeps the mount alive for the whole request
// even if it is removed meanwhile.
std::shared_ptr<const Mount> Server::lookup(const std::string& name) const {
  base::MutexLock lock(mu_);
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

loop::Task<void> Server::Handle(base::Context ctx, std::shared_ptr<link::Stream> st) {
  // self keeps the server alive across the awaits below.
  auto self = shared_from_this();
  auto a = Args::Parse(st->OpenPayload());
  // A payload that cannot be parsed resets the stream with EINVAL before any op is looked at.
  if (!a.ok()) {
    (void)st->Reset(Reason(Fail("EINVAL")));
    co_return;
  }
  base::Error err;
  auto op = a->Str("op");
  if (op && *op == "watch") {
    auto t = watch(ctx, st, std::move(*a));
    err = co_await std::move(t);
  } else {
    auto t = dispatch(ctx, st, *a);
    err = co_await std::move(t);
  }
  // No reset is sent when the request succeeded, when the error is itself the stream's reset, or
  // when it was a write after the stream's end; any other error resets the stream with its "CODE:
  // message" reason.
  if (!err || base::As<link::ResetError>(err) != nullptr || base::Is(err, link::ErrWriteAfterEnd)) co_return;
  (void)st->Reset(Reason(err));
}

loop::Task<base::Error> Server::dispatch(base::Context ctx, std::shared_ptr<link::Stream> st, const Args& a) {
  (void)ctx;
  // A missing "mount" is looked up as the empty name, so such a request fails with ENOENT before
  // its op is checked.
  auto m = lookup(a.Str("mount").value_or(""));
  if (!m) co_return Fail("ENOENT", "no such folder");
  auto op = a.Str("op");
  if (!op) co_return Fail("EINVAL");
  // A truthy "readonly" can narrow a writable folder to read-only for one request, but nothing
  // widens a read-only one.
  bool readOnly = m->ReadOnly || a.Truthy("readonly");
  if (*op == "list") {
    auto t = list(st, m, a);
    co_return co_await std::move(t);
  }
  if (*op == "read") {
    auto t = read(st, m, a);
    co_return co_await std::move(t);
  }
  if (*op == "write") {
    auto t = write(st, m, a, readOnly);
    co_return co_await std::move(t);
  }
  // Every other op is one call whose JSON reply goes out as the OPENED payload, followed at once
  // by the end of the write side.
  auto t = call(st->Link(), m, *op, a, readOnly);
  auto reply = co_await std::move(t);
  if (!reply.ok()) co_return reply.error();
  if (auto err = st->Accept(*reply)) co_return err;
  co_return st->CloseWrite();
}

namespace {

// Ops that change the folder: they need a writable folder, are logged and take ns_ exclusively.
// "open" is judged apart, by whether it asks to write.
bool isMutating(std::string_view op) {
  return op == "mkdir" || op == "rmdir" || op == "unlink" || op == "rename" || op == "symlink" || op == "setattr";
}

// The pool's jobs.

std::function<base::Result<std::string>()> pathJob(base::SharedMutex* ns, std::shared_ptr<const Mount> m,
                                                   std::string op, Args a, bool exclusive) {
  // Runs on a pool thread; ns_ is held only for the one PathOp call, so an exclusive op waits for
  // the shared ones in flight and holds off new ones until it returns.
  return [ns, m = std::move(m), op = std::move(op), a = std::move(a), exclusive]() -> base::Result<std::string> {
    if (exclusive) {
      base::WriterLock lock(*ns);
      return PathOp(Folder{m->Held}, op, a);
    }
    base::ReaderLock lock(*ns);
    return PathOp(Folder{m->Held}, op, a);
  };
}

// What a pool open hands back to the loop: the opened file and, for a write open, the descriptor
// slot that pays for it.
struct OpenedFile {
  Opened opened;
  link::DescriptorSlots slot;  // held by a write open's file
};

std::function<base::Result<std::shared_ptr<OpenedFile>>()> openJob(base::SharedMutex* ns,
                                                                   std::shared_ptr<const Mount> m, std::string path,
                                                                   std::shared_ptr<link::DescriptorShare> share,
                                                                   bool write, bool create, bool exclusive,
                                                                   bool truncate, uint32_t perm) {
  return [=, m = std::move(m), path = std::move(path),
          share = std::move(share)]() -> base::Result<std::shared_ptr<OpenedFile>> {
    auto out = std::make_shared<OpenedFile>();
    // A write handle keeps its file: its descriptor is taken from the
    // link's share before anything is opened or created.
    if (write) {
      // Taking the slot first means a link whose share is used up is refused with EMFILE before
      // OpenFile runs, so a refused open creates nothing.
      auto slot = share->Take();
      if (!slot.ok()) return Fail("EMFILE", "too many open files");
      out->slot = std::move(*slot);
    }
    const OpenFlags flags{.write = write, .create = create, .exclusive = exclusive, .truncate = truncate, .mode = perm};
    // A write open may create or truncate, so it takes ns_ exclusively; a read open only shares
    // it.
    auto o = [&] {
      if (write) {
        base::WriterLock lock(*ns);
        return OpenFile(Folder{m->Held}, path, flags);
      }
      base::ReaderLock lock(*ns);
      return OpenFile(Folder{m->Held}, path, flags);
    }();
    // On failure out is dropped together with any slot it took.
    if (!o.ok()) return o.error();
    out->opened = std::move(*o);
    return out;
  };
}

// The released file closes here, before the release is answered: a page
// that opens or reads next must find its descriptor back in the share.
std::function<base::Result<Info>()> fstatJob(std::shared_ptr<File> file) {
  // mutable lets the lambda reset its own captured pointer; if a read still holds the same File,
  // the descriptor stays open until that read lets go.
  return [file = std::move(file)]() mutable {
    auto info = FstatInfo(file->fd());
    file.reset();
    return info;
  };
}

}  // namespace

loop::Task<base::Result<std::string>> Server::call(std::shared_ptr<link::Link> l, std::shared_ptr<const Mount> m,
                                                   std::string op, Args a, bool readOnly) {
  // An "open" that wants to write counts as mutating, so a read-only folder refuses it with EROFS
  // just as it refuses mkdir.
  bool mutating = isMutating(op) || (op == "open" && a.WantsWrite());
  if (mutating && readOnly) co_return Fail("EROFS");
  if (op == "open") {
    auto t = open(l, m, a, mutating);
    co_return co_await std::move(t);
  }
  if (op == "release") {
    auto t = release(l, m, a);
    co_return co_await std::move(t);
  }
  if (mutating) {
    // rename carries no "path", so its log line names the "from" side; renaming hello.txt on docs
    // logs "fs rename docs/hello.txt".
    std::string subject = a.Str("path").value_or("");
    if (subject.empty()) subject = a.Str("from").value_or("");
    log(fmt::format("fs {} {}/{}", op, m->Name, subject));
  }
  // The job holds a raw pointer to ns_, so self keeps the server, and with it the lock, alive
  // until the pool has run the job.
  auto self = shared_from_this();
  auto job = pathJob(&ns_, m, op, a, mutating);
  auto t = run(std::move(job));
  auto r = co_await std::move(t);
  if (!r.ok()) co_return r.error();
  co_return std::move(*r);
}

loop::Task<base::Result<std::string>> Server::open(std::shared_ptr<link::Link> l, std::shared_ptr<const Mount> m,
                                                   Args a, bool write) {
  auto mode = a.Mode("mode");
  if (!mode.ok()) co_return mode.error();
  auto path = a.Path();
  if (!path.ok()) co_return path.error();
  bool create = a.Truthy("create");
  // "exclusive" only counts together with "create"; without a "mode" the permission bits passed to
  // the open are 0666.
  bool exclusive = create && a.Truthy("exclusive");
  bool truncate = a.Truthy("truncate");
  uint32_t perm = mode->value_or(0666);
  auto self = shared_from_this();
  auto job = openJob(&ns_, m, *path, link::DescriptorsOf(l), write, create, exclusive, truncate, perm);
  auto t = run(std::move(job));
  auto r = co_await std::move(t);
  if (!r.ok()) co_return r.error();
  // Two layers can fail: the pool run itself (r) and the open inside the job (*r).
  if (!r->ok()) co_return r->error();
  const Info info = (**r)->opened.info;
  // A read handle pins nothing: every read opens the path anew.
  std::shared_ptr<File> file;
  // Only a write handle keeps the descriptor, moved with its slot into a File; a read open's
  // descriptor stays in the job's result and goes with it.
  if (write) file = std::make_shared<File>((**r)->opened.fd.release(), std::move((**r)->slot));
  auto sess = session(l);
  if (!sess.ok()) co_return sess.error();
  OpenHandle h;
  h.m = m;
  h.path = *path;
  h.file = file;
  // If the session refuses the handle (closed, or at a limit with EMFILE), the File is dropped on
  // return and its descriptor closed.
  auto fh = (*sess)->add(std::move(h));
  if (!fh.ok()) co_return fh.error();
  if (write) log(fmt::format("fs open {}/{}", m->Name, *path));
  json::ObjectWriter w;
  w.Field("fh", *fh);
  w.FieldRaw("attr", info.Attr());
  // The reply carries the new handle number and the file's attributes, as {"fh":1,"attr":{...}}.
  co_return w.Text();
}

loop::Task<base::Result<std::string>> Server::release(std::shared_ptr<link::Link> l, std::shared_ptr<const Mount> m,
                                                      Args a) {
  // The handle is taken out of the session first, so a second release of the same number fails
  // with EBADF.
  auto h = handleOf(l, m, a, true);
  if (!h.ok()) co_return h.error();
  // A read handle holds no file, so its release answers "{}" without using the pool.
  if (!h->file) co_return std::string("{}");
  auto job = fstatJob(std::move(h->file));
  auto t = run(std::move(job));
  auto r = co_await std::move(t);
  if (!r.ok()) co_return r.error();
  if (!r->ok()) co_return r->error();
  json::ObjectWriter w;
  w.FieldRaw("attr", (*r)->Attr());
  co_return w.Text();
}

base::Result<std::shared_ptr<Session>> Server::session(const std::shared_ptr<link::Link>& l) {
  // A null link or a closed server has no session; both give EBADF.
  if (!l) return Fail("EBADF");
  std::shared_ptr<Session> s;
  {
    base::MutexLock lock(mu_);
    if (closed_) return Fail("EBADF");
    auto it = sessions_.find(l.get());
    // Sessions are keyed by the link's address, so every request on one link shares one session
    // and its numbering.
    if (it != sessions_.end()) return it->second;
    s = std::make_shared<Session>();
    sessions_[l.get()] = s;
  }
  // The session ends with its link (or the server).
  std::weak_ptr<Server> weak = weak_from_this();
  // The spawned task ends the session at whichever comes first: the link's end or Close.
  std::vector<std::stop_token> ends{l->Done().Token(), closedSig_.Token()};
  const link::Link* key = l.get();
  loop::Spawn([](std::vector<std::stop_token> ends, std::weak_ptr<Server> weak, const link::Link* key,
                 std::shared_ptr<Session> s) -> loop::Task<void> {
    co_await loop::WaitAny(std::move(ends));
    // The task holds only a weak pointer, so a waiting session does not keep the server alive.
    if (auto self = weak.lock()) {
      base::MutexLock lock(self->mu_);
      auto it = self->sessions_.find(key);
      // The key is a raw address, so the entry is erased only if it still maps to this very
      // session; the session is closed either way, and its handles' files close as the returned
      // vector is dropped.
      if (it != self->sessions_.end() && it->second == s) self->sessions_.erase(it);
    }
    (void)s->close();
  }(std::move(ends), weak, key, s));
  return s;
}

base::Result<OpenHandle> Server::handleOf(const std::shared_ptr<link::Link>& l, const std::shared_ptr<const Mount>& m,
                                          const Args& a, bool remove) {
  // A malformed "fh" fails before any session is made.
  auto fh = a.Fh();
  if (!fh.ok()) return fh.error();
  auto s = session(l);
  if (!s.ok()) return s.error();
  // get refuses with EBADF a number that belongs to another mount of the same link.
  return (*s)->get(*fh, m, remove);
}

int Server::OpenHandles(const link::Link* l, const std::string& name) const {
  std::shared_ptr<Session> s;
  std::shared_ptr<const Mount> m;
  {
    // Gives 0 for an unknown link or mount name; mu_ is let go before s->mu is taken, so the two
    // locks are never held together here.
    base::MutexLock lock(mu_);
    auto it = sessions_.find(l);
    if (it == sessions_.end()) return 0;
    s = it->second;
    auto mi = byName_.find(name);
    if (mi == byName_.end()) return 0;
    m = mi->second;
  }
  base::MutexLock lock(s->mu);
  auto it = s->count.find(m.get());
  return it == s->count.end() ? 0 : it->second;
}

void Server::Close() {
  std::map<const link::Link*, std::shared_ptr<Session>> sessions;
  {
    base::MutexLock lock(mu_);
    // A second Close returns at once; once closed_ is set, session() makes no new session.
    if (closed_) return;
    closed_ = true;
    sessions.swap(sessions_);
  }
  // Sessions are closed after mu_ is released, so their files close without the server's lock
  // held.
  for (auto& [l, s] : sessions) (void)s->close();
  // Wakes the tasks spawned by session() that are still waiting.
  closedSig_.Close();
  hub_->Close();
}

}  // namespace zelk::caps::fs
