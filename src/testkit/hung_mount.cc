/*
 * Serves a FUSE mount from a thread of the test process. Make mounts /dev/fuse on a fresh
 * temporary folder and starts serve, which reads each kernel request and passes it to handle;
 * handle answers from the in-memory node tree or holds the request unanswered. AddDir, AddFile and
 * the Hang calls build that tree under mu_ through ensure, and handle reads it under the same
 * lock. A held request only raises held_. The destructor wakes serve through the stop eventfd and
 * joins it, then closes the FUSE descriptor so the kernel fails held calls, and only then detaches
 * the mount and removes its folders.
 */
#include "testkit/hung_mount.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace zelk::testkit {

namespace {

// The reason the latest Make failed; each failure overwrites it, and every HungMount shares it.
std::mutex whyMu;
std::string whyNot;

void setWhy(std::string why) {
  std::lock_guard lock(whyMu);
  whyNot = std::move(why);
}

}  // namespace

std::string HungMount::WhyNot() {
  std::lock_guard lock(whyMu);
  return whyNot;
}

std::unique_ptr<HungMount> HungMount::Make() {
  std::unique_ptr<HungMount> m(new HungMount);
  {
    std::lock_guard lock(m->mu_);
    // The kernel addresses the mount's root as FUSE_ROOT_ID, so that node must exist before the
    // mount; ensure starts every walk there and numbers new nodes after the highest id.
    Node& root = m->nodes_[FUSE_ROOT_ID];
    root.id = FUSE_ROOT_ID;
    root.dir = true;
  }
  // mkdtemp fills in the XXXXXX in place, hence the writable tmpl.data().
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-hung-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    setWhy(std::string("mkdtemp: ") + strerror(errno));
    return nullptr;
  }
  m->dir_ = tmpl;
  ::chmod(m->dir_.c_str(), 0755);  // another account's process may walk in
  m->mountPoint_ = m->dir_ + "/m";
  // On this and each later failure, returning nullptr destroys m, and its destructor undoes
  // whatever was made so far.
  if (::mkdir(m->mountPoint_.c_str(), 0755) != 0) {
    setWhy(std::string("mkdir: ") + strerror(errno));
    return nullptr;
  }
  m->fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (m->fuse_ < 0) {
    setWhy(std::string("FUSE is not available here: /dev/fuse: ") + strerror(errno));
    return nullptr;
  }
  // The options hand the kernel the open /dev/fuse descriptor as the connection; rootmode 40000 is
  // the octal directory mode, and allow_other lets processes of other accounts use the mount.
  std::string opts =
      "fd=" + std::to_string(m->fuse_) + ",rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions";
  if (::mount("zelk-hung", m->mountPoint_.c_str(), "fuse.zelk-hung", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    setWhy(std::string("FUSE cannot be mounted here: mount: ") + strerror(errno));
    return nullptr;
  }
  m->mounted_ = true;
  m->stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (m->stop_ < 0) {
    setWhy(std::string("eventfd: ") + strerror(errno));
    return nullptr;
  }
  // Started last, so the destructor joins a server only when everything it polls exists; the raw
  // pointer stays valid because the destructor joins before any member goes.
  m->server_ = std::thread([p = m.get()] { p->serve(); });
  return m;
}

HungMount::~HungMount() {
  if (server_.joinable()) {
    // A nonzero count on stop_ wakes poll in serve, which then returns.
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    server_.join();
  }
  // The last descriptor of the connection gone, the kernel aborts it: every
  // held call fails, and so does every later one.
  if (fuse_ >= 0) ::close(fuse_);
  if (stop_ >= 0) ::close(stop_);
  // Detached only after the connection is closed, so held calls are already failing and the detach
  // cannot wait on them.
  if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  if (!dir_.empty()) {
    ::rmdir(mountPoint_.c_str());
    ::rmdir(dir_.c_str());
  }
}

// Walks from the root one name at a time, making missing nodes. For "hung/sub" it makes "hung" as
// a folder because it is not last, and "sub" takes `dir`; empty names from doubled or trailing
// slashes are skipped.
uint64_t HungMount::ensure(const std::string& path, bool dir) {
  uint64_t at = FUSE_ROOT_ID;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (name.empty()) continue;
    bool last = pos >= path.size();
    // This reference stays valid across the insert below, because std::map never moves its
    // elements.
    Node& parent = nodes_[at];
    auto it = parent.children.find(name);
    if (it != parent.children.end()) {
      at = it->second;
      continue;
    }
    // A new node takes the highest id plus one; with only the root (1), that is 2.
    uint64_t id = nodes_.rbegin()->first + 1;
    parent.children[name] = id;
    // A node added beneath a hung folder inherits the mark, so adding after HangLookups still
    // hangs it.
    const bool hang = parent.hangAll;
    Node& n = nodes_[id];
    n.id = id;
    n.dir = !last || dir;
    n.hangAll = hang;
    at = id;
  }
  return at;
}

void HungMount::AddDir(const std::string& path) {
  std::lock_guard lock(mu_);
  ensure(path, true);
}

void HungMount::AddFile(const std::string& path, const std::string& contents) {
  std::lock_guard lock(mu_);
  nodes_[ensure(path, false)].contents = contents;
}

void HungMount::HangLookups(const std::string& path) {
  std::lock_guard lock(mu_);
  // Beneath it too: children inherit the mark as they are looked up.
  std::vector<uint64_t> todo{ensure(path, true)};
  // Marks the node and every descendant already in the tree.
  while (!todo.empty()) {
    Node& n = nodes_[todo.back()];
    todo.pop_back();
    n.hangAll = true;
    for (const auto& [name, id] : n.children) todo.push_back(id);
  }
}

void HungMount::HangReads(const std::string& path) {
  std::lock_guard lock(mu_);
  nodes_[ensure(path, false)].hangReads = true;
}

void HungMount::attr(const Node& n, struct fuse_attr* a) {
  memset(a, 0, sizeof *a);
  a->ino = n.id;
  a->mode = n.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  a->nlink = n.dir ? 2 : 1;
  // A file whose reads hang has a page of content to ask for: a read of an
  // empty file would end without asking.
  a->size = n.hangReads && n.contents.empty() ? 4096 : n.contents.size();
  // Rounded up to 512-byte units: 6 bytes give 1 block, 4096 give 8.
  a->blocks = (a->size + 511) / 512;
  a->blksize = 4096;
}

void HungMount::reply(uint64_t unique, int error, const void* body, size_t size) {
  struct fuse_out_header h {};
  // FUSE takes a negated errno in the header, and an error reply carries no body, so its length is
  // the header alone.
  h.len = static_cast<uint32_t>(sizeof h + (error == 0 ? size : 0));
  h.error = -error;
  h.unique = unique;
  std::vector<char> out(h.len);
  memcpy(out.data(), &h, sizeof h);
  if (error == 0 && size > 0) memcpy(out.data() + sizeof h, body, size);
  (void)!::write(fuse_, out.data(), out.size());
}

bool HungMount::handle(const char* in, size_t len) {
  // A request shorter than a header is ignored rather than answered.
  if (len < sizeof(fuse_in_header)) return true;
  fuse_in_header h;
  memcpy(&h, in, sizeof h);
  const char* arg = in + sizeof h;
  // Held for the whole request, so an answer never sees a tree that is half changed.
  std::lock_guard lock(mu_);
  auto node = nodes_.find(h.nodeid);
  auto hold = [&] {
    ++held_;
    return true;
  };
  switch (h.opcode) {
    case FUSE_INIT: {
      fuse_init_in init;
      // Copies no more than the request carried.
      memcpy(&init, arg, std::min(sizeof init, len - sizeof h));
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      // Agrees on the lower of the kernel's minor version and the one this header knows.
      out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = init.max_readahead;
      out.max_write = 65536;
      reply(h.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return true;  // no answer is expected (an interrupted held call stays held)
    case FUSE_DESTROY:
      // The only case that makes serve stop reading.
      return false;
    default:
      break;
  }
  if (node == nodes_.end()) {
    // A node id the tree does not know gets ENOENT.
    reply(h.unique, ENOENT, nullptr, 0);
    return true;
  }
  const Node& n = node->second;
  // No reply at all leaves the caller blocked in the kernel; held_ only counts it.
  if (n.hangAll) return hold();
  switch (h.opcode) {
    case FUSE_LOOKUP: {
      std::string name(arg, strnlen(arg, len - sizeof h));
      auto it = n.children.find(name);
      if (it == n.children.end()) {
        reply(h.unique, ENOENT, nullptr, 0);
        return true;
      }
      const Node& child = nodes_[it->second];
      // The lookup of a hung name in a parent that is not hung is held too.
      if (child.hangAll) return hold();
      fuse_entry_out out{};
      out.nodeid = child.id;
      out.generation = 1;
      attr(child, &out.attr);  // no entry or attribute is cached: every call comes here
      reply(h.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      attr(n, &out.attr);
      reply(h.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      fuse_open_out out{};
      reply(h.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_READ: {
      if (n.hangReads) return hold();
      fuse_read_in r;
      memcpy(&r, arg, sizeof r);
      // substr clamps the size at the end: "hello\n" read at offset 4 for 4096 bytes gives "o\n",
      // and an offset past the end gives an empty reply, which ends the read.
      std::string part = r.offset < n.contents.size() ? n.contents.substr(r.offset, r.size) : "";
      reply(h.unique, 0, part.data(), part.size());
      return true;
    }
    case FUSE_READDIR: {
      fuse_read_in r;
      memcpy(&r, arg, sizeof r);
      // Both "." and ".." report this node; an entry's index is its offset, so a listing resumes
      // at r.offset.
      std::vector<std::pair<std::string, const Node*>> entries{{".", &n}, {"..", &n}};
      for (const auto& [name, id] : n.children) entries.emplace_back(name, &nodes_[id]);
      std::vector<char> out;
      for (size_t i = r.offset; i < entries.size(); ++i) {
        const auto& [name, child] = entries[i];
        // Each entry is the fixed header plus the name, rounded up to 8 bytes: "file" takes 24 + 4
        // = 28, stored as 32.
        size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        // Entries that do not fit the caller's buffer wait for the next call, which starts at the
        // off of the last entry sent.
        if (out.size() + size > r.size) break;
        size_t at = out.size();
        out.resize(at + size, 0);
        auto* d = reinterpret_cast<fuse_dirent*>(out.data() + at);
        d->ino = child->id;
        d->off = i + 1;
        d->namelen = static_cast<uint32_t>(name.size());
        d->type = child->dir ? DT_DIR : DT_REG;
        memcpy(out.data() + at + FUSE_NAME_OFFSET, name.data(), name.size());
      }
      reply(h.unique, 0, out.data(), out.size());
      return true;
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = 4096;
      out.st.namelen = 255;
      reply(h.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_ACCESS:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
      // These need only an empty success.
      reply(h.unique, 0, nullptr, 0);
      return true;
    default:
      // ENOSYS tells the kernel this operation is not supported.
      reply(h.unique, ENOSYS, nullptr, 0);
      return true;
  }
}

void HungMount::serve() {
  std::vector<char> buf(1 << 20 | 4096);
  for (;;) {
    pollfd fds[2] = {{fuse_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the FUSE descriptor, so the destructor ends the loop even while requests are
    // pending.
    if (fds[1].revents != 0) return;
    // The connection was aborted or the mount removed.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(fuse_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;  // ENOENT: the call was interrupted
      return;
    }
    if (!handle(buf.data(), static_cast<size_t>(n))) return;
  }
}

}  // namespace zelk::testkit
